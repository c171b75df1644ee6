// Loop restoration filters against plainly written forms of their formulas
// (edge replication by clamped coordinates, the stripe and fold rules, the
// box filters with their edge and corner weights, the projection), on small
// random planes at 8, 10 and 12 bits with several units of every type; and
// the search's unit-wide box filtering against the same plain pieces.
#include "common/filter/restoration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "platform/frame_buffer.h"
#include "platform/mem.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// Pins the lookup tables and the unit layout to hand-computed numbers first, because the later
// tests call the same layout functions to place their expected output. The plain forms then work
// on an unpadded integer copy of a plane and write to a separate vector, so a filtered unit never
// feeds its neighbour. plain_sgr builds on plain_box, which the kernel tests also use directly to
// compare values before projection. The frame tests fill a frame and a restoration state, take the
// expected planes from the untouched samples, and only then run restoration_frame, which works in
// place. Random generators have fixed seeds, so a failure repeats.
TEST(RestorationTables, FirstValuesAndEnds) {
  const int xo[8] = {0, 128, 171, 192, 205, 213, 219, 224};
  // Entry z is 256 * z / (z + 1) rounded to nearest, for example 512 / 3 = 170.67 gives 171 at z =
  // 2.
  for (int z = 0; z < 8; ++z) EXPECT_EQ(x_over_x_plus_1[z], xo[z]) << z;
  EXPECT_EQ(x_over_x_plus_1[254], 255);  // 256 * 254 / 255 = 254.996
  // The last entry leaves the formula, which would give exactly 255: it stands for every capped z
  // and gives the full weight 256. plain_box makes the same exception.
  EXPECT_EQ(x_over_x_plus_1[255], 256);
  const int on[6] = {4096, 2048, 1365, 1024, 819, 683};
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(one_over_n[n - 1], on[n - 1]) << n;
  EXPECT_EQ(one_over_n[8], 455);   // 4096 / 9 = 455.1
  EXPECT_EQ(one_over_n[24], 164);  // 4096 / 25 = 163.84
  // The first index is e - 1 and the second is n - 1, n being the samples in the box. The entry is
  // 2^20 / (n * n * e) rounded to nearest, so [3][8] means e = 4 and n = 9, with divisor 81 * 4 =
  // 324.
  EXPECT_EQ(e_table[0][0], 1u << 20);
  EXPECT_EQ(e_table[0][24], 1678u);  // (2^20 + 312) / 625
  EXPECT_EQ(e_table[3][8], 3236u);   // (2^20 + 162) / 324
  EXPECT_EQ(e_table[79][24], 21u);   // (2^20 + 25000) / 50000
}

TEST(RestorationLayout, UnitsOfAPlane) {
  struct tcase {
    int w, h, unit, ss;
    int cols, rows;
    unit_rect last;
    int proc;
  };
  // Unit counts round to nearest, with a minimum of one: (200 + 64) / 128 gives 2 columns, while
  // (191 + 64) / 128 gives 1. The last unit of a row or column is therefore larger or smaller than
  // the nominal size.
  const tcase cases[] = {
      {100, 60, 128, 0, 1, 1, {0, 0, 100, 60}, 64},       // smaller than one unit: exactly one
      {200, 130, 128, 0, 2, 1, {128, 0, 200, 130}, 64},   // the last column takes the rest
      {191, 192, 128, 0, 1, 2, {0, 128, 191, 192}, 64},   // 191 rounds down to one column
      {64, 64, 128, 1, 1, 1, {0, 0, 64, 64}, 32},         // chroma processing unit halves
      {300, 300, -1, 0, 1, 1, {0, 0, 300, 300}, 64},      // negative size: whole plane
      {1, 1, 64, 1, 1, 1, {0, 0, 1, 1}, 32},
  };
  for (const tcase& c : cases) {
    const restoration_layout l = restoration_plane_layout(c.w, c.h, c.unit, c.ss, c.ss);
    EXPECT_EQ(l.cols, c.cols) << c.w << "x" << c.h;
    EXPECT_EQ(l.rows, c.rows) << c.w << "x" << c.h;
    EXPECT_EQ(l.proc_w, c.proc);
    // The last unit is the one whose far corner must land exactly on the plane's size, whatever
    // the rounding of the counts did.
    const unit_rect r = restoration_unit_rect(l, l.cols - 1, l.rows - 1);
    EXPECT_EQ(r.x0, c.last.x0);
    EXPECT_EQ(r.y0, c.last.y0);
    EXPECT_EQ(r.x1, c.last.x1);
    EXPECT_EQ(r.y1, c.last.y1);
  }
}

