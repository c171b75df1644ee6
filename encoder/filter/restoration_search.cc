#include "encoder/filter/restoration_search.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/codec_common.h"
#include "common/rd_cost.h"
#include "encoder/encoder.h"
#include "encoder/filter/restoration_search_kernels.h"
#include "encoder/search/rd_model.h"
#include "encoder/search/search_kernels.h"
#include "entropy/block_syntax.h"
#include "entropy/codes.h"
#include "entropy/rate_tables.h"
#include "platform/mem.h"
#include "platform/status.h"

namespace zeb {

namespace {

constexpr int WIENER_MAX_WIN = 7;
constexpr int WIENER_ROUNDS = 5;  // alternations of the two halves
constexpr int PLANE_TYPE_RATE = 64;  // two header bits, in 1/32 bit
constexpr int UNIT_FLAG_PROB = 64;   // 8-bit probability of "not filtered"

int64_t sse_rect(const uint8_t* a, int as, const uint8_t* b, int bs, bool hbd, const unit_rect& r) {
  const ptrdiff_t ao = (ptrdiff_t)r.y0 * as + r.x0, bo = (ptrdiff_t)r.y0 * bs + r.x0;
  return int64_t(hbd ? plane_sse(stored16(samples16(a) + ao), as, stored16(samples16(b) + bo), bs, r.x1 - r.x0,
                                 r.y1 - r.y0, true)
                     : plane_sse(a + ao, as, b + bo, bs, r.x1 - r.x0, r.y1 - r.y0, false));
}

// The statistics by correlations of whole rows. With y the degraded
// samples less the mean over the unit grown by the window's half on each
// side, H's entry for window offsets (k, l) and (k + dk, l + dl) is the sum
// of y(i, j) y(i + dk, j + dl) over the unit moved by (k, l): for each
// (dk, dl) the row sums of the products are formed once for the first
// window column (one row correlation), moved one column at a time by the
// product that leaves and the one that enters, and summed over the unit's
// rows for the first window row, moved one row at a time likewise. M's
// entries are correlations of the source rows with the degraded rows.
template <class T>
void stats_t(const T* dgd, int ds, const T* src, int ss, const unit_rect& r, int win, int64_t* M, int64_t* H,
             const wiener_stats_work& work) {
  const int half = win / 2, n = win * win;
  const int w = r.x1 - r.x0, h = r.y1 - r.y0;
  const int yw = w + 2 * half, yh = h + 2 * half;
  int64_t sum = 0;
  for (int i = r.y0; i < r.y1; ++i)
    for (int j = r.x0; j < r.x1; ++j) sum += dgd[(ptrdiff_t)i * ds + j];
  const int64_t count = int64_t(w) * h;
  const int avg = int((sum + count / 2) / count);
  int16_t* y = work.y;
  int16_t* x = work.y + (size_t)yw * yh;
  for (int i = 0; i < yh; ++i) {
    const T* row = dgd + (ptrdiff_t)(r.y0 + i - half) * ds + r.x0 - half;
    for (int j = 0; j < yw; ++j) y[i * yw + j] = int16_t(int(row[j]) - avg);
  }
  // y at unit coordinates (i, j), from (-half, -half).
  auto Y = [&](int i, int j) { return y + (ptrdiff_t)(i + half) * yw + j + half; };
  const restoration_search_kernels& k = restoration_search_dsp;

  std::fill(M, M + n, 0);
  int64_t dots[RESTORATION_DOTS_MAX];
  for (int i = 0; i < h; ++i) {
    const T* row = src + (ptrdiff_t)(r.y0 + i) * ss + r.x0;
    for (int j = 0; j < w; ++j) x[j] = int16_t(int(row[j]) - avg);
    for (int wk = 0; wk < win; ++wk) {
      k.dots(x, Y(i + wk - half, -half), w, win, dots);
      for (int l = 0; l < win; ++l) M[wk * win + l] += dots[l];
    }
  }

  // rows[(dl + win - 1) * rows_h + i']: the row sum of products of row
  // i' - half (i' from 0) for the first window column of that dl.
  const int rows_h = h + win - 1;
  int64_t* rows = work.rows;
  for (int dk = 0; dk < win; ++dk) {
    const int dl_min = dk == 0 ? 0 : -(win - 1);
    for (int ri = 0; ri < rows_h - dk; ++ri) {
      const int16_t* a = Y(ri - half, -half);
      const int16_t* b = Y(ri - half + dk, -half);
      // dl >= 0: the first window column is 0; dl < 0: it is -dl.
      k.dots(a, b, w, win, dots);
      for (int dl = 0; dl < win; ++dl) rows[(dl + win - 1) * rows_h + ri] = dots[dl];
      if (dl_min < 0) {
        k.dots(b, a + 1, w, win - 1, dots);
        for (int d = 1; d < win; ++d) rows[(win - 1 - d) * rows_h + ri] = dots[d - 1];
      }
    }
    for (int dl = dl_min; dl < win; ++dl) {
      const int l_min = std::max(0, -dl), l_max = std::min(win - 1, win - 1 - dl);
      int64_t* rs = rows + (dl + win - 1) * rows_h;
      for (int l = l_min; l <= l_max; ++l) {
        if (l > l_min)  // one window column on: a product leaves at the left, one enters at the right
          for (int ri = 0; ri < rows_h - dk; ++ri) {
            const int16_t* a = Y(ri - half, l - 1 - half);
            const int16_t* b = Y(ri - half + dk, l - 1 - half + dl);
            rs[ri] += int32_t(a[w]) * b[w] - int32_t(a[0]) * b[0];
          }
        int64_t col = 0;
        for (int ri = 0; ri < h; ++ri) col += rs[ri];
        for (int wk = 0; wk + dk < win; ++wk) {
          if (wk) col += rs[h + wk - 1] - rs[wk - 1];
          const int ia = wk * win + l, ib = (wk + dk) * win + l + dl;
          H[ia * n + ib] = H[ib * n + ia] = col;
        }
      }
    }
  }
}

// Gaussian elimination with partial pivoting on an n x n system (n <= 3);
// false when a pivot vanishes against the matrix's scale.
bool solve_small(int n, double A[3][3], double rhs[3], double x[3]) {
  double scale = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) scale = std::max(scale, std::fabs(A[i][j]));
  if (scale == 0) return false;
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int i = c + 1; i < n; ++i)
      if (std::fabs(A[i][c]) > std::fabs(A[piv][c])) piv = i;
    if (std::fabs(A[piv][c]) < 1e-10 * scale) return false;
    if (piv != c) {
      for (int j = 0; j < n; ++j) std::swap(A[c][j], A[piv][j]);
      std::swap(rhs[c], rhs[piv]);
    }
    for (int i = c + 1; i < n; ++i) {
      const double f = A[i][c] / A[c][c];
      for (int j = c; j < n; ++j) A[i][j] -= f * A[c][j];
      rhs[i] -= f * rhs[c];
    }
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = rhs[i];
    for (int j = i + 1; j < n; ++j) s -= A[i][j] * x[j];
    x[i] = s / A[i][i];
  }
  return true;
}

