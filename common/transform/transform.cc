#include "common/transform/transform.h"

#include <algorithm>

#include "common/transform/txfm_2d.h"
#include "common/transform/txfm_dsp.h"
#include "platform/mem.h"

namespace zeb {

namespace {

inline uint16_t clip_sample(int32_t v, int bd) {
  const int32_t max = (1 << bd) - 1;
  return static_cast<uint16_t>(v < 0 ? 0 : v > max ? max : v);
}

void inverse_add_16(const int32_t* coeff, uint16_t* dst, int stride, const tx_block_params& p) {
  if (p.lossless && p.size == tsize_4x4) {
    if (p.eob >= 2)
      inverse_wht4x4_add(coeff, dst, stride, p.bit_depth);
    else
      inverse_wht4x4_dc_add(coeff, dst, stride, p.bit_depth);
    return;
  }
  txfm_dsp.inverse[p.size](coeff, dst, stride, p.kind, p.bit_depth);
}

// The row copies around the 16-bit inverse of an 8-bit block, with the
// width fixed so that the compiler turns each row into a few vector moves
// instead of a loop of byte moves.
template <int W>
void add_through_wide(const int32_t* coeff, uint8_t* dst, int stride, int h, uint16_t* wide,
                      const tx_block_params& p8) {
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < W; ++c) wide[r * W + c] = dst[r * stride + c];
  inverse_add_16(coeff, wide, W, p8);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < W; ++c) dst[r * stride + c] = static_cast<uint8_t>(wide[r * W + c]);
}

// One lifting step of the Walsh-Hadamard pair; the inverse step undoes it.
inline void wht_forward_step(int32_t& a1, int32_t& a2, int32_t& a3, int32_t& a4) {
  a1 += a2;
  int32_t d = a4 - a3;
  const int32_t e = (a1 - d) >> 1;
  const int32_t b = e - a2;
  const int32_t c = e - a3;
  a1 -= c;
  d += b;
  a2 = c;  // outputs in the order a1, c, d, b
  a3 = d;
  a4 = b;
}

// In: a1, c1, d1, b1 (forward output order); out: a1, b1, c1, d1.
inline void wht_inverse_step(int32_t& a1, int32_t& c1, int32_t& d1, int32_t& b1) {
  a1 += c1;
  d1 -= b1;
  const int32_t e = (a1 - d1) >> 1;
  b1 = e - b1;
  c1 = e - c1;
  a1 -= b1;
  d1 += c1;
}

}  // namespace

void forward_transform(const int16_t* residual, int32_t* coeff, int stride, const tx_block_params& p) {
  if (p.lossless && p.size == tsize_4x4) {
    forward_wht4x4(residual, coeff, stride);
    return;
  }
  txfm_dsp.forward[p.size](residual, coeff, stride, p.kind, p.bit_depth);
}

void inverse_transform_add(const int32_t* coeff, uint8_t* dst, int stride, const tx_block_params& p) {
  if (p.is_16bit) {
    inverse_add_16(coeff, samples16(dst), stride, p);
    return;
  }
  // 8-bit blocks are widened so that one arithmetic serves every depth.
  const int h = tsize_height[p.size];
  uint16_t wide[32 * 32];
  tx_block_params p8 = p;
  p8.bit_depth = 8;
  switch (tsize_width[p.size]) {
    case 4: add_through_wide<4>(coeff, dst, stride, h, wide, p8); break;
    case 8: add_through_wide<8>(coeff, dst, stride, h, wide, p8); break;
    case 16: add_through_wide<16>(coeff, dst, stride, h, wide, p8); break;
    default: add_through_wide<32>(coeff, dst, stride, h, wide, p8); break;
  }
}

void forward_wht4x4(const int16_t* residual, int32_t* coeff, int stride) {
  int32_t t[16];
  for (int c = 0; c < 4; ++c) {
    int32_t a1 = residual[c], a2 = residual[stride + c], a3 = residual[2 * stride + c],
            a4 = residual[3 * stride + c];
    wht_forward_step(a1, a2, a3, a4);
    t[c] = a1;
    t[4 + c] = a2;
    t[8 + c] = a3;
    t[12 + c] = a4;
  }
  for (int r = 0; r < 4; ++r) {
    int32_t a1 = t[4 * r], a2 = t[4 * r + 1], a3 = t[4 * r + 2], a4 = t[4 * r + 3];
    wht_forward_step(a1, a2, a3, a4);
    coeff[4 * r] = a1 * 4;
    coeff[4 * r + 1] = a2 * 4;
    coeff[4 * r + 2] = a3 * 4;
    coeff[4 * r + 3] = a4 * 4;
  }
}

