/*
 * Checks that the SSSE3 and AVX2 intra prediction kernels give the same output, bit for bit, as
 * the portable C ones. Kernels run in pairs on identical edges into two buffers prefilled with one
 * guard value, and whole buffers are compared, so wrong samples and stray stores both fail. One
 * test instead predicts a 64x64 area twice through the block-level entry point, switching the
 * shared intra_dsp table with set_dispatch_mask, and then inspects which kernels that table holds.
 * Expectations tied to a CPU feature are skipped where the CPU lacks it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/intra/intra_block.h"
#include "common/intra/intra_edge.h"
#include "common/intra/intra_pred.h"
#include "common/intra/intra_pred_simd.h"
#include "platform/cpu.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// Random edges, with every few rounds the extremes that overflow narrow sums.
void make_edges(test::rng& rng, int round, uint8_t* above, uint8_t* left) {
  // Index -1 is the above-left sample, so both pointers need at least one writable sample before
  // them.
  for (int i = -1; i < 64; ++i) {
    int a, l;
    switch (round % 5) {
      case 0: a = l = 255; break;
      case 1: a = 255, l = 0; break;
      case 2: a = (i & 1) * 255, l = 255 - a; break;
      default: a = rng.range(0, 255), l = rng.range(0, 255); break;
    }
    above[i] = static_cast<uint8_t>(a);
    left[i] = static_cast<uint8_t>(l);
  }
}

void check_forms(unsigned flag, void (*fill)(intra_kernels*), const char* name) {
  if (!(cpu_features() & flag)) GTEST_SKIP() << name << " not available";
  intra_kernels portable, k;
  intra_dsp_init(0, &portable);
  // Starting from the portable table means that an entry which fill leaves alone still equals the
  // portable pointer; the loop below relies on this to tell that a kind and size has no vector
  // form.
  k = portable;
  fill(&k);
  const auto& intra_pred_portable = portable.pred;
  const auto& forms = k.pred;
  test::rng rng(77);
  int compared = 0;
  // This k hides the kernel table of the same name, which is reached through forms from here on.
  for (int k = 0; k < IPRED_KINDS; ++k)
    for (int s = 0; s < TSIZE_COUNT; ++s) {
      if (forms[k][s] == intra_pred_portable[k][s]) continue;
      ++compared;
      for (int round = 0; round < 50; ++round) {
        uint8_t above_buf[96], left_buf[96];
        uint8_t* above = above_buf + 16;
        uint8_t* left = left_buf + 16;
        make_edges(rng, round, above, left);
        // Guard samples around the block catch stores past it.
        constexpr int stride = 80;
        std::vector<uint8_t> want(stride * 40, 0xA5), got(stride * 40, 0xA5);
        // The start column runs from 8 to 15. The edge patterns repeat every 5 rounds and the
        // offsets every 8, so the first 40 rounds pair each pattern with each offset.
        const int offset = 2 * stride + 8 + round % 8;  // unaligned destinations too
        intra_pred_portable[k][s](&want[offset], stride, above, left);
        forms[k][s](&got[offset], stride, above, left);
        ASSERT_EQ(want, got) << name << " kind " << k << " size " << s << " round " << round;
      }
    }
  // Without this the test would pass having compared nothing if fill replaced no entry.
  EXPECT_GT(compared, 0) << name << " offers no form";
}

TEST(IntraPredSimd, Ssse3MatchesPortable) { check_forms(CPU_SSSE3, intra_fill_ssse3, "ssse3"); }
TEST(IntraPredSimd, Avx2MatchesPortable) { check_forms(CPU_AVX2, intra_fill_avx2, "avx2"); }

TEST(IntraPredSimd, PredictionDoesNotDependOnTheFlags) {
  // Every mode and angle over a superblock of 8x8 and 32x32 blocks, with
  // the forms limited to portable and then with the best ones.
  constexpr int border = 32, w = 64, h = 64, stride = w + 2 * border;
  std::vector<uint8_t> source(stride * (h + 2 * border));
  test::rng rng(91);
  for (uint8_t& v : source) v = static_cast<uint8_t>(rng.range(0, 255));
  auto run = [&](unsigned mask) {
    set_dispatch_mask(mask);
    // Both runs start from the same samples and predict in place, so later blocks read edges that
    // earlier ones wrote, and a difference can carry forward into the final frame.
    std::vector<uint8_t> frame = source;
    uint8_t* origin = &frame[border * stride + border];
    const intra_plane_ref plane = {origin, stride, 0, 0, 8, false};
    const intra_tile_geometry tile = {16, 16, 0, 16, 0, 16};
    for (int mode = 0; mode < INTRA_MODES; ++mode)
      for (int delta = -3; delta <= 3; ++delta) {
        if (!is_directional_mode(mode) && delta) continue;
        for (int b = 0; b < 4; ++b) {
          // Positions count units of 4 samples: b = 3 gives row 8 and col 8, which is sample (32,
          // 32) of the area.
          const int row = (b >> 1) * 8, col = (b & 1) * 8;
          const intra_tx_block t = {row, col, shape_32x32, tsize_32x32, 0, 0, mode, delta, nullptr};
          EXPECT_TRUE(form_intra_prediction(tile, plane, t, origin + row * 4 * stride + col * 4, stride));
          // This block lies inside the 32x32 one just predicted, 8 samples down and 16 across, so
          // its above and left edges come from that prediction.
          const intra_tx_block s8 = {row + 2, col + 4, shape_8x8, tsize_8x8, 0, 0, mode, delta, nullptr};
          EXPECT_TRUE(form_intra_prediction(tile, plane, s8, origin + (row + 2) * 4 * stride + (col + 4) * 4, stride));
        }
      }
    return frame;
  };
  const std::vector<uint8_t> portable = run(0);
  const std::vector<uint8_t> best = run(~0u);
  EXPECT_EQ(portable, best);
  intra_kernels portable_forms;
  intra_dsp_init(0, &portable_forms);
  // This reads the table that run(~0u) left behind, and shows that the two frames were not both
  // made by the portable smooth form.
  if (cpu_features() & CPU_SSSE3) {
    EXPECT_NE(intra_dsp.pred[ipred_smooth][tsize_8x8], portable_forms.pred[ipred_smooth][tsize_8x8]);
  }
  set_dispatch_mask(0);
  EXPECT_EQ(intra_dsp.pred[ipred_smooth][tsize_8x8], portable_forms.pred[ipred_smooth][tsize_8x8]);
  EXPECT_EQ(intra_dsp.dr, &dr_prediction_c);
  EXPECT_EQ(intra_dsp.dr_hbd, &dr_prediction_hbd_c);
  EXPECT_EQ(intra_dsp.filter_edge, &filter_intra_edge_c);
  EXPECT_EQ(intra_dsp.upsample_edge, &upsample_intra_edge_c);
  // The table outlives the test, so the last switch also keeps it from staying limited to the
  // portable forms.
  set_dispatch_mask(~0u);
  if (cpu_features() & CPU_SSSE3) {
    EXPECT_EQ(intra_dsp.dr, &dr_prediction_ssse3);
    EXPECT_EQ(intra_dsp.dr_hbd, &dr_prediction_hbd_ssse3);
    EXPECT_EQ(intra_dsp.filter_edge, &filter_intra_edge_ssse3);
    EXPECT_EQ(intra_dsp.upsample_edge, &upsample_intra_edge_ssse3);
  }
}

// Whole edge arrays (margin included): zero, full, alternating, a ramp that
// changes fast, and random.
void fill_edge(test::rng& rng, int round, uint8_t* buf, int n) {
  for (int i = 0; i < n; ++i) {
    int v;
    switch (round) {
      case 0: v = 0; break;
      case 1: v = 255; break;
      case 2: v = (i & 1) * 255; break;
      case 3: v = (i * 37) & 255; break;
      default: v = rng.range(0, 255); break;
    }
    buf[i] = static_cast<uint8_t>(v);
  }
}

TEST(IntraPredSimd, DirectionalSsse3MatchesPortable) {
  if (!(cpu_features() & CPU_SSSE3)) GTEST_SKIP() << "ssse3 not available";
  test::rng rng(123);
  constexpr int stride = 48, rows = 40, offset = 3 * stride + 5;
  std::vector<uint8_t> want(stride * rows), got(stride * rows);
  for (int round = 0; round < 7; ++round) {
    uint8_t above_buf[INTRA_EDGE_LEN], left_buf[INTRA_EDGE_LEN];
    fill_edge(rng, round, above_buf, INTRA_EDGE_LEN);
    // In round 2 the left edge gets the ramp while above alternates, so a kernel that mixes up the
    // two edges shows.
    fill_edge(rng, round == 2 ? 3 : round, left_buf, INTRA_EDGE_LEN);
    const uint8_t* above = above_buf + INTRA_EDGE_MARGIN;
    const uint8_t* left = left_buf + INTRA_EDGE_MARGIN;
    for (int s = 0; s < TSIZE_COUNT; ++s)
      for (int angle = 1; angle < 270; ++angle) {
        if (angle == 90 || angle == 180) continue;
        // The bits of up run through the four combinations of the doubling flags; up = 2 gives ua
        // 0 and ul 1. The edges are not really doubled here: the flags change how a kernel steps
        // along them, and both kernels get the same input.
        for (int up = 0; up < 4; ++up) {
          const int ua = up & 1, ul = up >> 1;
          // The guard samples around the block catch stores past it.
          std::fill(want.begin(), want.end(), 0xA5);
          // Refilling matters because the buffers are reused: a sample the vector kernel failed to
          // store could otherwise still hold a matching value from the previous pass.
          std::fill(got.begin(), got.end(), 0xA5);
          const transform_size size = static_cast<transform_size>(s);
          dr_prediction_c(&want[offset], stride, size, above, left, ua, ul, angle);
          dr_prediction_ssse3(&got[offset], stride, size, above, left, ua, ul, angle);
          ASSERT_EQ(want, got) << "size " << s << " angle " << angle << " ua " << ua << " ul "
                               << ul << " round " << round;
        }
      }
  }
}

TEST(IntraPredSimd, HighDepthDirectionalSsse3MatchesPortable) {
  if (!(cpu_features() & CPU_SSSE3)) GTEST_SKIP() << "ssse3 not available";
  test::rng rng(456);
  constexpr int stride = 48, rows = 40, offset = 3 * stride + 5;
  std::vector<uint16_t> want(stride * rows), got(stride * rows);
  for (int bd : {10, 12})
    for (int round = 0; round < 5; ++round) {
      const int top = (1 << bd) - 1;
      uint16_t above_buf[INTRA_EDGE_LEN], left_buf[INTRA_EDGE_LEN];
      for (int i = 0; i < INTRA_EDGE_LEN; ++i) {
        // Round 2 alternates 0 and top in above and the reverse in left; from round 3 on the two
        // edges get separate random draws.
        const int v = round == 0 ? 0 : round == 1 ? top : round == 2 ? (i & 1) * top
                                                                        : rng.range(0, top);
        above_buf[i] = static_cast<uint16_t>(v);
        left_buf[i] = static_cast<uint16_t>(round < 2 ? v : round == 2 ? top - v : rng.range(0, top));
      }
      const uint16_t* above = above_buf + INTRA_EDGE_MARGIN;
      const uint16_t* left = left_buf + INTRA_EDGE_MARGIN;
      for (int s = 0; s < TSIZE_COUNT; ++s)
        for (int angle = 1; angle < 270; ++angle) {
          if (angle == 90 || angle == 180) continue;
          for (int up = 0; up < 4; ++up) {
            const int ua = up & 1, ul = up >> 1;
            // 0xA5A5 is above the 12-bit maximum of 4095, so an unwritten sample cannot pass for a
            // predicted one.
            std::fill(want.begin(), want.end(), 0xA5A5);
            std::fill(got.begin(), got.end(), 0xA5A5);
            const transform_size size = static_cast<transform_size>(s);
            dr_prediction_hbd_c(&want[offset], stride, size, above, left, ua, ul, angle, bd);
            dr_prediction_hbd_ssse3(&got[offset], stride, size, above, left, ua, ul, angle, bd);
            ASSERT_EQ(want, got) << "bd " << bd << " size " << s << " angle " << angle << " ua "
                                 << ua << " ul " << ul << " round " << round;
          }
        }
    }
}

TEST(IntraPredSimd, EdgeKernelsSsse3MatchPortable) {
  if (!(cpu_features() & CPU_SSSE3)) GTEST_SKIP() << "ssse3 not available";
  test::rng rng(321);
  // The kernels get a pointer 24 samples into the vector, so a store shortly before index 0 or
  // past the edge lands in compared memory.
  constexpr int margin = 24, n = INTRA_EDGE_LEN + 2 * margin;
  for (int round = 0; round < 8; ++round) {
    std::vector<uint8_t> src(n);
    fill_edge(rng, round, src.data(), n);
    // Lengths past the array and past the doubling limit must change nothing.
    for (int length = 0; length <= INTRA_EDGE_LEN; ++length) {
      for (int strength = 0; strength <= 4; ++strength) {
        std::vector<uint8_t> want = src, got = src;
        filter_intra_edge_c(&want[margin], length, strength);
        filter_intra_edge_ssse3(&got[margin], length, strength);
        ASSERT_EQ(want, got) << "filter length " << length << " strength " << strength
                             << " round " << round;
      }
      if (length > 40) continue;
      std::vector<uint8_t> want = src, got = src;
      upsample_intra_edge_c(&want[margin], length);
      upsample_intra_edge_ssse3(&got[margin], length);
      ASSERT_EQ(want, got) << "upsample length " << length << " round " << round;
    }
  }
}

}  // namespace
}  // namespace zeb
