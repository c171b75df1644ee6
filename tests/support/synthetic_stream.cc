/*
 * Makes test pictures and codes them into valid key and intra-only frames from random decisions,
 * keeping the reconstruction a decoder should arrive at. For each frame, encode fills the header,
 * build_tiles walks the superblocks of each tile, and random_partition calls back for each block,
 * which is predicted, quantised, stored as tokens and rebuilt in place. The packed frame is
 * written from those token stores, and only then are the reference slots updated. The codec state
 * carries over between calls, so frames must be made in the order they will be decoded.
 */
#include "support/synthetic_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "common/block_context.h"
#include "common/intra/intra_block.h"
#include "common/transform/scan_tables.h"
#include "common/transform/transform.h"
#include "common/transform/transform_sets.h"
#include "entropy/block_syntax.h"
#include "entropy/coef_syntax.h"
#include "entropy/frame_context.h"
#include "entropy/frame_packing.h"
#include "entropy/header_syntax.h"
#include "entropy/superblock_syntax.h"
#include "entropy/token_store.h"
#include "platform/mem.h"

namespace zeb::test {

namespace {

// Here the stride counts samples, so 16-bit buffers are indexed after the pointer conversion;
// picture_of below works with byte strides instead.
int sample_of(const frame_buffer& fb, int p, int x, int y) {
  const uint8_t* b = fb_plane(fb, p);
  const int s = fb_stride(fb, p);
  return fb_is_hbd(fb) ? samples16(b)[(ptrdiff_t)y * s + x] : b[(ptrdiff_t)y * s + x];
}

plain_picture picture_of_buffer(const frame_buffer& fb, int bit_depth) {
  plain_picture pic;
  pic.width = fb.luma_crop_w;
  pic.height = fb.luma_crop_h;
  pic.ss_x = fb.ss_x;
  pic.ss_y = fb.ss_y;
  pic.bit_depth = bit_depth;
  for (int p = 0; p < 3; ++p) {
    pic.planes[p].resize((size_t)pic.plane_width(p) * pic.plane_height(p));
    for (int y = 0; y < pic.plane_height(p); ++y)
      for (int x = 0; x < pic.plane_width(p); ++x)
        pic.planes[p][(size_t)y * pic.plane_width(p) + x] = (uint16_t)sample_of(fb, p, x, y);
  }
  return pic;
}

}  // namespace

// The picture depends only on the arguments: one generator, seeded here, supplies the phase of
// each plane and the noise of each sample.
plain_picture make_test_picture(int width, int height, int ss_x, int ss_y, int bit_depth, uint32_t seed) {
  plain_picture pic;
  pic.width = width;
  pic.height = height;
  pic.ss_x = ss_x;
  pic.ss_y = ss_y;
  pic.bit_depth = bit_depth;
  std::mt19937 gen(seed);
  const int maxv = (1 << bit_depth) - 1;
  for (int p = 0; p < 3; ++p) {
    const int w = pic.plane_width(p), h = pic.plane_height(p);
    pic.planes[p].resize((size_t)w * h);
    const int phase = (int)(gen() % 97);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Gradient, a diagonal edge and noise, scaled to the bit depth.
        int v = (x * 3 + y * 2 + phase) % 256;
        if ((x + 2 * y) % 53 < 9) v = 255 - v;
        v += (int)(gen() % 17) - 8;
        v = std::clamp(v, 0, 255) << (bit_depth - 8);
        // Fills the low bits that the shift left at zero, so deeper pictures are not just scaled
        // 8-bit ones. At 10 bits a value of 200 becomes 800 plus 0 to 3; at 8 bits the term is 0.
        v |= (int)(gen() % (1u << (bit_depth - 8)));
        pic.planes[p][(size_t)y * w + x] = (uint16_t)std::clamp(v, 0, maxv);
      }
  }
  return pic;
}