void inverse_wht4x4_add(const int32_t* coeff, uint16_t* dst, int stride, int bd) {
  const int32_t limit = inverse_input_limit(bd);
  int32_t t[16];
  for (int r = 0; r < 4; ++r) {
    int32_t a1 = std::clamp(coeff[4 * r], -limit, limit) >> 2;
    int32_t c1 = std::clamp(coeff[4 * r + 1], -limit, limit) >> 2;
    int32_t d1 = std::clamp(coeff[4 * r + 2], -limit, limit) >> 2;
    int32_t b1 = std::clamp(coeff[4 * r + 3], -limit, limit) >> 2;
    wht_inverse_step(a1, c1, d1, b1);
    t[4 * r] = a1;
    t[4 * r + 1] = b1;
    t[4 * r + 2] = c1;
    t[4 * r + 3] = d1;
  }
  for (int c = 0; c < 4; ++c) {
    int32_t a1 = t[c], c1 = t[4 + c], d1 = t[8 + c], b1 = t[12 + c];
    wht_inverse_step(a1, c1, d1, b1);
    const int32_t out[4] = {a1, b1, c1, d1};
    for (int r = 0; r < 4; ++r) dst[r * stride + c] = clip_sample(dst[r * stride + c] + out[r], bd);
  }
}

void inverse_wht4x4_dc_add(const int32_t* coeff, uint16_t* dst, int stride, int bd) {
  const int32_t limit = inverse_input_limit(bd);
  const int32_t a = std::clamp(coeff[0], -limit, limit) >> 2;
  const int32_t e = a >> 1;
  const int32_t row[4] = {a - e, e, e, e};
  for (int c = 0; c < 4; ++c) {
    const int32_t e2 = row[c] >> 1;
    const int32_t out[4] = {row[c] - e2, e2, e2, e2};
    for (int r = 0; r < 4; ++r) dst[r * stride + c] = clip_sample(dst[r * stride + c] + out[r], bd);
  }
}

namespace {

inline int32_t round14(int64_t v) { return (int32_t)((v + (1 << 13)) >> 14); }

void first_pass_idct4(const int32_t* in, int32_t* out) {
  const int32_t s0 = round14((int64_t)(in[0] + in[2]) * 11585);
  const int32_t s1 = round14((int64_t)(in[0] - in[2]) * 11585);
  const int32_t s2 = round14((int64_t)in[1] * 6270 - (int64_t)in[3] * 15137);
  const int32_t s3 = round14((int64_t)in[1] * 15137 + (int64_t)in[3] * 6270);
  out[0] = s0 + s3;
  out[1] = s1 + s2;
  out[2] = s1 - s2;
  out[3] = s0 - s3;
}

}  // namespace

void first_pass_idct4x4_add(const int32_t* coeff, uint8_t* dst, int stride, int eob) {
  const int32_t limit = inverse_input_limit(8);
  if (eob <= 1) {
    const int32_t dc = std::clamp(coeff[0], -limit, limit);
    const int32_t v = (round14((int64_t)round14((int64_t)dc * 11585) * 11585) + 8) >> 4;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) dst[r * stride + c] = static_cast<uint8_t>(clip_sample(dst[r * stride + c] + v, 8));
    return;
  }
  int32_t rows[16], in[4], out[4];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) in[c] = std::clamp(coeff[4 * r + c], -limit, limit);
    first_pass_idct4(in, rows + 4 * r);
  }
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) in[r] = rows[4 * r + c];
    first_pass_idct4(in, out);
    for (int r = 0; r < 4; ++r)
      dst[r * stride + c] = static_cast<uint8_t>(clip_sample(dst[r * stride + c] + ((out[r] + 8) >> 4), 8));
  }
}

}  // namespace zeb
