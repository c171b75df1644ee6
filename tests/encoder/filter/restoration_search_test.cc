// The restoration search: the Wiener statistics equal their plain sums,
// the statistics and solve recover a known filter, the quantisation rules, the units that must stay unfiltered, the
// clamped projection values, and a whole search whose reported errors are
// what restoration_frame then produces.
#include "encoder/filter/restoration_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/filter/restoration.h"
#include "platform/frame_buffer.h"
#include "platform/mem.h"
#include "codec_api/kernel_tables.h"
#include "common/codec_common.h"
#include "encoder/encoder.h"
#include "support/encoder_fakes.h"
#include "support/test_util.h"

namespace zeb {
namespace {

struct test_frame {
  owned_frame_buffer f;
  test_frame(int w, int h, int ss_x, int ss_y, int bd) {
    EXPECT_EQ(fb_resize(&f.fb, w, h, ss_x, ss_y, bd > 8, 32, 32, nullptr, nullptr, nullptr), 0);
    f.fb.bit_depth = unsigned(bd);
  }
  int w(int p) const { return fb_crop_w(f.fb, p); }
  int h(int p) const { return fb_crop_h(f.fb, p); }
  int get(int p, int x, int y) const {
    const ptrdiff_t o = (ptrdiff_t)y * fb_stride(f.fb, p) + x;
    return fb_is_hbd(f.fb) ? samples16(fb_plane(f.fb, p))[o] : fb_plane(f.fb, p)[o];
  }
  void set(int p, int x, int y, int v) {
    const ptrdiff_t o = (ptrdiff_t)y * fb_stride(f.fb, p) + x;
    if (fb_is_hbd(f.fb))
      samples16(fb_plane(f.fb, p))[o] = uint16_t(v);
    else
      fb_plane(f.fb, p)[o] = uint8_t(v);
  }
  template <class Fn>
  void fill(Fn&& fn) {
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < h(p); ++y)
        for (int x = 0; x < w(p); ++x) set(p, x, y, fn(p, x, y));
  }
  void copy_from(const test_frame& o) {
    fill([&](int p, int x, int y) { return o.get(p, x, y); });
  }
  int64_t sse(const test_frame& o, int p) const {
    int64_t s = 0;
    for (int y = 0; y < h(p); ++y)
      for (int x = 0; x < w(p); ++x) {
        const int d = get(p, x, y) - o.get(p, x, y);
        s += d * d;
      }
    return s;
  }
};

frame_header header_of(const test_frame& t, int bd) {
  frame_header hdr{};
  hdr.width = t.w(0);
  hdr.height = t.h(0);
  hdr.ss_x = t.f.fb.ss_x;
  hdr.ss_y = t.f.fb.ss_y;
  hdr.bit_depth = bd;
  for (int p = 0; p < 3; ++p) hdr.lr.unit_size[p] = RESTORATION_UNIT_SIZE;
  return hdr;
}

// Texture with edges: what a coded picture's source looks like to the filters.
int texture(int x, int y, int bd) {
  const double v = 128 + 60 * std::sin(x * 0.21) * std::cos(y * 0.17) + ((x / 9 + y / 13) % 2 ? 30 : -30);
  return std::clamp(int(v), 0, 255) << (bd - 8);
}

// A degraded copy: a 3x3 blur and noise.
void degrade(const test_frame& src, test_frame* dst, int bd, test::rng& rng) {
  const int maxv = (1 << bd) - 1;
  dst->fill([&](int p, int x, int y) {
    int s = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        s += src.get(p, std::clamp(x + dx, 0, src.w(p) - 1), std::clamp(y + dy, 0, src.h(p) - 1));
    return std::clamp(s / 9 + (rng.range(-6, 6) << (bd - 8)), 0, maxv);
  });
}

// ---------------------------------------------------------------- Wiener

// Work buffers of wiener_unit_stats for units up to w x h.
struct stats_buffers {
  std::vector<int16_t> y;
  std::vector<int64_t> rows;
  stats_buffers(int w, int h) : y(wiener_stats_y_values(w, h)), rows(wiener_stats_row_values(h)) {}
  wiener_stats_work work() { return {y.data(), rows.data()}; }
};

// The statistics as their definition reads: for every position, the
// window's samples less the mean, and every product.
template <class T>
void plain_stats(const T* dgd, int ds, const T* src, int ss, const unit_rect& r, int win, std::vector<int64_t>& M,
                 std::vector<int64_t>& H) {
  const int half = win / 2, n = win * win;
  int64_t sum = 0;
  for (int i = r.y0; i < r.y1; ++i)
    for (int j = r.x0; j < r.x1; ++j) sum += dgd[i * ds + j];
  const int64_t count = int64_t(r.x1 - r.x0) * (r.y1 - r.y0);
  const int64_t avg = (sum + count / 2) / count;
  M.assign(n, 0);
  H.assign(size_t(n) * n, 0);
  std::vector<int64_t> y(n);
  for (int i = r.y0; i < r.y1; ++i)
    for (int j = r.x0; j < r.x1; ++j) {
      for (int k = 0; k < win; ++k)
        for (int l = 0; l < win; ++l) y[k * win + l] = dgd[(i + k - half) * ds + j + l - half] - avg;
      const int64_t x = src[i * ss + j] - avg;
      for (int a = 0; a < n; ++a) {
        M[a] += x * y[a];
        for (int b = 0; b < n; ++b) H[a * n + b] += y[a] * y[b];
      }
    }
}

// The row-correlation statistics equal the plain sums, with the portable
// and with the best kernels: both windows, every depth, units from 1x1 to
// the largest last unit, and the extremes whose row sums pass 32 bits.
TEST(WienerStats, MatchThePlainSums) {
  struct tcase {
    int w, h, bd, pattern;
  };
  const tcase cases[] = {{64, 64, 8, 0}, {191, 150, 12, 1}, {1, 1, 10, 0}, {3, 2, 8, 0},
                         {37, 5, 10, 0}, {128, 128, 12, 2}, {9, 70, 8, 1}};
  test::rng rng(13);
  for (const unsigned mask : {0u, ~0u}) {
    set_dispatch_mask(mask);
    for (const tcase& c : cases)
      for (int win : {7, 5}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bd " << c.bd << " win " << win << " mask " << mask);
        const int B = 3, W = c.w + 2 * B + 5, Hh = c.h + 2 * B, maxv = (1 << c.bd) - 1;
        std::vector<uint16_t> dgd(size_t(W) * Hh), src(dgd.size());
        for (int i = 0; i < Hh; ++i)
          for (int j = 0; j < W; ++j) {
            const size_t o = size_t(i) * W + j;
            // 0: random; 1: alternating extremes, against a flat source;
            // 2: the degraded samples at one extreme, the source at the other.
            dgd[o] = uint16_t(c.pattern == 0 ? rng.range(0, maxv) : c.pattern == 1 ? ((i + j) & 1) * maxv : maxv);
            src[o] = uint16_t(c.pattern == 0 ? rng.range(0, maxv) : c.pattern == 1 ? maxv / 2 : 0);
          }
        const unit_rect r{B, B, B + c.w, B + c.h};
        std::vector<int64_t> pm, ph;
        stats_buffers buf(c.w, c.h);
        std::vector<int64_t> M(49), H(49 * 49);
        if (c.bd == 8) {
          std::vector<uint8_t> d8(dgd.begin(), dgd.end()), s8(src.begin(), src.end());
          plain_stats(d8.data(), W, s8.data(), W, r, win, pm, ph);
          wiener_unit_stats(d8.data(), W, s8.data(), W, false, r, win, M.data(), H.data(), buf.work());
        } else {
          plain_stats(dgd.data(), W, src.data(), W, r, win, pm, ph);
          wiener_unit_stats(stored16(dgd.data()), W, stored16(src.data()), W, true, r, win, M.data(), H.data(),
                            buf.work());
        }
        const int n = win * win;
        EXPECT_EQ(std::vector<int64_t>(M.begin(), M.begin() + n), pm);
        EXPECT_EQ(std::vector<int64_t>(H.begin(), H.begin() + n * n), ph);
      }
  }
  set_dispatch_mask(~0u);
}

TEST(WienerSolve, RecoversAKnownSeparableFilter) {
  struct tcase {
    int win;
    int v[3], h[3];
  };
  const tcase cases[] = {{7, {2, -6, 20}, {-3, 5, 10}}, {5, {0, -12, 30}, {0, 4, -9}}};
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.win);
    const int W = 80, B = 8;  // a unit of 64 x 64 with real samples around it
    test::rng rng(5);
    std::vector<uint8_t> dgd(W * W), src(W * W);
    for (auto& v : dgd) v = uint8_t(rng.range(64, 191));
    double fv[7], fh[7];
    int16_t iv[WIENER_TAPS], ih[WIENER_TAPS];
    wiener_filter_from_taps(c.v, iv);
    wiener_filter_from_taps(c.h, ih);
    for (int k = 0; k < 7; ++k) {
      fv[k] = (iv[k] + (k == 3 ? 128 : 0)) / 128.0;
      fh[k] = (ih[k] + (k == 3 ? 128 : 0)) / 128.0;
    }
    for (int y = B; y < W - B; ++y)
      for (int x = B; x < W - B; ++x) {
        double s = 0;
        for (int k = 0; k < 7; ++k)
          for (int l = 0; l < 7; ++l) s += fv[k] * fh[l] * dgd[(y + k - 3) * W + x + l - 3];
        src[y * W + x] = uint8_t(std::clamp(std::lround(s), 0L, 255L));
      }
    std::vector<int64_t> M(49), H(49 * 49);
    stats_buffers buf(W - 2 * B, W - 2 * B);
    wiener_unit_stats(dgd.data(), W, src.data(), W, false, {B, B, W - B, W - B}, c.win, M.data(), H.data(),
                      buf.work());
    double a[7], b[7];
    ASSERT_TRUE(wiener_solve(M.data(), H.data(), c.win, a, b));
    int qa[3], qb[3];
    quantize_wiener_taps(a, c.win, qa);
    quantize_wiener_taps(b, c.win, qb);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(qa[k], c.v[k], 1) << "vertical tap " << k;
      EXPECT_NEAR(qb[k], c.h[k], 1) << "horizontal tap " << k;
    }
    wiener_info wf;
    wiener_filter_from_taps(qa, wf.vfilter);
    wiener_filter_from_taps(qb, wf.hfilter);
    EXPECT_LT(wiener_score(M.data(), H.data(), c.win, wf), 0);
  }
}

