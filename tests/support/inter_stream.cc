/*
 * Makes real inter streams from source pictures by coding random but valid decisions while keeping
 * the state a decoder would have. frame fills the header, takes a buffer from the pool and calls
 * code_tiles, which for each block draws a record, predicts, quantizes the residual and adds the
 * dequantized result back, storing tokens on the way. write_frame then turns the header, block
 * grid and tokens into bytes, and finish_frame moves the references on. The header in cm and the
 * reference slots persist from call to call, so frames have to be made in stream order, with a key
 * frame first.
 */
#include "support/inter_stream.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/block_context.h"
#include "common/intra/intra_block.h"
#include "common/inter/convolve.h"
#include "common/inter/inter_block.h"
#include "common/inter/motion_field.h"
#include "common/quant/quant_matrix.h"
#include "common/transform/scan_tables.h"
#include "common/transform/transform.h"
#include "common/transform/transform_sets.h"
#include "entropy/block_syntax.h"
#include "entropy/coef_syntax.h"
#include "entropy/frame_context.h"
#include "entropy/frame_packing.h"
#include "entropy/superblock_syntax.h"
#include "entropy/token_store.h"
#include "platform/fb_pool.h"

namespace zeb::test {

namespace {

constexpr int MAKER_BORDER = 160;  // as the decoder's frames

// Coordinates are in samples of plane p and are not checked against its size.
int sample_at(const frame_buffer& fb, int p, int x, int y) {
  const uint8_t* b = fb_plane(fb, p);
  const int s = fb_stride(fb, p);
  return fb_is_hbd(fb) ? samples16(b)[(ptrdiff_t)y * s + x] : b[(ptrdiff_t)y * s + x];
}

// Copies the cropped area without borders and widens 8-bit samples to 16 bits, so both depths
// compare alike.
plain_picture picture_of_frame(const frame_buffer& fb) {
  plain_picture pic;
  pic.width = fb.luma_crop_w;
  pic.height = fb.luma_crop_h;
  pic.ss_x = fb.ss_x;
  pic.ss_y = fb.ss_y;
  pic.bit_depth = int(fb.bit_depth);
  for (int p = 0; p < 3; ++p) {
    pic.planes[p].resize((size_t)pic.plane_width(p) * pic.plane_height(p));
    for (int y = 0; y < pic.plane_height(p); ++y)
      for (int x = 0; x < pic.plane_width(p); ++x)
        pic.planes[p][(size_t)y * pic.plane_width(p) + x] = uint16_t(sample_at(fb, p, x, y));
  }
  return pic;
}

}  // namespace

stream_frame::stream_frame() {
  for (auto& m : global_motion) m = identity_warp();
}

struct inter_stream_maker::state {
  rng r{1};
  buffer_pool pool;
  std::vector<std::unique_ptr<token_store>> stores;
  tile_buffers buffers;
  block_ctx xd;
  block_mv_cache mvs;
  delta_state deltas;
  inter_kernels dsp{};
  inter_pred_ctx pred;
  alignas(32) int32_t conv_buf[CONV_BUF_STRIDE * MAX_CONV_BLOCK];
  // fb and src are borrowed for the frame being coded: fb belongs to the pool and src to the
  // caller. store points at the entry of stores for the current tile.
  frame_buffer* fb = nullptr;
  const plain_picture* src = nullptr;
  token_store* store = nullptr;
  intra_tile_geometry geom{};
  const stream_frame* opt = nullptr;
  ~state() { pool_destroy(&pool); }
};

inter_stream_maker::inter_stream_maker() : cm_(new codec_common()), st_(new state()) {
  cm_->err = &err_;
  cm_->pool = &st_->pool;
  alloc_frame_contexts(cm_.get());
  inter_dsp_init(0, &st_->dsp);  // the portable forms define the results
}

inter_stream_maker::~inter_stream_maker() {
  codec_common* cm = cm_.get();
  // Slots and the previous-frame pointer each hold their own reference on a buffer, so one buffer
  // may be released several times here. This has to happen while the pool still exists.
  for (auto& s : cm->slots)
    if (s.buffer >= 0) pool_release(&st_->pool, s.buffer);
  if (cm->prev_buffer >= 0) pool_release(&st_->pool, cm->prev_buffer);
  if (cm->cur_buffer >= 0) pool_release(&st_->pool, cm->cur_buffer);
  free_frame_contexts(cm);
}

plain_picture inter_stream_maker::slot_picture(int slot) const {
  const int b = cm_->slots[slot].buffer;
  // A slot that holds no buffer yields an empty picture.
  return b >= 0 ? picture_of_frame(st_->pool.frames[b].buf) : plain_picture{};
}

bool inter_stream_maker::code_tiles(const plain_picture& src, const stream_frame& opt) {
  codec_common* cm = cm_.get();
  const frame_header& h = cm->hdr;
  state& st = *st_;
  st.src = &src;
  st.opt = &opt;
  const bool hbd = h.bit_depth > 8;
  const tile_params& tp = h.tiles;
  const int tiles = tp.cols * tp.rows;
  st.stores.clear();
  for (int t = 0; t < tiles; ++t) {
    // One token store per tile, sized in cells from the tile's bounds. All are allocated before
    // coding starts, as the packer later wants the full set.
    st.stores.emplace_back(new token_store());
    const tile_bounds b = tile_bounds_of(tp, t / tp.cols, t % tp.cols, cm->cell_cols, cm->cell_rows);
    if (!token_store_alloc(st.stores.back().get(), b.col_end - b.col_start, b.row_end - b.row_start, h.ss_x, h.ss_y))
      return false;
    token_store_reset(st.stores.back().get());
  }
  st.pred = inter_pred_ctx{};
  st.pred.dsp = &st.dsp;
  st.pred.bit_depth = h.bit_depth;
  st.pred.conv_buf = st.conv_buf;
  // Intra frames have no references to look up, so refs keeps its initial value.
  if (!frame_is_intra(h)) reference_buffers_of(*cm, st.pred.refs);

  // One block in coding order: its record, then prediction and residual.
  auto code_block = [&](int row, int col, block_shape shape) -> bool {
    block_ctx& xd = st.xd;
    set_block_position(&xd, row, col, shape, st.fb);
    block_info* bi = info_at(cm, row, col);
    std::memset(bi, 0, sizeof *bi);
    xd.bi = bi;
    // Discards the candidate lists of the block before; they depend on position and neighbours and
    // would be wrong here.
    st.mvs.built = 0;
    random_inter_record(st.r, &xd, &st.mvs, &st.deltas, opt.records);
    // The caller's hook may override the random record. It runs before the block is installed, so
    // that the grid, motion field and tokens all follow the final decisions.
    if (opt.choose) opt.choose(&xd, &st.mvs, bi);
    install_block(cm, bi, row, col, shape);
    if (!store_block_motion(cm, *bi, row, col, shape_width_cells[shape], shape_height_cells[shape])) return false;

    const bool inter = bi->ref[0] > ref_intra;
    stream_stats& s = stats_;
    ++s.modes[bi->mode];
    if (!inter) ++s.intra;
    else if (bi->ref[1] > ref_intra) ++s.compound;
    else ++s.single;
    s.skipped += bi->skip;
    if (inter) {
      s.dual_filters += bi->interp_filter[0] != bi->interp_filter[1];
      for (int k = 0; k < (bi->ref[1] > ref_intra ? 2 : 1); ++k) {
        // The low three bits are the fraction of a 1/8 sample vector: 12 & 7 = 4 is half a sample.
        // A vector counts only if both components have a fraction.
        s.subsample_mvs += (bi->mv[k][0] & 7) && (bi->mv[k][1] & 7);
        // A cell is 4 samples, or 32 eighths. Row 2 with a vertical vector of -72 gives 64 - 72 =
        // -8, which starts above the frame.
        const int y = row * 32 + bi->mv[k][0], x = col * 32 + bi->mv[k][1];
        s.outside_mvs += y < 0 || x < 0 || y + shape_height[shape] * 8 > h.height * 8 ||
                         x + shape_width[shape] * 8 > h.width * 8;
      }
      if (uses_tx_tree(h, *bi)) {
        const auto top = max_rect_tsize[shape];
        bool split = false;
        for (int r = 0; r < xd.h_cells; ++r)
          for (int c = 0; c < xd.w_cells; ++c) split |= bi->inter_tx_sizes[r][c] != top;
        // Counts blocks with at least one split, not the splits themselves.
        s.tree_splits += split;
      }
    }
    if (h.seg.enabled && h.seg.temporal_update && bi->segment_id == predicted_segment_id(&xd)) ++s.predicted_segments;

    // Colour maps, extended beyond the visible part as the reader does.
    uint8_t maps[2][64 * 64];
    for (int t = 0; t < 2; ++t) {
      const int n = bi->palette_size[t];
      if (!n) continue;
      int vw, vh, bw, bh;
      palette_plane_size(&xd, t, &vw, &vh, &bw, &bh);
      uint8_t* m = maps[t];
      for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) {
          // Raster order matters, since the copies read entries already written. With 12 of 16
          // columns visible, columns 12 to 15 repeat column 11; rows below the visible part repeat
          // the last visible row.
          if (y < vh && x < vw)
            m[y * bw + x] = uint8_t(st.r.range(0, n - 1));
          else if (y < vh)
            m[y * bw + x] = m[y * bw + vw - 1];
          else
            m[y * bw + x] = m[(vh - 1) * bw + x];
        }
      if (!push_color_map(st.store, t, m, bw, vw, vh)) return false;
    }

    // Inter blocks are predicted whole, before any residual. A prediction that cannot be built
    // ends the frame unless the caller tolerates it.
    if (inter && !predict_inter_block(st.pred, &xd) && !opt.tolerate_unbuilt) return false;
    const int seg = bi->segment_id & (MAX_SEGMENTS - 1);
    const bool lossless = h.seg_lossless[seg];
    const int q = segment_qindex_of(h.seg, seg, bi->qindex);
    const int planes = xd.has_chroma ? 3 : 1;
    for (int p = 0; p < planes; ++p) {
      const int pt = p ? 1 : 0;
      const int ss_x = p ? h.ss_x : 0, ss_y = p ? h.ss_y : 0;
      // Planes share the frame's bit depth but not its subsampling, which applies to chroma only.
      const intra_plane_ref plane{fb_plane(*st.fb, p), fb_stride(*st.fb, p), ss_x, ss_y, h.bit_depth, hbd};
      intra_palette_ref pal{};
      if (bi->palette_size[pt]) {
        int vw, vh, bw, bh;
        palette_plane_size(&xd, pt, &vw, &vh, &bw, &bh);
        pal = {bi->palette_colors[p], bi->palette_size[pt], maps[pt], bw};
      }
      tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
      transform_kind kind;
      const int n = block_tx_blocks(&xd, p, pos, &kind);
      const int stride = xd.planes[p].dst_stride;
      const int x0 = plane_unit_col(col, p, ss_x) * 4, y0 = plane_unit_row(row, p, ss_y) * 4;
      for (int i = 0; i < n; ++i) {
        const transform_size size = pos[i].size;
        uint8_t* dst = xd.planes[p].dst + (ptrdiff_t)pos[i].row * 4 * stride + pos[i].col * 4;
        // Intra prediction runs per transform block inside this loop, because it reads
        // neighbouring samples that the previous transform block has just reconstructed.
        if (!inter) {
          intra_tx_block itb{};
          itb.cell_row = row;
          itb.cell_col = col;
          itb.shape = shape;
          itb.tx_size = size;
          itb.tx_x = pos[i].col * 4;
          itb.tx_y = pos[i].row * 4;
          itb.mode = p ? bi->uv_mode : bi->mode;
          itb.angle_delta = bi->angle_delta[pt];
          itb.palette = bi->palette_size[pt] ? &pal : nullptr;
          if (!form_intra_prediction(st.geom, plane, itb, dst, stride)) return false;
        }
        // A skipped block stores no tokens, but its intra prediction above is still needed.
        if (bi->skip) continue;

        const int tw = tsize_width[size], th = tsize_height[size];
        int16_t residual[32 * 32];
        // level is in raster order for the token store, scan_values holds the same numbers in scan
        // order for the dequantizer. The arrays fit transforms of up to 1024 coefficients.
        int32_t coeff[32 * 32] = {}, level[32 * 32] = {}, scan_values[32 * 32] = {}, deq[32 * 32];
        for (int y = 0; y < th; ++y)
          for (int x = 0; x < tw; ++x) {
            const int X = x0 + pos[i].col * 4 + x, Y = y0 + pos[i].row * 4 + y;
            // Samples beyond the picture have no source, so their residual is zero and the
            // prediction stands there.
            const bool inside = X < src.plane_width(p) && Y < src.plane_height(p);
            // At this point the frame buffer holds the prediction for this transform block, so the
            // difference is exactly what has to be coded.
            residual[y * tw + x] = inside ? int16_t(src.at(p, X, Y) - sample_at(*st.fb, p, X, Y)) : 0;
          }
        tx_block_params tp2{};
        tp2.kind = kind;
        tp2.size = size;
        tp2.lossless = lossless;
        tp2.bit_depth = uint8_t(h.bit_depth);
        tp2.is_16bit = hbd;
        if (lossless)
          forward_wht4x4(residual, coeff, tw);
        else
          forward_transform(residual, coeff, tw, tp2);
        const int16_t* dq = p ? cm->uv_dequant[q] : cm->y_dequant[q];
        const uint16_t* iqm = kind_uses_matrix(kind) ? cm->seg_iqm[seg][pt][size] : nullptr;
        const int shift = dequant_shift(size);
        const int32_t max_level = max_coef_magnitude(size, h.bit_depth);
        const scan_order& scan = get_scan(inter, size, kind);
        int eob = 0;
        // Walks in scan order so that eob ends up one past the last nonzero level: if that is at k
        // 5, eob is 6. It stays 0 when all levels are zero.
        for (int k = 0; k < tw * th; ++k) {
          const int idx = scan.scan[k];
          const int64_t w = dequant_step_at(dq, iqm, k, idx);
          const int64_t c = coeff[idx];
          const int64_t mag = c < 0 ? -c : c;
          // Rounds to nearest, or truncates for lossless. With mag 100, shift 1 and step 30, (200
          // + 15) / 30 gives 7, against 200 / 30 = 6. The arithmetic is 64-bit to keep the shift
          // from overflowing.
          int64_t qv = lossless ? ((mag << shift) / w) : (((mag << shift) + w / 2) / w);
          // Larger levels could not be coded, so the magnitude is limited before the sign is
          // restored.
          qv = std::min<int64_t>(qv, max_level);
          level[idx] = int32_t(c < 0 ? -qv : qv);
          scan_values[k] = level[idx];
          if (qv) eob = k + 1;
        }
        // Pushed even when eob is 0, so the store has an entry for each transform block of a block
        // that is not skipped.
        if (!push_tx_tokens(st.store, p, size, kind, level, eob, scan.scan)) return false;
        dequantize_tx(scan_values, eob, scan, dq, iqm, size, h.bit_depth, deq);
        // Reconstructs from the dequantized levels, not from the source, so that later blocks and
        // frames predict from the samples a decoder has.
        add_tx_residual(&xd, tx_residual{uint8_t(p), size, kind, pos[i].row, pos[i].col, eob, deq}, hbd);
      }
    }
    return true;
  };