// Splits a square recursively and calls code_block in coding order for each block that starts
// inside the frame. A square wholly outside counts as success, and the first false from code_block
// stops the walk and is passed up.
bool random_partition(int cell_rows, int cell_cols, int ss_x, int ss_y, int row, int col, block_shape square,
                      const std::function<int(int, int)>& range,
                      const std::function<bool(int, int, block_shape)>& code_block) {
  if (row >= cell_rows || col >= cell_cols) return true;
  const int half = shape_width_cells[square] >> 1;
  // These tell whether the lower and right halves start inside the frame. When one does not, the
  // unsplit shape is not offered, and neither is the split that would cut along the other
  // direction; with both outside only the quad split remains.
  const bool lower = row + half < cell_rows, right = col + half < cell_cols;
  split_kind options[4];
  int count = 0;
  // Splits whose chroma block would have no valid shape under this subsampling are left out.
  auto offer = [&](split_kind k) {
    if (chroma_shape_valid(subsize_of(square, k), ss_x, ss_y)) options[count++] = k;
  };
  if (lower && right) {
    offer(split_none);
    offer(split_horizontal);
    offer(split_vertical);
  } else if (right) {
    offer(split_horizontal);
  } else if (lower) {
    offer(split_vertical);
  }
  // Offered last on purpose: the default choice below takes the final entry as the quad split.
  offer(split_quad);
  // Large squares split more often so that every size shows up.
  split_kind split = options[count - 1];
  // Squares of 32x32 and up keep the quad split in two draws of three, and otherwise draw evenly
  // from the whole list. With four options that makes a quad split 2/3 + 1/3 * 1/4 = 3/4 likely.
  if (count > 1 && !(square >= shape_32x32 && range(0, 2) != 0)) split = options[range(0, count - 1)];
  const block_shape sub = subsize_of(square, split);
  switch (split) {
    case split_none: return code_block(row, col, sub);
    case split_horizontal:
      if (!code_block(row, col, sub)) return false;
      // The second half is coded only when it starts inside the frame; otherwise the split is
      // complete after the first.
      return row + half >= cell_rows || code_block(row + half, col, sub);
    case split_vertical:
      if (!code_block(row, col, sub)) return false;
      return col + half >= cell_cols || code_block(row, col + half, sub);
    default:
      for (int k = 0; k < 4; ++k) {
        const int r = row + (k >> 1) * half, c = col + (k & 1) * half;
        // The smallest square codes its quarters directly instead of recursing, so the frame
        // bounds must be tested here; larger quarters are tested on entry to the next call.
        if (square == shape_8x8) {
          if (r < cell_rows && c < cell_cols && !code_block(r, c, sub)) return false;
        } else if (!random_partition(cell_rows, cell_cols, ss_x, ss_y, r, c, sub, range, code_block)) {
          return false;
        }
      }
      return true;
  }
}

// Shifts the content with wrap-around: the sample at x comes from x + dx in the base. Chroma moves
// by the shift scaled to its subsampling, so dx = 6 moves halved chroma by 3.
plain_picture moved(const plain_picture& base, int dx, int dy) {
  plain_picture p = base;
  for (int k = 0; k < 3; ++k) {
    const int w = base.plane_width(k), h = base.plane_height(k);
    const int sx = k ? dx >> base.ss_x : dx, sy = k ? dy >> base.ss_y : dy;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        p.planes[k][(size_t)y * w + x] = base.at(k, ((x + sx) % w + w) % w, ((y + sy) % h + h) % h);
  }
  return p;
}

plain_picture picture_of(const image_desc& img) {
  plain_picture pic;
  pic.width = (int)img.show_w;
  pic.height = (int)img.show_h;
  pic.ss_x = (int)img.chroma_shift_x;
  pic.ss_y = (int)img.chroma_shift_y;
  pic.bit_depth = (int)img.bit_depth;
  const bool wide = (img.format & FMT_FLAG_16BIT) != 0;
  for (int p = 0; p < 3; ++p) {
    const int w = pic.plane_width(p), h = pic.plane_height(p);
    pic.planes[p].resize((size_t)w * h);
    for (int y = 0; y < h; ++y) {
      // Image strides are in bytes, so the row address is formed before the cast to 16-bit
      // samples.
      const uint8_t* row = img.planes[p] + (ptrdiff_t)y * img.stride[p];
      for (int x = 0; x < w; ++x)
        pic.planes[p][(size_t)y * w + x] = wide ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
    }
  }
  return pic;
}