TEST(RestorationLayout, PartialBand) {
  // 400 rows: 100 cells, band from cell 48 for 12 cells.
  const row_band b = restoration_partial_band(400);
  // Cells are 4 rows high: 48 * 4 = 192, and (48 + 12) * 4 = 240. The end row is exclusive.
  EXPECT_EQ(b.y0, 192);
  EXPECT_EQ(b.y1, 240);
  // 8 cell rows or fewer: the whole frame.
  const row_band s = restoration_partial_band(30);
  EXPECT_EQ(s.y0, 0);
  EXPECT_EQ(s.y1, 30);
  int first, last;
  // The unit range is half open. Rows 192 to 239 all lie in unit row 3 of 64 rows, so the range is
  // 3 up to but not including 4.
  restoration_band_units(restoration_plane_layout(64, 400, 64, 0, 0), b, 0, &first, &last);
  EXPECT_EQ(first, 3);  // rows 192..255
  EXPECT_EQ(last, 4);
}

// ---------------------------------------------------------------- plain forms

struct plain_plane {
  int w, h;
  std::vector<int> v;
  // Clamping replicates the plane's outer samples without a stored border. It applies to the plane
  // only, so a read that crosses a unit or piece edge inside the plane gets the real neighbouring
  // sample.
  int at(int x, int y) const { return v[std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)]; }
};

// Rounds to nearest in spite of the name, by adding half of the divisor first. Shift 0 is split
// off because the half would need a shift by -1; plain_box gets there at 8 bits.
int round_down_shift(int64_t v, int s) { return s ? int((v + (int64_t(1) << (s - 1))) >> s) : int(v); }

// Computes each sample by itself: finds the stripe holding its row, folds the vertical taps for
// that row, then runs seven horizontal sums and one vertical sum. It reads P and writes only the
// unit's rectangle of out, so units can be done in any order.
void plain_wiener(const plain_plane& P, const unit_rect& r, int proc_h, const int vt[3], const int ht[3], int bd,
                  std::vector<int>& out) {
  // Only three taps are given; the kernel is symmetric and the centre is chosen so that all seven
  // add up to 128.
  const int h7[7] = {ht[0], ht[1], ht[2], 128 - 2 * (ht[0] + ht[1] + ht[2]), ht[2], ht[1], ht[0]};
  for (int y = r.y0; y < r.y1; ++y) {
    int sy = r.y0, sh;
    for (;;) {
      const int rem = r.y1 - sy;
      // A last stripe has its height rounded up to a multiple of 16, possibly past the unit's end.
      // With 39 rows left the height is 48, so the bottom folds belong to rows 46 and 47, which do
      // not exist, and the unit's real last rows keep their unfolded taps.
      sh = std::min(proc_h, (rem + 15) / 16 * 16);
      if (y < sy + sh) break;
      sy += sh;
    }
    const int row = y - sy;
    int v7[7] = {vt[0], vt[1], vt[2], 128 - 2 * (vt[0] + vt[1] + vt[2]), vt[2], vt[1], vt[0]};
    // Taps that reach more than one row outside the stripe move onto the row just outside it. At
    // row 0 the taps for y - 3 and y - 2 join the one for y - 1; the tap sum stays 128, so flat
    // areas keep their level. The other three cases do the same for their rows.
    if (row == 0) {
      v7[2] += v7[0] + v7[1];
      v7[0] = v7[1] = 0;
    } else if (row == 1) {
      v7[1] += v7[0];
      v7[0] = 0;
    } else if (row == sh - 2) {
      v7[5] += v7[6];
      v7[6] = 0;
    } else if (row == sh - 1) {
      v7[4] += v7[5] + v7[6];
      v7[5] = v7[6] = 0;
    }
    for (int x = r.x0; x < r.x1; ++x) {
      int64_t sum = 0;
      for (int k = 0; k < 7; ++k) {
        // The 2^(bd + 6) bias keeps ordinary negative sums above zero ahead of the clamp, and 16
        // is half of the divisor 32. After the shift the bias is 2^(bd + 1).
        int64_t hs = (1 << (bd + 6)) + 16;
        for (int j = 0; j < 7; ++j) hs += h7[j] * P.at(x - 3 + j, y - 3 + k);
        const int64_t hv = std::clamp<int64_t>(hs >> 5, 0, (1 << (bd + 3)) - 1);
        sum += v7[k] * hv;
      }
      // The vertical taps sum to 128, so the bias has grown to 2^(bd + 8) and is removed here,
      // with 256 added for rounding. For a flat 100 at 8 bits, hv is 29200 >> 5 = 912, the sum is
      // 116736, and w = 51456, which shifted by 9 gives 100 again.
      const int64_t w = sum - (1 << (bd + 8)) + 256;
      out[y * P.w + x] = w < 0 ? 0 : int(std::min<int64_t>(w >> 9, (1 << bd) - 1));
    }
  }
}

