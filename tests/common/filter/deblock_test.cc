/*
 * Checks the deblocking filter in layers: the threshold and level tables, the sample kernels, the
 * decision for one 4x4 edge unit, and the pass over a whole frame. A scalar form of the
 * arithmetic, plain_filter, is first held to hand-worked lines and then supplies the expected
 * samples for random kernel runs and for frames. Tests that need a block grid build a
 * filter_frame, adjust its header, place blocks and fill samples before deblocking. Those that ask
 * for single edge decisions derive their own deblock_info from that header, so header changes have
 * to come before the level table is built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common/filter/deblock.h"
#include "common/filter/deblock_cdef_fixture.h"

namespace zeb {
namespace {

using test::block_setup;
using test::filter_frame;

// ---------------------------------------------------------------- tables

TEST(DeblockTables, ThresholdsByLevelAndSharpness) {
  struct tcase {
    int sharpness, level, inner, outer, hev;
  };
  // The outer limit is 2 * (level + 2) plus the final inner limit, and the high-variance threshold
  // is level >> 4. For sharpness 3 and level 40 that gives inner 6, outer 2 * 42 + 6 = 90 and hev
  // 2.
  const tcase cases[] = {
      {0, 0, 1, 5, 0},     // inner never below 1
      {0, 10, 10, 34, 0},  //
      {0, 63, 63, 193, 3},
      {3, 40, 6, 90, 2},   // 40 >> 1 = 20, capped at 9 - 3
      {4, 9, 4, 26, 0},    // 9 >> 1
      {5, 63, 4, 134, 3},  // 63 >> 2 = 15, capped at 9 - 5
      {7, 1, 1, 7, 0},     // 1 >> 2 = 0, raised to 1
      {7, 63, 2, 132, 3},
  };
  deblock_info info;
  // Built for another sharpness first: a stale table must be rebuilt.
  deblock_thresholds_update(&info, 6);
  // The same info is reused across the cases, so each change of sharpness also checks that no
  // limit from the previous one survives.
  for (const tcase& c : cases) {
    deblock_thresholds_update(&info, c.sharpness);
    const deblock_thresholds& t = info.thr[c.level];
    // Each threshold is repeated over 16 entries, and every copy must hold the same value, not
    // just the first.
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(t.inner_limit[i], c.inner) << "sharpness " << c.sharpness << " level " << c.level;
      EXPECT_EQ(t.outer_limit[i], c.outer) << "sharpness " << c.sharpness << " level " << c.level;
      EXPECT_EQ(t.hev_threshold[i], c.hev) << "level " << c.level;
    }
  }
}

TEST(DeblockTables, LevelsFromSegmentsAndDeltas) {
  struct entry {
    // Coordinates of one table entry and the level expected there. The mode class matters for
    // inter references only: the intra entries below get the same level in both classes.
    int segment, ref, mode_class, level;
  };
  struct lcase {
    const char* what;
    int level;
    bool deltas;
    std::array<int8_t, 8> ref_deltas;
    std::array<int8_t, 2> mode_deltas;
    int seg_value;  // alternative loop-filter value of segment 3, or none
    bool seg_abs;
    std::vector<entry> expect;
  };
  // Marks a case without a segment override. It has to stay different from every seg_value used
  // below, since it is compared with that field to decide whether segmentation is switched on.
  const int8_t none = 127;
  const std::array<int8_t, 8> dflt = {1, 0, 0, 0, -1, 0, -1, -1};
  // An entry is the base level plus the reference delta and, for inter references, the mode delta,
  // both doubled from frame level 32 on. At level 40, golden with mode class 1 gives 40 - 2 + 2 =
  // 40. In the last case the segment base is 45 but the frame level is 10, so the delta counts
  // once and golden gives 44, where doubling would give 43.
  const lcase cases[] = {
      {"no deltas: every entry is the level", 20, false, dflt, {0, 0}, none, false,
       {{0, ref_intra, 0, 20}, {7, ref_alt, 1, 20}, {3, ref_golden, 0, 20}}},
      {"deltas scale by 2 from level 32", 40, true, dflt, {0, 1}, none, false,
       {{0, ref_intra, 0, 42}, {0, ref_intra, 1, 42}, {0, ref_last, 0, 40}, {0, ref_last, 1, 42},
        {0, ref_golden, 0, 38}, {0, ref_golden, 1, 40}, {5, ref_alt, 1, 40}}},
      {"deltas at scale 1", 31, true, dflt, {2, -3}, none, false,
       {{0, ref_intra, 0, 32}, {0, ref_last2, 0, 33}, {0, ref_alt2, 1, 27}}},
      {"clamped to 63 and to 0", 62, true, {30, -40, 0, 0, 0, 0, 0, 0}, {0, 0}, none, false,
       {{0, ref_intra, 0, 63}, {0, ref_last, 1, 0}}},
      {"segment delta clamps at 0", 30, false, dflt, {0, 0}, -50, false, {{3, ref_intra, 0, 0}, {0, ref_intra, 0, 30}}},
      {"segment absolute value", 30, false, dflt, {0, 0}, 12, true, {{3, ref_last, 1, 12}, {2, ref_last, 1, 30}}},
      {"deltas on a segment base, scale from the frame level", 10, true, dflt, {0, 0}, 45, true,
       {{3, ref_golden, 0, 44}, {3, ref_intra, 0, 46}, {0, ref_golden, 0, 9}}},
  };
  for (const lcase& c : cases) {
    frame_header h{};
    h.lf.deltas_enabled = c.deltas;
    for (int i = 0; i < 8; ++i) h.lf.ref_deltas[i] = c.ref_deltas[i];
    for (int i = 0; i < 2; ++i) h.lf.mode_deltas[i] = c.mode_deltas[i];
    // Only segment 3 gets an override, so entries for other segments in the same case show that
    // they keep the frame level.
    if (c.seg_value != none) {
      h.seg.enabled = 1;
      h.seg.abs_delta = c.seg_abs;
      h.seg.feature_enabled[3][SEG_ALT_LF] = 1;
      h.seg.feature_data[3][SEG_ALT_LF] = int16_t(c.seg_value);
    }
    deblock_info info;
    deblock_levels_init(&info, h, c.level);
    // The table has a separate direction index, but here both directions are expected to hold the
    // same level.
    for (const entry& e : c.expect)
      for (int dir = 0; dir < 2; ++dir)
        EXPECT_EQ(info.level[e.segment][dir][e.ref][e.mode_class], e.level)
            << c.what << ": segment " << e.segment << " ref " << e.ref << " mode " << e.mode_class;
  }
}

// ---------------------------------------------------------------- filters

// The filters written out on one line of 16 samples, v[0..7] = p7..p0 and
// v[8..15] = q0..q7, from the formulas.
struct plain_filter {
  int level, sharpness, bd, length;

  // Filters v in place and leaves it untouched when the edge fails the limits. The array must hold
  // 16 samples whatever the length, because p3 to q3 are bound as references even for length 4,
  // though that length decides and changes nothing beyond p1 to q1.
  void run(int* v) const {
    const int shift = bd - 8;
    // Sharpness 0 keeps the level, 1 to 4 halve it and 5 to 7 quarter it. With sharpness 5 and
    // level 63 the shift gives 15, which the cap then lowers to 9 - 5 = 4.
    int inner = level >> ((sharpness > 0) + (sharpness > 4));
    if (sharpness > 0) inner = std::min(inner, 9 - sharpness);
    inner = std::max(inner, 1);
    // The outer limit must be formed before inner is scaled to the bit depth, otherwise inner
    // would be scaled twice. Level 10 at sharpness 0 and 10 bits gives (24 + 10) << 2 = 136, and
    // only then does inner become 40.
    const int outer = (2 * (level + 2) + inner) << shift;
    inner <<= shift;
    const int hev_t = (level >> 4) << shift, one = 1 << shift;
    int& p0 = v[7];
    int& p1 = v[6];
    int& p2 = v[5];
    int& p3 = v[4];
    int& q0 = v[8];
    int& q1 = v[9];
    int& q2 = v[10];
    int& q3 = v[11];
    bool mask = std::abs(p1 - p0) <= inner && std::abs(q1 - q0) <= inner &&
                2 * std::abs(p0 - q0) + std::abs(p1 - q1) / 2 <= outer;
    // Length 4 skips these checks, so the hand-made narrow lines can have p2 = 0 right beside p1 =
    // 100 and still be filtered.
    if (length > 4)
      mask = mask && std::abs(p3 - p2) <= inner && std::abs(p2 - p1) <= inner && std::abs(q2 - q1) <= inner &&
             std::abs(q3 - q2) <= inner;
    if (!mask) return;
    // Flat means p1 to p3 lie within one 8-bit step of p0, and q1 to q3 within one of q0; the step
    // between p0 and q0 plays no part. At 10 bits the allowance grows to 4.
    const bool flat = length > 4 && std::abs(p1 - p0) <= one && std::abs(q1 - q0) <= one &&
                      std::abs(p2 - p0) <= one && std::abs(q2 - q0) <= one && std::abs(p3 - p0) <= one &&
                      std::abs(q3 - q0) <= one;
    bool flat2 = length == 16 && flat;
    // Extends the flatness test outwards to p4..p7 and q4..q7, and stops at the first pair that
    // fails. A failure here still leaves flat set, so length 16 then drops to the 8-sample filter.
    for (int k = 4; k < 8 && flat2; ++k) flat2 = std::abs(v[7 - k] - p0) <= one && std::abs(v[8 + k] - q0) <= one;
    if (flat2) {
      // Results are collected apart from v because each sum needs the unfiltered neighbours. The
      // window is 15 samples wide with the centre counted twice, making 16 weights, and indices
      // past either end repeat p7 or q7. On a step from 10 to 20, p0 becomes (9 * 10 + 7 * 20 + 8)
      // >> 4 = 14. p7 and q7 themselves are never written.
      int out[16];
      for (int i = 1; i <= 14; ++i) {
        int sum = 2 * v[i];
        for (int j = i - 7; j <= i + 7; ++j)
          if (j != i) sum += v[j < 0 ? 0 : j > 15 ? 15 : j];
        out[i] = (sum + 8) >> 4;
      }
      for (int i = 1; i <= 14; ++i) v[i] = out[i];
    } else if (flat) {
      // The named samples are references into v, so the originals are copied first; otherwise the
      // new p2 would leak into the sum for p1. On a step from 10 to 20, p0 becomes (5 * 10 + 3 *
      // 20 + 4) >> 3 = 14.
      const int a3 = p3, a2 = p2, a1 = p1, a0 = p0, b0 = q0, b1 = q1, b2 = q2, b3 = q3;
      p2 = (3 * a3 + 2 * a2 + a1 + a0 + b0 + 4) >> 3;
      p1 = (2 * a3 + a2 + 2 * a1 + a0 + b0 + b1 + 4) >> 3;
      p0 = (a3 + a2 + a1 + 2 * a0 + b0 + b1 + b2 + 4) >> 3;
      q0 = (a2 + a1 + a0 + 2 * b0 + b1 + b2 + b3 + 4) >> 3;
      q1 = (a1 + a0 + b0 + 2 * b1 + b2 + 2 * b3 + 4) >> 3;
      q2 = (a0 + b0 + b1 + 2 * b2 + 3 * b3 + 4) >> 3;
    } else {
      // Samples are shifted to a signed range around zero, -128..127 at 8 bits, so that sat limits
      // both the filter value and the results. Adding half back therefore always lands inside the
      // sample range.
      const int half = 128 << shift;
      auto sat = [&](int x) { return std::clamp(x, -half, half - 1); };
      const int sp1 = p1 - half, sp0 = p0 - half, sq0 = q0 - half, sq1 = q1 - half;
      const bool hev = std::abs(p1 - p0) > hev_t || std::abs(q1 - q0) > hev_t;
      // The outer difference p1 - q1 joins only at high variance. For 0, 60, 100, 160 at level 63
      // it saturates from -160 to -128, and adding 3 * 40 gives f = -8. Both f1 and f2 are then
      // -1, moving p0 to 59 and q0 to 101; without saturation f would have been -40.
      int f = hev ? sat(sp1 - sq1) : 0;
      f = sat(f + 3 * (sq0 - sp0));
      // The two roundings differ, so p0 and q0 can move by different amounts: f = 4 gives f1 = 1
      // but f2 = 0. The shift of a negative value has to round down, as in -4 >> 3 = -1.
      const int f1 = sat(f + 4) >> 3, f2 = sat(f + 3) >> 3;
      q0 = sat(sq0 - f1) + half;
      p0 = sat(sp0 + f2) + half;
      if (!hev) {
        // The outer pair moves by half of f1, rounded up. For 100, 100, 108, 108 at level 20, f is
        // 24 and f1 and f2 are 3, so g is 2 and the line becomes 102, 103, 105, 106.
        const int g = (f1 + 1) >> 1;
        q1 = sat(sq1 - g) + half;
        p1 = sat(sp1 + g) + half;
      }
    }
  }
};

// Any length other than 4 or 8 selects the 16 slot, so callers must not pass the 0 that stands for
// no edge.
int slot_of(int length) { return length == 4 ? DEBLOCK_LEN4 : length == 8 ? DEBLOCK_LEN8 : DEBLOCK_LEN16; }

// Runs one kernel of the portable table on a line stored across a vertical
// edge (row 0 of a 4-row patch); the other rows hold the same line.
std::array<int, 16> run_kernel(const std::array<int, 16>& line, int level, int sharpness, int bd, int length) {
  deblock_info info;
  deblock_thresholds_update(&info, sharpness);
  const uint8_t lvl = uint8_t(level);
  const deblock_dsp& k = deblock_dsp_portable();
  std::array<int, 16> out{};
  if (bd == 8) {
    uint8_t buf[4][16];
    for (auto& row : buf)
      for (int i = 0; i < 16; ++i) row[i] = uint8_t(line[i]);
    // The pointer names q0 of the first row, with eight samples before it for p7 to p0. A count of
    // 1 covers one segment of four lines under a single level, which is why the patch has four
    // rows.
    k.vertical[slot_of(length)](&buf[0][8], 16, info.thr, &lvl, 1);
    for (int i = 0; i < 16; ++i) out[i] = buf[0][i];
  } else {
    uint16_t buf[4][16];
    for (auto& row : buf)
      for (int i = 0; i < 16; ++i) row[i] = uint16_t(line[i]);
    k.vertical_hbd[slot_of(length)](&buf[0][8], 16, info.thr, &lvl, 1, bd);
    for (int i = 0; i < 16; ++i) out[i] = buf[0][i];
  }
  return out;
}

// Each line is worked out by hand and checked twice, once through the portable kernel and once
// through plain_filter. The second check matters beyond this test, since later tests take
// plain_filter's output as the truth.
TEST(DeblockFilters, HandMadeEdges) {
  struct fcase {
    const char* what;
    int level, bd, length;
    std::array<int, 16> in, out;  // p7..p0, q0..q7
  };
  // All cases run at sharpness 0, so the inner limit equals the level before bit-depth scaling.
  // The rejected step of 200 shows the outer test at work: 2 * 200 + 100 = 500 is far over 34. In
  // the last case q1 to q3 differ from q0 by 3, which counts as flat at 10 bits but would not at
  // 8.
  const fcase cases[] = {
      {"flat step, length 8", 10, 8, 8,
       {10, 10, 10, 10, 10, 10, 10, 10, 20, 20, 20, 20, 20, 20, 20, 20},
       {10, 10, 10, 10, 10, 11, 13, 14, 16, 18, 19, 20, 20, 20, 20, 20}},
      {"flat step, length 16 uses the wide filter", 10, 8, 16,
       {10, 10, 10, 10, 10, 10, 10, 10, 20, 20, 20, 20, 20, 20, 20, 20},
       {10, 11, 11, 12, 13, 13, 14, 14, 16, 16, 17, 18, 18, 19, 19, 20}},
      {"flat2 broken by p5: length 16 falls back to the flat filter", 10, 8, 16,
       {10, 10, 12, 10, 10, 10, 10, 10, 20, 20, 20, 20, 20, 20, 20, 20},
       {10, 10, 12, 10, 10, 11, 13, 14, 16, 18, 19, 20, 20, 20, 20, 20}},
      {"narrow with high edge variance moves p0 and q0 only", 40, 8, 4,
       {0, 0, 0, 0, 0, 0, 100, 100, 110, 90, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 100, 105, 105, 90, 0, 0, 0, 0, 0, 0}},
      {"narrow without high edge variance also moves p1 and q1", 20, 8, 4,
       {0, 0, 0, 0, 0, 0, 100, 100, 108, 108, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 102, 103, 105, 106, 0, 0, 0, 0, 0, 0}},
      {"narrow saturates p1 - q1 at 8 bits", 63, 8, 4,
       {0, 0, 0, 0, 0, 0, 0, 60, 100, 160, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 59, 101, 160, 0, 0, 0, 0, 0, 0}},
      {"narrow saturates at the 10-bit range", 63, 10, 4,
       {0, 0, 0, 0, 0, 0, 0, 240, 400, 640, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 236, 404, 640, 0, 0, 0, 0, 0, 0}},
      {"step beyond the outer limit is left alone", 10, 8, 8,
       {0, 0, 0, 0, 0, 0, 0, 0, 200, 200, 200, 200, 200, 200, 200, 200},
       {0, 0, 0, 0, 0, 0, 0, 0, 200, 200, 200, 200, 200, 200, 200, 200}},
      {"10-bit flat threshold is 4: a ramp of 3 per sample stays flat", 10, 10, 8,
       {40, 40, 40, 40, 40, 40, 40, 40, 80, 83, 83, 83, 80, 80, 80, 80},
       {40, 40, 40, 40, 40, 45, 50, 56, 66, 72, 77, 83, 80, 80, 80, 80}},
  };
  for (const fcase& c : cases) {
    EXPECT_EQ(run_kernel(c.in, c.level, 0, c.bd, c.length), c.out) << c.what;
    std::array<int, 16> ref = c.in;
    plain_filter{c.level, 0, c.bd, c.length}.run(ref.data());
    EXPECT_EQ(ref, c.out) << c.what << " (written-out formulas)";
  }
}

// Every kernel at 8 and 10 bits against the written-out formulas, on runs
// of 1 to 3 segments with a level each, of random edges built to reach
// every branch; nothing outside the run's lines or beyond p7 / q7 may
// change.
TEST(DeblockFilters, KernelsMatchFormulas) {
  test::rng rng(7);
  const deblock_dsp& k = deblock_dsp_portable();
  for (int bd : {8, 10}) {
    const int maxv = (1 << bd) - 1;
    for (int iter = 0; iter < 3000; ++iter) {
      // The three selectors run through all 18 combinations of length, direction and count every
      // 18 iterations. Iteration 10, for example, takes length 8, a horizontal edge and two
      // segments.
      const int length = (iter % 3 == 0) ? 4 : (iter % 3 == 1) ? 8 : 16;
      const bool vertical = (iter / 3) % 2 == 0;
      const int count = 1 + (iter / 6) % 3, sharpness = rng.range(0, 7);
      uint8_t level[3];
      // Levels start at 1 because the kernels are only tried on edges that are to be filtered;
      // level 0 belongs to the edge decision.
      for (auto& l : level) l = uint8_t(rng.range(1, 63));
      // The run's lines, one guard line before and after.
      constexpr int P = 18, LINES = 14;
      // A line has 16 filter samples plus one guard at each end, and 14 lines hold the longest
      // run, 3 * 4, plus the two guard lines. With a shorter run the remaining lines act as
      // further guards.
      int lines[LINES][P];
      for (auto& line : lines) {
        // The line is a base value with a step at q0 and slight noise. Zero noise gives flat sides
        // for the long filters, more noise breaks flatness, and large steps can exceed the limits
        // at low levels.
        const int base = rng.range(0, maxv), step = rng.range(-40, 40) << (bd - 8);
        const int noise = rng.range(0, 3) << (bd - 8);
        for (int i = 0; i < P; ++i)
          line[i] = std::clamp(base + (i >= 9 ? step : 0) + rng.range(-noise, noise), 0, maxv);
      }
      // Patch layout: across the edge runs along x for vertical edges.
      uint16_t buf16[P * P];
      uint8_t buf8[P * P];
      // Maps a line and a position across the edge to the buffer. A line is a row for vertical
      // edges and a column for horizontal ones, so the same lines and expectations serve both
      // directions.
      auto idx = [&](int line, int i) { return vertical ? line * P + i : i * P + line; };
      for (int l = 0; l < LINES; ++l)
        for (int i = 0; i < P; ++i) buf16[idx(l, i)] = uint16_t(lines[l][i]), buf8[idx(l, i)] = uint8_t(lines[l][i]);
      deblock_info info;
      deblock_thresholds_update(&info, sharpness);
      const int s = slot_of(length);
      // q0 of line 1 sits at index 9.
      if (bd == 8) {
        (vertical ? k.vertical[s] : k.horizontal[s])(&buf8[idx(1, 9)], P, info.thr, level, count);
      } else {
        (vertical ? k.vertical_hbd[s] : k.horizontal_hbd[s])(&buf16[idx(1, 9)], P, info.thr, level, count, bd);
      }
      for (int l = 0; l < LINES; ++l) {
        int want[P];
        std::copy(lines[l], lines[l] + P, want);
        if (l >= 1 && l <= 4 * count) plain_filter{level[(l - 1) / 4], sharpness, bd, length}.run(want + 1);
        for (int i = 0; i < P; ++i) {
          const int got = bd == 8 ? buf8[idx(l, i)] : buf16[idx(l, i)];
          ASSERT_EQ(got, want[i]) << "bd " << bd << " length " << length << (vertical ? " vertical" : " horizontal")
                                  << " count " << count << " sharpness " << sharpness << " line " << l << " i " << i
                                  << " iter " << iter;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- decisions

struct placed {
  // Position in 4x4 luma cells of a block put on top of the tiled grid.
  int row, col;
  block_setup setup;
};

struct dcase {
  const char* what;
  int w, h, ss;  // 4:2:0 when ss, else 4:4:4
  block_setup fill;
  std::vector<placed> blocks;
  // The unit position counts 4x4 units of the chosen plane, not luma cells, so chroma column 8 in
  // 4:2:0 lies over luma cell 16.
  int plane, dir, unit_row, unit_col;
  // Length 0 stands for no edge, and the level is then not compared.
  int length, level;
};

TEST(DeblockDecisions, EdgeLengthAndLevel) {
  const block_setup intra16{shape_16x16, tsize_16x16};
  const block_setup intra16_tx8{shape_16x16, tsize_8x8};
  const block_setup intra16_tx4{shape_16x16, tsize_4x4};
  const block_setup rect_tx{shape_16x16, tsize_16x8};
  const block_setup big32{shape_64x64, tsize_32x32};
  const block_setup inter_skip64{shape_64x64, tsize_16x16, true, ref_last};
  const block_setup intra_skip64{shape_64x64, tsize_16x16, true};
  const block_setup inter64{shape_64x64, tsize_16x16, false, ref_last};
  // The second block's split tree holds 8x8 transforms in its first 16x16.
  block_setup inter64_tree = inter64;
  inter64_tree.tree_top_left = tsize_8x8;
  const block_setup small4{shape_4x4, tsize_4x4};
  const block_setup small4_off{shape_4x4, tsize_4x4, false, ref_intra, intra_dc, 1};
  const block_setup seg_off{shape_16x16, tsize_16x16, false, ref_intra, intra_dc, 1};
  const block_setup seg_40{shape_16x16, tsize_16x16, false, ref_intra, intra_dc, 2};
  const int V = EDGE_VERTICAL, H = EDGE_HORIZONTAL;
  // Some cases would pass for the wrong reason if their positions moved. Unit column 18 is x = 72,
  // an edge only under the 8x8 split tree of the block at cell 16. Chroma unit (1, 1) covers luma
  // cells 2 and 3 each way; only the odd cells (3, 3) and (3, 1) are switched off, so reading the
  // even ones would still report an edge.
  const dcase cases[] = {
      {"16x16 transforms: length 16", 64, 64, 1, intra16, {}, 0, V, 0, 4, 16, 30},
      {"inside a transform: no edge", 64, 64, 1, intra16, {}, 0, V, 0, 2, 0, 0},
      {"frame edge: no edge", 64, 64, 1, intra16, {}, 0, V, 3, 0, 0, 0},
      {"top frame edge: no edge", 64, 64, 1, intra16, {}, 0, H, 0, 3, 0, 0},
      {"8x8 transforms: length 8", 64, 64, 1, intra16_tx8, {}, 0, V, 0, 2, 8, 30},
      {"smaller neighbour transform decides", 64, 64, 1, intra16, {{0, 0, intra16_tx4}}, 0, V, 1, 4, 4, 30},
      {"rectangular 16x8: horizontal edge inside the block at its height", 64, 64, 1, rect_tx, {}, 0, H, 2, 1, 8, 30},
      {"rectangular 16x8: no horizontal edge off its height", 64, 64, 1, rect_tx, {}, 0, H, 1, 1, 0, 0},
      {"rectangular 16x8: vertical edges by width", 64, 64, 1, rect_tx, {}, 0, V, 2, 4, 16, 30},
      {"rectangular 16x8: length 8 from its height", 64, 64, 1, rect_tx, {}, 0, H, 4, 1, 8, 30},
      {"luma between 32x32 transforms: length 16", 128, 64, 1, big32, {}, 0, V, 0, 16, 16, 30},
      {"chroma between 32x32 transforms: length 8", 128, 64, 1, big32, {}, 1, V, 0, 8, 8, 30},
      {"chroma 4:4:4 between 32x32 transforms: length 8", 128, 64, 0, big32, {}, 2, H, 8, 4, 8, 30},
      {"skipped inter block: inner transform edge left alone", 128, 64, 1, inter_skip64, {}, 0, V, 0, 4, 0, 0},
      {"skipped inter blocks: their prediction edge filtered", 128, 64, 1, inter_skip64, {}, 0, V, 0, 16, 16, 30},
      {"skipped intra block: inner transform edge filtered", 128, 64, 1, intra_skip64, {}, 0, V, 0, 4, 16, 30},
      {"coded inter block: inner transform edge filtered", 128, 64, 1, inter64, {}, 0, V, 0, 4, 16, 30},
      {"coded inter block: split-tree sizes per cell", 128, 64, 1, inter64, {{0, 16, inter64_tree}}, 0, V, 1, 18, 8,
       30},
      {"4x4 blocks: chroma 4x4 transforms give length 4", 64, 64, 1, small4, {}, 1, V, 1, 1, 4, 30},
      {"4x4 blocks: chroma follows the odd cell that carries it", 64, 64, 1, small4,
       {{3, 3, small4_off}, {3, 1, small4_off}}, 1, V, 1, 1, 0, 0},
      {"current level 0 takes the neighbour's", 64, 64, 1, intra16, {{0, 4, seg_off}}, 0, V, 0, 4, 16, 30},
      {"neighbour level 0 keeps the current", 64, 64, 1, intra16, {{0, 0, seg_off}}, 0, V, 0, 4, 16, 30},
      {"the current block's level applies", 64, 64, 1, intra16, {{0, 0, seg_40}}, 0, V, 0, 4, 16, 30},
      {"the current block's level applies (other side)", 64, 64, 1, intra16, {{0, 4, seg_40}}, 0, V, 0, 4, 16, 40},
      {"both levels 0: no edge", 64, 64, 1, seg_off, {}, 0, V, 0, 4, 0, 0},
      {"beyond the grid: no edge", 64, 64, 1, intra16, {}, 0, V, 16, 4, 0, 0},
  };
  for (const dcase& c : cases) {
    filter_frame f(c.w, c.h, c.ss, c.ss);
    ASSERT_TRUE(f.ok);
    f.cm->hdr.seg.enabled = 1;
    // With absolute values the segment's number replaces the frame level instead of being added to
    // it, so segment 2 filters at 40 and not at 30 + 40.
    f.cm->hdr.seg.abs_delta = 1;
    f.cm->hdr.seg.feature_enabled[1][SEG_ALT_LF] = 1;  // segment 1 filters at level 0
    f.cm->hdr.seg.feature_enabled[2][SEG_ALT_LF] = 1;  // segment 2 at level 40
    f.cm->hdr.seg.feature_data[2][SEG_ALT_LF] = 40;
    // Tiling covers the whole grid, so the special blocks have to be placed afterwards or they
    // would be overwritten.
    f.tile(c.fill);
    for (const placed& b : c.blocks) f.place(b.row, b.col, b.setup);
    deblock_info info;
    deblock_thresholds_update(&info, 0);
    deblock_levels_init(&info, f.cm->hdr, 30);
    const deblock_edge e = deblock_edge_at(*f.cm, info, c.plane, c.dir, c.unit_row, c.unit_col);
    EXPECT_EQ(e.length, c.length) << c.what;
    if (c.length) {
      EXPECT_EQ(e.level, c.level) << c.what;
    }
  }
}

TEST(DeblockDecisions, TileEdges) {
  for (int across : {0, 1}) {
    filter_frame f(512, 64);
    ASSERT_TRUE(f.ok);
    tile_params& t = f.cm->hdr.tiles;
    t.col_log2 = 1;
    t.row_log2 = 0;
    t.lf_across_tiles = uint8_t(across);
    // The fixture computed its layout before the tile count was changed, so it is redone here. The
    // 512 columns make 8 superblocks, split into two tiles of 4, which the next check confirms.
    compute_tile_layout(&t, f.cm->cell_cols, f.cm->cell_rows);
    ASSERT_EQ(t.width_sb, 4);
    f.tile({shape_64x64, tsize_32x32});
    deblock_info info;
    deblock_thresholds_update(&info, 0);
    deblock_levels_init(&info, f.cm->hdr, 20);
    // The second tile starts at luma x = 256: cell 64, chroma unit 32.
    EXPECT_EQ(deblock_edge_at(*f.cm, info, 0, EDGE_VERTICAL, 0, 64).length, across ? 16 : 0);
    EXPECT_EQ(deblock_edge_at(*f.cm, info, 1, EDGE_VERTICAL, 0, 32).length, across ? 8 : 0);
    // Other superblock edges are filtered either way.
    EXPECT_EQ(deblock_edge_at(*f.cm, info, 0, EDGE_VERTICAL, 0, 48).length, 16);
  }
}

TEST(DeblockDecisions, PartialBand) {
  struct bcase {
    int rows, first, end;
  };
  // The expected bands start at half the rows rounded down to a multiple of 8 and span an eighth
  // of the rows, at least 8, cut at the frame end. For 100 rows that is 48 up to 48 + 12 = 60, for
  // 270 it is 128 up to 161, and for 6 the band is all six rows.
  for (const bcase& c : {bcase{8, 0, 8}, bcase{6, 0, 6}, bcase{32, 16, 24}, bcase{100, 48, 60}, bcase{270, 128, 161},
                         bcase{10, 0, 8}}) {
    // Starting from -1 makes an output that is never written show up as a mismatch.
    int first = -1, end = -1;
    deblock_partial_rows(c.rows, &first, &end);
    EXPECT_EQ(first, c.first) << c.rows << " rows";
    EXPECT_EQ(end, c.end) << c.rows << " rows";
  }
}

// ---------------------------------------------------------------- frame

// Steps between flat blocks: every block edge filters.
void blocky(filter_frame& f, int block) {
  for (int p = 0; p < 3; ++p) {
    const int b = p ? block >> f.cm->hdr.ss_x : block;
    // The values cycle through 60, 68, 76 and 84, so side neighbours differ by 8 or, at the wrap,
    // 24, and vertical neighbours by 16. Even 24 passes the outer limit at level 20 and sharpness
    // 0: 2 * 24 + 12 = 60 against 64.
    f.fill(p, [&](int x, int y) { return 60 + 8 * ((x / b + 2 * (y / b)) % 4); });
  }
}

TEST(DeblockFrame, LevelZeroLeavesFrameAlone) {
  filter_frame f(96, 64);
  ASSERT_TRUE(f.ok);
  f.tile({shape_8x8, tsize_8x8});
  blocky(f, 8);
  std::vector<int> before[3];
  for (int p = 0; p < 3; ++p) before[p] = f.plane_copy(p);
  deblock_frame(&f.pic.fb, *f.cm, 0, false, false);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(f.plane_copy(p), before[p]) << "plane " << p;
  // The same picture must change at a real level; otherwise the unchanged planes above would prove
  // nothing.
  deblock_frame(&f.pic.fb, *f.cm, 20, false, false);
  EXPECT_NE(f.plane_copy(0), before[0]);
}

// Which samples across a vertical edge at x change on a flat step.
std::vector<int> changed_columns(filter_frame& f, int p, int x, int y) {
  // Expects the picture to have held 50 left of x and 60 from x on. Offsets are relative to the
  // edge, so -1 is p0 and 0 is q0.
  std::vector<int> cols;
  for (int d = -8; d < 8; ++d)
    if (f.get(p, x + d, y) != (x + d < x ? 50 : 60)) cols.push_back(d);
  return cols;
}

TEST(DeblockFrame, StepAcrossLargeTransformsByPlane) {
  // Two 64x64 blocks with 32x32 transforms side by side, a flat step at the
  // block edge in every plane: luma takes the wide filter (p6..q6), chroma
  // the flat one (p2..q2).
  filter_frame f(128, 64);
  ASSERT_TRUE(f.ok);
  f.tile({shape_64x64, tsize_32x32});
  for (int p = 0; p < 3; ++p) {
    const int edge = p ? 32 : 64;
    // The step sits only at the block edge. The other transform edges are filtered too, but a
    // constant line comes out unchanged, so they add nothing to the lists compared below.
    f.fill(p, [&](int x, int) { return x < edge ? 50 : 60; });
  }
  deblock_frame(&f.pic.fb, *f.cm, 20, false, false);
  EXPECT_EQ(changed_columns(f, 0, 64, 10), (std::vector<int>{-7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6}));
  for (int p = 1; p < 3; ++p)
    EXPECT_EQ(changed_columns(f, p, 32, 10), (std::vector<int>{-3, -2, -1, 0, 1, 2})) << "plane " << p;
}

TEST(DeblockFrame, SkippedInterBlockKeepsInnerEdges) {
  filter_frame f(128, 64);
  ASSERT_TRUE(f.ok);
  f.tile({shape_64x64, tsize_16x16, true, ref_last});
  // Steps at every 16 columns: only the one between the two blocks (x = 64)
  // is a prediction edge.
  f.fill(0, [](int x, int) { return 50 + 10 * ((x / 16) % 2); });
  const std::vector<int> before = f.plane_copy(0);
  deblock_frame(&f.pic.fb, *f.cm, 20, true, false);
  const std::vector<int> after = f.plane_copy(0);
  // One row is enough, since the picture varies only along x. The wide filter at x = 64 changes p6
  // to q6, columns 57 to 70, while the equal steps at 16, 32, 48 and so on must stay as they were.
  for (int x = 0; x < 128; ++x) {
    const bool near_block_edge = x >= 64 - 7 && x <= 64 + 6;
    EXPECT_EQ(after[10 * 128 + x] != before[10 * 128 + x], near_block_edge) << "x " << x;
  }
}

TEST(DeblockFrame, PartialBandFiltersOnlyItsRows) {
  filter_frame f(64, 128);  // 32 cell rows: band rows 16..23, luma y 64..95
  ASSERT_TRUE(f.ok);
  f.tile({shape_8x8, tsize_8x8});
  blocky(f, 8);
  const std::vector<int> before = f.plane_copy(0);
  const std::vector<int> chroma_before = f.plane_copy(1);
  deblock_frame(&f.pic.fb, *f.cm, 30, true, true);
  const std::vector<int> after = f.plane_copy(0);
  bool band_changed = false;
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool changed = after[y * 64 + x] != before[y * 64 + x];
      // The horizontal edge at y = 64 may reach 3 rows up with length 8.
      if (y < 64 - 3 || y >= 96) {
        EXPECT_FALSE(changed) << "x " << x << " y " << y;
      }
      // Only changes inside the band count here, so a pass that did nothing at all would fail the
      // check after the loop.
      band_changed |= changed && y >= 64;
    }
  EXPECT_TRUE(band_changed);
  EXPECT_EQ(f.plane_copy(1), chroma_before) << "a luma-only trial touched chroma";
}

TEST(DeblockFrame, HighBitDepthFramesUseTheirDepth) {
  filter_frame f(64, 64, 1, 1, 10);
  ASSERT_TRUE(f.ok && f.hbd());
  f.tile({shape_16x16, tsize_16x16});
  // A flat step of 40 at 10 bits (10 at 8 bits) across x = 16.
  f.fill(0, [](int x, int) { return x < 16 ? 400 : 440; });
  deblock_frame(&f.pic.fb, *f.cm, 10, true, false);
  std::array<int, 16> want{};
  for (int i = 0; i < 16; ++i) want[i] = i < 8 ? 400 : 440;
  // The depth matters for the limits: the step costs 2 * 40 + 20 = 100, which is within the 10-bit
  // outer limit of 136 but would fail the 8-bit limit of 34.
  plain_filter{10, 0, 10, 16}.run(want.data());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f.get(0, 8 + i, 20), want[i]) << "i " << i;
  // Confirms that the expected line was itself filtered, with p0 at (9 * 400 + 7 * 440 + 8) >> 4 =
  // 418; otherwise an untouched frame would match it.
  EXPECT_NE(want[7], 400);
}

// A random partition of every superblock: blocks of every size down to 4x4
// with random transform sizes that fit them, skip flags, references and
// segments (segment 1 filters at level 0, segment 2 at 40).
void random_blocks(filter_frame& f, test::rng& rng) {
  static const transform_size sizes[] = {tsize_4x4,   tsize_8x8,   tsize_16x16, tsize_32x32, tsize_4x8,
                                         tsize_8x4,   tsize_8x16,  tsize_16x8,  tsize_16x32, tsize_32x16,
                                         tsize_4x16,  tsize_16x4,  tsize_8x32,  tsize_32x8};
  auto leaf = [&](int r, int c, block_shape shape) {
    // The partition is drawn in full 64x64 superblocks, so at the right and bottom of other frame
    // sizes some blocks start outside the grid and must be dropped before they are placed.
    if (r >= f.cm->cell_rows || c >= f.cm->cell_cols) return;
    std::vector<transform_size> fits;
    // The 4x4 size fits every shape, so the list is never empty and the draw below has a valid
    // range.
    for (transform_size t : sizes)
      if (tsize_width[t] <= shape_width[shape] && tsize_height[t] <= shape_height[shape]) fits.push_back(t);
    block_setup b;
    b.shape = shape;
    b.tx = fits[rng.range(0, int(fits.size()) - 1)];
    b.skip = rng.range(0, 2) == 0;
    b.ref = rng.range(0, 1) ? ref_last : rng.range(0, 1) ? ref_golden : ref_intra;
    b.segment = rng.range(0, 5) == 0 ? rng.range(1, 2) : 0;
    // The fixture's tree setting covers the first 16x16 of a block, so it is used only for inter
    // blocks at least that large in both directions.
    if (b.ref > ref_intra && shape_width[shape] >= 16 && shape_height[shape] >= 16 && rng.range(0, 1))
      b.tree_top_left = rng.range(0, 1) ? tsize_8x8 : tsize_4x4;
    f.place(r, c, b);
  };
  std::function<void(int, int, block_shape)> split = [&](int r, int c, block_shape shape) {
    // A 4x4 block cannot split further, which ends the recursion. A 64x64 block is kept, halved or
    // quartered with equal chance; in between, halving and quartering take two of the five
    // outcomes each.
    const int kind = shape == shape_4x4 ? 0 : rng.range(0, shape == shape_64x64 ? 2 : 4);
    if (kind <= 1 || kind == 4) {
      // A whole block, or two halves one way or the other.
      const split_kind half = kind == 0 ? split_none : rng.range(0, 1) ? split_horizontal : split_vertical;
      const block_shape sub = subsize_of(shape, half);
      leaf(r, c, sub);
      if (half == split_horizontal) leaf(r + shape_height_cells[sub], c, sub);
      if (half == split_vertical) leaf(r, c + shape_width_cells[sub], sub);
      return;
    }
    const block_shape sub = subsize_of(shape, split_quad);
    const int h = shape_height_cells[sub], w = shape_width_cells[sub];
    for (int i = 0; i < 4; ++i) split(r + (i / 2) * h, c + (i % 2) * w, sub);
  };
  for (int r = 0; r < f.cm->cell_rows; r += SB_CELLS)
    for (int c = 0; c < f.cm->cell_cols; c += SB_CELLS) split(r, c, shape_64x64);
}

// The frame pass (runs of segments through the kernel table) against every
// 4x4 unit decided on its own and filtered with the written-out formulas,
// on random block layouts with random steps, in both chroma samplings, at
// 8 and 10 bits, whole and partial, with reference deltas and sharpness.
TEST(DeblockFrame, MatchesUnitByUnitFiltering) {
  struct mcase {
    int w, h, ss, bd;
    bool partial, luma_only;
  };
  const mcase cases[] = {{200, 136, 1, 8, false, false}, {136, 200, 0, 10, false, false},
                         {72, 264, 1, 8, true, true},    {100, 60, 1, 10, false, false}};
  test::rng rng(23);
  for (const mcase& c : cases) {
    filter_frame f(c.w, c.h, c.ss, c.ss, c.bd);
    ASSERT_TRUE(f.ok);
    frame_header& hd = f.cm->hdr;
    hd.seg.enabled = 1;
    hd.seg.abs_delta = 1;
    hd.seg.feature_enabled[1][SEG_ALT_LF] = 1;
    hd.seg.feature_enabled[2][SEG_ALT_LF] = 1;
    hd.seg.feature_data[2][SEG_ALT_LF] = 40;
    hd.lf.deltas_enabled = 1;
    const int8_t ref_deltas[8] = {1, 0, 0, 0, -1, 0, -1, -1};
    for (int i = 0; i < 8; ++i) hd.lf.ref_deltas[i] = ref_deltas[i];
    hd.lf.mode_deltas[1] = 2;
    hd.lf.sharpness = 2;
    random_blocks(f, rng);
    const int maxv = (1 << c.bd) - 1, s = c.bd - 8;
    for (int p = 0; p < 3; ++p) {
      // Flat patches with small steps so that every filter runs.
      const int b = p ? 8 >> c.ss : 8;
      std::vector<int> patch(((f.plane_w(p) + b - 1) / b) * ((f.plane_h(p) + b - 1) / b));
      // Patch values differ by at most 20, which costs 2 * 20 + 10 = 50. At level 30 and sharpness
      // 2 the inner limit is 7 and the outer 2 * 32 + 7 = 71, so plain steps are filtered, while
      // the sparse noise added below breaks flatness in places.
      for (int& v : patch) v = rng.range(40, 60) << s;
      const int per_row = (f.plane_w(p) + b - 1) / b;
      f.fill(p, [&](int x, int y) {
        return std::clamp(patch[(y / b) * per_row + x / b] + (rng.range(0, 7) == 0 ? rng.range(-3, 3) << s : 0), 0,
                          maxv);
      });
    }
    // Reference: the unit decisions in the frame pass's order.
    deblock_info info;
    deblock_thresholds_update(&info, hd.lf.sharpness);
    deblock_levels_init(&info, hd, 30);
    int row_first = 0, row_end = f.cm->cell_rows;
    // The band is counted in luma cells, and the loop below shifts it for chroma planes.
    if (c.partial) deblock_partial_rows(f.cm->cell_rows, &row_first, &row_end);
    std::vector<int> want[3];
    for (int p = 0; p < 3; ++p) want[p] = f.plane_copy(p);
    int filtered = 0;
    // All vertical edges come before any horizontal one, because the second direction reads
    // samples the first has already changed. Within a direction the units go in raster order on
    // the same array, so each edge also sees its earlier neighbours' results. The planes do not
    // affect each other.
    for (int dir = EDGE_VERTICAL; dir <= EDGE_HORIZONTAL; ++dir)
      for (int p = 0; p < (c.luma_only ? 1 : 3); ++p) {
        const int sx = p ? c.ss : 0, w = f.plane_w(p);
        for (int ur = row_first >> sx; ur < row_end >> sx; ++ur)
          for (int uc = 0; uc < f.cm->cell_cols >> sx; ++uc) {
            const deblock_edge e = deblock_edge_at(*f.cm, info, p, dir, ur, uc);
            if (!e.length) continue;
            ++filtered;
            for (int i = 0; i < 4; ++i) {
              // Line i across the edge: 16 samples from p7 on.
              auto at = [&](int k) -> int& {
                const int x = dir == EDGE_VERTICAL ? uc * 4 + k - 8 : uc * 4 + i;
                const int y = dir == EDGE_VERTICAL ? ur * 4 + i : ur * 4 + k - 8;
                // All 16 samples are fetched whatever the length, so a length 4 edge at x = 4 asks
                // for x = -4. This dummy stands in for such positions, and the short filters do
                // not use those samples in their result.
                static int outside = 0;
                return x < 0 || y < 0 || x >= w || y >= f.plane_h(p) ? outside : want[p][(size_t)y * w + x];
              };
              int line[16];
              for (int k = 0; k < 16; ++k) line[k] = at(k);
              plain_filter{e.level, hd.lf.sharpness, c.bd, e.length}.run(line);
              // Writes back only the samples the length can reach: 0 to 15 for length 16, 4 to 11
              // for length 8 and 6 to 9 for length 4. That keeps the outer samples, including the
              // dummy ones, out of the picture.
              const int first = 8 - e.length / 2, last = 8 + e.length / 2;
              for (int k = first; k < last; ++k) at(k) = line[k];
            }
          }
      }
    // Makes sure the random layout produced enough edges for the comparison to mean something.
    ASSERT_GT(filtered, 50) << c.w << "x" << c.h;
    deblock_frame(&f.pic.fb, *f.cm, 30, c.luma_only, c.partial);
    // Chroma is compared in the luma-only case too; its expected planes are then the unfiltered
    // copies, so a stray chroma write would be caught.
    for (int p = 0; p < 3; ++p) {
      const std::vector<int> got = f.plane_copy(p);
      ASSERT_EQ(got.size(), want[p].size());
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[p][i]) << c.w << "x" << c.h << " bd " << c.bd << " plane " << p << " at "
                                      << i % f.plane_w(p) << "," << i / f.plane_w(p);
    }
  }
}

}  // namespace
}  // namespace zeb