// One half of the separable filter, 7 taps summing to 1 and symmetric, that
// minimises f' A f - 2 c' f (A, c over the 7 tap positions). The free taps
// are t0..t2 (t1, t2 for chroma); the centre follows from the sum.
bool solve_symmetric_half(const double A[7][7], const double c[7], int win, double out[7]) {
  const int first = win == 7 ? 0 : 1;
  const int n = 3 - first;
  double g[3][7] = {};
  for (int p = 0; p < n; ++p) {
    const int t = first + p;
    g[p][t] += 1;
    g[p][6 - t] += 1;
    g[p][3] -= 2;
  }
  double R[3][3] = {}, rhs[3] = {}, x[3] = {};
  for (int p = 0; p < n; ++p) {
    for (int q = 0; q < n; ++q) {
      double s = 0;
      for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j) s += g[p][i] * A[i][j] * g[q][j];
      R[p][q] = s;
    }
    double s = 0;
    for (int i = 0; i < 7; ++i) s += g[p][i] * (c[i] - A[i][3]);
    rhs[p] = s;
  }
  if (!solve_small(n, R, rhs, x)) return false;
  for (int i = 0; i < 7; ++i) out[i] = i == 3 ? 1.0 : 0.0;
  for (int p = 0; p < n; ++p)
    for (int i = 0; i < 7; ++i) out[i] += x[p] * g[p][i];
  return true;
}

int64_t rd_rate(int rd_multiplier, int64_t rate) { return int64_t(rd_multiplier) * rate / 512; }

}  // namespace

size_t wiener_stats_y_values(int w, int h) {
  return size_t(w + WIENER_MAX_WIN - 1) * (h + WIENER_MAX_WIN - 1) + w;
}
size_t wiener_stats_row_values(int h) { return size_t(2 * WIENER_MAX_WIN - 1) * (h + WIENER_MAX_WIN - 1); }

void wiener_unit_stats(const uint8_t* dgd, int dgd_stride, const uint8_t* src, int src_stride, bool hbd,
                       const unit_rect& r, int win, int64_t* M, int64_t* H, const wiener_stats_work& work) {
  if (hbd)
    stats_t(samples16(dgd), dgd_stride, samples16(src), src_stride, r, win, M, H, work);
  else
    stats_t(dgd, dgd_stride, src, src_stride, r, win, M, H, work);
}

