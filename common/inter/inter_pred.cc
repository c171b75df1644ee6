/*
 * Forms the inter prediction of one plane of a block. The plane's area is worked out first, and
 * the chroma of blocks under 8 samples may be divided into parts that use their own blocks'
 * motion. Each area's vectors then become a clamped integer position and a 1/16 phase per
 * reference. Filtering goes either straight to the destination or through ctx.conv_buf with one
 * final rounding. The scratch buffer is overwritten by each such call, so contexts used at the
 * same time need separate ones.
 */
#include "common/inter/inter_pred.h"

#include <algorithm>

#include "common/inter/interp_filters.h"
#include "platform/mem.h"

namespace zeb {

namespace {

struct ref_position {
  const uint8_t* src;  // stored pointer of the integer position
  int stride;
  int phase_x, phase_y;
};

bool locate(const frame_buffer& ref, const plane_area& a, const int16_t v[2], ref_position* out) {
  const int ss_x = a.plane ? ref.ss_x : 0, ss_y = a.plane ? ref.ss_y : 0;
  const int plane_w = a.plane ? ref.chroma_w : ref.luma_w;
  const int plane_h = a.plane ? ref.chroma_h : ref.luma_h;
  // The border must hold a block lying fully outside the plane plus the filter taps. A 32-wide
  // chroma area needs 40 samples, so with ss_x = 1 a luma border of 80 just passes.
  if ((ref.border >> ss_x) < a.w + 2 * INTERP_EXTEND || (ref.border >> ss_y) < a.h + 2 * INTERP_EXTEND) return false;
  // 1/8 luma sample to 1/16 plane sample.
  int x = (a.x << SUBPEL_BITS) + v[1] * (2 >> ss_x);
  // An eighth of a luma sample is two sixteenths in a full-size plane but one sixteenth in a
  // halved one: a component of 5 becomes 10 in luma and 5 in subsampled chroma.
  int y = (a.y << SUBPEL_BITS) + v[0] * (2 >> ss_y);
  // Both limits are whole samples, so a clamped position has phase 0. For w = 8 and a plane 64
  // wide, x stays between -12 and 68 samples.
  x = std::clamp(x, -((a.w + INTERP_EXTEND) << SUBPEL_BITS), (plane_w + INTERP_EXTEND) << SUBPEL_BITS);
  y = std::clamp(y, -((a.h + INTERP_EXTEND) << SUBPEL_BITS), (plane_h + INTERP_EXTEND) << SUBPEL_BITS);
  const int stride = fb_stride(ref, a.plane);
  out->stride = stride;
  // Mask and arithmetic shift agree for negative positions: x = -5 gives phase 11 and integer
  // position -1, and -1 + 11/16 is -5/16.
  out->phase_x = x & (SUBPEL_PHASES - 1);
  out->phase_y = y & (SUBPEL_PHASES - 1);
  out->src = fb_plane(ref, a.plane) + (ptrdiff_t)(y >> SUBPEL_BITS) * stride + (x >> SUBPEL_BITS);
  return true;
}

}  // namespace

bool form_inter_prediction(const inter_pred_ctx& ctx, const block_info& bi, const plane_area& a) {
  if (bi.compound_type != 0 || bi.motion_mode == 2 || bi.ref[1] == ref_intra) return false;
  if (a.w <= 0 || a.h <= 0 || a.w > MAX_CONV_BLOCK || a.h > MAX_CONV_BLOCK) return false;
  const interp_filter_params* fy = interp_filter_of(bi.interp_filter[0]);
  const interp_filter_params* fx = interp_filter_of(bi.interp_filter[1]);
  if (!fx || !fy) return false;
  const int refs = bi.ref[1] > ref_intra ? 2 : 1;
  ref_position pos[2];
  bool hbd = false;
  for (int k = 0; k < refs; ++k) {
    // The name is range-checked before it indexes ctx.refs. Every reference is checked in this
    // loop before filtering starts, so a false return leaves dst untouched.
    if (bi.ref[k] <= ref_intra || bi.ref[k] >= REF_FRAMES) return false;
    const frame_buffer* ref = ctx.refs[bi.ref[k]];
    if (!ref || !locate(*ref, a, bi.mv[k], &pos[k])) return false;
    // One kernel set serves both references, so their sample widths must agree.
    if (k > 0 && fb_is_hbd(*ref) != hbd) return false;
    hbd = fb_is_hbd(*ref);
  }
  const inter_kernels& dsp = *ctx.dsp;
  const int bd = ctx.bit_depth;
  // The index k tells the kernel whether to store or to average with what dst holds, so reference
  // 0 must be written before reference 1.
  if (ctx.direct) {
    for (int k = 0; k < refs; ++k) {
      const conv_case c = conv_case_of(pos[k].phase_x, pos[k].phase_y);
      const int16_t* kx = kernel_row(*fx, pos[k].phase_x);
      const int16_t* ky = kernel_row(*fy, pos[k].phase_y);
      if (hbd)
        dsp.direct_hbd[c](samples16(pos[k].src), pos[k].stride, samples16(a.dst), a.dst_stride, a.w, a.h, kx, ky, k,
                          bd);
      else
        dsp.direct[c](pos[k].src, pos[k].stride, a.dst, a.dst_stride, a.w, a.h, kx, ky, k);
    }
    return true;
  }
  conv_params cp;
  for (int k = 0; k < refs; ++k) {
    cp = block_conv_params(k, ctx.conv_buf, CONV_BUF_STRIDE);
    if (hbd)
      convolve_2d_hbd(dsp, samples16(pos[k].src), pos[k].stride, a.w, a.h, *fx, *fy, pos[k].phase_x,
                      pos[k].phase_y, cp, bd);
    else
      convolve_2d(dsp, pos[k].src, pos[k].stride, a.w, a.h, *fx, *fy, pos[k].phase_x, pos[k].phase_y, cp);
  }
  // The final shift depends on the precision the filters left in the buffer and on whether two
  // predictions were summed there.
  const int bits = conv_round_bits(cp, refs == 2);
  if (hbd)
    dsp.round_hbd(ctx.conv_buf, CONV_BUF_STRIDE, samples16(a.dst), a.dst_stride, a.w, a.h, bits, bd);
  else
    dsp.round(ctx.conv_buf, CONV_BUF_STRIDE, a.dst, a.dst_stride, a.w, a.h, bits);
  return true;
}

bool predict_inter_plane(const inter_pred_ctx& ctx, block_info* const* grid, int grid_stride, const block_info& bi,
                         int cell_row, int cell_col, int plane, int ss_x, int ss_y, uint8_t* dst, int dst_stride) {
  const block_shape shape = static_cast<block_shape>(bi.shape);
  const int bw = shape_width[shape], bh = shape_height[shape];
  if (plane == 0) return form_inter_prediction(ctx, bi, {0, cell_col * 4, cell_row * 4, bw, bh, dst, dst_stride});
  // Chroma of a narrow (short) block spans the 8-sample luma area it shares
  // with the block(s) before it.
  const bool split_x = ss_x && shape_width_cells[shape] == 1;
  const bool split_y = ss_y && shape_height_cells[shape] == 1;
  // The area starts at the even cell: a 4-wide block at column 5 with ss_x = 1 gives c0 = 4, x0 =
  // 8 and area_w = 4. dst must already point to that start, not to the block's own half.
  const int r0 = split_y ? cell_row & ~1 : cell_row, c0 = split_x ? cell_col & ~1 : cell_col;
  const int x0 = (c0 * 4) >> ss_x, y0 = (r0 * 4) >> ss_y;
  const int area_w = (split_x ? 8 : bw) >> ss_x, area_h = (split_y ? 8 : bh) >> ss_y;
  if (split_x || split_y) {
    const block_info* parts[2][2] = {};
    bool all_inter = true;
    for (int i = 0; i <= (split_y ? 1 : 0); ++i)
      for (int j = 0; j <= (split_x ? 1 : 0); ++j) {
        const int r = r0 + i, c = c0 + j;
        // The current block comes from bi, so its grid cell need not be filled yet. The other
        // cells must be, or the area falls back to bi's motion.
        const block_info* m = (r == cell_row && c == cell_col) ? &bi : grid[(ptrdiff_t)r * grid_stride + c];
        parts[i][j] = m;
        if (!m || m->ref[0] <= ref_intra) all_inter = false;
      }
    if (all_inter) {
      // With both directions subsampled, a 4x4 block's area is 4x4 chroma samples made of four 2x2
      // parts.
      const int pw = split_x ? 4 >> ss_x : area_w, ph = split_y ? 4 >> ss_y : area_h;
      for (int i = 0; i <= (split_y ? 1 : 0); ++i)
        for (int j = 0; j <= (split_x ? 1 : 0); ++j) {
          // Each part's offset from the area's start, in plane samples.
          const int dx = j * pw, dy = i * ph;
          uint8_t* d = dst + (ptrdiff_t)dy * dst_stride + dx;
          // A part that cannot be formed fails the whole plane, although earlier parts may already
          // be written.
          if (!form_inter_prediction(ctx, *parts[i][j], {plane, x0 + dx, y0 + dy, pw, ph, d, dst_stride}))
            return false;
        }
      return true;
    }
  }
  return form_inter_prediction(ctx, bi, {plane, x0, y0, area_w, area_h, dst, dst_stride});
}

}  // namespace zeb