TEST(WienerSolve, QuantisationRoundsAwayFromZeroClampsAndDropsChromaT0) {
  struct tcase {
    double f[3];
    int win;
    int want[3];
  };
  const tcase cases[] = {
      {{6.4 / 128, -2.5 / 128, 2.5 / 128}, 7, {6, -3, 3}},  // halves go away from zero
      {{6.4 / 128, -2.5 / 128, 2.5 / 128}, 5, {0, -3, 3}},  // chroma: t0 = 0 whatever the solve says
      {{-1.0, -1.0, 1.0}, 7, {-5, -23, 46}},               // clamped to the tap ranges
      {{1.0, 1.0, -1.0}, 7, {10, 8, -17}},
  };
  for (const tcase& c : cases) {
    const double f[7] = {c.f[0], c.f[1], c.f[2], 0, c.f[2], c.f[1], c.f[0]};
    int taps[3];
    quantize_wiener_taps(f, c.win, taps);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(taps[k], c.want[k]) << "win " << c.win << " tap " << k;
  }
}

TEST(WienerSolve, FlatUnitFailsAndAFilterOnAPerfectUnitScoresPositive) {
  const int W = 40;
  test::rng rng(2);
  std::vector<uint8_t> flat(W * W, 90), noisy(W * W);
  for (auto& v : noisy) v = uint8_t(rng.range(0, 255));
  std::vector<int64_t> M(49), H(49 * 49);
  stats_buffers buf(32, 32);
  double a[7], b[7];
  // A constant degraded unit gives no statistics to solve with.
  wiener_unit_stats(flat.data(), W, noisy.data(), W, false, {4, 4, 36, 36}, 7, M.data(), H.data(), buf.work());
  EXPECT_FALSE(wiener_solve(M.data(), H.data(), 7, a, b));
  // Degraded equal to the source: any filter is worse than none.
  wiener_unit_stats(noisy.data(), W, noisy.data(), W, false, {4, 4, 36, 36}, 7, M.data(), H.data(), buf.work());
  wiener_info wf;
  wiener_filter_from_taps(wiener_tap_ref, wf.vfilter);
  wiener_filter_from_taps(wiener_tap_ref, wf.hfilter);
  EXPECT_GT(wiener_score(M.data(), H.data(), 7, wf), 0);
}