bool wiener_solve(const int64_t* M, const int64_t* H, int win, double a[7], double b[7]) {
  const int n = win * win, off = (7 - win) / 2;
  // Window index of tap position t, or -1 outside the window.
  auto wi = [&](int t) { return t - off >= 0 && t - off < win ? t - off : -1; };
  for (int i = 0; i < 7; ++i) a[i] = b[i] = i == 3 ? 1.0 : 0.0;
  for (int round = 0; round < WIENER_ROUNDS; ++round) {
    // Vertical half with the horizontal one fixed.
    double A[7][7] = {}, c[7] = {};
    for (int k = 0; k < 7; ++k) {
      const int wk = wi(k);
      if (wk < 0) continue;
      for (int l = 0; l < 7; ++l)
        if (wi(l) >= 0) c[k] += b[l] * double(M[wk * win + wi(l)]);
      for (int m = 0; m < 7; ++m) {
        const int wm = wi(m);
        if (wm < 0) continue;
        double s = 0;
        for (int l = 0; l < 7; ++l) {
          if (wi(l) < 0 || b[l] == 0) continue;
          const int64_t* row = H + (wk * win + wi(l)) * n + wm * win;
          for (int q = 0; q < 7; ++q)
            if (wi(q) >= 0) s += b[l] * b[q] * double(row[wi(q)]);
        }
        A[k][m] = s;
      }
    }
    if (!solve_symmetric_half(A, c, win, a)) return false;
    // Horizontal half with the vertical one fixed.
    double B[7][7] = {}, d[7] = {};
    for (int l = 0; l < 7; ++l) {
      const int wl = wi(l);
      if (wl < 0) continue;
      for (int k = 0; k < 7; ++k)
        if (wi(k) >= 0) d[l] += a[k] * double(M[wi(k) * win + wl]);
      for (int q = 0; q < 7; ++q) {
        const int wq = wi(q);
        if (wq < 0) continue;
        double s = 0;
        for (int k = 0; k < 7; ++k) {
          if (wi(k) < 0 || a[k] == 0) continue;
          for (int m = 0; m < 7; ++m)
            if (wi(m) >= 0) s += a[k] * a[m] * double(H[(wi(k) * win + wl) * n + wi(m) * win + wq]);
        }
        B[l][q] = s;
      }
    }
    if (!solve_symmetric_half(B, d, win, b)) return false;
  }
  return true;
}

void quantize_wiener_taps(const double f[7], int win, int taps[3]) {
  for (int k = 0; k < 3; ++k) {
    const long v = std::lround(f[k] * 128.0);
    taps[k] = int(std::clamp<long>(v, wiener_tap_min[k], wiener_tap_max[k]));
  }
  if (win != 7) taps[0] = 0;
}

double wiener_score(const int64_t* M, const int64_t* H, int win, const wiener_info& f) {
  const int n = win * win, off = (7 - win) / 2, c = (win / 2) * win + win / 2;
  double fa[7], fb[7];
  for (int t = 0; t < 7; ++t) {
    fa[t] = (f.vfilter[t] + (t == 3 ? 128 : 0)) / 128.0;
    fb[t] = (f.hfilter[t] + (t == 3 ? 128 : 0)) / 128.0;
  }
  double w[WIENER_MAX_WIN * WIENER_MAX_WIN];
  for (int k = 0; k < win; ++k)
    for (int l = 0; l < win; ++l) w[k * win + l] = fa[k + off] * fb[l + off];
  double quad = 0, lin = 0;
  for (int i = 0; i < n; ++i) {
    lin += w[i] * double(M[i]);
    double s = 0;
    for (int j = 0; j < n; ++j) s += w[j] * double(H[i * n + j]);
    quad += w[i] * s;
  }
  return (quad - 2 * lin) - (double(H[c * n + c]) - 2 * double(M[c]));
}

void sgr_project_solve(const uint8_t* dgd, int dgd_stride, const uint8_t* src, int src_stride, bool hbd, int w,
                       int h, const int32_t* f1, const int32_t* f2, int flt_stride, int xqd[2]) {
  int64_t sums[5];
  if (hbd)
    restoration_search_dsp.proj_sums_hbd(samples16(dgd), dgd_stride, samples16(src), src_stride, w, h, f1, f2,
                                         flt_stride, sums);
  else
    restoration_search_dsp.proj_sums(dgd, dgd_stride, src, src_stride, w, h, f1, f2, flt_stride, sums);
  const int64_t h11 = sums[0], h12 = sums[1], h22 = sums[2], c1 = sums[3], c2 = sums[4];
  double x0 = 0, x1 = 0;
  const double det = double(h11) * double(h22) - double(h12) * double(h12);
  if (h11 > 0 && h22 > 0 && std::fabs(det) > 1e-10 * double(h11) * double(h22)) {
    x0 = (double(h22) * double(c1) - double(h12) * double(c2)) / det;
    x1 = (double(h11) * double(c2) - double(h12) * double(c1)) / det;
  } else if (h22 > 0) {
    x1 = double(c2) / double(h22);
  } else if (h11 > 0) {
    x0 = double(c1) / double(h11);
  }
  const long w0 = std::lround(x0 * (1 << SGR_PROJ_BITS)), w1 = std::lround(x1 * (1 << SGR_PROJ_BITS));
  xqd[0] = int(std::clamp<long>(w0, sgr_proj_min[0], sgr_proj_max[0]));
  xqd[1] = int(std::clamp<long>((1 << SGR_PROJ_BITS) - w0 - w1, sgr_proj_min[1], sgr_proj_max[1]));
}