  // Partitions as the writer can code them at frame edges.
  auto plan = [&](int row, int col, block_shape square) {
    // The partition choice draws from the same generator as the block records, and code_block runs
    // as each block is reached. One seed thus drives both, in coding order.
    return random_partition(cm->cell_rows, cm->cell_cols, h.ss_x, h.ss_y, row, col, square,
                            [&](int lo, int hi) { return st.r.range(lo, hi); }, code_block);
  };

  for (int t = 0; t < tiles; ++t) {
    const tile_bounds b = tile_bounds_of(tp, t / tp.cols, t % tp.cols, cm->cell_cols, cm->cell_rows);
    st.store = st.stores[t].get();
    // Block context, deltas and intra geometry start afresh for each tile, so nothing is carried
    // over from the tile coded before.
    st.xd = block_ctx{};
    start_tile(&st.xd, cm, b);
    // Set after start_tile and kept for the whole tile; intra frames have no previous motion to
    // draw candidates from.
    st.mvs.prev_field = frame_is_intra(h) ? nullptr : previous_motion_field(cm);
    st.deltas = delta_state{h.quant.base_q, 0, true};
    st.geom = intra_tile_geometry{cm->cell_rows, cm->cell_cols, b.row_start, b.row_end, b.col_start, b.col_end};
    for (int row = b.row_start; row < b.row_end; row += SB_CELLS) {
      start_superblock_row(&st.xd);
      for (int col = b.col_start; col < b.col_end; col += SB_CELLS) {
        // Lets the first block of this superblock change the running deltas again.
        st.deltas.sb_first = true;
        if (!plan(row, col, shape_64x64)) return false;
      }
    }
  }
  return true;
}

