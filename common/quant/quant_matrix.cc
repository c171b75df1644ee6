#include "common/quant/quant_matrix.h"

#include <cmath>
#include <memory>

namespace zeb {

namespace {

// The weights come from a model of how much coarser each frequency may be
// quantized. A coefficient at row r, column c of an H x W transform sits
// at the frequencies fy = 4r / H, fx = 4c / W (the 4x4 scale, so every size
// describes the same frequencies) with radius d = sqrt(fx^2 + fy^2).
//   g(d): piecewise linear through (0, 1), (1, 43/32), (2, 73/32),
//         (3, 97/32), and beyond 3 with slope 3/4;
//   oblique factor o = 1 + 0.577 * (2 fx fy / d^2)^2 * min(1, d^2 / 18):
//         1 on the axes, up to 1.577 on the diagonal, where the eye
//         resolves less; it fades in towards the 4x4 corner (d^2 = 18) so
//         that the weights still rise along every row and column near DC;
//   luma level 0: w = g(d) * o;  chroma level 0: w = 1 + 3/4 (w_luma - 1);
//   level l: w_l = 1 + (w - 1) * ((15 - l) / 15)^2.
// inverse qm = floor(32 w_l + 1/2), qm = round(1024 / inverse qm). This
// gives the luma 4x4 level-0 rows 32, 24, 14, 11 (qm) and 32, 43, 73, 97
// (inverse qm) with 200 in the bottom-right corner, and 31..33 at level 14.
// Only +, *, / and sqrt are used, all exactly rounded in IEEE arithmetic,
// so every build computes the same tables.
double radial_weight(double d) {
  static const double knots[4] = {1.0, 43.0 / 32, 73.0 / 32, 97.0 / 32};
  if (d >= 3) return knots[3] + 0.75 * (d - 3);
  const int i = static_cast<int>(d);
  return knots[i] + (knots[i + 1] - knots[i]) * (d - i);
}

double level0_weight(int plane_type, int r, int c, int w, int h) {
  const double fy = 4.0 * r / h, fx = 4.0 * c / w;
  const double d2 = fx * fx + fy * fy;
  if (d2 == 0) return 1.0;
  const double cross = 2 * fx * fy / d2;
  const double fade = d2 < 18 ? d2 / 18 : 1.0;
  const double luma = radial_weight(std::sqrt(d2)) * (1 + 0.577 * cross * cross * fade);
  return plane_type == 0 ? luma : 1 + 0.75 * (luma - 1);
}

struct matrix_set {
  uint16_t qm[QM_FLAT_LEVEL][2][QM_PLANE_ENTRIES];
  uint16_t iqm[QM_FLAT_LEVEL][2][QM_PLANE_ENTRIES];
};

std::unique_ptr<matrix_set> build_matrices() {
  auto m = std::make_unique<matrix_set>();
  for (int level = 0; level < QM_FLAT_LEVEL; ++level) {
    const double f = (15.0 - level) / 15.0;
    for (int plane = 0; plane < 2; ++plane)
      for (int s = 0; s < TSIZE_COUNT; ++s) {
        const transform_size size = static_cast<transform_size>(s);
        const int w = tsize_width[s], h = tsize_height[s], base = qm_offset_of(size);
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < w; ++c) {
            const double wl = 1 + (level0_weight(plane, r, c, w, h) - 1) * f * f;
            const int iqm = static_cast<int>(std::floor(32 * wl + 0.5));
            m->iqm[level][plane][base + r * w + c] = static_cast<uint16_t>(iqm);
            m->qm[level][plane][base + r * w + c] = static_cast<uint16_t>((1024 + iqm / 2) / iqm);
          }
      }
  }
  return m;
}

const matrix_set& matrices() {
  static const std::unique_ptr<matrix_set> m = build_matrices();
  return *m;
}

bool valid(int level, int plane_type, transform_size size) {
  return level >= 0 && level < QM_FLAT_LEVEL && (plane_type == 0 || plane_type == 1) && size < TSIZE_COUNT;
}

}  // namespace

int qm_offset_of(transform_size size) {
  int offset = 0;
  for (int s = 0; s < size; ++s) offset += tsize_coeffs[s];
  return offset;
}

const uint16_t* quant_weights(int level, int plane_type, transform_size size) {
  if (!valid(level, plane_type, size)) return nullptr;
  return matrices().qm[level][plane_type] + qm_offset_of(size);
}

const uint16_t* dequant_weights(int level, int plane_type, transform_size size) {
  if (!valid(level, plane_type, size)) return nullptr;
  return matrices().iqm[level][plane_type] + qm_offset_of(size);
}

int qm_level_of(bool lossless, bool qm_enabled, int qm_min, int qm_max, int frame_qindex) {
  if (lossless || !qm_enabled) return QM_FLAT_LEVEL;
  const int level = qm_min + ((qm_max - qm_min + 1) * frame_qindex) / 256;
  return level < 0 ? 0 : level > QM_FLAT_LEVEL ? QM_FLAT_LEVEL : level;
}

}  // namespace zeb
