// A frame state with a hand-made block grid and a picture, for the in-loop
// filter tests: blocks are placed one by one or tiled, samples set and read
// per plane in plain coordinates.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/codec_common.h"
#include "common/transform/transform_types.h"
#include "platform/frame_buffer.h"
#include "platform/mem.h"
#include "support/test_util.h"

namespace zeb::test {

struct block_setup {
  block_shape shape = shape_16x16;
  transform_size tx = tsize_16x16;
  bool skip = false;
  int8_t ref = ref_intra;  // ref_intra or an inter reference
  int mode = intra_dc;     // inter blocks: inter_nearest unless set
  int segment = 0;
  // Split-tree size of the cells of the first 16x16 (inter blocks); the
  // others take tx.
  int tree_top_left = -1;
};

class filter_frame {
 public:
  filter_frame(int w, int h, int ss_x = 1, int ss_y = 1, int bit_depth = 8, int base_q = 120)
      : cm(std::make_unique<codec_common>()) {
    frame_header& hd = cm->hdr;
    hd.width = hd.display_width = w;
    hd.height = hd.display_height = h;
    hd.ss_x = ss_x;
    hd.ss_y = ss_y;
    hd.bit_depth = bit_depth;
    hd.quant.base_q = base_q;
    hd.tx_mode = policy_select;
    hd.tiles.lf_across_tiles = 1;
    set_frame_dims(cm.get());
    ok = alloc_frame_arrays(cm.get());
    compute_tile_layout(&hd.tiles, cm->cell_cols, cm->cell_rows);
    derive_lossless(&hd);
    clear_block_grid(cm.get());
    ok = ok && fb_allocate(&pic.fb, w, h, ss_x, ss_y, bit_depth > 8, 32, 32) == 0;
    pic.fb.bit_depth = unsigned(bit_depth);
  }

  // Places one block with its top-left cell at (cell_row, cell_col).
  void place(int cell_row, int cell_col, const block_setup& s) {
    block_info* bi = info_at(cm.get(), cell_row, cell_col);
    std::memset(bi, 0, sizeof *bi);
    bi->shape = s.shape;
    bi->tx_size = s.tx;
    bi->skip = s.skip;
    bi->segment_id = uint8_t(s.segment);
    bi->ref[0] = s.ref;
    bi->ref[1] = ref_none;
    bi->mode = s.ref > ref_intra && s.mode == intra_dc ? inter_nearest : s.mode;
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c)
        bi->inter_tx_sizes[r][c] = uint8_t(r < 4 && c < 4 && s.tree_top_left >= 0 ? s.tree_top_left : s.tx);
    install_block(cm.get(), bi, cell_row, cell_col, s.shape);
  }
  // Tiles the whole grid with one kind of block.
  void tile(const block_setup& s) {
    for (int r = 0; r < cm->cell_rows; r += shape_height_cells[s.shape])
      for (int c = 0; c < cm->cell_cols; c += shape_width_cells[s.shape]) place(r, c, s);
  }

  int plane_w(int p) const { return (cm->cell_cols >> (p ? cm->hdr.ss_x : 0)) * 4; }
  int plane_h(int p) const { return (cm->cell_rows >> (p ? cm->hdr.ss_y : 0)) * 4; }
  bool hbd() const { return fb_is_hbd(pic.fb); }
  int get(int p, int x, int y) const {
    const ptrdiff_t o = (ptrdiff_t)y * fb_stride(pic.fb, p) + x;
    return hbd() ? samples16(fb_plane(pic.fb, p))[o] : fb_plane(pic.fb, p)[o];
  }
  void set(int p, int x, int y, int v) {
    const ptrdiff_t o = (ptrdiff_t)y * fb_stride(pic.fb, p) + x;
    if (hbd()) samples16(fb_plane(pic.fb, p))[o] = uint16_t(v);
    else fb_plane(pic.fb, p)[o] = uint8_t(v);
  }
  // Fills plane p over its grid extent with fn(x, y).
  template <class Fn>
  void fill(int p, Fn&& fn) {
    for (int y = 0; y < plane_h(p); ++y)
      for (int x = 0; x < plane_w(p); ++x) set(p, x, y, fn(x, y));
  }
  std::vector<int> plane_copy(int p) const {
    std::vector<int> v;
    for (int y = 0; y < plane_h(p); ++y)
      for (int x = 0; x < plane_w(p); ++x) v.push_back(get(p, x, y));
    return v;
  }

  std::unique_ptr<codec_common> cm;
  owned_frame_buffer pic;
  bool ok = false;
};

}  // namespace zeb::test