// Returns the frame's bytes, or an empty vector on failure.
std::vector<uint8_t> inter_stream_maker::frame(const plain_picture& src, const stream_frame& opt) {
  codec_common* cm = cm_.get();
  state& st = *st_;
  // Reseeding here keeps the choices of this frame independent of how many draws earlier frames
  // made.
  st.r.gen.seed(opt.seed);
  std::vector<uint8_t> out;
  const int status = run_armed(&err_, [&]() -> int {
    frame_header& h = cm->hdr;
    const bool key = opt.kind == stream_frame::KEY, intra_only = opt.kind == stream_frame::INTRA_ONLY;
    h.show_stored_frame = 0;
    h.is_inter = !key;
    h.intra_only = intra_only;
    // Intra-only frames are made hidden regardless of opt.shown; show_stored can present them
    // later if a slot keeps them.
    h.is_shown = intra_only ? 0 : opt.shown;
    h.error_resilient = opt.error_resilient;
    if (key || intra_only) {
      // High bit depth adds 2 and anything but 4:2:0 adds 1: 8-bit 4:2:0 is profile 0, 10-bit
      // 4:4:4 is 3. Inter frames keep the format fields of the last key or intra-only frame.
      h.profile = (src.bit_depth > 8 ? 2 : 0) + (src.ss_x && src.ss_y ? 0 : 1);
      h.bit_depth = src.bit_depth;
      h.color_space = 1;
      h.color_range = 0;
      h.ss_x = src.ss_x;
      h.ss_y = src.ss_y;
      h.frame_ids_present = 1;
      h.frame_id_bits = 15;
      h.delta_id_bits = 14;
      h.palette_allowed = opt.palette;
    }
    // The id wraps after 32767, to fit the 15 bits declared in frame_id_bits.
    frame_id_ = (frame_id_ + 1) & 0x7FFF;
    h.current_frame_id = frame_id_;
    h.width = src.width;
    h.height = src.height;
    h.display_size_differs = 0;
    h.display_width = src.width;
    h.display_height = src.height;
    // Key frames code 0, intra-only frames 1 or, if error resilient, 2; for inter frames the
    // caller decides.
    h.context_reset = key ? 0 : intra_only ? (opt.error_resilient ? 2 : 1) : opt.context_reset;
    // A key frame replaces all eight slots, whatever mask the caller gave.
    h.refresh_mask = key ? 0xFF : opt.refresh_mask;
    for (int r = 0; r < REF_FRAMES; ++r) {
      h.ref_slot[r] = key || intra_only ? -1 : opt.ref_slot[r];
      h.ref_sign[r] = opt.ref_sign[r];
    }
    h.eighth_pel_mv = opt.eighth_pel_mv;
    h.frame_filter = opt.frame_filter;
    // Depends on frame_is_intra, so is_inter and intra_only have to be set before this line.
    h.use_previous_mvs = !frame_is_intra(h) && !opt.error_resilient && opt.use_previous_mvs;
    h.no_backward_update = opt.no_backward_update || opt.error_resilient;
    h.context_slot = opt.context_slot;
    h.lf = loop_filter_params{};
    h.quant = quant_params{};
    h.quant.base_q = opt.base_q;
    // Without new data the features are those of the frames before (none
    // after a reset).
    const segmentation_params before = h.seg;
    h.seg = opt.seg;
    if (!opt.seg.update_data) {
      // These frames start without inherited features, so the values copied below are cleared
      // again.
      const bool reset = key || intra_only || opt.error_resilient;
      std::memcpy(h.seg.feature_enabled, before.feature_enabled, sizeof h.seg.feature_enabled);
      std::memcpy(h.seg.feature_data, before.feature_data, sizeof h.seg.feature_data);
      h.seg.abs_delta = before.abs_delta;
      if (reset) {
        std::memset(h.seg.feature_enabled, 0, sizeof h.seg.feature_enabled);
        std::memset(h.seg.feature_data, 0, sizeof h.seg.feature_data);
        h.seg.abs_delta = 0;
      }
    }
    if (frame_is_intra(h) || opt.error_resilient) {
      // Such frames cannot rely on an earlier map, so the segment ids are sent in full and without
      // temporal prediction.
      h.seg.update_map = 1;
      h.seg.temporal_update = 0;
    }
    h.delta = block_delta_params{};
    // Needs the final quantizer and segment features, and has to precede the tx_mode choice, which
    // reads all_lossless.
    derive_lossless(&h);
    h.cdef = cdef_params{};
    h.cdef.damping = 3;
    h.lr = restoration_params{};
    for (int p = 0; p < 3; ++p) h.lr.unit_size[p] = 256;
    h.tx_mode = h.all_lossless ? policy_4x4 : opt.tx_mode;
    h.ref_mode = frame_is_intra(h) ? REF_SINGLE : opt.ref_mode;
    // Inter-intra needs single-reference blocks and masked compound needs pairs, so each is
    // switched off under the reference mode that rules it out.
    h.interintra_enabled = !frame_is_intra(h) && h.ref_mode != REF_COMPOUND && opt.interintra_enabled;
    h.masked_compound_enabled = !frame_is_intra(h) && h.ref_mode != REF_SINGLE && opt.masked_compound_enabled;
    h.small_tx_set = opt.small_tx_set;
    for (int r = 0; r < REF_FRAMES; ++r)
      h.global_motion[r] = frame_is_intra(h) ? identity_warp() : opt.global_motion[r];

    // Sets the cell counts that the tile limits, array sizes and motion field below are computed
    // from.
    set_frame_dims(cm);
    tile_params& t = h.tiles;
    tile_limits(cm->cell_cols, &t.min_col_log2, &t.max_col_log2);
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    t.col_log2 = std::clamp(opt.tile_col_log2, t.min_col_log2, std::max(t.min_col_log2, t.max_col_log2));
    t.row_log2 = std::clamp(opt.tile_row_log2, 0, 2);
    t.lf_across_tiles = 1;
    compute_tile_layout(&t, cm->cell_cols, cm->cell_rows);
    if (!alloc_frame_arrays(cm)) raise_fault(&err_, STATUS_NO_MEMORY, "Failed to allocate context buffers");
    clear_block_grid(cm);
    set_dequantizers(cm);

    // The frame's buffer and motion field, as the decoder sizes them.
    cm->cur_buffer = pool_take_free(&st.pool);
    if (cm->cur_buffer < 0) raise_fault(&err_, STATUS_NO_MEMORY, "No free frame buffer");
    pool_entry& e = st.pool.frames[cm->cur_buffer];
    // The buffer and its motion storage are fitted to this frame, since the pool entry may have
    // served another size before.
    if (fb_resize(&e.buf, h.width, h.height, h.ss_x, h.ss_y, h.bit_depth > 8, MAKER_BORDER, 0, &e.raw, nullptr,
                  nullptr) != 0 ||
        pool_reserve_mvs(&e, motion_field_bytes(cm->cell_rows, cm->cell_cols)) != 0)
      raise_fault(&err_, STATUS_NO_MEMORY, "Failed to allocate frame buffer");
    e.buf.bit_depth = unsigned(h.bit_depth);
    st.fb = &e.buf;
    // A false result carries no detail, so it is turned into a fault here and takes the same exit
    // as the allocation failures.
    if (!code_tiles(src, opt)) raise_fault(&err_, STATUS_ERROR, "Failed to code the tiles");

    std::vector<token_store*> stores;
    for (auto& s : st.stores) stores.push_back(s.get());
    // Eight bytes per luma sample plus 64 KiB, trimmed after packing: 64x64 starts at 98304 bytes.
    out.resize((size_t)src.width * src.height * 8 + 65536);
    pack_result res;
    const int r = write_frame(cm, stores.data(), nullptr, pack_options{}, &st.buffers, out.data(),
                              uint32_t(out.size()), &res);
    if (r != STATUS_OK) return r;
    out.resize(res.frame_size);
    // Reached only after packing succeeded, so a failed frame does not enter the reference slots.
    finish_frame();
    return STATUS_OK;
  });
  if (status != STATUS_OK) {
    out.clear();
    // Gives the unfinished frame's buffer back, so that repeated failures do not drain the pool.
    if (cm->cur_buffer >= 0) pool_release(&st.pool, cm->cur_buffer);
    cm->cur_buffer = -1;
  }
  return out;
}