int wiener_coded_bits(const int taps[2][3], const int ref[2][3], int plane) {
  int bits = 0;
  for (int d = 0; d < 2; ++d)
    for (int k = plane ? 1 : 0; k < 3; ++k) {
      const int off = wiener_tap_offset[k];
      bits += subexp_ref_bit_count(wiener_tap_n[k], wiener_tap_k[k], ref[d][k] + off, taps[d][k] + off);
    }
  return bits;
}

int sgr_coded_bits(const sgrproj_info& s, const int ref[2]) {
  int bits = 4;
  for (int k = 0; k < 2; ++k)
    bits += subexp_ref_bit_count(SGR_N, SGR_K, ref[k] + sgr_offset[k], s.xqd[k] + sgr_offset[k]);
  return bits;
}

namespace {

struct unit_result {
  int64_t sse_none;
  int64_t sse_wiener, sse_sgr;
  int wiener_bits, sgr_bits;
  uint8_t wiener_on, sgr_on;
  uint8_t searched;  // inside the band of a partial search
};

// One plane's search state and the buffers it works in.
struct plane_search {
  const restoration_search_params* params;
  restoration_layout l;
  int plane;
  bool hbd;
  int bd;
  int dist_shift;  // high bit depth errors count at 8-bit scale
  const uint8_t* src;
  int src_stride;
  const uint8_t* dgd;
  int dgd_stride;
  uint8_t* trial;
  int trial_stride;
  int32_t* tmpbuf;
  restoration_info* info;
  unit_result* units;
  int64_t* M;
  int64_t* H;
  wiener_stats_work stats_work;
  int32_t* f1;
  int32_t* f2;
  int32_t* sums[4];  // S and Q of radius 2, then of radius 1
  int32_t* coef[2];  // A and B
  int flt_stride;

  int64_t dist(int64_t sse) const { return 128 * (sse >> dist_shift); }
  int64_t cost(int64_t rate, int64_t sse) const { return rd_rate(params->rd_multiplier, rate) + dist(sse); }