// Returns an empty string when the pictures match, otherwise a description of the first mismatch
// in plane, row, column order. Dimensions are compared first because the loops use the bounds of a
// to index b.
std::string first_difference(const plain_picture& a, const plain_picture& b) {
  char text[160];
  if (a.width != b.width || a.height != b.height || a.ss_x != b.ss_x || a.ss_y != b.ss_y) {
    std::snprintf(text, sizeof text, "format %dx%d ss %d,%d vs %dx%d ss %d,%d", a.width, a.height, a.ss_x, a.ss_y,
                  b.width, b.height, b.ss_x, b.ss_y);
    return text;
  }
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < a.plane_height(p); ++y)
      for (int x = 0; x < a.plane_width(p); ++x)
        if (a.at(p, x, y) != b.at(p, x, y)) {
          std::snprintf(text, sizeof text, "plane %d at (%d, %d): %d vs %d", p, x, y, a.at(p, x, y), b.at(p, x, y));
          return text;
        }
  return {};
}

std::string first_difference(const image_desc& a, const image_desc& b) {
  if (a.format != b.format) return "sample layout differs";
  return first_difference(picture_of(a), picture_of(b));
}

// Working state of the frame being coded. The src, store, xd and geom members are set by
// build_tiles, the last three anew for each tile, and block coding reads them from here. The src
// pointer is borrowed from the caller of encode.
struct synthetic_encoder::state {
  std::mt19937 gen{1};
  owned_frame_buffer recon;
  std::vector<std::unique_ptr<token_store>> stores;
  tile_buffers buffers;
  block_ctx xd;
  const plain_picture* src = nullptr;
  token_store* store = nullptr;
  intra_tile_geometry geom{};
  int skip_percent = 0;

  // Both ends are included, so hi must not be below lo. Each call takes one draw, so adding or
  // reordering calls changes every later decision for the same seed.
  int range(int lo, int hi) { return lo + (int)(gen() % (uint32_t)(hi - lo + 1)); }
};

// The fault record is attached before the contexts are allocated; the destructor frees those
// contexts by hand while cm_ is still alive.
synthetic_encoder::synthetic_encoder() : cm_(new codec_common()), st_(new state()) {
  cm_->err = &err_;
  alloc_frame_contexts(cm_.get());
}

synthetic_encoder::~synthetic_encoder() { free_frame_contexts(cm_.get()); }