// One box filter over the piece [x0, x0 + pw) x [y0, y0 + ph).
std::vector<int64_t> plain_box(const plain_plane& P, int x0, int y0, int pw, int ph, int r, int e, int bd) {
  std::vector<int64_t> f(size_t(pw) * ph);
  // The edge weights below need an inward neighbour in both directions, which a piece one sample
  // wide or high lacks. It returns the source at the filter's scale of 16, so in plain_sgr both
  // differences are zero and the sample passes through unchanged.
  if (pw < 2 || ph < 2) {
    for (int i = 0; i < ph; ++i)
      for (int j = 0; j < pw; ++j) f[i * pw + j] = int64_t(P.at(x0 + j, y0 + i)) * 16;
    return f;
  }
  const int n = (2 * r + 1) * (2 * r + 1);
  std::vector<int64_t> A(f.size()), B(f.size());
  for (int i = 0; i < ph; ++i)
    for (int j = 0; j < pw; ++j) {
      int64_t S = 0, Q = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          // The box may read outside the piece, up to r samples on each side. Only the later
          // weighting of A and B is confined to the piece.
          const int64_t x = P.at(x0 + j + dx, y0 + i + dy);
          S += x;
          Q += x * x;
        }
      // The sums are brought to 8-bit scale so that one set of e values serves every depth. The
      // sum of squares needs twice the shift of the plain sum.
      const int64_t qs = round_down_shift(Q, 2 * (bd - 8)), ss = round_down_shift(S, bd - 8);
      // At 8 bits n * Q - S * S cannot be negative, but above that the two sums are rounded
      // separately and the difference can dip below zero, hence the floor.
      const int64_t p = std::max<int64_t>(0, n * qs - ss * ss);
      const int64_t et = ((1 << 20) + n * n * e / 2) / (n * n * e);
      const int64_t zz = (p * et + (1 << 19)) >> 20;
      const int64_t zc = std::min<int64_t>(zz, 255);
      // a runs from 0 in a flat box, where the mean replaces the sample, to 256 in a busy one,
      // where the sample is kept.
      const int64_t a = zc == 0 ? 0 : zc == 255 ? 256 : (2 * 256 * zc + zc + 1) / (2 * (zc + 1));
      const int64_t inv = (2 * 4096 + n) / (2 * n);
      A[i * pw + j] = a;
      // Uses S at full depth, not the scaled ss, because B must have the scale of the samples. For
      // a flat 100 and n = 9, a is 0 and B is (256 * 900 * 455 + 2048) >> 12 = 25594, close to 256
      // * 100.
      B[i * pw + j] = ((256 - a) * S * inv + (1 << 11)) >> 12;
    }
  for (int i = 0; i < ph; ++i)
    for (int j = 0; j < pw; ++j) {
      const int vi = i == 0 ? 1 : i == ph - 1 ? -1 : 0;  // inward direction at an edge
      const int vj = j == 0 ? 1 : j == pw - 1 ? -1 : 0;
      // Weights sum to 32 inside the piece (five of 4, four of 3) and to 8 on an edge or corner.
      // Positions on the outer side of an edge get 0.
      auto weight = [&](int di, int dj) -> int {
        if (!vi && !vj) return (di == 0 || dj == 0) ? 4 : 3;
        if (vi && vj) {
          if (!di && !dj) return 3;
          if ((!di && dj == vj) || (di == vi && !dj)) return 2;
          return di == vi && dj == vj ? 1 : 0;
        }
        if (vi) {  // top or bottom edge
          if (!di) return dj ? 2 : 1;
          return di == vi ? 1 : 0;
        }
        if (!dj) return di ? 2 : 1;  // left or right edge
        return dj == vj ? 1 : 0;
      };
      int64_t a = 0, b = 0;
      for (int di = -1; di <= 1; ++di)
        for (int dj = -1; dj <= 1; ++dj) {
          const int wgt = weight(di, dj);
          // This skip is needed for more than speed: a zero weight marks a position outside the
          // piece, where the index into A and B would be wrong or out of range.
          if (!wgt) continue;
          a += wgt * A[(i + di) * pw + j + dj];
          b += wgt * B[(i + di) * pw + j + dj];
        }
      // The shift follows the weight sum so that the result is 16 times the sample in both cases:
      // 256 * 32 >> 9 and 256 * 8 >> 7 are both 16.
      const int shift = (!vi && !vj) ? 9 : 7;
      f[i * pw + j] = (a * P.at(x0 + j, y0 + i) + b + (1 << (shift - 1))) >> shift;
    }
  return f;
}

