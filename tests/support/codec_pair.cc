/*
 * Builds a key frame header, compares two headers, and reads coded frames back for the bitstream
 * tests. The main path is read_frame_blocks: the uncompressed header fills cm, the coded header
 * and tile layout are located from it, each tile is decoded with its own probability context, and
 * those contexts then go to the end-of-frame adaptation. finish_frame belongs after a coded frame,
 * so that the next one finds its reference slots and previous-frame state updated.
 * read_intra_frame_header stops after the first header and works on a throwaway state.
 */
#include <gtest/gtest.h>

#include "support/codec_pair.h"

#include <cstring>
#include <memory>
#include <vector>

#include "entropy/frame_context.h"
#include "entropy/header_syntax.h"
#include "entropy/range_coder.h"

namespace zeb::test {

codec_side::codec_side() {
  // cm keeps the address of this object's err member, so a codec_side has to stay where it was
  // constructed.
  cm->err = &err;
  alloc_frame_contexts(cm.get());
}

frame_header key_frame_header(int w, int h) {
  frame_header f{};
  f.profile = 0;
  f.is_inter = 0;
  f.is_shown = 1;
  f.bit_depth = 8;
  f.ss_x = f.ss_y = 1;
  f.color_space = 2;
  f.width = w;
  f.height = h;
  f.display_width = w;
  f.display_height = h;
  f.cdef.damping = 3;
  f.lr.unit_size[0] = f.lr.unit_size[1] = f.lr.unit_size[2] = 256;
  f.quant.base_q = 100;
  f.tx_mode = policy_select;
  for (auto& m : f.global_motion) m = identity_warp();
  f.lf.ref_deltas[0] = 1;
  f.lf.ref_deltas[4] = f.lf.ref_deltas[6] = f.lf.ref_deltas[7] = -1;
  return f;
}

// Returns from the enclosing function at the first mismatch. The unary plus promotes small
// integers, so a uint8_t prints as a number and not as a character.
#define SAME(field)                                                                            \
  if (!(a.field == b.field))                                                                   \
    return ::testing::AssertionFailure() << #field << ": " << +a.field << " vs " << +b.field;

::testing::AssertionResult same_header(const frame_header& a, const frame_header& b) {
  SAME(profile) SAME(show_stored_frame)
  if (a.show_stored_frame) {
    // A header that shows a stored frame is compared by its slot index alone; the other fields are
    // not looked at.
    SAME(stored_frame_index)
    return ::testing::AssertionSuccess();
  }
  SAME(is_inter) SAME(is_shown) SAME(intra_only) SAME(error_resilient)
  SAME(frame_ids_present)
  if (a.frame_ids_present) {
    SAME(frame_id_bits) SAME(delta_id_bits) SAME(current_frame_id)
  }
  SAME(bit_depth) SAME(color_space) SAME(color_range) SAME(ss_x) SAME(ss_y)
  SAME(width) SAME(height) SAME(display_width) SAME(display_height) SAME(size_from_ref)
  SAME(palette_allowed) SAME(refresh_mask) SAME(context_reset)
  if (a.is_inter && !a.intra_only) {
    for (int r = 1; r < REF_FRAMES; ++r) {
      SAME(ref_slot[r]) SAME(ref_sign[r])
      if (a.frame_ids_present) SAME(delta_frame_id_minus1[r])
    }
    SAME(eighth_pel_mv) SAME(frame_filter) SAME(use_previous_mvs)
  }
  SAME(no_backward_update) SAME(context_slot)
  SAME(lf.level) SAME(lf.sharpness) SAME(lf.deltas_enabled)
  for (int i = 0; i < LF_REF_DELTAS; ++i) SAME(lf.ref_deltas[i])
  for (int i = 0; i < LF_MODE_DELTAS; ++i) SAME(lf.mode_deltas[i])
  SAME(quant.base_q) SAME(quant.dc_y_delta) SAME(quant.dc_uv_delta) SAME(quant.ac_uv_delta)
  SAME(quant.qm_enabled) SAME(quant.qm_min) SAME(quant.qm_max)
  SAME(seg.enabled)
  if (a.seg.enabled) {
    SAME(seg.update_map) SAME(seg.temporal_update) SAME(seg.abs_delta)
    for (int s = 0; s < MAX_SEGMENTS; ++s)
      for (int f = 0; f < SEG_FEATURES; ++f) {
        SAME(seg.feature_enabled[s][f]) SAME(seg.feature_data[s][f])
      }
  }
  SAME(delta.q_present) SAME(delta.q_res_log2) SAME(delta.lf_present) SAME(delta.lf_res_log2)
  for (int s = 0; s < MAX_SEGMENTS; ++s) {
    SAME(seg_qindex[s]) SAME(seg_lossless[s])
  }
  SAME(all_lossless)
  SAME(cdef.damping) SAME(cdef.index_bits)
  for (int i = 0; i < (1 << a.cdef.index_bits); ++i) {
    // index_bits has already compared equal, so one bound serves both headers: index_bits 2
    // compares 4 strength pairs.
    SAME(cdef.luma_strength[i]) SAME(cdef.chroma_strength[i])
  }
  for (int p = 0; p < 3; ++p) {
    SAME(lr.type[p]) SAME(lr.unit_size[p])
  }
  SAME(tx_mode) SAME(ref_mode) SAME(interintra_enabled) SAME(masked_compound_enabled) SAME(small_tx_set)
  for (int r = 1; r < REF_FRAMES; ++r) {
    SAME(global_motion[r].type)
    for (int i = 0; i < 6; ++i) SAME(global_motion[r].p[i])
  }
  SAME(tiles.col_log2) SAME(tiles.row_log2) SAME(tiles.cols) SAME(tiles.rows) SAME(tiles.lf_across_tiles)
  return ::testing::AssertionSuccess();
}

#undef SAME

bool read_intra_frame_header(const uint8_t* data, size_t size, frame_header* out) {
  codec_side side;
  header_layout layout;
  // On failure *out is left untouched. On success the header is copied out, because side is
  // destroyed on return.
  if (read_frame_header(side.cm.get(), data, (uint32_t)size, &layout) < 0) return false;
  *out = side.cm->hdr;
  return true;
}

int read_frame_blocks(codec_common* cm, const std::vector<uint8_t>& frame, block_decoded_fn on_block, void* user) {
  header_layout l;
  if (read_frame_header(cm, frame.data(), uint32_t(frame.size()), &l) < 0) return STATUS_ERROR;
  if (setup_frame_context(cm)) return STATUS_ERROR;
  // The coded header starts where the uncompressed one ends, so the first header has to be parsed
  // before its position and size are known.
  if (read_coded_header(cm, frame.data() + l.header_bytes, l.compressed_size)) return STATUS_ERROR;
  auto layout = std::make_unique<tile_layout>();
  if (read_tile_layout(cm, frame.data(), uint32_t(frame.size()), l, layout.get())) return STATUS_ERROR;
  set_dequantizers(cm);
  clear_block_grid(cm);
  auto scratch = std::make_unique<superblock_scratch>();
  std::memset(scratch->coeffs, 0, sizeof scratch->coeffs);
  // Sized once before the loop: tile_ptrs keeps addresses of these elements, and growing the
  // vector would invalidate them.
  std::vector<frame_context> tile_fc(layout->tile_count);
  std::vector<const frame_context*> tile_ptrs;
  const tile_params& t = cm->hdr.tiles;
  for (int i = 0; i < layout->tile_count; ++i) {
    block_ctx xd;
    // Tiles are numbered row by row: with 4 columns, tile 6 is row 1, column 2.
    start_tile(&xd, cm, tile_bounds_of(t, i / t.cols, i % t.cols, cm->cell_cols, cm->cell_rows));
    // Each tile starts from the frame's context and adapts its own copy, so no tile depends on
    // what another one decoded. The counts, in contrast, are shared by the tiles.
    tile_fc[i] = *cm->fc;
    xd.fc = &tile_fc[i];
    xd.counts = cm->counts.get();
    symbol_reader r;
    open_symbol_reader(&r, layout->tiles[i].data, layout->tiles[i].size);
    if (read_tile(&r, &xd, scratch.get(), on_block, user)) return STATUS_ERROR;
    tile_ptrs.push_back(&tile_fc[i]);
  }
  finish_frame_context(cm, tile_ptrs.data(), layout->tile_count, nullptr);
  return STATUS_OK;
}

coded_filters filters_of(const frame_header& h) {
  coded_filters f{h.lf.level > 0, false, h.lr.type[0] || h.lr.type[1] || h.lr.type[2]};
  // For a lossless frame the loop does not run and cdef stays false, whatever strengths the header
  // holds. With index_bits 0 one strength pair is examined.
  for (int i = 0; i < (1 << h.cdef.index_bits) && !h.all_lossless; ++i)
    f.cdef |= h.cdef.luma_strength[i] || h.cdef.chroma_strength[i];
  return f;
}

void finish_frame(codec_common* cm) {
  // Bit s of refresh_mask selects slot s: a mask of 5 refreshes slots 0 and 2.
  for (int s = 0; s < REF_SLOTS; ++s)
    if (cm->hdr.refresh_mask & (1 << s)) set_slot_from_frame(cm, s, 0);
  update_previous_frame(cm);
}

}  // namespace zeb::test
