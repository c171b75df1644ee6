/*
 * Builds, reconfigures, resizes and frees one encoding instance, and feeds pictures into its
 * lookahead queue. Buffers are sized from the dimensions in common.hdr, so those are set and
 * set_frame_dims is run before cells are counted. alloc_cells records how much the size-dependent
 * buffers hold, and an initial_width of 0 means that the first-picture setup is still due. Failed
 * allocations raise a fault on cpi->err; compressor_create arms it itself, while configuring,
 * resizing and pushing pictures rely on a caller that has armed it.
 */
#include "encoder/compressor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "common/inter/motion_field.h"
#include "encoder/frame_coding.h"

namespace zeb {

enum { UTILITY_BORDER = 160, PALETTE_BUFFER_BYTES = 64 * 64 * 4, CYCLIC_REFRESH_BYTES = 256,
       PARTITION_NODES = 1 + 4 + 16 + 64 + 256 };

// A size of 0 asks for one byte, so null from the allocator can only mean failure, and callers
// need no null check.
void* alloc_or_raise(compressor* cpi, size_t size, const char* what) {
  void* p = block_alloc_zeroed(1, size ? size : 1);
  if (!p) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate %s", what);
  return p;
}

namespace {

// The new array is allocated before reset frees the old one, so a fault leaves dst as it was.
// Elements start as zero bytes, and nothing is copied from the old array.
template <class T>
void alloc_array(compressor* cpi, block_ptr<T[]>& dst, size_t count, const char* what) {
  dst.reset(static_cast<T*>(alloc_or_raise(cpi, count * sizeof(T), what)));
}

void alloc_fb(compressor* cpi, owned_frame_buffer& fb, int w, int h, const char* message) {
  const codec_common& cm = cpi->common;
  if (fb_resize(&fb.fb, w, h, cm.hdr.ss_x, cm.hdr.ss_y, cpi->oxcf.use_highbitdepth, UTILITY_BORDER, 32,
                nullptr, nullptr, nullptr))
    raise_fault(&cpi->err, STATUS_NO_MEMORY, "%s", message);
}

int cells_of(const codec_common& cm) { return cm.grid_stride * cm.sb_rows * SB_CELLS; }

// Buffers whose size follows the coded frame size.
void alloc_size_dependent(compressor* cpi) {
  codec_common* cm = &cpi->common;
  set_frame_dims(cm);
  if (!alloc_frame_arrays(cm)) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate context buffers");
  const int cells = cells_of(*cm);
  alloc_array(cpi, cpi->mbmi_ext_base, (size_t)cells, "cpi->mbmi_ext_base");
  if (!alloc_token_store(cpi)) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->tile_tok[0][0]");
  block_obj<partition_tree>& tree = cpi->scratch_store.pc_tree;
  // The tree's size does not depend on the frame, so an existing one is kept.
  if (!tree) {
    tree = new_block_obj<partition_tree>();
    if (!tree) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate td->pc_tree");
    cpi->td.pc_tree = tree.get();
    tree->nodes = block_array<partition_node>(PARTITION_NODES);
    if (!tree->nodes) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate td->pc_tree->nodes");
    tree->node_count = PARTITION_NODES;
  }
  // Recorded last, once the allocations above have succeeded; compressor_apply_config also takes a
  // nonzero value as the sign that they are done.
  cpi->alloc_cells = cells;
}

void free_partition_tree(compressor* cpi) {
  cpi->td.pc_tree = nullptr;
  cpi->scratch_store.pc_tree.reset();
}

void alloc_maps(compressor* cpi) {
  const int cells = cells_of(cpi->common);
  alloc_array(cpi, cpi->segmentation_map, (size_t)cells, "cpi->segmentation_map");
  alloc_array(cpi, cpi->cyclic_refresh, CYCLIC_REFRESH_BYTES, "cpi->cyclic_refresh");
  alloc_array(cpi, cpi->amap.map, (size_t)cells, "cpi->active_map.map");
}

// These five are sized together, which lets apply_coded_size look at last_frame_uf alone to tell
// whether the group fits the coded size.
void alloc_utility_buffers(compressor* cpi) {
  const int w = cpi->common.hdr.width, h = cpi->common.hdr.height;
  alloc_fb(cpi, cpi->last_frame_uf, w, h, "Failed to allocate last frame buffer");
  alloc_fb(cpi, cpi->last_frame_db, w, h, "Failed to allocate last frame deblocked buffer");
  alloc_fb(cpi, cpi->trial_restored, w, h, "Failed to allocate trial restored frame buffer");
  alloc_fb(cpi, cpi->scaled_source, w, h, "Failed to allocate scaled source buffer");
  alloc_fb(cpi, cpi->scaled_last_source, w, h, "Failed to allocate scaled last source buffer");
}

void alloc_mbgraph(compressor* cpi) {
  const codec_common& cm = cpi->common;
  for (int i = 0; i < MBGRAPH_ARRAYS; ++i)
    alloc_array(cpi, cpi->mbgraph_stats[i], (size_t)cm.mb_rows * cm.mb_cols * MB_STATS_BYTES,
                "cpi->mbgraph_stats[i].mb_stats");
}

// Reallocates the size-dependent buffers when the coded size has grown past
// the first allocation, or past what they hold (a growth before the first
// picture, or a second one after the first allocation was forgotten).
void grow_if_needed(compressor* cpi) {
  codec_common* cm = &cpi->common;
  set_frame_dims(cm);
  // Growth of either side is enough: after a first picture at 640x480, a change to 480x640 counts
  // because the height rises, though the area is the same.
  const bool past_initial =
      cpi->initial_width && (cm->hdr.width > cpi->initial_width || cm->hdr.height > cpi->initial_height);
  if (!past_initial && cells_of(*cm) <= cpi->alloc_cells) return;
  free_partition_tree(cpi);
  alloc_size_dependent(cpi);
  alloc_maps(cpi);
  alloc_mbgraph(cpi);
  cpi->initial_width = cpi->initial_height = 0;
}

// Brings the block arrays and the tile layout in line with the header's size. mbmi_ext_base must
// already hold alloc_cells entries, so any growth comes before this.
void update_size_state(compressor* cpi) {
  codec_common* cm = &cpi->common;
  set_frame_dims(cm);
  if (!alloc_frame_arrays(cm)) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate context buffers");
  std::memset(cpi->mbmi_ext_base.get(), 0, sizeof(mode_info_ext) * (size_t)cpi->alloc_cells);
  tile_params& t = cm->hdr.tiles;
  tile_limits(cm->cell_cols, &t.min_col_log2, &t.max_col_log2);
  // The limits follow from the width in cells: a request of 6 with a maximum of 4 becomes 4, and
  // one below the minimum is raised to it.
  t.col_log2 = std::clamp(cpi->oxcf.tile_columns, t.min_col_log2, t.max_col_log2);
  t.row_log2 = std::min(cpi->oxcf.tile_rows, (int)MAX_TILE_ROWS_LOG2);
  t.lf_across_tiles = (uint8_t)cpi->oxcf.loop_filter_across_tiles;
  compute_tile_layout(&t, cm->cell_cols, cm->cell_rows);
}

// The main thread's block buffers, owned by scratch_store.
template <class T>
T* alloc_owned(compressor* cpi, block_ptr<T[]>& owner, size_t count, const char* what) {
  alloc_array(cpi, owner, count, what);
  return owner.get();
}

// The block state keeps plain pointers into arrays owned by scratch_store. Their sizes rest on a
// 64x64 block, not on the frame, so a resize leaves them alone.
void alloc_block_scratch(compressor* cpi) {
  block_state& x = cpi->td.mb;
  block_scratch_store& s = cpi->scratch_store;
  x.above_pred_buf = alloc_owned(cpi, s.above_pred, 3 * 64 * 64, "cpi->td.mb.above_pred_buf");
  x.left_pred_buf = alloc_owned(cpi, s.left_pred, 3 * 64 * 64, "cpi->td.mb.left_pred_buf");
  x.wsrc_buf = alloc_owned(cpi, s.wsrc, 64 * 64, "cpi->td.mb.wsrc_buf");
  x.mask_buf = alloc_owned(cpi, s.mask, 64 * 64, "cpi->td.mb.mask_buf");
  x.residual = alloc_owned(cpi, s.residual, 64 * 64, "cpi->td.mb.residual");
  x.coeff = alloc_owned(cpi, s.coeff, 64 * 64, "cpi->td.mb.coeff");
  x.qcoeff = alloc_owned(cpi, s.qcoeff, 64 * 64, "cpi->td.mb.qcoeff");
  x.dqcoeff = alloc_owned(cpi, s.dqcoeff, 64 * 64, "cpi->td.mb.dqcoeff");
}

void reset_reference_map(compressor* cpi) {
  codec_common* cm = &cpi->common;
  for (ref_slot_info& s : cm->slots) s = ref_slot_info{};
  cm->cur_buffer = -1;
  if (cm->pool) {
    std::lock_guard<std::mutex> lock(cm->pool->lock);
    for (int i = 0; i < REF_SLOTS && i < FB_POOL_SIZE; ++i) cm->pool->frames[i].ref_count = 0;
  }
}

}  // namespace

void update_frame_rate(compressor* cpi, double fps) {
  rate_state& rc = cpi->rc;
  const compressor_config& c = cpi->oxcf;
  // Rates below 0.1, zero and negatives included, become 30, which also keeps the division below
  // away from zero.
  cpi->frame_rate = fps < 0.1 ? 30 : fps;
  const double rate = cpi->frame_rate;
  rc.mean_frame_bits = (int)std::min<double>(c.target_bandwidth / rate, INT_MAX);
  rc.min_frame_bits = (int)std::clamp<int64_t>(percent_of(rc.mean_frame_bits, c.two_pass_vbr_min_section),
                                                 RC_MIN_FRAME_BITS, INT_MAX);
  const int units = cpi->common.mb_cols * cpi->common.mb_rows;
  // The largest of the three wins: 8160 units give 2040000, just above the fixed 2025000, and a
  // high bandwidth can push the configured percentage past both.
  const int64_t max_bits =
      std::max<int64_t>({(int64_t)units * 250, 2025000, percent_of(rc.mean_frame_bits, c.two_pass_vbr_max_section)});
  rc.max_frame_bits = (int)std::min<int64_t>(max_bits, INT_MAX);

  if (c.pass == ZEB_RC_ONE_PASS && c.rc_mode == ZEB_Q) {
    rc.min_golden_interval = rc.max_golden_interval = rc.static_golden_interval = 8;
    return;
  }
  int lo = c.min_gf_interval, hi = c.max_gf_interval;
  if (lo == 0) {
    lo = std::clamp((int)(rate * 0.125), 4, 16);
    const double pixel_rate = (double)c.width * c.height * rate;
    // Large pictures at high rates get a longer minimum: 3840x2160 at 60 is three times the
    // threshold, so 7 becomes 12.
    if (pixel_rate > 165888000.0) lo = std::max(lo, (int)(4 * pixel_rate / 165888000.0 + 0.5));
  }
  if (hi == 0) {
    // The result is capped at 16 and an odd one made even: 15 frames a second give 11, then 12.
    hi = std::min(16, (int)(rate * 0.75));
    hi += hi & 1;
    hi = std::max(hi, lo);
  }
  // An alt-ref lies at the group's end, which the lookahead must reach.
  rc.static_golden_interval = 50;
  if (c.enable_auto_alt_ref && c.lag_in_frames > 0 && c.lag_in_frames < 51)
    rc.static_golden_interval = c.lag_in_frames - 1;
  // The cap goes on hi first and lo then follows, so lo cannot exceed hi: with a cap of 9, limits
  // of 12 and 16 both become 9.
  hi = std::min(hi, rc.static_golden_interval);
  lo = std::min(lo, hi);
  rc.min_golden_interval = lo;
  rc.max_golden_interval = hi;
}

// Serves the first setup and later changes. alloc_size_dependent must have run before, because
// update_size_state clears an array allocated there.
void compressor_apply_config(compressor* cpi, const compressor_config* config) {
  codec_common* cm = &cpi->common;
  rate_state& rc = cpi->rc;
  cm->hdr.profile = config->profile;
  cm->hdr.bit_depth = config->bit_depth;
  cm->hdr.color_space = config->color_space;
  cm->hdr.color_range = config->color_range;
  cpi->oxcf = *config;
  const compressor_config& c = cpi->oxcf;

  cpi->baseline_gf_interval = (c.pass == ZEB_RC_ONE_PASS && c.rc_mode == ZEB_Q) ? 8 : 10;
  cpi->refresh = refresh_flags{};
  cpi->refresh.last = 1;
  cpi->refresh_frame_context = !(c.error_resilient_mode || c.frame_parallel_decoding_mode);
  cm->hdr.context_reset = 0;

  if (!cpi->td.mb.palette_buffer)
    cpi->td.mb.palette_buffer = alloc_owned(cpi, cpi->scratch_store.palette, PALETTE_BUFFER_BYTES, "x->palette_buffer");

  const int64_t bw = c.target_bandwidth;
  rc.buffer_start_bits = buffer_bits_of(c.buf_initial_sz_ms, bw);
  // A size of 0 selects an eighth of a second of bandwidth: 1000000 gives 125000 bits. The initial
  // level above has no such default.
  rc.buffer_optimal_bits = c.buf_optimal_sz_ms == 0 ? bw / 8 : buffer_bits_of(c.buf_optimal_sz_ms, bw);
  rc.buffer_max_bits = c.buf_sz_ms == 0 ? bw / 8 : buffer_bits_of(c.buf_sz_ms, bw);
  // A smaller buffer must not be left holding more than its new maximum.
  rc.buffer_fullness = std::min(rc.buffer_fullness, rc.buffer_max_bits);
  rc.buffer_surplus = std::min(rc.buffer_surplus, rc.buffer_max_bits);

  rc.q_worst = c.worst_quality;
  rc.q_best = c.best_quality;

  // The render size counts only when both sides are positive.
  cm->hdr.display_width = c.render_width > 0 && c.render_height > 0 ? c.render_width : c.width;
  cm->hdr.display_height = c.render_width > 0 && c.render_height > 0 ? c.render_height : c.height;
  cm->hdr.width = c.width;
  cm->hdr.height = c.height;
  cpi->coded_width = c.width;
  cpi->coded_height = c.height;
  // Growth comes first so that update_size_state works on the new arrays. The latter runs even at
  // an unchanged size, since the tile settings may differ.
  if (cpi->alloc_cells) grow_if_needed(cpi);
  update_size_state(cpi);

  // Frame rate after the sizes: the maximum frame size depends on them.
  update_frame_rate(cpi, cpi->frame_rate);

  cpi->alt_ref_source = nullptr;
  rc.is_overlay = rc.is_backward_ref = rc.is_last_bipred = rc.is_bipred = 0;
  cpi->ext_refresh_pending = 0;
  cpi->ext_context_pending = 0;
}

// Returns null on any failure. The half-built instance is then destroyed through owner, so the
// destructor has to cope with a null pool and with buffers not yet allocated.
compressor* compressor_create(const compressor_config* config, buffer_pool* pool,
                              const frame_coding_ops* ops) {
  compressor_ptr owner(new_block_obj<compressor>(32).release());
  if (!owner) return nullptr;
  compressor* cpi = owner.get();
  cpi->common.err = &cpi->err;
  cpi->ops = ops ? ops : default_frame_coding_ops();
  cpi->force_all_key = !cpi->ops->codes_inter_frames;
  const int res = run_armed(&cpi->err, [&] {
    codec_common* cm = &cpi->common;
    if (!alloc_contexts(cpi)) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cm->fc");
    cm->pool = pool;
    cm->hdr.profile = config->profile;
    cm->hdr.bit_depth = config->bit_depth;
    cm->hdr.color_space = config->color_space;
    cm->hdr.color_range = config->color_range;
    cm->hdr.width = config->width;
    cm->hdr.height = config->height;
    cm->hdr.ss_x = cm->hdr.ss_y = 1;
    cpi->oxcf = *config;
    alloc_size_dependent(cpi);
    cpi->frame_rate = config->init_framerate;
    compressor_apply_config(cpi, config);
    init_reference_map(&cpi->refs);
    rc_init(cpi);
    cm->frame_counter = 0;
    alloc_maps(cpi);
    alloc_mbgraph(cpi);
    cpi->ts.first_time_stamp_ever = INT64_MAX;
    alloc_block_scratch(cpi);
    apply_speed_settings(cpi);
    return STATUS_OK;
  });
  if (res != STATUS_OK) return nullptr;
  return owner.release();
}

// The current buffer and the slots each hold their own reference, so each is released; the pool
// itself is not freed here.
compressor::~compressor() {
  codec_common* cm = &common;
  if (cm->pool) {
    if (cm->cur_buffer >= 0) pool_release(cm->pool, cm->cur_buffer);
    for (ref_slot_info& s : cm->slots)
      if (s.buffer >= 0) {
        pool_release(cm->pool, s.buffer);
        s.buffer = -1;
      }
  }
  free_token_store(this);
  free_contexts(this);
}

void compressor_destroy(compressor* cpi) {
  if (cpi) block_object_deleter<compressor>()(cpi);
}

// Works out the size without changing any state, so asking twice gives the same answer. A pending
// size goes before the resize mode, and the first pass ignores both.
void coded_size_for(const compressor* cpi, bool key_frame, int* width, int* height) {
  const compressor_config& c = cpi->oxcf;
  *width = c.width;
  *height = c.height;
  if (c.pass == ZEB_RC_FIRST_PASS) return;
  if (cpi->pending_width && cpi->pending_height) {
    *width = cpi->pending_width;
    *height = cpi->pending_height;
    return;
  }
  int den = 8;
  if (c.resize_mode == 1) {
    den = key_frame ? c.resize_kf_denominator : c.resize_denominator;
  } else if (c.resize_mode == 2) {
    // One step of a linear congruential generator, whose upper bits pick a denominator from 8 to
    // 16: an r of 20 leaves 2, so 10, and a width of 1280 becomes 1024.
    const uint32_t next = cpi->resize_state * 1103515245u + 12345u;
    const uint32_t r = (next >> 16) & 0x7FFF;
    den = 8 + (int)(r % 9);
  }
  // Scaled sizes are rounded up to even: 1080 at 11 gives 785, then 786. At 8 the configured size
  // is kept, even if odd.
  if (den != 8) {
    *width = ((c.width * 8 / den) + 1) & ~1;
    *height = ((c.height * 8 / den) + 1) & ~1;
  }
}

void choose_coded_size(compressor* cpi, int* width, int* height) {
  coded_size_for(cpi, cpi->frame_is_key != 0, width, height);
  // Commits the step that coded_size_for only tried, under the same conditions. It must come after
  // that call, or the size would be drawn from the following state.
  if (cpi->oxcf.pass != ZEB_RC_FIRST_PASS && cpi->oxcf.resize_mode == 2 &&
      !(cpi->pending_width && cpi->pending_height))
    cpi->resize_state = cpi->resize_state * 1103515245u + 12345u;
}

// A width or height that is not positive leaves the header's size as it was, yet the block arrays
// and tiles are still renewed.
void apply_coded_size(compressor* cpi, int width, int height) {
  codec_common* cm = &cpi->common;
  if (width != cm->hdr.width || height != cm->hdr.height) {
    if (width > 0 && height > 0) {
      cm->hdr.width = width;
      cm->hdr.height = height;
      grow_if_needed(cpi);
    }
    update_size_state(cpi);
  }
  cpi->coded_width = cm->hdr.width;
  cpi->coded_height = cm->hdr.height;
  // The buffer and its motion field follow the final size, so this waits until the cell counts are
  // updated.
  if (cm->cur_buffer >= 0) {
    pool_entry& e = cm->pool->frames[cm->cur_buffer];
    if (fb_resize(&e.buf, cm->hdr.width, cm->hdr.height, cm->hdr.ss_x, cm->hdr.ss_y,
                  cpi->oxcf.use_highbitdepth, UTILITY_BORDER, 32, nullptr, nullptr, nullptr))
      raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate frame buffer");
    if (pool_reserve_mvs(&e, motion_field_bytes(cm->cell_rows, cm->cell_cols)))
      raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate buf->mvs");
  }
  // Restoration units of one size in every plane, and the buffers the
  // restoration filter and its search work in.
  for (int p = 0; p < 3; ++p) cm->hdr.lr.unit_size[p] = RESTORATION_UNIT_SIZE;
  alloc_restoration(&cpi->filters.restoration, &cpi->err, cm->hdr, cpi->oxcf.use_highbitdepth != 0);
  // Any difference reallocates, so the buffers follow a shrinking picture as well as a growing
  // one.
  if (cpi->last_frame_uf.fb.luma_crop_w != cm->hdr.width || cpi->last_frame_uf.fb.luma_crop_h != cm->hdr.height)
    alloc_utility_buffers(cpi);
}

// Returns 0, or -1 when the queue does not take the picture; a failed allocation or a profile that
// does not match the sampling raises a fault instead.
int compressor_push_picture(compressor* cpi, uint32_t frame_flags, const frame_buffer* picture,
                            int64_t ts_start, int64_t ts_end) {
  codec_common* cm = &cpi->common;
  const int hbd = cpi->oxcf.use_highbitdepth;
  // The first picture, the first after the initial size was forgotten, or a
  // change of sampling.
  if (!cpi->initial_width || cpi->ext_ss_x != picture->ss_x || cpi->ext_ss_y != picture->ss_y ||
      cpi->ext_hbd != hbd) {
    // The sampling goes into the header first because alloc_utility_buffers reads it from there.
    cm->hdr.ss_x = picture->ss_x;
    cm->hdr.ss_y = picture->ss_y;
    cpi->ext_ss_x = picture->ss_x;
    cpi->ext_ss_y = picture->ss_y;
    cpi->ext_hbd = hbd;
    if (!cpi->lookahead) {
      cpi->lookahead.reset(queue_create(cpi->oxcf.width, cpi->oxcf.height, picture->ss_x, picture->ss_y,
                                        hbd != 0, cpi->oxcf.lag_in_frames));
      if (!cpi->lookahead) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate lag buffers");
    }
    if (fb_resize(&cpi->alt_ref_buffer.fb, cpi->oxcf.width, cpi->oxcf.height, picture->ss_x, picture->ss_y,
                  hbd, UTILITY_BORDER, 32, nullptr, nullptr, nullptr))
      raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate altref buffer");
    reset_reference_map(cpi);
    alloc_utility_buffers(cpi);
    cpi->initial_width = cm->hdr.width;
    cpi->initial_height = cm->hdr.height;
    cpi->initial_mbs = cm->mb_rows * cm->mb_cols;
  }
  int res = 0;
  if (queue_push_picture(cpi->lookahead.get(), picture, ts_start, ts_end, hbd != 0, frame_flags)) res = -1;
  const bool is_420 = picture->ss_x == 1 && picture->ss_y == 1;
  const int profile = cpi->oxcf.profile;
  if ((profile == 0 || profile == 2) && !is_420)
    raise_fault(&cpi->err, STATUS_BAD_PARAM, "Non-4:2:0 color format requires profile 1 or 3");
  if ((profile == 1 || profile == 3) && is_420)
    raise_fault(&cpi->err, STATUS_BAD_PARAM, "4:2:0 color format requires profile 0 or 2");
  return res;
}

// The frame still belongs to the pool, so the pointer is good only while cur_buffer keeps its
// reference. Null before the first coded frame.
const frame_buffer* last_coded_frame(const compressor* cpi) {
  const codec_common& cm = cpi->common;
  if (cpi->frames_coded == 0 || cm.cur_buffer < 0) return nullptr;
  return &cm.pool->frames[cm.cur_buffer].buf;
}

}  // namespace zeb