// Splits the unit into processing pieces counted from the unit's own corner and filters each
// alone. The grid affects the result, since plain_box changes its weights at every piece edge.
void plain_sgr(const plain_plane& P, const unit_rect& r, int proc_w, int proc_h, const sgr_params& sp, int q0, int q1,
               int bd, std::vector<int>& out) {
  // The first box output gets q0 and the second gets what is left of 128 after q0 and q1.
  // Expanding v below shows that the source itself is weighted by q1.
  const int w0 = q0, w1 = 128 - q0 - q1;
  for (int py = r.y0; py < r.y1; py += proc_h)
    for (int px = r.x0; px < r.x1; px += proc_w) {
      const int pw = std::min(proc_w, r.x1 - px), ph = std::min(proc_h, r.y1 - py);
      const std::vector<int64_t> f1 = plain_box(P, px, py, pw, ph, sp.r1, sp.e1, bd);
      const std::vector<int64_t> f2 = plain_box(P, px, py, pw, ph, sp.r2, sp.e2, bd);
      for (int i = 0; i < ph; ++i)
        for (int j = 0; j < pw; ++j) {
          const int64_t u = int64_t(P.at(px + j, py + i)) * 16;
          const int64_t v = w0 * (f1[i * pw + j] - u) + w1 * (f2[i * pw + j] - u) + u * 128;
          // The shift of 11 undoes the 7 bits of the weights, which total 128, and the 4 bits of
          // the scale of 16.
          out[(py + i) * P.w + px + j] = int(std::clamp<int64_t>((v + 1024) >> 11, 0, (1 << bd) - 1));
        }
    }
}

// ---------------------------------------------------------------- frames

struct test_frame {
  owned_frame_buffer f;
  test_frame(int w, int h, int ss_x, int ss_y, int bd) {
    // A constructor cannot use the ASSERT macros, since they return a value-less statement from
    // the function, so a failed allocation is reported but does not stop the test.
    EXPECT_EQ(fb_resize(&f.fb, w, h, ss_x, ss_y, bd > 8, 32, 32, nullptr, nullptr, nullptr), 0);
    f.fb.bit_depth = unsigned(bd);
  }
  bool hbd() const { return fb_is_hbd(f.fb); }
  int get(int p, int x, int y) const {
    const uint8_t* b = fb_plane(f.fb, p);
    const ptrdiff_t o = (ptrdiff_t)y * fb_stride(f.fb, p) + x;
    // The offset counts samples, so at high bit depth the pointer is converted before it is
    // indexed; set does the same.
    return hbd() ? samples16(b)[o] : b[o];
  }
  void set(int p, int x, int y, int v) {
    uint8_t* b = fb_plane(f.fb, p);
    const ptrdiff_t o = (ptrdiff_t)y * fb_stride(f.fb, p) + x;
    if (hbd())
      samples16(b)[o] = uint16_t(v);
    else
      b[o] = uint8_t(v);
  }
  // Takes a snapshot of the cropped area, packed with stride w. Later writes to the frame do not
  // reach it, which lets the tests keep the input while the frame is filtered in place.
  plain_plane plane(int p) const {
    plain_plane P{fb_crop_w(f.fb, p), fb_crop_h(f.fb, p), {}};
    P.v.resize(size_t(P.w) * P.h);
    for (int y = 0; y < P.h; ++y)
      for (int x = 0; x < P.w; ++x) P.v[y * P.w + x] = get(p, x, y);
    return P;
  }
};