// ---------------------------------------------------------------- self-guided

TEST(SgrProjection, OutOfRangeSolutionIsClamped) {
  // The source is the degraded unit plus 3 times the first box output's
  // difference: the exact solution is w0 = 384, w1 = 0, i.e. q0 = 384 and
  // q1 = -256, far outside both ranges.
  const int w = 16, h = 16;
  test::rng rng(9);
  std::vector<uint8_t> dgd(w * h), src(w * h);
  std::vector<int32_t> f1(w * h), f2(w * h);
  for (int i = 0; i < w * h; ++i) {
    dgd[i] = uint8_t(rng.range(60, 190));
    const int d1 = rng.range(-3, 3), d2 = rng.range(-3, 3);
    f1[i] = dgd[i] * 16 + d1 * 16;
    f2[i] = dgd[i] * 16 + d2 * 16;
    src[i] = uint8_t(dgd[i] + 3 * d1);
  }
  int xqd[2];
  sgr_project_solve(dgd.data(), w, src.data(), w, false, w, h, f1.data(), f2.data(), w, xqd);
  EXPECT_EQ(xqd[0], sgr_proj_max[0]);
  EXPECT_EQ(xqd[1], sgr_proj_min[1]);
}

// ---------------------------------------------------------------- the search

struct search_case {
  int w, h, ss_x, ss_y, bd;
};