  int64_t unit_sse(int ux, int uy, int type, const wiener_info* wf, const sgrproj_info* sg) const {
    restore_unit(restoration_kernels, l, ux, uy, type, wf, sg, dgd, dgd_stride, trial, trial_stride, hbd, bd, tmpbuf);
    return sse_rect(trial, trial_stride, src, src_stride, hbd, restoration_unit_rect(l, ux, uy));
  }
};

int64_t wiener_taps_sse(const plane_search& s, int ux, int uy, const int taps[2][3], wiener_info* wf) {
  wiener_filter_from_taps(taps[0], wf->vfilter);
  wiener_filter_from_taps(taps[1], wf->hfilter);
  return s.unit_sse(ux, uy, RESTORE_WIENER, wf, nullptr);
}

// Moves each coded tap (with its mirror, the centre taking twice the
// opposite amount) down and then up by 4, 2 and 1, keeping moves that do not
// grow the unit's error; at step 4 a kept move is tried again.
int64_t refine_wiener(const plane_search& s, int ux, int uy, int taps[2][3], int64_t best) {
  wiener_info wf;
  for (int step = 4; step >= 1; step >>= 1)
    for (int d = 0; d < 2; ++d)
      for (int k = s.plane ? 1 : 0; k < 3; ++k) {
        bool kept = false;
        for (int dir = -1; dir <= 1 && !kept; dir += 2) {
          for (;;) {
            const int v = taps[d][k] + dir * step;
            if (v < wiener_tap_min[k] || v > wiener_tap_max[k]) break;
            const int old = taps[d][k];
            taps[d][k] = v;
            const int64_t e = wiener_taps_sse(s, ux, uy, taps, &wf);
            if (e > best) {
              taps[d][k] = old;
              break;
            }
            best = e;
            kept = true;
            if (step != 4) break;
          }
        }
      }
  return best;
}

void search_wiener(plane_search& s, int first, int last) {
  const int win = s.plane ? 5 : 7;
  int ref[2][3];
  for (int d = 0; d < 2; ++d)
    for (int k = 0; k < 3; ++k) ref[d][k] = s.plane && k == 0 ? 0 : wiener_tap_ref[k];
  for (int uy = first; uy < last; ++uy)
    for (int ux = 0; ux < s.l.cols; ++ux) {
      const int u = uy * s.l.cols + ux;
      unit_result& res = s.units[u];
      const unit_rect r = restoration_unit_rect(s.l, ux, uy);
      wiener_unit_stats(s.dgd, s.dgd_stride, s.src, s.src_stride, s.hbd, r, win, s.M, s.H, s.stats_work);
      double a[7], b[7];
      if (!wiener_solve(s.M, s.H, win, a, b)) continue;
      int taps[2][3];
      quantize_wiener_taps(a, win, taps[0]);
      quantize_wiener_taps(b, win, taps[1]);
      wiener_info wf;
      wiener_filter_from_taps(taps[0], wf.vfilter);
      wiener_filter_from_taps(taps[1], wf.hfilter);
      if (wiener_score(s.M, s.H, win, wf) > 0) continue;
      int64_t sse = wiener_taps_sse(s, ux, uy, taps, &wf);
      sse = refine_wiener(s, ux, uy, taps, sse);
      const int bits = wiener_coded_bits(taps, ref, s.plane);
      const int64_t rate = (int64_t(bits) * 512 + 212) >> 4;
      if (s.cost(rate, sse) >= s.cost(PLANE_TYPE_RATE, res.sse_none)) continue;
      res.wiener_on = 1;
      res.sse_wiener = sse;
      res.wiener_bits = bits;
      wiener_filter_from_taps(taps[0], s.info->wiener[u].vfilter);
      wiener_filter_from_taps(taps[1], s.info->wiener[u].hfilter);
      std::memcpy(ref, taps, sizeof ref);
    }
}

// The unit's error projected with the values xqd, from the box outputs in
// s.f1 and s.f2.
int64_t projection_sse(const plane_search& s, const unit_rect& r, const int xqd[2]) {
  int w0, w1;
  sgr_weights(xqd, &w0, &w1);
  const int w = r.x1 - r.x0, h = r.y1 - r.y0;
  const ptrdiff_t d_o = (ptrdiff_t)r.y0 * s.dgd_stride + r.x0, so = (ptrdiff_t)r.y0 * s.src_stride + r.x0;
  if (s.hbd)
    return restoration_search_dsp.proj_error_hbd(samples16(s.dgd) + d_o, s.dgd_stride, samples16(s.src) + so,
                                                 s.src_stride, w, h, s.f1, s.f2, s.flt_stride, w0, w1, s.bd);
  return restoration_search_dsp.proj_error(s.dgd + d_o, s.dgd_stride, s.src + so, s.src_stride, w, h, s.f1, s.f2,
                                           s.flt_stride, w0, w1);
}

// The errors of the projection values a refinement has measured: the
// steps come back to values they have left, and a unit's error of given
// values does not change.
struct projection_memo {
  static constexpr int SIZE = 64;
  int count = 0;
  int q[SIZE][2];
  int64_t sse[SIZE];
  const int64_t* find(const int xqd[2]) const {
    for (int i = 0; i < count; ++i)
      if (q[i][0] == xqd[0] && q[i][1] == xqd[1]) return &sse[i];
    return nullptr;
  }
  void add(const int xqd[2], int64_t e) {
    if (count == SIZE) return;
    q[count][0] = xqd[0];
    q[count][1] = xqd[1];
    sse[count++] = e;
  }
};

// Steps 2 then 1 on q0 and q1 (down first, then up, within the ranges),
// keeping changes that do not grow the error; step 2 repeats while the
// error falls.
int64_t refine_projection(const plane_search& s, const unit_rect& r, int xqd[2], int64_t best) {
  projection_memo memo;
  memo.add(xqd, best);
  auto measure = [&](const int q[2]) {
    if (const int64_t* e = memo.find(q)) return *e;
    const int64_t e = projection_sse(s, r, q);
    memo.add(q, e);
    return e;
  };
  for (int step = 2; step >= 1; step >>= 1) {
    bool improved;
    do {
      improved = false;
      for (int k = 0; k < 2; ++k) {
        for (int dir = -1; dir <= 1; dir += 2) {
          const int v = xqd[k] + dir * step;
          if (v < sgr_proj_min[k] || v > sgr_proj_max[k]) continue;
          const int old = xqd[k];
          xqd[k] = v;
          const int64_t e = measure(xqd);
          if (e <= best) {
            if (e < best) improved = true;
            best = e;
            break;
          }
          xqd[k] = old;
        }
      }
    } while (step == 2 && improved);
  }
  return best;
}

// The parameter sets in the order the search filters them: sets that share
// the second filter's e are adjacent, so its output is made once for them.
struct sgr_set_order {
  int set[SGR_SETS];
  constexpr sgr_set_order() : set{} {
    for (int i = 0; i < SGR_SETS; ++i) set[i] = i;
    for (int i = 1; i < SGR_SETS; ++i)
      for (int j = i; j > 0 && sgr_param_sets[set[j - 1]].e2 > sgr_param_sets[set[j]].e2; --j) {
        const int t = set[j];
        set[j] = set[j - 1];
        set[j - 1] = t;
      }
  }
};

constexpr bool sgr_radii_are_2_and_1() {
  for (const sgr_params& p : sgr_param_sets)
    if (p.r1 != 2 || p.r2 != 1) return false;
  return true;
}
static_assert(sgr_radii_are_2_and_1(), "the search shares the box sums of radius 2 and 1 between all sets");

void search_sgr(plane_search& s, int first, int last) {
  static constexpr sgr_set_order order;
  int ref[2] = {sgr_proj_ref[0], sgr_proj_ref[1]};
  const int fs = s.flt_stride;
  for (int uy = first; uy < last; ++uy)
    for (int ux = 0; ux < s.l.cols; ++ux) {
      const int u = uy * s.l.cols + ux;
      unit_result& res = s.units[u];
      const unit_rect r = restoration_unit_rect(s.l, ux, uy);
      const int w = r.x1 - r.x0, h = r.y1 - r.y0;
      const uint8_t* dgd = s.hbd ? stored16(samples16(s.dgd) + (ptrdiff_t)r.y0 * s.dgd_stride + r.x0)
                                 : s.dgd + (ptrdiff_t)r.y0 * s.dgd_stride + r.x0;
      const uint8_t* src = s.hbd ? stored16(samples16(s.src) + (ptrdiff_t)r.y0 * s.src_stride + r.x0)
                                 : s.src + (ptrdiff_t)r.y0 * s.src_stride + r.x0;
      // Every set's first filter has radius 2 and its second radius 1: the
      // box sums of both radii serve all sets.
      sgr_unit_box_sums(restoration_kernels, r, s.dgd, s.dgd_stride, s.hbd, 2, s.sums[0], s.sums[1], fs);
      sgr_unit_box_sums(restoration_kernels, r, s.dgd, s.dgd_stride, s.hbd, 1, s.sums[2], s.sums[3], fs);
      int64_t set_sse[SGR_SETS];
      int set_xqd[SGR_SETS][2];
      int e2 = -1;
      for (int i = 0; i < SGR_SETS; ++i) {
        const int set = order.set[i];
        const sgr_params& p = sgr_param_sets[set];
        if (p.e2 != e2) {
          sgr_unit_box_output(restoration_kernels, s.l, r, s.dgd, s.dgd_stride, s.hbd, s.bd, 1, p.e2, s.sums[2],
                              s.sums[3], s.coef[0], s.coef[1], fs, s.f2, fs);
          e2 = p.e2;
        }
        sgr_unit_box_output(restoration_kernels, s.l, r, s.dgd, s.dgd_stride, s.hbd, s.bd, 2, p.e1, s.sums[0],
                            s.sums[1], s.coef[0], s.coef[1], fs, s.f1, fs);
        int* xqd = set_xqd[set];
        sgr_project_solve(dgd, s.dgd_stride, src, s.src_stride, s.hbd, w, h, s.f1, s.f2, fs, xqd);
        const int64_t sse = projection_sse(s, r, xqd);
        set_sse[set] = refine_projection(s, r, xqd, sse);
      }
      // The lowest error, the first set on ties.
      sgrproj_info best{};
      int64_t best_sse = INT64_MAX;
      for (int set = 0; set < SGR_SETS; ++set)
        if (set_sse[set] < best_sse) {
          best_sse = set_sse[set];
          best.set = set;
          best.xqd[0] = set_xqd[set][0];
          best.xqd[1] = set_xqd[set][1];
        }
      const int bits = sgr_coded_bits(best, ref);
      const int64_t rate = (int64_t(bits) * 512 + 212) >> 4;
      if (s.cost(rate, best_sse) >= s.cost(PLANE_TYPE_RATE, res.sse_none)) continue;
      res.sgr_on = 1;
      res.sse_sgr = best_sse;
      res.sgr_bits = bits;
      s.info->sgrproj[u] = best;
      ref[0] = best.xqd[0];
      ref[1] = best.xqd[1];
    }
}

// Searches unit rows [first, last); the others stay unfiltered and count
// in no cost.
void search_plane(plane_search& s, int first, int last, int64_t cost[4], int64_t sse_out[4], uint8_t* sw_type) {
  const restoration_layout& l = s.l;
  const int units = l.cols * l.rows;
  for (int u = 0; u < units; ++u) s.units[u] = unit_result{};
  int64_t sse_none = 0;
  for (int uy = first; uy < last; ++uy)
    for (int ux = 0; ux < l.cols; ++ux) {
      unit_result& res = s.units[uy * l.cols + ux];
      res.searched = 1;
      res.sse_none = sse_rect(s.dgd, s.dgd_stride, s.src, s.src_stride, s.hbd, restoration_unit_rect(l, ux, uy));
      sse_none += res.sse_none;
    }
  for (int t = 0; t < 4; ++t) cost[t] = sse_out[t] = INT64_MAX;
  cost[RESTORE_NONE] = s.cost(PLANE_TYPE_RATE, sse_none);
  sse_out[RESTORE_NONE] = sse_none;

  search_wiener(s, first, last);
  search_sgr(s, first, last);

  // Whole-plane costs of Wiener and self-guided: every unit's flag, the
  // parameters of the filtered ones, and the restored error.
  for (int type = RESTORE_WIENER; type <= RESTORE_SGRPROJ; ++type) {
    int64_t flags = 0, sse = 0;
    for (int u = 0; u < units; ++u) {
      const unit_result& res = s.units[u];
      if (!res.searched) continue;
      const bool on = type == RESTORE_WIENER ? res.wiener_on : res.sgr_on;
      flags += bit_cost(UNIT_FLAG_PROB, on) + (on ? 512 * int64_t(type == RESTORE_WIENER ? res.wiener_bits : res.sgr_bits) : 0);
      sse += on ? (type == RESTORE_WIENER ? res.sse_wiener : res.sse_sgr) : res.sse_none;
    }
    cost[type] = s.cost(PLANE_TYPE_RATE + (flags >> 4), sse);
    sse_out[type] = sse;
  }

  // Per-unit choice (luma only): none against the filters each search kept.
  if (s.plane == 0) {
    const int* sw = s.params->switchable_cost;
    int64_t total = rd_rate(s.params->rd_multiplier, PLANE_TYPE_RATE), sse = 0;
    for (int u = 0; u < units; ++u) {
      const unit_result& res = s.units[u];
      sw_type[u] = RESTORE_NONE;
      if (!res.searched) continue;
      int64_t best = s.cost(sw[RESTORE_NONE] >> 4, res.sse_none), best_sse = res.sse_none;
      if (res.wiener_on) {
        const int64_t c = s.cost((sw[RESTORE_WIENER] >> 4) + 32 * int64_t(res.wiener_bits), res.sse_wiener);
        if (c < best) {
          best = c;
          best_sse = res.sse_wiener;
          sw_type[u] = RESTORE_WIENER;
        }
      }
      if (res.sgr_on) {
        const int64_t c = s.cost((sw[RESTORE_SGRPROJ] >> 4) + 32 * int64_t(res.sgr_bits), res.sse_sgr);
        if (c < best) {
          best = c;
          best_sse = res.sse_sgr;
          sw_type[u] = RESTORE_SGRPROJ;
        }
      }
      total += best;
      sse += best_sse;
    }
    cost[RESTORE_SWITCHABLE] = total;
    sse_out[RESTORE_SWITCHABLE] = sse;
  }

  int type = RESTORE_NONE;
  for (int t = RESTORE_WIENER; t <= (s.plane ? RESTORE_SGRPROJ : RESTORE_SWITCHABLE); ++t)
    if (cost[t] < cost[type]) type = t;
  s.info->frame_type = type;
  for (int u = 0; u < units; ++u) {
    const unit_result& res = s.units[u];
    int ut = RESTORE_NONE;
    if (type == RESTORE_WIENER && res.wiener_on) ut = RESTORE_WIENER;
    if (type == RESTORE_SGRPROJ && res.sgr_on) ut = RESTORE_SGRPROJ;
    if (type == RESTORE_SWITCHABLE) ut = sw_type[u];
    s.info->restoration_type[u] = ut;
  }
}

template <class T>
T* alloc_search(size_t count, fault_record* err, block_ptr<T[]>& owner) {
  owner = block_array<T>(count, 32);
  if (!owner) raise_fault(err, STATUS_NO_MEMORY, "Failed to allocate cm->rst_internal.tmpbuf");
  return owner.get();
}

}  // namespace