struct filter_case {
  int w, h, ss_x, ss_y, bd, unit;
};

// Random units of every type over random planes; restoration_frame must
// match the plain forms everywhere, unit edges, stripe folds, processing
// pieces and plane edges and corners included.
TEST(RestorationFrame, MatchesPlainFormsOfBothFilters) {
  const filter_case cases[] = {
      {150, 140, 1, 1, 8, 64},   // two units each way, a short last stripe
      {97, 66, 0, 0, 10, 64},    // 4:4:4 at 10 bits
      {65, 40, 1, 0, 8, 64},     // a one-sample processing piece at the right
      {40, 37, 1, 1, 10, 128},   // plane smaller than one unit
      {200, 103, 1, 1, 12, 64},  // a last unit of 39 rows, its stripe cut short by the plane
      {70, 111, 0, 0, 8, 128},   // one unit taller than a stripe: a fold inside the unit
  };
  test::rng rng(7);
  for (const filter_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " ss " << c.ss_x << c.ss_y << " bd " << c.bd);
    test_frame fr(c.w, c.h, c.ss_x, c.ss_y, c.bd);
    const int maxv = (1 << c.bd) - 1;
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < fb_crop_h(fr.f.fb, p); ++y)
        for (int x = 0; x < fb_crop_w(fr.f.fb, p); ++x)
          // Smooth ramps with noise and a few saturated samples, so both
          // clamps of the Wiener stages are reached.
          fr.set(p, x, y,
                 rng.range(0, 9) == 0
                     ? (rng.range(0, 1) ? maxv : 0)
                     : std::clamp(((x * 7 + y * 3) % 256 << (c.bd - 8)) + (rng.range(-24, 24) << (c.bd - 8)), 0, maxv));
    frame_header hdr{};
    hdr.width = c.w;
    hdr.height = c.h;
    hdr.ss_x = c.ss_x;
    hdr.ss_y = c.ss_y;
    hdr.bit_depth = c.bd;
    for (int p = 0; p < 3; ++p) hdr.lr.unit_size[p] = c.unit;
    restoration_state rs;
    fault_record err{};
    alloc_restoration(&rs, &err, hdr, c.bd > 8);
    ASSERT_EQ(err.error_code, 0);

    std::vector<plain_plane> before;
    std::vector<std::vector<int>> want;
    for (int p = 0; p < 3; ++p) {
      restoration_info& info = rs.info[p];
      // The switchable frame type goes with the mix of per-unit types assigned below.
      info.frame_type = RESTORE_SWITCHABLE;
      const int ss_x = p ? c.ss_x : 0, ss_y = p ? c.ss_y : 0;
      const plain_plane P = fr.plane(p);
      const restoration_layout l = restoration_plane_layout(P.w, P.h, c.unit, ss_x, ss_y);
      // Stops here on a different unit count, because u indexes the state's per-unit arrays in the
      // loops below.
      ASSERT_EQ(l.cols * l.rows, info.units);
      // Starts as a copy of the input, so a unit given neither filter is expected to come out
      // unchanged.
      std::vector<int> out = P.v;
      for (int uy = 0; uy < l.rows; ++uy)
        for (int ux = 0; ux < l.cols; ++ux) {
          const int u = uy * l.cols + ux;
          const unit_rect r = restoration_unit_rect(l, ux, uy);
          // Every type across the units; a lone unit is always filtered.
          const int type = l.cols * l.rows == 1 ? 1 + p % 2 : (u + p) % 3;
          info.restoration_type[u] = type;
          // Parameters for both filters are drawn whatever the unit's type, so the random sequence
          // does not depend on the types.
          int vt[3], ht[3];
          for (int k = 0; k < 3; ++k) {
            vt[k] = rng.range(wiener_tap_min[k], wiener_tap_max[k]);
            ht[k] = rng.range(wiener_tap_min[k], wiener_tap_max[k]);
          }
          // Chroma planes use a Wiener filter of five taps, so the outermost pair is zero.
          if (p) vt[0] = ht[0] = 0;
          wiener_filter_from_taps(vt, info.wiener[u].vfilter);
          wiener_filter_from_taps(ht, info.wiener[u].hfilter);
          sgrproj_info& s = info.sgrproj[u];
          s.set = rng.range(0, SGR_SETS - 1);
          s.xqd[0] = rng.range(sgr_proj_min[0], sgr_proj_max[0]);
          s.xqd[1] = rng.range(sgr_proj_min[1], sgr_proj_max[1]);
          if (type == RESTORE_WIENER) plain_wiener(P, r, l.proc_h, vt, ht, c.bd, out);
          if (type == RESTORE_SGRPROJ)
            plain_sgr(P, r, l.proc_w, l.proc_h, sgr_param_sets[s.set], s.xqd[0], s.xqd[1], c.bd, out);
        }
      before.push_back(P);
      want.push_back(out);
    }
    // The mask 7 has one bit set for each of the three planes, and false asks for the whole frame.
    ASSERT_TRUE(restoration_frame(&fr.f.fb, &rs, 7, false));
    for (int p = 0; p < 3; ++p) {
      const plain_plane got = fr.plane(p);
      int mismatches = 0;
      for (size_t i = 0; i < got.v.size() && mismatches < 5; ++i)
        if (got.v[i] != want[p][i]) {
          ++mismatches;
          ADD_FAILURE() << "plane " << p << " at (" << i % got.w << ", " << i / got.w << "): " << got.v[i]
                        << " want " << want[p][i];
        }
      // The fixture must exercise the filters, not just copies.
      EXPECT_NE(want[p], before[p].v) << "plane " << p;
    }
  }
}