// A degraded frame is restored by the chosen parameters exactly as the
// search measured: every plane's reported error for its chosen type is the
// error restoration_frame then leaves, the projection values (clamped
// before measuring) and taps are in range, chroma t0 is 0, and the
// filters gain something on luma.
TEST(RestorationSearch, ChosenParametersRestoreTheReportedError) {
  const search_case cases[] = {{288, 272, 1, 1, 8}, {200, 136, 0, 0, 10}};
  for (const search_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bd " << c.bd);
    test_frame src(c.w, c.h, c.ss_x, c.ss_y, c.bd), dgd(c.w, c.h, c.ss_x, c.ss_y, c.bd),
        trial(c.w, c.h, c.ss_x, c.ss_y, c.bd), out(c.w, c.h, c.ss_x, c.ss_y, c.bd);
    src.fill([&](int p, int x, int y) { return texture(x + 7 * p, y, c.bd); });
    test::rng rng(21);
    degrade(src, &dgd, c.bd, rng);
    restoration_state rs;
    fault_record err{};
    alloc_restoration(&rs, &err, header_of(src, c.bd), c.bd > 8);
    restoration_search_params params;
    params.rd_multiplier = 2000;
    params.switchable_cost[0] = 400;
    params.switchable_cost[1] = 900;
    params.switchable_cost[2] = 1100;
    restoration_search_report report;
    search_restoration(&src.f.fb, &dgd.f.fb, &trial.f.fb, &rs, params, 0, &err, &report);
    ASSERT_EQ(err.error_code, 0);

    out.copy_from(dgd);
    ASSERT_TRUE(restoration_frame(&out.f.fb, &rs, 7, false));
    EXPECT_NE(rs.info[0].frame_type, RESTORE_NONE);
    for (int p = 0; p < 3; ++p) {
      const restoration_info& info = rs.info[p];
      const int type = info.frame_type;
      EXPECT_EQ(out.sse(src, p), report.sse[p][type]) << "plane " << p;
      for (int t = 0; t < 4; ++t)
        if (report.cost[p][t] != INT64_MAX) {
          EXPECT_LE(report.cost[p][type], report.cost[p][t]);
        }
      for (int u = 0; u < info.units; ++u) {
        if (info.restoration_type[u] == RESTORE_WIENER) {
          for (const int16_t* f : {info.wiener[u].vfilter, info.wiener[u].hfilter}) {
            if (p) {
              EXPECT_EQ(f[0], 0) << "chroma unit " << u;
            }
            for (int k = 0; k < 3; ++k) {
              EXPECT_GE(f[k], wiener_tap_min[k]);
              EXPECT_LE(f[k], wiener_tap_max[k]);
            }
          }
        }
        if (info.restoration_type[u] == RESTORE_SGRPROJ)
          for (int k = 0; k < 2; ++k) {
            EXPECT_GE(info.sgrproj[u].xqd[k], sgr_proj_min[k]);
            EXPECT_LE(info.sgrproj[u].xqd[k], sgr_proj_max[k]);
          }
      }
    }
    EXPECT_LT(out.sse(src, 0), dgd.sse(src, 0));
  }
}