// What a decoder does after a frame: borders, reference refresh, the
// previous frame's state and the segment maps.
void inter_stream_maker::finish_frame() {
  codec_common* cm = cm_.get();
  buffer_pool* pool = &st_->pool;
  frame_buffer* fb = st_->fb;
  // Borders are filled before the frame becomes a reference, because later vectors may point
  // outside the picture.
  fb_extend(fb);
  last_recon_ = picture_of_frame(*fb);
  refresh_reference_slots(cm);
  const int old_prev = cm->prev_buffer;
  update_previous_frame(cm);
  if (cm->prev_buffer != old_prev) {
    // The new previous frame gains its reference before the old one loses its own. Nothing changes
    // if update_previous_frame kept the same buffer.
    if (cm->prev_buffer >= 0) pool_add_ref(pool, cm->prev_buffer);
    if (old_prev >= 0) pool_release(pool, old_prev);
  }
  if (cm->hdr.seg.enabled) swap_seg_maps(cm);
  // Drops the reference held since pool_take_free. It comes last, so that the slots and the
  // previous-frame pointer have taken theirs and the buffer is not freed too early.
  pool_release(pool, cm->cur_buffer);
  cm->cur_buffer = -1;
}

std::vector<uint8_t> inter_stream_maker::show_stored(int slot) {
  codec_common* cm = cm_.get();
  cm->hdr.stored_frame_index = slot;
  // 64 bytes of room for the short header, cut down to the size the writer returns.
  std::vector<uint8_t> out(64);
  out.resize(write_shown_stored_frame(cm, out.data()));
  // Cleared so that the flag does not linger in the header state shared with later frames.
  cm->hdr.show_stored_frame = 0;
  // The shown picture is the slot's content, or empty if the slot holds no buffer. No slot or
  // previous-frame update is made here.
  last_recon_ = slot_picture(slot);
  return out;
}

}  // namespace zeb::test