// The box filter's output before projection, where one step of A or B is
// still visible: blocks from 1 to 64 samples wide at 8, 10 and 12 bits.
TEST(RestorationKernels, BoxFilterMatchesPlainForm) {
  struct bcase {
    int w, h, bd;
  };
  const bcase cases[] = {{64, 64, 8}, {13, 7, 10}, {2, 2, 8}, {1, 9, 12}, {33, 1, 8}, {5, 64, 12}};
  test::rng rng(11);
  // The output has a fixed stride of 64, whatever the block width, and the scratch buffer has room
  // for two blocks of the largest size.
  std::vector<int32_t> flt(64 * 64), scratch(2 * 64 * 64);
  restoration_dsp portable;
  restoration_dsp_init(0, &portable);
  for (const bcase& c : cases) {
    // The block sits inside a larger plane so the box reads real samples
    // around it.
    const int pw = c.w + 8, ph = c.h + 8;
    plain_plane P{pw, ph, std::vector<int>(size_t(pw) * ph)};
    // Both sample widths are filled in every case. The 8-bit copy is truncated at higher depths,
    // but it is read only when bd is 8.
    std::vector<uint8_t> p8(P.v.size());
    std::vector<uint16_t> p16(P.v.size());
    for (size_t i = 0; i < P.v.size(); ++i) {
      P.v[i] = rng.range(0, (1 << c.bd) - 1);
      p8[i] = uint8_t(P.v[i]);
      p16[i] = uint16_t(P.v[i]);
    }
    for (const sgr_params& sp : {sgr_param_sets[0], sgr_param_sets[11], sgr_param_sets[15]})
      for (int pass = 0; pass < 2; ++pass) {
        const int r = pass ? sp.r2 : sp.r1, e = pass ? sp.e2 : sp.e1;
        // The pointer is at sample (4, 4), the same origin plain_box gets below. The margin of 4
        // exceeds the box radius, so the kernel reads inside the buffer.
        if (c.bd == 8)
          sgr_box_filter(portable, p8.data() + 4 * pw + 4, pw, c.w, c.h, r, e, flt.data(), 64, scratch.data());
        else
          sgr_box_filter_hbd(portable, p16.data() + 4 * pw + 4, pw, c.w, c.h, r, e, c.bd, flt.data(), 64,
                             scratch.data());
        const std::vector<int64_t> want = plain_box(P, 4, 4, c.w, c.h, r, e, c.bd);
        for (int i = 0; i < c.h; ++i)
          for (int j = 0; j < c.w; ++j)
            ASSERT_EQ(flt[i * 64 + j], want[i * c.w + j])
                << c.w << "x" << c.h << " bd " << c.bd << " r " << r << " e " << e << " at " << j << "," << i;
      }
  }
}