// Codes every tile into its own token store and leaves the rebuilt frame in st.recon. The header,
// frame arrays, block grid and dequantizers must be ready beforehand. False means that an
// allocation, a prediction or a token push failed, or that a lossless coefficient did not divide
// exactly.
bool synthetic_encoder::build_tiles(const plain_picture& src, const frame_options& opt) {
  codec_common* cm = cm_.get();
  const frame_header& h = cm->hdr;
  state& st = *st_;
  st.src = &src;
  st.skip_percent = opt.skip_percent;
  const bool hbd = h.bit_depth > 8;
  fb_release(&st.recon.fb);
  if (fb_allocate(&st.recon.fb, h.width, h.height, h.ss_x, h.ss_y, hbd, 32, 0) != 0) return false;

  const tile_params& tp = h.tiles;
  const int tiles = tp.cols * tp.rows;
  st.stores.clear();
  std::vector<token_store*> store_ptrs;
  for (int t = 0; t < tiles; ++t) {
    st.stores.emplace_back(new token_store());
    // Tiles are numbered row by row: with 3 columns, tile 4 is row 1, column 1. The walk at the
    // end of this function uses the same numbering.
    const tile_bounds b = tile_bounds_of(tp, t / tp.cols, t % tp.cols, cm->cell_cols, cm->cell_rows);
    if (!token_store_alloc(st.stores.back().get(), b.col_end - b.col_start, b.row_end - b.row_start, h.ss_x,
                           h.ss_y))
      return false;
    token_store_reset(st.stores.back().get());
  }

  const int maxv = (1 << h.bit_depth) - 1;
  const bool lossless_frame = h.all_lossless;

  // Processes one block in coding order.
  auto code_block = [&](int row, int col, block_shape shape) -> bool {
    block_ctx& xd = st.xd;
    block_info* bi = info_at(cm, row, col);
    // Fields not set below, such as palette sizes and angle deltas, must read as zero rather than
    // keep an earlier block's values.
    std::memset(bi, 0, sizeof *bi);
    set_block_position(&xd, row, col, shape, &st.recon.fb);
    xd.bi = bi;
    bi->shape = shape;
    bi->qindex = h.quant.base_q;
    bi->ref[0] = ref_intra;
    bi->ref[1] = ref_none;
    bi->interintra_mode = -1;
    // The draw runs from 0 to 99, so 0 percent never skips and 100 always does.
    bi->skip = st.range(0, 99) < st.skip_percent;
    bi->mode = st.range(0, INTRA_MODES - 1);
    bi->uv_mode = xd.has_chroma ? st.range(0, INTRA_MODES - 1) : intra_dc;
    if (angle_deltas_coded(shape)) {
      if (is_directional_mode(bi->mode)) bi->angle_delta[0] = (int8_t)st.range(-3, 3);
      if (is_directional_mode(bi->uv_mode)) bi->angle_delta[1] = (int8_t)st.range(-3, 3);
    }
    // The size is drawn only where the syntax can carry it. Lossless frames are fixed to 4x4, and
    // blocks without a coded size take the one that follows from the shape and the frame's mode.
    if (lossless_frame) {
      bi->tx_size = tsize_4x4;
    } else if (intra_tx_size_coded(h, shape, false)) {
      bi->tx_size = tx_size_of_symbol(shape, st.range(0, tx_size_category(shape) + 1));
    } else {
      bi->tx_size = uniform_tx_size(shape, h.tx_mode);
    }
    const transform_size tx = static_cast<transform_size>(bi->tx_size);
    // Only members of the set that applies to this size can be written, so the draw is limited to
    // them. Otherwise the kind stays at the zero from the memset.
    if (tx_kind_coded(h, *bi, false, tx)) {
      const int set = tx_set_of(tx, false, h.small_tx_set);
      bi->tx_kind = tx_set_members[set][st.range(0, tx_set_size[set] - 1)];
    }

    // Palettes, with colour maps extended beyond the visible part the way
    // the reader does.
    uint8_t maps[2][64 * 64];
    if (palette_allowed_for(h, shape)) {
      for (int t = 0; t < 2; ++t) {
        const int mode = t ? bi->uv_mode : bi->mode;
        // A palette needs DC mode on its plane type, and then one eligible case in three gets one.
        if (mode != intra_dc || (t && !xd.has_chroma) || st.range(0, 2) != 0) continue;
        const int n = st.range(2, 8);
        bi->palette_size[t] = (uint8_t)n;
        for (int i = 0; i < n; ++i)
          for (int p = t ? 1 : 0; p <= (t ? 2 : 0); ++p) bi->palette_colors[p][i] = (uint16_t)st.range(0, maxv);
        int vw, vh, bw, bh;
        palette_plane_size(&xd, t, &vw, &vh, &bw, &bh);
        uint8_t* m = maps[t];
        for (int y = 0; y < bh; ++y)
          for (int x = 0; x < bw; ++x) {
            // With a width of 8 and 6 visible columns, columns 6 and 7 repeat column 5. Rows below
            // the visible part copy the last visible row, which raster order has already extended
            // to full width.
            if (y < vh && x < vw)
              m[y * bw + x] = (uint8_t)st.range(0, n - 1);
            else if (y < vh)
              m[y * bw + x] = m[y * bw + vw - 1];
            else
              m[y * bw + x] = m[(vh - 1) * bw + x];
          }
        if (!push_color_map(st.store, t, m, bw, vw, vh)) return false;
      }
    }
    // The record is complete at this point and is not changed below. A block drawn as not skipped
    // stays so even if all its levels come out zero.
    install_block(cm, bi, row, col, shape);

    const int planes = xd.has_chroma ? 3 : 1;
    for (int p = 0; p < planes; ++p) {
      const int pt = p ? 1 : 0;
      const int ss_x = p ? h.ss_x : 0, ss_y = p ? h.ss_y : 0;
      const intra_plane_ref plane{fb_plane(st.recon.fb, p), fb_stride(st.recon.fb, p), ss_x, ss_y, h.bit_depth, hbd};
      intra_palette_ref pal{};
      if (bi->palette_size[pt]) {
        int vw, vh, bw, bh;
        palette_plane_size(&xd, pt, &vw, &vh, &bw, &bh);
        // Colours are picked by plane, but size and map by plane type, since U and V use the same
        // indices.
        pal = {bi->palette_colors[p], bi->palette_size[pt], maps[pt], bw};
      }
      tx_block_pos pos[MAX_TX_BLOCKS_PER_PLANE];
      transform_kind kind;
      // Positions come back in units of 4 samples, hence the factors of 4 below.
      const int n = block_tx_blocks(&xd, p, pos, &kind);
      const int stride = xd.planes[p].dst_stride;
      const int x0 = plane_unit_col(col, p, ss_x) * 4, y0 = plane_unit_row(row, p, ss_y) * 4;
      for (int i = 0; i < n; ++i) {
        const transform_size size = pos[i].size;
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
        uint8_t* dst = xd.planes[p].dst + (ptrdiff_t)itb.tx_y * stride + itb.tx_x;
        // Predicts straight into the reconstruction, one transform block at a time, so that each
        // block sees the rebuilt samples of those before it. Skipped blocks need this step too:
        // their prediction is their final result.
        if (!form_intra_prediction(st.geom, plane, itb, dst, stride)) return false;
        if (bi->skip) continue;

        const int tw = tsize_width[size], th = tsize_height[size];
        int16_t residual[32 * 32];
        int32_t coeff[32 * 32] = {}, level[32 * 32] = {}, deq[32 * 32] = {};
        for (int y = 0; y < th; ++y)
          for (int x = 0; x < tw; ++x) {
            const int X = x0 + itb.tx_x + x, Y = y0 + itb.tx_y + y;
            // Transform blocks may reach past the picture, where there is no source sample; the
            // residual there is zero.
            const bool inside = X < src.plane_width(p) && Y < src.plane_height(p);
            residual[y * tw + x] = inside ? (int16_t)(src.at(p, X, Y) - sample_of(st.recon.fb, p, X, Y)) : 0;
          }
        tx_block_params tp{};
        tp.kind = kind;
        tp.size = size;
        tp.lossless = h.seg_lossless[0];
        tp.bit_depth = (uint8_t)h.bit_depth;
        tp.is_16bit = hbd;
        if (tp.lossless)
          forward_wht4x4(residual, coeff, tw);
        else
          forward_transform(residual, coeff, tw, tp);
        const int16_t* dq = p ? cm->uv_dequant[h.quant.base_q] : cm->y_dequant[h.quant.base_q];
        const uint16_t* iqm = kind <= vfadst_hadst ? cm->seg_iqm[0][pt][size] : nullptr;
        const int shift = dequant_shift(size);
        const int32_t max_level = max_coef_magnitude(size, h.bit_depth);
        const scan_order& scan = get_scan(false, size, kind);
        int eob = 0;
        // Going through the coefficients in scan order leaves eob one past the last nonzero level:
        // nonzero levels at positions 0 and 5 give an eob of 6. Index 0 takes the first quantiser
        // step and all others the second.
        for (int k = 0; k < tw * th; ++k) {
          const int idx = scan.scan[k];
          const int step = dq[idx ? 1 : 0];
          // A matrix entry of 32 leaves the step as it is. An entry of 40 with a step of 20 gives
          // (800 + 16) >> 5 = 25.
          const int64_t w = iqm ? (int64_t(iqm[idx]) * step + 16) >> 5 : step;
          const int64_t c = coeff[idx];
          const int64_t mag = c < 0 ? -c : c;
          int64_t q;
          if (tp.lossless) {
            if ((mag << shift) % w) return false;  // the Walsh-Hadamard output is a multiple of the unit step
            q = (mag << shift) / w;
          } else {
            // Rounds to the nearest level. A magnitude of 100 with shift 1 and w = 60 gives (200 +
            // 30) / 60 = 3, which is dequantised below to (3 * 60) >> 1 = 90.
            q = ((mag << shift) + w / 2) / w;
          }
          // The level is limited before it is dequantised, so that the reconstruction uses the
          // same value that goes into the tokens.
          q = std::min<int64_t>(q, max_level);
          level[idx] = (int32_t)(c < 0 ? -q : q);
          const int64_t v = std::min<int64_t>((q * w) >> shift, max_dequantized(h.bit_depth));
          deq[idx] = (int32_t)(c < 0 ? -v : v);
          if (q) eob = k + 1;
        }
        // Pushed even when eob is 0, because an unskipped block needs an entry for each of its
        // transform blocks.
        if (!push_tx_tokens(st.store, p, size, kind, level, eob, scan.scan)) return false;
        if (eob > 0) {
          tp.eob = (uint16_t)eob;
          // Adds the dequantised residual to the prediction already in dst. Using deq rather than
          // the exact coefficients keeps the result equal to what a decoder can rebuild.
          inverse_transform_add(deq, dst, stride, tp);
        }
      }
    }
    return true;
  };

  // Partition choice mirrors what the writer can code at frame edges.
  auto plan = [&](int row, int col, block_shape square) {
    return random_partition(cm->cell_rows, cm->cell_cols, h.ss_x, h.ss_y, row, col, square,
                            [&](int lo, int hi) { return st.range(lo, hi); }, code_block);
  };

  for (int t = 0; t < tiles; ++t) {
    const tile_bounds b = tile_bounds_of(tp, t / tp.cols, t % tp.cols, cm->cell_cols, cm->cell_rows);
    st.store = st.stores[t].get();
    // A fresh context for each tile keeps neighbour state from carrying over from the tile before;
    // the geometry gives prediction the matching tile bounds.
    st.xd = block_ctx{};
    start_tile(&st.xd, cm, b);
    st.geom = intra_tile_geometry{cm->cell_rows, cm->cell_cols, b.row_start, b.row_end, b.col_start, b.col_end};
    for (int row = b.row_start; row < b.row_end; row += SB_CELLS) {
      start_superblock_row(&st.xd);
      for (int col = b.col_start; col < b.col_end; col += SB_CELLS)
        if (!plan(row, col, shape_64x64)) return false;
    }
  }
  return true;
}