void search_restoration(const frame_buffer* source, frame_buffer* degraded, frame_buffer* trial,
                        restoration_state* rs, const restoration_search_params& params, int method, fault_record* err,
                        restoration_search_report* report) {
  const bool hbd = fb_is_hbd(*degraded);
  const int bd = hbd ? int(degraded->bit_depth) : 8;
  block_ptr<int64_t[]> m_buf, h_buf;
  int64_t* M = alloc_search<int64_t>(WIENER_MAX_WIN * WIENER_MAX_WIN, err, m_buf);
  int64_t* H = alloc_search<int64_t>(WIENER_MAX_WIN * WIENER_MAX_WIN * WIENER_MAX_WIN * WIENER_MAX_WIN, err, h_buf);
  for (int p = 0; p < 3; ++p) {
    restoration_info* info = &rs->info[p];
    const int ss_x = p ? degraded->ss_x : 0, ss_y = p ? degraded->ss_y : 0;
    plane_search s{};
    s.params = &params;
    s.plane = p;
    s.hbd = hbd;
    s.bd = bd;
    s.dist_shift = 2 * (bd - 8);
    s.l = restoration_plane_layout(fb_crop_w(*degraded, p), fb_crop_h(*degraded, p), info->unit_size, ss_x, ss_y);
    const int units = s.l.cols * s.l.rows;
    if (units > info->capacity || !rs->tmpbuf)
      raise_fault(err, STATUS_ERROR, "Restoration buffers not sized for the frame");
    info->units = units;
    s.src = fb_plane(*source, p);
    s.src_stride = fb_stride(*source, p);
    s.dgd = fb_plane(*degraded, p);
    s.dgd_stride = fb_stride(*degraded, p);
    s.trial = fb_plane(*trial, p);
    s.trial_stride = fb_stride(*trial, p);
    s.tmpbuf = rs->tmpbuf.get();
    s.info = info;
    s.M = M;
    s.H = H;
    // The largest unit is the last one of a row or column.
    const unit_rect last = restoration_unit_rect(s.l, s.l.cols - 1, s.l.rows - 1);
    const int max_w = std::max(s.l.unit_w, last.x1 - last.x0), max_h = std::max(s.l.unit_h, last.y1 - last.y0);
    s.flt_stride = max_w;
    block_ptr<int32_t[]> flt_buf;
    block_ptr<unit_result[]> unit_buf;
    block_ptr<uint8_t[]> sw_type;
    // f1, f2, the sums of both radii and the coefficients, unit-sized each.
    const size_t unit_values = size_t(max_w) * max_h;
    int32_t* flt = alloc_search<int32_t>(8 * unit_values, err, flt_buf);
    s.f1 = flt;
    s.f2 = flt + unit_values;
    for (int k = 0; k < 4; ++k) s.sums[k] = flt + (2 + k) * unit_values;
    s.coef[0] = flt + 6 * unit_values;
    s.coef[1] = flt + 7 * unit_values;
    s.units = alloc_search<unit_result>(size_t(units), err, unit_buf);
    block_ptr<int16_t[]> stats_y;
    block_ptr<int64_t[]> stats_rows;
    s.stats_work.y = alloc_search<int16_t>(wiener_stats_y_values(max_w, max_h), err, stats_y);
    s.stats_work.rows = alloc_search<int64_t>(wiener_stats_row_values(max_h), err, stats_rows);
    alloc_search<uint8_t>(size_t(units), err, sw_type);
    restoration_extend_plane(degraded, p);

    // A partial search covers the units under the luma band.
    int first = 0, last_row = s.l.rows;
    if (method == 1)
      restoration_band_units(s.l, restoration_partial_band(degraded->luma_crop_h), ss_y, &first, &last_row);
    int64_t cost[4], sse[4];
    search_plane(s, first, last_row, cost, sse, sw_type.get());
    if (report)
      for (int t = 0; t < 4; ++t) {
        report->cost[p][t] = cost[t];
        report->sse[p][t] = sse[t];
      }
  }
}

