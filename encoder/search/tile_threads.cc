/*
 * Prepares the per-tile search state and codes the tiles of a frame on one or more threads. Each
 * thread has its own block state, buffers and counts, refreshed from the frame before the jobs
 * start, and the worker counts are added to the main thread's when the jobs are done. Workers,
 * jobs and buffers belong to the search context, which is made on first use and kept, so later
 * frames reuse them and allocate again only when they need more. Failures are raised through
 * cpi->err.
 */
#include "encoder/search/tile_threads.h"

#include <algorithm>
#include <utility>

#include "encoder/encoder.h"
#include "encoder/frame_coding.h"
#include "encoder/search/partition_search.h"
#include "encoder/search/search_data.h"
#include "entropy/token_store.h"
#include "platform/job_runner.h"

namespace zeb {

// The context is built with placement new in block memory, so its destructor is run by hand before
// the memory goes back to the block allocator. A plain delete would not match that allocation.
void thread_data::context_deleter::operator()(search_context* s) const {
  s->~search_context();
  block_free(s);
}

search_context* search_context_of(compressor* cpi) {
  thread_data& td = cpi->td;
  // Only the first call allocates; later calls return the same context. The code relies on
  // raise_fault not returning, because mem is used right after the check.
  if (!td.search) {
    void* mem = block_alloc_zeroed(1, sizeof(search_context));
    if (!mem) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->td.search");
    td.search.reset(new (mem) search_context());
  }
  return td.search.get();
}

namespace {

// Buffers of one thread; the name of the first that cannot be had, or null.
// The main thread works in the compressor's block state and tree.
const char* init_thread(search_thread* th, compressor* cpi, bool main) {
  // This runs for the main thread on every call of code_all_tiles. Buffers that already exist are
  // kept, so a repeated call mostly sets the pointers again.
  th->cpi = cpi;
  if (main) {
    th->x = &cpi->td.mb;
    th->tree = cpi->td.pc_tree;
  } else {
    th->x = &th->own_x;
    th->tree = &th->own_tree;
  }
  if (!th->scratch) {
    th->own_scratch.reset(static_cast<search_scratch*>(block_alloc_aligned(32, sizeof(search_scratch))));
    if (!th->own_scratch) return main ? "td->scratch" : "thread_data->td->scratch";
    th->scratch = th->own_scratch.get();
  }
  block_state* x = th->x;
  // The pointers in x are set only once all four buffers exist, so a non-null residual stands for
  // the whole group. After a partial failure it is still null, and the next call allocates the
  // group again. Each buffer holds 64 * 64 = 4096 values.
  if (!x->residual) {
    th->residual = block_array<int16_t>(64 * 64, 32);
    if (!th->residual) return main ? "td->residual" : "thread_data->td->residual";
    th->coeff = block_array<int32_t>(64 * 64, 32);
    if (!th->coeff) return main ? "td->coeff" : "thread_data->td->coeff";
    th->qcoeff = block_array<int32_t>(64 * 64, 32);
    if (!th->qcoeff) return main ? "td->qcoeff" : "thread_data->td->qcoeff";
    th->dqcoeff = block_array<int32_t>(64 * 64, 32);
    if (!th->dqcoeff) return main ? "td->dqcoeff" : "thread_data->td->dqcoeff";
    x->residual = th->residual.get();
    x->coeff = th->coeff.get();
    x->qcoeff = th->qcoeff.get();
    x->dqcoeff = th->dqcoeff.get();
  }
  if (!th->own_inter) {
    th->own_inter.reset(static_cast<inter_scratch*>(block_alloc_aligned(32, sizeof(inter_scratch))));
    if (!th->own_inter) return main ? "td->inter" : "thread_data->td->inter";
  }
  x->inter = th->own_inter.get();
  x->scratch = th->scratch;
  x->color_map[0] = th->scratch->color_maps[0];
  x->color_map[1] = th->scratch->color_maps[1];
  x->mc = &th->scratch->mc;
  x->cc = &th->scratch->cc;
  // A tree is built only while it has no root. A worker always has its own tree, but the main
  // thread's comes from the compressor and may be null, which is reported as a failure.
  if (!th->tree || !th->tree->root) {
    if (!th->tree || !build_partition_tree(th->tree)) return main ? "td->pc_tree" : "thread_data->td->pc_tree";
  }
  return nullptr;
}

// Per-frame settings of a thread's block state.
void refresh_thread(compressor* cpi, search_thread* th) {
  block_state* x = th->x;
  const codec_common* cm = &cpi->common;
  x->src = cpi->src;
  x->rec = cur_frame(&cpi->common);
  x->bq_qindex = x->bq_segment = -1;
  x->dist_8x8 = cpi->oxcf.enable_dist_8x8 != 0;
  x->tuning = cpi->oxcf.tuning;
  x->transform_domain_dist = cpi->sf.transform_domain_distortion != 0;
  x->prune_kinds = 0;
  x->default_intra_kind_only = 0;
  for (mv& v : x->pred_mv) v = mv{};
  // The costs go into this thread's own scratch, where x->mc and x->cc point, so init_thread must
  // have run before.
  fill_mode_costs(&th->scratch->mc, *cm->fc);
  fill_coef_costs(&th->scratch->cc, *cm->fc);
  // Counts start from zero for each frame because they are summed over the threads at the end; old
  // values would be counted again.
  th->counts = search_counts{};
  th->failed = 0;
}

// One thread's share of the frame: the tiles first_tile, first_tile +
// tile_step, ... in raster order.
int tile_job(void* data1, void*) {
  search_thread* th = static_cast<search_thread*>(data1);
  compressor* cpi = th->cpi;
  const tile_params& t = cpi->common.hdr.tiles;
  const int count = t.cols * t.rows;
  // With 4 tiles and 3 threads, job 0 takes tiles 0 and 3, job 1 takes tile 1 and job 2 takes tile
  // 2. The shares never overlap.
  for (int i = th->first_tile; i < count; i += th->tile_step) {
    const int tile_row = i / t.cols, tile_col = i % t.cols;
    if (cpi->tile_job_probe) cpi->tile_job_probe(cpi, tile_row, tile_col);
    code_one_tile(cpi, th, tile_row, tile_col);
  }
  // Nonzero means success; refresh_thread clears the failed flag before the job starts.
  return !th->failed;
}

// `count` tile workers, each with its own thread data and a started
// thread. A new set replaces a smaller one only once all of it is ready.
void setup_workers(compressor* cpi, search_context* sc, int count) {
  // The set never shrinks. If 7 workers exist and 3 are wanted, all 7 stay and the caller uses the
  // first 3.
  if ((int)sc->workers.size() >= count) return;
  object_array<search_thread> fresh;
  if (!fresh.create((size_t)count, 32)) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->tile_thr_data");
  const worker_ops& ops = worker_ops_table();
  for (int k = 0; k < count; ++k) {
    search_thread& w = fresh[k];
    if (const char* what = init_thread(&w, cpi, false)) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate %s", what);
    if (!ops.start(&w.thread.w)) raise_fault(&cpi->err, STATUS_ERROR, "Tile encoder thread creation failed");
  }
  // One slot more than there are workers, for the main thread's job. Both arrays are replaced
  // together, so the size test on the workers covers the jobs as well.
  object_array<fenced_job> jobs;
  if (!jobs.create((size_t)count + 1)) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->tile_jobs");
  sc->workers = std::move(fresh);  // the old threads stop here
  sc->jobs = std::move(jobs);
}

// Counts are added and the two used flags are or-ed, so a flag set by one thread holds for the
// frame.
void merge_counts(search_counts* into, const search_counts& from) {
  for (int k = 0; k < 3; ++k) into->ref_mode_diff[k] += from.ref_mode_diff[k];
  into->tx_below_largest += from.tx_below_largest;
  into->compound_used |= from.compound_used;
  into->single_used |= from.single_used;
  for (int k = 0; k < 8; ++k) into->global_motion_use[k] += from.global_motion_use[k];
  for (int k = 0; k < 3; ++k) {
    into->filter_use[k] += from.filter_use[k];
    into->filter_diff[k] += from.filter_diff[k];
  }
}

}  // namespace

void prepare_tile_data(compressor* cpi, search_context* sc) {
  codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  const tile_params& t = h.tiles;
  const int tile_count = t.cols * t.rows;
  // The array only grows. Nothing is copied from the old one, since the loop below sets up every
  // tile again.
  if (tile_count > sc->tile_capacity) {
    sc->tiles.reset(static_cast<tile_search_data*>(block_alloc(sizeof(tile_search_data) * (size_t)tile_count)));
    if (!sc->tiles) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->tile_data");
    sc->tile_capacity = tile_count;
  }
  for (int tr = 0; tr < t.rows; ++tr)
    for (int tc = 0; tc < t.cols; ++tc) {
      tile_search_data& td = sc->tiles[tr * t.cols + tc];
      td.bounds = tile_bounds_of(t, tr, tc, cm->cell_cols, cm->cell_rows);
      for (int s = 0; s < SHAPE_COUNT; ++s)
        for (int i = 0; i < MODE_ORDER_ENTRIES; ++i) {
          td.threshold_factor[s][i] = THRESHOLD_FACTOR_START;
          // The order starts as the identity for each frame. Indices are stored in a byte, so
          // MODE_ORDER_ENTRIES must not exceed 256.
          td.mode_map[s][i] = (uint8_t)i;
        }
      token_store* store = tile_tokens_of(cpi, tr * t.cols + tc);
      // The store is sized from this tile's own extent in cells, so the bounds have to be set
      // first.
      if (!token_store_alloc(store, td.bounds.col_end - td.bounds.col_start, td.bounds.row_end - td.bounds.row_start,
                             h.ss_x, h.ss_y))
        raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->tile_tok[0][0]");
    }
}

void code_all_tiles(compressor* cpi, search_context* sc) {
  const tile_params& t = cpi->common.hdr.tiles;
  if (!sc->main) {
    sc->main = new_block_obj<search_thread>(32);
    if (!sc->main) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->td.search->main");
  }
  if (const char* what = init_thread(sc->main.get(), cpi, true))
    raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate %s", what);
  search_thread& m = *sc->main;
  refresh_thread(cpi, &m);

  // Job i of n takes tiles i, i + n, ... in raster order; the last job is
  // the main thread's, on the calling thread.
  const int threads = t.rows == 1 ? std::min(std::max(cpi->oxcf.max_threads, 1), t.cols) : 1;
  // A lone job lives on the stack, so a single-threaded frame needs neither workers nor the job
  // array.
  fenced_job main_only;
  fenced_job* jobs = &main_only;
  // More than one thread is used only when there is a single tile row, and never more than there
  // are columns: 8 allowed threads and 4 columns give 4. A max_threads of zero or less counts as
  // 1.
  if (threads > 1) {
    setup_workers(cpi, sc, threads - 1);
    jobs = sc->jobs.data();
    for (int i = 0; i < threads - 1; ++i) {
      search_thread& w = sc->workers[i];
      // Set on each call because setup_workers returns early when it keeps the existing workers.
      w.cpi = cpi;
      refresh_thread(cpi, &w);
      w.first_tile = i;
      w.tile_step = threads;
      jobs[i] = fenced_job{};
      jobs[i].job = tile_job;
      jobs[i].data1 = &w;
      jobs[i].on = &w.thread.w;
    }
  }
  // With one thread this gives first tile 0 and step 1, so the main thread takes every tile.
  m.first_tile = threads - 1;
  m.tile_step = threads;
  fenced_job& mj = jobs[threads - 1];
  mj = fenced_job{};
  mj.job = tile_job;
  mj.data1 = &m;

  const bool ok = run_jobs_or_raise(&cpi->err, jobs, threads);
  // Only the workers used for this frame are merged; further ones in the set may still hold counts
  // of an earlier frame.
  for (int i = 0; i < threads - 1; ++i) merge_counts(&m.counts, sc->workers[i].counts);
  if (!ok) raise_fault(&cpi->err, STATUS_ERROR, "Failed to encode tile data");
}

}  // namespace zeb
