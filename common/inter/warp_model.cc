/*
 * Derives the four shear values of a motion model from its matrix, dividing by p2 through a table
 * of reciprocals built at compile time.
 */
#include "common/inter/warp_model.h"

#include <algorithm>
#include <cstdlib>

namespace zeb {

namespace {

constexpr std::array<uint16_t, 257> make_div_lut() {
  std::array<uint16_t, 257> t{};
  for (int i = 0; i <= 256; ++i) t[i] = uint16_t(((1 << 14) * 256 + (256 + i) / 2) / (256 + i));
  return t;
}

int64_t round_signed(int64_t v, int n) {
  const int64_t half = int64_t(1) << (n - 1);
  return v < 0 ? -((-v + half) >> n) : (v + half) >> n;
}

int16_t clamp16(int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); }

}  // namespace

constinit const std::array<uint16_t, 257> div_lut = make_div_lut();

bool get_shear_params(warp_model* m) {
  const int64_t p2 = m->p[2], p3 = m->p[3], p4 = m->p[4], p5 = m->p[5];
  if (p2 <= 0) return false;
  const int64_t alpha = clamp16(p2 - 65536);
  const int64_t beta = clamp16(p3);
  int s = 0;
  while ((int64_t(2) << s) <= p2) ++s;
  // Splits p2 into 2^s plus e and scales e to 0..256: p2 = 98304 gives s = 16, e = 32768 and index
  // 128. Index 256 is reached when e rounds up, hence 257 entries.
  const int64_t e = p2 - (int64_t(1) << s);
  const int index = s <= 8 ? int(e << (8 - s)) : int((e + (int64_t(1) << (s - 9))) >> (s - 8));
  const int64_t d = div_lut[index];
  const int64_t gamma = clamp16(round_signed(p4 * d * 65536, 14 + s));
  const int64_t delta = clamp16(p5 - round_signed(p3 * p4 * d, 14 + s) - 65536);
  // A rejected model keeps its old shear values; passing also bounds each one so that the rounding
  // below fits 16 bits.
  if (4 * std::abs(alpha) + 7 * std::abs(beta) >= 65536) return false;
  if (4 * (std::abs(gamma) + std::abs(delta)) >= 65536) return false;
  m->alpha = int16_t(round_signed(alpha, 6) * 64);
  m->beta = int16_t(round_signed(beta, 6) * 64);
  m->gamma = int16_t(round_signed(gamma, 6) * 64);
  m->delta = int16_t(round_signed(delta, 6) * 64);
  return true;
}

}  // namespace zeb