// Codes one frame and returns its bytes, or an empty vector on failure. The generator is reseeded
// on each call, so random choices do not depend on how many frames came before.
std::vector<uint8_t> synthetic_encoder::encode(const plain_picture& src, const frame_options& opt) {
  codec_common* cm = cm_.get();
  state& st = *st_;
  st.gen.seed(opt.seed);
  std::vector<uint8_t> out;
  const int status = run_armed(&err_, [&]() -> int {
    frame_header& h = cm->hdr;
    const bool key = opt.kind == frame_options::KEY;
    // 8-bit 4:2:0 is profile 0; a depth above 8 adds 2 and any other subsampling adds 1, so 10-bit
    // 4:4:4 is profile 3.
    h.profile = (src.bit_depth > 8 ? 2 : 0) + (src.ss_x && src.ss_y ? 0 : 1);
    h.show_stored_frame = 0;
    h.is_inter = !key;
    h.intra_only = !key;
    h.is_shown = key ? opt.shown : 0;
    h.error_resilient = opt.error_resilient;
    h.frame_ids_present = 1;
    h.frame_id_bits = 15;
    h.delta_id_bits = 14;
    // The counter wraps to fit the 15-bit field: 0x7FFF is followed by 0.
    frame_id_ = (frame_id_ + 1) & 0x7FFF;
    h.current_frame_id = frame_id_;
    h.bit_depth = src.bit_depth;
    h.color_space = 1;
    h.color_range = 0;
    h.ss_x = src.ss_x;
    h.ss_y = src.ss_y;
    h.width = src.width;
    h.height = src.height;
    h.display_size_differs = 0;
    h.display_width = src.width;
    h.display_height = src.height;
    h.palette_allowed = opt.palette;
    h.context_reset = key ? 0 : 1;
    // A key frame replaces every reference slot, whatever mask the options ask for.
    h.refresh_mask = key ? 0xFF : opt.refresh_mask;
    for (int r = 0; r < REF_FRAMES; ++r) h.ref_slot[r] = -1;
    h.use_previous_mvs = 0;
    h.no_backward_update = opt.no_backward_update;
    h.context_slot = opt.context_slot;
    h.lf = loop_filter_params{};
    h.lf.level = opt.lf_level;
    h.quant = quant_params{};
    h.quant.base_q = opt.base_q;
    h.quant.qm_enabled = opt.qm;
    h.quant.qm_min = 2;
    h.quant.qm_max = 11;
    h.seg = segmentation_params{};
    h.delta = block_delta_params{};
    // Must follow the quantiser, segment and delta settings it draws on, and come before tx_mode,
    // which depends on all_lossless.
    derive_lossless(&h);
    h.cdef = cdef_params{};
    h.cdef.damping = 3;
    h.cdef.luma_strength[0] = opt.cdef_luma_strength;
    h.lr = restoration_params{};
    for (int p = 0; p < 3; ++p) h.lr.unit_size[p] = 256;
    h.tx_mode = h.all_lossless ? policy_4x4 : opt.tx_mode;
    h.ref_mode = REF_SINGLE;
    h.interintra_enabled = 0;
    h.masked_compound_enabled = 0;
    h.small_tx_set = opt.small_tx_set;
    for (auto& m : h.global_motion) m = identity_warp();

    // The cell counts set here are needed by the tile limits, the layout and the array allocation
    // that follow.
    set_frame_dims(cm);
    tile_params& t = h.tiles;
    tile_limits(cm->cell_cols, &t.min_col_log2, &t.max_col_log2);
    // A request for more or fewer tile columns than the frame width allows is brought into range
    // instead of failing.
    t.col_log2 = std::clamp(opt.tile_col_log2, t.min_col_log2, t.max_col_log2);
    t.row_log2 = std::clamp(opt.tile_row_log2, 0, 2);
    t.lf_across_tiles = 1;
    compute_tile_layout(&t, cm->cell_cols, cm->cell_rows);
    if (!alloc_frame_arrays(cm)) raise_fault(&err_, STATUS_NO_MEMORY, "Failed to allocate context buffers");
    clear_block_grid(cm);
    set_dequantizers(cm);
    if (!build_tiles(src, opt)) raise_fault(&err_, STATUS_ERROR, "Failed to code the tiles");

    std::vector<token_store*> stores;
    for (auto& s : st.stores) stores.push_back(s.get());
    pack_options po;
    po.num_tile_groups = opt.tile_groups;
    // Room for 8 bytes per luma sample plus a fixed 64 KiB, so that tiny frames still have space
    // for headers; it is cut to the real size after packing.
    out.resize((size_t)src.width * src.height * 8 + 65536);
    pack_result res;
    const int r = write_frame(cm, stores.data(), nullptr, po, &st.buffers, out.data(), (uint32_t)out.size(), &res);
    if (r != STATUS_OK) return r;
    out.resize(res.frame_size);
    // Reached only after a successful write, so a failed frame does not touch the slots or the
    // last reconstruction.
    finish_frame(h);
    return STATUS_OK;
  });
  if (status != STATUS_OK) out.clear();
  return out;
}