TEST(RestorationSearch, UnitsWithoutGainStayUnfilteredInAFilteredPlane) {
  // Two luma units: the left one blurred and noisy, the right one a flat
  // degraded area whose solve fails. Chroma is flat too.
  const int bd = 8;
  test_frame src(256, 128, 1, 1, bd), dgd(256, 128, 1, 1, bd), trial(256, 128, 1, 1, bd);
  src.fill([&](int p, int x, int y) { return texture(x + p, y, bd); });
  test::rng rng(4);
  degrade(src, &dgd, bd, rng);
  // Flat from 8 columns before the right unit, beyond every filter's reach.
  dgd.fill([&](int p, int x, int y) { return p || x >= 120 ? 100 : dgd.get(p, x, y); });
  restoration_state rs;
  fault_record err{};
  alloc_restoration(&rs, &err, header_of(src, bd), false);
  restoration_search_params params;
  params.rd_multiplier = 1000;
  params.switchable_cost[0] = params.switchable_cost[1] = params.switchable_cost[2] = 800;
  search_restoration(&src.f.fb, &dgd.f.fb, &trial.f.fb, &rs, params, 0, &err);
  ASSERT_EQ(rs.info[0].units, 2);
  EXPECT_NE(rs.info[0].frame_type, RESTORE_NONE);
  EXPECT_NE(rs.info[0].restoration_type[0], RESTORE_NONE);
  EXPECT_EQ(rs.info[0].restoration_type[1], RESTORE_NONE);
  EXPECT_EQ(rs.info[1].frame_type, RESTORE_NONE);
  EXPECT_EQ(rs.info[2].frame_type, RESTORE_NONE);
}

TEST(RestorationSearch, PerfectReconstructionChoosesNoneEverywhere) {
  const int bd = 10;
  test_frame src(160, 96, 1, 1, bd), dgd(160, 96, 1, 1, bd), trial(160, 96, 1, 1, bd);
  test::rng rng(8);
  src.fill([&](int, int x, int y) { return std::clamp(texture(x, y, bd) + rng.range(-40, 40), 0, 1023); });
  dgd.copy_from(src);
  restoration_state rs;
  fault_record err{};
  alloc_restoration(&rs, &err, header_of(src, bd), true);
  restoration_search_params params;
  params.rd_multiplier = 50;
  search_restoration(&src.f.fb, &dgd.f.fb, &trial.f.fb, &rs, params, 0, &err);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(rs.info[p].frame_type, RESTORE_NONE) << p;
    for (int u = 0; u < rs.info[p].units; ++u) EXPECT_EQ(rs.info[p].restoration_type[u], RESTORE_NONE);
  }
}

