#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "common/filter/cdef.h"
#include "common/filter/deblock_cdef_fixture.h"
#include "encoder/filter/cdef_search.h"

namespace zeb {
namespace {

using test::block_setup;
using test::filter_frame;

// A smooth source and a reconstruction with noise on it (in the frame's
// left part only when `noisy_width` is given), every block coded.
struct noise_fixture {
  filter_frame recon, source;
  noise_fixture(int w, int h, int ss_x, int ss_y, int bd, int base_q, int noisy_width = 1 << 30, int noise = 10)
      : recon(w, h, ss_x, ss_y, bd, base_q), source(w, h, ss_x, ss_y, bd, base_q) {
    test::rng rng(17);
    const int s = bd - 8;
    for (int p = 0; p < 3; ++p) {
      const int sx = p ? ss_x : 0;
      // The right part is a fine low-contrast texture coded exactly: any
      // filtering there only adds error.
      source.fill(p, [&](int x, int y) {
        if ((x << sx) >= noisy_width) return (((x / 2 + y / 2) % 2) ? 96 : 104) << s;
        return (50 + x / 2 + y / 3) << s;
      });
      recon.fill(p, [&](int x, int y) {
        const int v = source.get(p, x, y);
        return (x << sx) >= noisy_width ? v : std::clamp(v + (rng.range(-noise, noise) << s), 0, (1 << bd) - 1);
      });
    }
    recon.tile({shape_16x16, tsize_16x16});
  }
  bool pick(int planes, bool fast) {
    return cdef_pick_presets(recon.pic.fb, source.pic.fb, recon.cm.get(), planes, fast);
  }
  int64_t error(int p) const {
    int64_t e = 0;
    for (int y = 0; y < recon.plane_h(p); ++y)
      for (int x = 0; x < recon.plane_w(p); ++x) {
        const int64_t d = recon.get(p, x, y) - source.get(p, x, y);
        e += d * d;
      }
    return e;
  }
};

TEST(CdefSearch, LumaUnitDistortion) {
  // Flat 100 against flat 100 with one sample at 104: squared error 16,
  // source variance 0, filtered variance 16.
  uint16_t s[64], d[64];
  std::fill(s, s + 64, uint16_t(100));
  std::fill(d, d + 64, uint16_t(100));
  d[27] = 104;
  EXPECT_EQ(cdef_luma_unit_distortion(s, 8, d, 8, 8), 24u);  // 0.5 * 16 * 416 / sqrt(20000), rounded
  std::fill(d, d + 64, uint16_t(100));
  EXPECT_EQ(cdef_luma_unit_distortion(s, 8, d, 8, 8), 0u);
  // The same pair at 10 bits is 16 times the 8-bit figure, up to rounding.
  test::rng rng(3);
  for (int iter = 0; iter < 200; ++iter) {
    uint16_t s10[64], d10[64];
    const int base = rng.range(20, 230), spread = rng.range(0, 20);
    for (int i = 0; i < 64; ++i) {
      s[i] = uint16_t(base + rng.range(-spread, spread));
      d[i] = uint16_t(std::clamp(s[i] + rng.range(-6, 6), 0, 255));
      s10[i] = uint16_t(s[i] * 4);
      d10[i] = uint16_t(d[i] * 4);
    }
    const double d8 = double(cdef_luma_unit_distortion(s, 8, d, 8, 8));
    const double d10v = double(cdef_luma_unit_distortion(s10, 8, d10, 8, 10)) / 16;
    EXPECT_NEAR(d10v, d8, 1 + d8 * 0.05) << "iter " << iter;
  }
}

TEST(CdefSearch, AllSkippedFrameTakesNoPresets) {
  noise_fixture f(128, 96, 1, 1, 8, 120);
  f.recon.tile({shape_64x64, tsize_32x32, true, ref_last});
  for (int i = 0; i < f.recon.cm->sb_rows * f.recon.cm->sb_cols; ++i) f.recon.cm->cdef_index[i] = 3;
  ASSERT_TRUE(f.pick(3, true));
  const frame_header& h = f.recon.cm->hdr;
  EXPECT_EQ(h.cdef.index_bits, 0);
  EXPECT_EQ(h.cdef.luma_strength[0], 0);
  EXPECT_EQ(h.cdef.chroma_strength[0], 0);
  for (int i = 0; i < f.recon.cm->sb_rows * f.recon.cm->sb_cols; ++i) EXPECT_EQ(f.recon.cm->cdef_index[i], -1);
  std::vector<int> before[3];
  for (int p = 0; p < 3; ++p) before[p] = f.recon.plane_copy(p);
  ASSERT_TRUE(cdef_filter_frame(&f.recon.pic.fb, *f.recon.cm, 3));
  for (int p = 0; p < 3; ++p) EXPECT_EQ(f.recon.plane_copy(p), before[p]);
}

TEST(CdefSearch, DampingFollowsTheQuantizer) {
  struct dcase {
    int base_q, damping;
  };
  for (const dcase& c : {dcase{1, 3}, dcase{63, 3}, dcase{64, 4}, dcase{191, 5}, dcase{192, 6}, dcase{255, 6}}) {
    noise_fixture f(64, 64, 1, 1, 8, c.base_q);
    ASSERT_TRUE(f.pick(1, true));
    EXPECT_EQ(f.recon.cm->hdr.cdef.damping, c.damping) << "base q " << c.base_q;
  }
}

// The chosen presets lower the error of a noisy reconstruction, at 8 and
// 10 bits, with the full and the fast candidate sets.
TEST(CdefSearch, PresetsReduceNoise) {
  struct ncase {
    int bd;
    bool fast;
  };
  for (const ncase& c : {ncase{8, false}, ncase{8, true}, ncase{10, true}}) {
    noise_fixture f(128, 64, 1, 1, c.bd, 60);
    int64_t before[3];
    for (int p = 0; p < 3; ++p) before[p] = f.error(p);
    ASSERT_TRUE(f.pick(3, c.fast));
    const frame_header& h = f.recon.cm->hdr;
    for (int i = 0; i < f.recon.cm->sb_rows * f.recon.cm->sb_cols; ++i) {
      const int idx = f.recon.cm->cdef_index[i];
      ASSERT_GE(idx, 0);
      ASSERT_LT(idx, 1 << h.cdef.index_bits);
      EXPECT_NE(h.cdef.luma_strength[idx], 0) << "bd " << c.bd << " fast " << c.fast;
    }
    ASSERT_TRUE(cdef_filter_frame(&f.recon.pic.fb, *f.recon.cm, 3));
    for (int p = 0; p < 3; ++p)
      EXPECT_LT(f.error(p), before[p]) << "plane " << p << " bd " << c.bd << " fast " << c.fast;
  }
}

TEST(CdefSearch, FastPresetsUseTheFastPrimaryIndices) {
  // This frame takes the last position of the fast table (primary index
  // 25) for one of its presets.
  const std::set<int> fast_primary(cdef_fast_primary, cdef_fast_primary + 8);
  noise_fixture f(256, 64, 0, 0, 8, 100, 128, 5);
  ASSERT_TRUE(f.pick(3, true));
  const frame_header& h = f.recon.cm->hdr;
  int strongest = 0;
  for (int i = 0; i < (1 << h.cdef.index_bits); ++i) {
    EXPECT_TRUE(fast_primary.count(h.cdef.luma_strength[i] >> 2)) << "luma preset " << i;
    EXPECT_TRUE(fast_primary.count(h.cdef.chroma_strength[i] >> 2)) << "chroma preset " << i;
    strongest = std::max(strongest, h.cdef.luma_strength[i] >> 2);
  }
  EXPECT_GT(strongest, 7) << "positions beyond the table's index 7 must be stored mapped";
}

// A 10-bit frame holding the 8-bit one times 4 is searched alike: the
// strengths, the damping and the distortion constants scale with the depth.
TEST(CdefSearch, HighBitDepthSearchesAsEightBit) {
  for (int q : {40, 255}) {
    noise_fixture f8(256, 64, 1, 1, 8, q, 128), f10(256, 64, 1, 1, 10, q, 128);
    ASSERT_TRUE(f8.pick(3, true));
    ASSERT_TRUE(f10.pick(3, true));
    const frame_header &a = f8.recon.cm->hdr, &b = f10.recon.cm->hdr;
    ASSERT_EQ(a.cdef.index_bits, b.cdef.index_bits) << "q " << q;
    EXPECT_EQ(a.cdef.damping, b.cdef.damping);
    for (int i = 0; i < (1 << a.cdef.index_bits); ++i) {
      EXPECT_EQ(a.cdef.luma_strength[i], b.cdef.luma_strength[i]) << "preset " << i << " q " << q;
      EXPECT_EQ(a.cdef.chroma_strength[i], b.cdef.chroma_strength[i]) << "preset " << i << " q " << q;
    }
    for (int i = 0; i < f8.recon.cm->sb_cols; ++i)
      EXPECT_EQ(f8.recon.cm->cdef_index[i], f10.recon.cm->cdef_index[i]) << "q " << q;
  }
}

TEST(CdefSearch, UnequalChromaSubsamplingKeepsChromaStrengthsZero) {
  noise_fixture f(128, 64, 1, 0, 8, 60);
  ASSERT_TRUE(f.pick(3, false));
  const frame_header& h = f.recon.cm->hdr;
  for (int i = 0; i < (1 << h.cdef.index_bits); ++i) EXPECT_EQ(h.cdef.chroma_strength[i], 0) << "preset " << i;
  EXPECT_NE(h.cdef.luma_strength[0], 0);
}

TEST(CdefSearch, DifferentContentTakesDifferentPresets) {
  // Noise in the left 128 columns, an exactly coded texture in the right
  // 128: two presets pay for themselves, and the texture keeps its samples.
  noise_fixture f(256, 64, 1, 1, 8, 40, 128);
  const std::vector<int> right_before = f.recon.plane_copy(0);
  ASSERT_TRUE(f.pick(1, false));
  const codec_common& cm = *f.recon.cm;
  ASSERT_GE(cm.hdr.cdef.index_bits, 1);
  const int noisy = cm.cdef_index[0], clean = cm.cdef_index[3];
  EXPECT_EQ(cm.cdef_index[1], noisy);
  EXPECT_EQ(cm.cdef_index[2], clean);
  EXPECT_NE(noisy, clean);
  EXPECT_NE(cm.hdr.cdef.luma_strength[noisy], 0);
  ASSERT_TRUE(cdef_filter_frame(&f.recon.pic.fb, cm, 1));
  const std::vector<int> after = f.recon.plane_copy(0);
  for (int y = 0; y < 64; ++y)
    for (int x = 128; x < 256; ++x) ASSERT_EQ(after[y * 256 + x], right_before[y * 256 + x]) << x << "," << y;
}

// With one filter block more presets only cost bits, so the search keeps
// one preset: the luma and the chroma candidate of least distortion (first
// on ties), each distortion measured here unit by unit with the shared
// filter. Skipped units make the skipped-units bit matter.
TEST(CdefSearch, OneBlockTakesTheCandidatesOfLeastDistortion) {
  struct ocase {
    int bd;
    bool fast;
  };
  for (const ocase& c : {ocase{8, false}, ocase{8, true}, ocase{10, false}}) {
    const int s = c.bd - 8;
    // A fine texture, coded exactly in the skipped blocks and with light
    // noise in the others, so that moderate strengths win and filtering
    // the skipped blocks costs.
    noise_fixture f(64, 64, 1, 1, c.bd, 90);
    test::rng rng(31);
    bool skipped[16][16];
    for (int r = 0; r < 16; r += 2)
      for (int col = 0; col < 16; col += 2) {
        skipped[r / 2][col / 2] = rng.range(0, 2) == 0;
        f.recon.place(r, col, {shape_8x8, tsize_8x8, skipped[r / 2][col / 2]});
      }
    for (int p = 0; p < 3; ++p) {
      const int sh = p ? 1 : 0;
      f.source.fill(p, [&](int x, int y) { return (100 + 4 * ((x / 2 + y / 2) % 2) + x / 8) << s; });
      f.recon.fill(p, [&](int x, int y) {
        const int v = f.source.get(p, x, y);
        return skipped[(y << sh) / 8][(x << sh) / 8] ? v : v + (rng.range(-3, 3) << s);
      });
    }
    ASSERT_TRUE(f.pick(3, c.fast));
    const codec_common& cm = *f.recon.cm;
    const int damping = 3 + (90 >> 6);
    cdef_unit units[CDEF_UNITS];
    const int count = cdef_block_units(cm, 0, 0, true, units);
    std::vector<uint16_t> work[3], src[3];
    for (int p = 0; p < 3; ++p) {
      const int w = f.recon.plane_w(p), h = f.recon.plane_h(p);
      std::vector<uint16_t> rec(w * h);
      src[p].resize(w * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          rec[y * w + x] = uint16_t(f.recon.get(p, x, y));
          src[p][y * w + x] = uint16_t(f.source.get(p, x, y));
        }
      work[p].resize(CDEF_BUF_SIZE);
      cdef_copy_block(work[p].data(), rec.data(), w, w, h, 0, 0, w, h);
    }
    cdef_directions dirs;
    cdef_find_directions(work[0].data(), units, count, s, &dirs);
    int best_luma = -1, best_chroma = -1;
    uint64_t least_luma = 0, least_chroma = 0;
    for (int k = 0; k < (c.fast ? 32 : 128); ++k) {
      const int value = c.fast ? (cdef_fast_primary[k >> 2] << 2) | (k & 3) : k;
      uint64_t dist[3] = {};
      for (int p = 0; p < 3; ++p) {
        const int w = f.recon.plane_w(p), uw = p ? 4 : 8;
        std::vector<uint16_t> out(64 * 64);
        const int ss = p ? 1 : 0;
        cdef_filter_units(work[p].data(), out.data(), 64, true, p, ss, ss, units, count, dirs, value, damping, c.bd);
        for (int i = 0; i < count; ++i) {
          const int x = units[i].col * uw, y = units[i].row * uw;
          if (p == 0) {
            dist[0] += cdef_luma_unit_distortion(&src[0][y * w + x], w, &out[y * 64 + x], 64, c.bd);
            continue;
          }
          for (int yy = 0; yy < uw; ++yy)
            for (int xx = 0; xx < uw; ++xx) {
              const int64_t d = int64_t(src[p][(y + yy) * w + x + xx]) - out[(y + yy) * 64 + x + xx];
              dist[p] += uint64_t(d * d);
            }
        }
      }
      const uint64_t luma = dist[0] >> (2 * s), chroma = (dist[1] >> (2 * s)) + (dist[2] >> (2 * s));
      if (best_luma < 0 || luma < least_luma) best_luma = value, least_luma = luma;
      if (best_chroma < 0 || chroma < least_chroma) best_chroma = value, least_chroma = chroma;
    }
    EXPECT_EQ(cm.hdr.cdef.index_bits, 0) << "bd " << c.bd << " fast " << c.fast;
    EXPECT_EQ(cm.hdr.cdef.luma_strength[0], best_luma) << "bd " << c.bd << " fast " << c.fast;
    EXPECT_EQ(cm.hdr.cdef.chroma_strength[0], best_chroma) << "bd " << c.bd << " fast " << c.fast;
    EXPECT_EQ(cm.cdef_index[0], 0);
  }
}

}  // namespace
}  // namespace zeb