// Stores the new reconstruction in every slot named by the refresh mask, both in the codec state
// and as a plain picture. A mask of 0x05 updates slots 0 and 2. The current buffer is index 0 only
// while this runs.
void synthetic_encoder::finish_frame(const frame_header& h) {
  codec_common* cm = cm_.get();
  last_recon_ = picture_of_buffer(st_->recon.fb, h.bit_depth);
  cm->cur_buffer = 0;
  for (int s = 0; s < REF_SLOTS; ++s)
    if (h.refresh_mask & (1 << s)) {
      set_slot_from_frame(cm, s, 0);
      slots_[s] = last_recon_;
    }
  update_previous_frame(cm);
  cm->cur_buffer = -1;
}

std::vector<uint8_t> synthetic_encoder::show_stored(int slot) {
  codec_common* cm = cm_.get();
  cm->hdr.show_stored_frame = 1;
  cm->hdr.stored_frame_index = slot;
  std::vector<uint8_t> out(64);
  out.resize(write_shown_stored_frame(cm, out.data()));
  // Cleared again because inter_frame starts from this header and does not set the flag itself.
  cm->hdr.show_stored_frame = 0;
  return out;
}

// Writes real inter frame headers followed by filler in place of tile data. Size, format and the
// other settings come from the last encoded frame, so one must have been coded first. No block is
// coded and no slot is updated.
std::vector<uint8_t> synthetic_encoder::inter_frame(size_t tile_bytes) {
  codec_common* cm = cm_.get();
  frame_header saved = cm->hdr;
  frame_header& h = cm->hdr;
  h.is_inter = 1;
  h.intra_only = 0;
  h.is_shown = 1;
  h.error_resilient = 0;
  h.context_reset = 0;
  h.refresh_mask = 0x01;
  // All seven references point at slot 0 with the same sign, so only that slot has to hold a
  // picture.
  for (int r = 1; r < REF_FRAMES; ++r) {
    h.ref_slot[r] = 0;
    h.ref_sign[r] = 0;
  }
  h.eighth_pel_mv = 0;
  h.frame_filter = 0;
  h.use_previous_mvs = 0;
  h.ref_mode = REF_SINGLE;
  h.interintra_enabled = 1;
  h.no_backward_update = 1;
  h.context_slot = 0;
  // The id counter moves on even though the header is restored at the end, so the next frame gets
  // a new id.
  frame_id_ = (frame_id_ + 1) & 0x7FFF;
  h.current_frame_id = frame_id_;
  auto headers = std::make_unique<frame_headers>();
  std::vector<uint8_t> out;
  const int status = run_armed(&err_, [&] { return write_frame_headers(cm, nullptr, 1, headers.get()); });
  if (status == STATUS_OK) {
    const uint32_t n = headers->layout.header_bytes + headers->layout.compressed_size;
    out.assign(headers->bytes, headers->bytes + n);
    // Filler counts up from 0x5A and wraps at a byte: 0x5A, 0x5B and so on.
    for (size_t i = 0; i < tile_bytes; ++i) out.push_back((uint8_t)(0x5A + i));
  }
  // Restored on failure as well, so later calls do not see the inter settings.
  cm->hdr = saved;
  return out;
}

// Puts an index of the frame sizes in front of the frames, which follow in the same order. The 64
// bytes must hold the whole index, which limits how many frames can be passed.
std::vector<uint8_t> with_frame_index(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint32_t> sizes;
  for (const auto& f : frames) sizes.push_back((uint32_t)f.size());
  std::vector<uint8_t> out(64);
  out.resize(write_frame_index(sizes.data(), (int)sizes.size(), out.data()));
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

}  // namespace zeb::test