TEST(RestorationSearch, PartialMethodFiltersOnlyTheBandUnits) {
  // 512 rows: the band is rows 256..319, inside luma unit row 2 (256..383);
  // chroma rows 128..159 lie in chroma unit row 1.
  const int bd = 8;
  test_frame src(128, 512, 1, 1, bd), dgd(128, 512, 1, 1, bd), trial(128, 512, 1, 1, bd);
  src.fill([&](int p, int x, int y) { return texture(x + p, y, bd); });
  test::rng rng(6);
  degrade(src, &dgd, bd, rng);
  restoration_state rs;
  fault_record err{};
  alloc_restoration(&rs, &err, header_of(src, bd), false);
  restoration_search_params params;
  params.rd_multiplier = 1000;
  search_restoration(&src.f.fb, &dgd.f.fb, &trial.f.fb, &rs, params, 1, &err);
  const restoration_info& y = rs.info[0];
  ASSERT_EQ(y.units, 4);
  ASSERT_NE(y.frame_type, RESTORE_NONE);
  for (int u = 0; u < 4; ++u)
    if (u == 2) {
      EXPECT_NE(y.restoration_type[u], RESTORE_NONE);
    } else {
      EXPECT_EQ(y.restoration_type[u], RESTORE_NONE) << u;
    }
  for (int p = 1; p < 3; ++p)
    for (int u = 0; u < rs.info[p].units; ++u)
      if (u != 1) {
        EXPECT_EQ(rs.info[p].restoration_type[u], RESTORE_NONE) << "plane " << p << " unit " << u;
      }
}

// The encoder's entry: after a coded frame whose reconstruction is degraded,
// the header gets the chosen types and 128-sample units, and the coded
// units carry what rst_info holds, chroma t0 included.
TEST(PickRestoration, FillsTheHeaderAndTheCodedUnits) {
  test::test_compressor tc(160, 128);
  ASSERT_GT(tc.encode(1, 0, 1), 0u);
  compressor* cpi = tc.cpi;
  codec_common* cm = &cpi->common;
  frame_buffer* rec = cur_frame(cm);
  ASSERT_NE(rec, nullptr);
  test_frame src(160, 128, rec->ss_x, rec->ss_y, 8);
  src.fill([&](int p, int x, int y) { return texture(x + p, y, 8); });
  test::rng rng(12);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < fb_crop_h(*rec, p); ++y)
      for (int x = 0; x < fb_crop_w(*rec, p); ++x)
        fb_plane(*rec, p)[y * fb_stride(*rec, p) + x] = uint8_t(std::clamp(src.get(p, x, y) + rng.range(-9, 9), 0, 255));
  restoration_state rs;
  const int status = run_armed(&cpi->err, [&] {
    pick_restoration(&src.f.fb, cpi, &rs, 0);
    return STATUS_OK;
  });
  ASSERT_EQ(status, STATUS_OK) << cpi->err.detail;
  EXPECT_NE(cm->hdr.lr.type[0], RESTORE_NONE);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(cm->hdr.lr.unit_size[p], RESTORATION_UNIT_SIZE);
    EXPECT_EQ(cm->hdr.lr.type[p], rs.info[p].frame_type);
    const lr_grid g = lr_unit_grid(cm, p);
    ASSERT_EQ(g.cols * g.rows, rs.info[p].units);
    for (int u = 0; u < rs.info[p].units; ++u) {
      const lr_unit& c = cm->lr_units[p][u];
      EXPECT_EQ(c.type, rs.info[p].restoration_type[u]);
      if (c.type == RESTORE_WIENER)
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(c.wiener[0][k], rs.info[p].wiener[u].vfilter[k]);
          EXPECT_EQ(c.wiener[1][k], rs.info[p].wiener[u].hfilter[k]);
        }
      if (c.type == RESTORE_WIENER && p) {
        EXPECT_EQ(c.wiener[0][0], 0);
      }
      if (c.type == RESTORE_SGRPROJ) {
        EXPECT_EQ(c.sgr_set, rs.info[p].sgrproj[u].set);
        EXPECT_EQ(c.sgr[0], rs.info[p].sgrproj[u].xqd[0]);
        EXPECT_EQ(c.sgr[1], rs.info[p].sgrproj[u].xqd[1]);
      }
    }
  }
}

}  // namespace
}  // namespace zeb