// The search's unit-wide filtering (box sums of the whole unit, then each
// piece weighted from them) gives each piece what the piece alone gives:
// pieces of 64 and 32 with short and one-sample pieces at the unit's end,
// with the portable and the best kernels.
TEST(RestorationKernels, UnitBoxOutputsMatchThePieces) {
  struct ucase {
    int w, h, ss, bd;
  };
  // Widths and heights leave short remainders: 150 = 64 + 64 + 22, 129 = 64 + 64 + 1, and with
  // pieces of 32, 75 = 32 + 32 + 11 and 33 = 32 + 1.
  const ucase cases[] = {{150, 140, 0, 8}, {129, 70, 0, 12}, {75, 33, 1, 10}};
  test::rng rng(17);
  for (const unsigned mask : {0u, ~0u}) {
    set_dispatch_mask(mask);
    for (const ucase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bd " << c.bd << " mask " << mask);
      const int pw = c.w + 8, ph = c.h + 8;
      plain_plane P{pw, ph, std::vector<int>(size_t(pw) * ph)};
      std::vector<uint16_t> p16(P.v.size());
      std::vector<uint8_t> p8(P.v.size());
      for (size_t i = 0; i < P.v.size(); ++i) {
        P.v[i] = rng.range(0, (1 << c.bd) - 1);
        p16[i] = uint16_t(P.v[i]);
        p8[i] = uint8_t(P.v[i]);
      }
      // The unit sits 4 samples into the plane, so the boxes read real samples.
      const restoration_layout l = restoration_plane_layout(pw, ph, 256, c.ss, c.ss);
      // Placed by hand instead of by restoration_unit_rect; the layout only supplies the
      // processing piece size here.
      const unit_rect r{4, 4, 4 + c.w, 4 + c.h};
      const uint8_t* src = c.bd > 8 ? stored16(p16.data()) : p8.data();
      const size_t n = size_t(c.w) * c.h;
      std::vector<int32_t> S(n), Q(n), A(n), B(n), flt(n);
      for (int radius = 1; radius <= 2; ++radius) {
        // The sums depend on the radius but not on e, so they are computed once and reused for
        // three values of e. This also requires sgr_unit_box_output to leave S and Q as they were.
        sgr_unit_box_sums(restoration_kernels, r, src, pw, c.bd > 8, radius, S.data(), Q.data(), c.w);
        for (int e : {2, 25, 80}) {
          sgr_unit_box_output(restoration_kernels, l, r, src, pw, c.bd > 8, c.bd, radius, e, S.data(), Q.data(),
                              A.data(), B.data(), c.w, flt.data(), c.w);
          for (int py = r.y0; py < r.y1; py += l.proc_h)
            for (int px = r.x0; px < r.x1; px += l.proc_w) {
              const int bw = std::min(l.proc_w, r.x1 - px), bh = std::min(l.proc_h, r.y1 - py);
              const std::vector<int64_t> want = plain_box(P, px, py, bw, bh, radius, e, c.bd);
              // flt is addressed from the unit's corner with stride c.w, while want starts at the
              // piece's own corner with stride bw.
              for (int i = 0; i < bh; ++i)
                for (int j = 0; j < bw; ++j)
                  ASSERT_EQ(flt[(py - r.y0 + i) * c.w + px - r.x0 + j], want[i * bw + j])
                      << "r " << radius << " e " << e << " piece at " << px << "," << py << " (" << j << "," << i
                      << ")";
            }
        }
      }
    }
  }
  // The mask is global and outlives the test, so it ends with all kernels enabled.
  set_dispatch_mask(~0u);
}