void pick_restoration(const frame_buffer* source, compressor* cpi, restoration_state* rs, int method) {
  codec_common* cm = &cpi->common;
  frame_header& h = cm->hdr;
  frame_buffer* frame = cur_frame(cm);
  if (!frame) raise_fault(&cpi->err, STATUS_ERROR, "No frame to restore");
  for (int p = 0; p < 3; ++p) h.lr.unit_size[p] = RESTORATION_UNIT_SIZE;
  alloc_restoration(rs, &cpi->err, h, fb_is_hbd(*frame));
  restoration_search_params params;
  params.rd_multiplier = multiplier_from_q(cpi, std::clamp(h.quant.base_q + h.quant.dc_y_delta, 0, 255));
  if (cm->fc) {
    uint16_t cdf[RESTORE_SWITCHABLE_TYPES + 1];
    restore_type_cdf(*cm->fc, cdf);
    cdf_costs(cdf, RESTORE_SWITCHABLE_TYPES, params.switchable_cost);
  }
  search_restoration(source, frame, &cpi->trial_restored.fb, rs, params, method, &cpi->err);
  for (int p = 0; p < 3; ++p) {
    h.lr.type[p] = rs->info[p].frame_type;
    if (cm->lr_units[p]) units_from_restoration_info(rs->info[p], p, cm->lr_units[p].get(), cm->lr_unit_capacity[p]);
  }
}

}  // namespace zeb
