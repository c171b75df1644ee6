// Pieces of the self-guided kernels that every form shares: one position's
// A and B, the 3x3 weighting of single outputs at the corners, along the
// sides and inside a block, and one projected sample. The vector forms use
// them for what they do not cover a vector at a time, and the search's
// projection error is made of the same projected samples.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/filter/restoration.h"

namespace zeb {

inline int64_t sgr_round_shift(int64_t v, int s) { return s > 0 ? (v + (int64_t(1) << (s - 1))) >> s : v; }

// A and B of a box of n samples with sum S and sum of squares Q, noise
// table entry en, at bit depth bd.
inline void sgr_coefficient_at(int32_t S, int32_t Q, int n, uint32_t en, int bd, int32_t* A, int32_t* B) {
  const int64_t qs = sgr_round_shift(Q, 2 * (bd - 8)), ss = sgr_round_shift(S, bd - 8);
  const int64_t p = std::max<int64_t>(0, n * qs - ss * ss);
  const int64_t z = (p * en + (1 << 19)) >> 20;
  const int a = x_over_x_plus_1[std::min<int64_t>(z, 255)];
  *A = a;
  *B = int32_t(((256 - a) * int64_t(S) * one_over_n[n - 1] + (1 << 11)) >> 12);
}

// (a x + b) with rounding, shifted by the weights' total (8: 7, 32: 9).
inline int32_t sgr_weighted(int64_t a, int64_t b, int64_t x, int shift) {
  return int32_t((a * x + b + (int64_t(1) << (shift - 1))) >> shift);
}

// Corner (i, j), vi and vj pointing into the block: the centre weighs 3,
// its two neighbours along the sides 2, the diagonal 1.
template <class T>
void sgr_weigh_corner(const T* src, ptrdiff_t stride, const int32_t* A, const int32_t* B, int ab, int32_t* flt,
                      int flt_stride, int i, int j, int vi, int vj) {
  auto form = [&](const int32_t* m) {
    const int32_t* c = m + (ptrdiff_t)i * ab + j;
    return 3 * int64_t(c[0]) + 2 * (int64_t(c[vj]) + c[vi * ab]) + c[vi * ab + vj];
  };
  flt[(ptrdiff_t)i * flt_stride + j] = sgr_weighted(form(A), form(B), src[(ptrdiff_t)i * stride + j], 7);
}

// Outputs (i, j0..j1) of the top (vi = 1) or bottom (vi = -1) row, corners
// excluded: the centre weighs 1, its neighbours in the row 2, the three
// inner neighbours 1.
template <class T>
void sgr_weigh_edge_row(const T* src, ptrdiff_t stride, const int32_t* A, const int32_t* B, int ab, int32_t* flt,
                        int flt_stride, int i, int vi, int j0, int j1) {
  auto form = [&](const int32_t* m, int j) {
    const int32_t* c = m + (ptrdiff_t)i * ab + j;
    const int32_t* n = c + vi * ab;
    return int64_t(c[0]) + 2 * (int64_t(c[-1]) + c[1]) + n[-1] + n[0] + n[1];
  };
  for (int j = j0; j < j1; ++j)
    flt[(ptrdiff_t)i * flt_stride + j] = sgr_weighted(form(A, j), form(B, j), src[(ptrdiff_t)i * stride + j], 7);
}

// Outputs (i0..i1, j) of the left (vj = 1) or right (vj = -1) column,
// corners excluded, with the same weights across the column.
template <class T>
void sgr_weigh_edge_col(const T* src, ptrdiff_t stride, const int32_t* A, const int32_t* B, int ab, int32_t* flt,
                        int flt_stride, int j, int vj, int i0, int i1) {
  auto form = [&](const int32_t* m, int i) {
    const int32_t* c = m + (ptrdiff_t)i * ab + j;
    const int32_t* n = c + vj;
    return int64_t(c[0]) + 2 * (int64_t(c[-ab]) + c[ab]) + n[-ab] + n[0] + n[ab];
  };
  for (int i = i0; i < i1; ++i)
    flt[(ptrdiff_t)i * flt_stride + j] = sgr_weighted(form(A, i), form(B, i), src[(ptrdiff_t)i * stride + j], 7);
}

// Outputs (i, j0..j1) inside the block: the centre and its four direct
// neighbours weigh 4, the diagonals 3.
template <class T>
void sgr_weigh_inner(const T* src, ptrdiff_t stride, const int32_t* A, const int32_t* B, int ab, int32_t* flt,
                     int flt_stride, int i, int j0, int j1) {
  auto form = [&](const int32_t* m, int j) {
    const int32_t* c = m + (ptrdiff_t)i * ab + j;
    const int32_t* u = c - ab;
    const int32_t* d = c + ab;
    return 4 * (int64_t(c[0]) + u[0] + d[0] + c[-1] + c[1]) + 3 * (int64_t(u[-1]) + u[1] + d[-1] + d[1]);
  };
  for (int j = j0; j < j1; ++j)
    flt[(ptrdiff_t)i * flt_stride + j] = sgr_weighted(form(A, j), form(B, j), src[(ptrdiff_t)i * stride + j], 9);
}

// The four corners of a w x h block (w, h >= 2).
template <class T>
void sgr_weigh_corners(const T* src, ptrdiff_t stride, int w, int h, const int32_t* A, const int32_t* B, int ab,
                       int32_t* flt, int flt_stride) {
  sgr_weigh_corner(src, stride, A, B, ab, flt, flt_stride, 0, 0, 1, 1);
  sgr_weigh_corner(src, stride, A, B, ab, flt, flt_stride, 0, w - 1, 1, -1);
  sgr_weigh_corner(src, stride, A, B, ab, flt, flt_stride, h - 1, 0, -1, 1);
  sgr_weigh_corner(src, stride, A, B, ab, flt, flt_stride, h - 1, w - 1, -1, -1);
}

// One sample x of depth px_max projected with the box outputs f1, f2.
inline int sgr_project_at(int x, int32_t f1, int32_t f2, int w0, int w1, int px_max) {
  const int32_t u = x << SGR_FLT_BITS;
  const int32_t v = w0 * (f1 - u) + w1 * (f2 - u) + (u << SGR_PROJ_BITS);
  return std::clamp((v + 1024) >> 11, 0, px_max);
}

}  // namespace zeb