TEST(RestorationFrame, PlanesOutsideTheMaskAndUnitsOutsideThePartialBandStay) {
  test_frame fr(64, 400, 1, 1, 8);
  test::rng rng(3);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < fb_crop_h(fr.f.fb, p); ++y)
      for (int x = 0; x < fb_crop_w(fr.f.fb, p); ++x) fr.set(p, x, y, rng.range(0, 255));
  frame_header hdr{};
  hdr.width = 64;
  hdr.height = 400;
  hdr.ss_x = hdr.ss_y = 1;
  for (int p = 0; p < 3; ++p) hdr.lr.unit_size[p] = 64;
  restoration_state rs;
  fault_record err{};
  alloc_restoration(&rs, &err, hdr, false);
  // All three planes get an active filter, although only luma is requested below. Otherwise
  // unchanged chroma would prove nothing about the mask.
  for (int p = 0; p < 3; ++p) {
    rs.info[p].frame_type = RESTORE_WIENER;
    // The implied centre taps are 128 - 2 * 24 = 80 for luma and 128 - 2 * 20 = 88 for chroma.
    const int t[3] = {p ? 0 : 4, -10, 30};
    for (int u = 0; u < rs.info[p].units; ++u) {
      rs.info[p].restoration_type[u] = RESTORE_WIENER;
      wiener_filter_from_taps(t, rs.info[p].wiener[u].vfilter);
      wiener_filter_from_taps(t, rs.info[p].wiener[u].hfilter);
    }
  }
  std::vector<plain_plane> orig;
  for (int p = 0; p < 3; ++p) orig.push_back(fr.plane(p));
  // Luma only, partial: rows 192..255 (unit row 3) change, nothing else.
  ASSERT_TRUE(restoration_frame(&fr.f.fb, &rs, 1, true));
  const plain_plane y = fr.plane(0);
  bool changed_inside = false;
  for (int row = 0; row < 400; ++row)
    for (int x = 0; x < 64; ++x) {
      // The band ends at row 240, but filtering goes by whole units, so rows 240 to 255 of unit
      // row 3 are filtered too.
      const bool inside = row >= 192 && row < 256;
      if (inside)
        changed_inside |= y.v[row * 64 + x] != orig[0].v[row * 64 + x];
      else
        ASSERT_EQ(y.v[row * 64 + x], orig[0].v[row * 64 + x]) << "row " << row;
    }
  EXPECT_TRUE(changed_inside);
  EXPECT_EQ(fr.plane(1).v, orig[1].v);
  EXPECT_EQ(fr.plane(2).v, orig[2].v);

  // The band's rows equal what the whole-frame application gives there.
  test_frame full(64, 400, 1, 1, 8);
  for (int row = 0; row < 400; ++row)
    for (int x = 0; x < 64; ++x) full.set(0, x, row, orig[0].v[row * 64 + x]);
  ASSERT_TRUE(restoration_frame(&full.f.fb, &rs, 1, false));
  const plain_plane f = full.plane(0);
  // Row 192 also reads the row above it. In the full run that row is filtered as well, so equality
  // holds only if units read unfiltered input.
  for (int row = 192; row < 256; ++row)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(y.v[row * 64 + x], f.v[row * 64 + x]) << row;
}

// The state is allocated for a 64x64 frame, one luma unit, but 200x100 needs (200 + 32) / 64 = 3
// columns by (100 + 32) / 64 = 2 rows. The call must return false instead of indexing six units in
// arrays made for one.
TEST(RestorationFrame, RefusesBuffersSizedForAnotherFrame) {
  test_frame fr(200, 100, 1, 1, 8);
  frame_header hdr{};
  hdr.width = 64;
  hdr.height = 64;
  hdr.ss_x = hdr.ss_y = 1;
  for (int p = 0; p < 3; ++p) hdr.lr.unit_size[p] = 64;
  restoration_state rs;
  fault_record err{};
  alloc_restoration(&rs, &err, hdr, false);
  rs.info[0].frame_type = RESTORE_WIENER;
  EXPECT_FALSE(restoration_frame(&fr.f.fb, &rs, 1, false));
}

}  // namespace
}  // namespace zeb
