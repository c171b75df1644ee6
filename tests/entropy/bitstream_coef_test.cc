// Scans, neighbour tables and coefficient token coding.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/transform/scan_tables.h"
#include "common/transform/transform_sets.h"
#include "entropy/coder.h"
#include "entropy/coef_syntax.h"
#include "entropy/range_coder.h"
#include "entropy/rate_tables.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// For each size and kind, counts the visits to each coefficient index to prove that the scan
// reaches it exactly once, and checks that iscan undoes scan. Neighbours must come earlier in the
// scan, so that their values are already decoded when a position needs them.
TEST(ScanTables, EveryScanIsAPermutationWithCausalNeighbours) {
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const int n = tsize_coeffs[s];
    for (int k = 0; k < SCAN_KINDS; ++k) {
      const scan_order& so = scan_of(static_cast<transform_size>(s), static_cast<scan_kind>(k));
      std::vector<int> seen(n, 0);
      for (int p = 0; p < n; ++p) {
        ASSERT_GE(so.scan[p], 0);
        ASSERT_LT(so.scan[p], n);
        ++seen[so.scan[p]];
        ASSERT_EQ(so.iscan[so.scan[p]], p);
      }
      for (int i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << "size " << s << " kind " << k;
      // Position 0 has nothing before it, so the check starts at 1. The table stores coefficient
      // indices, two per position, hence the way back through iscan to compare scan positions.
      for (int p = 1; p < n; ++p)
        for (int j = 0; j < 2; ++j) {
          const int nb = so.neighbors[2 * p + j];
          ASSERT_LT(so.iscan[nb], p) << "size " << s << " kind " << k << " pos " << p;
        }
      EXPECT_EQ(so.neighbors[0], 0);
      // The table has n + 1 pairs, and the one after the last position is zero, so a lookup for
      // position n gives index 0.
      EXPECT_EQ(so.neighbors[2 * n], 0);
      EXPECT_EQ(so.neighbors[2 * n + 1], 0);
    }
  }
}

TEST(ScanTables, FixedFourByFourTablesAndEightByEightPrefix) {
  const int16_t dflt[16] = {0, 4, 1, 5, 8, 2, 12, 9, 3, 6, 13, 10, 7, 14, 11, 15};
  const int16_t row[16] = {0, 1, 4, 2, 5, 3, 6, 8, 9, 7, 12, 10, 13, 11, 14, 15};
  const int16_t col[16] = {0, 4, 8, 1, 12, 5, 9, 2, 13, 6, 10, 3, 7, 14, 11, 15};
  // Pairs are ordered by scan position: position 5 codes index 2, and its pair, entries 10 and 11,
  // is 5 and 1, which the scan reached at positions 3 and 2. The 34 entries are 16 pairs and the
  // closing zero pair.
  const int16_t nb[34] = {0, 0, 0, 0, 4, 0, 1, 4, 4, 5, 5, 1, 8, 8, 5, 8, 2,
                          2, 2, 5, 9, 12, 6, 9, 3, 6, 10, 13, 7, 10, 11, 14, 0, 0};
  const scan_order& d = scan_of(tsize_4x4, SCAN_DEFAULT);
  EXPECT_EQ(0, std::memcmp(d.scan, dflt, sizeof dflt));
  EXPECT_EQ(0, std::memcmp(d.neighbors, nb, sizeof nb));
  EXPECT_EQ(0, std::memcmp(scan_of(tsize_4x4, SCAN_ROW_BIASED).scan, row, sizeof row));
  EXPECT_EQ(0, std::memcmp(scan_of(tsize_4x4, SCAN_COL_BIASED).scan, col, sizeof col));
  const int16_t prefix8[20] = {0, 8, 1, 16, 9, 2, 17, 24, 10, 3, 18, 25, 32, 11, 4, 26, 33, 19, 40, 12};
  // The byte count comes from prefix8, so the first 20 of the 64 positions are compared.
  EXPECT_EQ(0, std::memcmp(scan_of(tsize_8x8, SCAN_DEFAULT).scan, prefix8, sizeof prefix8));
  // Raster scans are what their names say.
  const scan_order& rr = scan_of(tsize_16x8, SCAN_RASTER_ROW);
  const scan_order& rc = scan_of(tsize_16x8, SCAN_RASTER_COL);
  for (int p = 0; p < 128; ++p) {
    EXPECT_EQ(rr.scan[p], p);
    // The block is 16 wide and 8 high, so going down one row adds 16: p = 9 gives 1 * 16 + 1 = 17,
    // the second row of the second column.
    EXPECT_EQ(rc.scan[p], (p % 8) * 16 + p / 8);
  }
}

TEST(ScanTables, ScanChoiceByBlockKindSizeAndType) {
  struct scan_case {
    bool inter;
    transform_size size;
    transform_kind kind;
    scan_kind expected;
  };
  // The transform pair alone does not settle the scan. Here vadst_hdct at 8x8 is row-biased for
  // intra and default for inter, while an intra 8x16 block with the same pair uses the row raster.
  const scan_case cases[] = {
      {false, tsize_8x8, vadst_hdct, SCAN_ROW_BIASED},   {false, tsize_8x8, vdct_hadst, SCAN_COL_BIASED},
      {false, tsize_8x8, vidt_hidt, SCAN_RASTER_ROW},    {false, tsize_8x8, vdct_hidt, SCAN_ROW_BIASED},
      {false, tsize_16x16, vidt_hadst, SCAN_COL_BIASED}, {false, tsize_8x16, vadst_hdct, SCAN_RASTER_ROW},
      {false, tsize_16x8, vdct_hadst, SCAN_RASTER_COL},  {false, tsize_8x16, vadst_hadst, SCAN_DEFAULT},
      {true, tsize_8x8, vadst_hdct, SCAN_DEFAULT},       {true, tsize_8x8, vfadst_hidt, SCAN_RASTER_ROW},
      {true, tsize_16x8, vidt_hfadst, SCAN_RASTER_COL},  {true, tsize_32x32, vfadst_hdct, SCAN_ROW_BIASED},
      {false, tsize_32x32, vdct_hfadst, SCAN_COL_BIASED}, {false, tsize_32x32, vadst_hfadst, SCAN_ALT_DIAG},
      {true, tsize_32x32, vidt_hdct, SCAN_RASTER_COL},   {false, tsize_32x32, vdct_hdct, SCAN_DEFAULT},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scan_kind_of(c.inter, c.size, c.kind), c.expected)
        << "inter " << c.inter << " size " << int(c.size) << " kind " << int(c.kind);
}

TEST(CoefficientFlags, FirstTokenContextAndVisibleEdge) {
  uint8_t above[16] = {}, left[16] = {};
  EXPECT_EQ(first_token_context(above, left, tsize_8x8), 0);
  // An 8x8 block spans two 4-sample units per side, so a flag in unit 1 counts. The above side and
  // the left side each add 1 to the context.
  above[1] = 1;
  EXPECT_EQ(first_token_context(above, left, tsize_8x8), 1);
  EXPECT_EQ(first_token_context(above, left, tsize_4x4), 0);  // only unit 0 counts
  left[3] = 1;
  // A 16x16 block spans four units and sees both above[1] and left[3], giving 1 + 1 = 2. The 8x8
  // block ends before left[3] and stays at 1.
  EXPECT_EQ(first_token_context(above, left, tsize_16x16), 2);
  EXPECT_EQ(first_token_context(above, left, tsize_8x8), 1);
  // Each of these sizes spans above[1] or left[3] and still gets 0, so the result comes from the
  // size and not from clear flags.
  for (transform_size s : {tsize_4x16, tsize_16x4, tsize_8x32, tsize_32x8})
    EXPECT_EQ(first_token_context(above, left, s), 0);

  // A 16x16 block straddling the right edge with 3 units visible.
  uint8_t a[4], l[4];
  // The filler value 7 tells a written flag from an untouched one: a[3], past the visible edge,
  // has to be cleared to 0 and not just skipped.
  std::memset(a, 7, sizeof a);
  std::memset(l, 7, sizeof l);
  set_coefficient_flags(a, l, tsize_16x16, true, 3, 4);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[2], 1);
  EXPECT_EQ(a[3], 0);
  EXPECT_EQ(l[3], 1);
}

// One block as the encoder takes it, with the steps needed to predict the decoder's output.
// values[p] belongs to coefficient index scan[p]; dq[0] scales position 0 and dq[1] the others.
// iqm is a borrowed array that must outlive the block, and null means unweighted steps.
struct coded_block {
  coef_block_params params;
  std::vector<int32_t> values;  // scan order
  int eob;
  int16_t dq[2];
  const uint16_t* iqm;
};

// Random quantized block: mostly small values, a few large, eob anywhere.
coded_block random_block(test::rng& rng, transform_size size, int bit_depth) {
  coded_block b{};
  const int n = tsize_coeffs[size];
  const bool inter = rng.range(0, 1);
  const transform_kind kind = static_cast<transform_kind>(rng.range(0, 15));
  b.params.size = size;
  b.params.plane_type = rng.range(0, 1);
  b.params.ref_type = inter;
  b.params.scan = &get_scan(inter, size, kind);
  b.params.ctx0 = rng.range(0, 2);
  b.params.bit_depth = bit_depth;
  const int mode = rng.range(0, 5);
  // Mode 0 gives an empty block and mode 1 one that runs to the last position; the other four
  // modes end within the first 64 positions.
  b.eob = mode == 0 ? 0 : mode == 1 ? n : rng.range(1, std::min(n, 64));
  b.values.assign(n, 0);
  const int32_t max_mag = max_coef_magnitude(size, bit_depth);
  for (int p = 0; p < b.eob; ++p) {
    const int r = rng.range(0, 99);
    // Out of 100 draws about 45 give 0, 30 give 1, 15 give 2 to 10, 8 give 11 to 300, and 2 reach
    // up to the largest codable magnitude.
    int32_t m = r < 45 ? 0 : r < 75 ? 1 : r < 90 ? rng.range(2, 10) : r < 98 ? rng.range(11, 300) : rng.range(300, max_mag);
    // The value at eob - 1 must be nonzero, or eob would not mark the end of the block; a zero
    // there becomes 1 to 4.
    if (p == b.eob - 1 && m == 0) m = 1 + rng.range(0, 3);
    b.values[p] = rng.range(0, 1) ? -m : m;
  }
  b.dq[0] = int16_t(rng.range(4, 1336));
  b.dq[1] = int16_t(rng.range(4, 1828));
  b.iqm = nullptr;
  return b;
}

// The blocks share one bitstream and one adapting context per side, so a slip in one block also
// upsets those after it.
TEST(CoefficientCoding, RandomBlocksRoundTripWithIdenticalContexts) {
  test::rng rng(11);
  std::vector<coded_block> blocks;
  for (int s = 0; s < TSIZE_COUNT; ++s)
    for (int bd : {8, 10, 12})
      for (int i = 0; i < 12; ++i) blocks.push_back(random_block(rng, static_cast<transform_size>(s), bd));
  // Cat6 carries 11 extra bits in an 8-bit 4x4 block and 18 in a 12-bit 32x32.
  EXPECT_EQ(cat6_bit_count(tsize_4x4, 8), 11);
  EXPECT_EQ(cat6_bit_count(tsize_32x32, 12), 18);
  // Edge cases: the only coefficient at the last position, the largest magnitude.
  for (transform_size s : {tsize_4x4, tsize_32x32}) {
    // The random block supplies the scan, context and steps; its values and eob are overwritten.
    coded_block b = random_block(rng, s, 12);
    std::fill(b.values.begin(), b.values.end(), 0);
    b.eob = tsize_coeffs[s];
    b.values[b.eob - 1] = -max_coef_magnitude(s, 12);
    blocks.push_back(b);
  }
  static uint16_t weights[1024];
  // A weight of 32 leaves a step as it is, because the product is rounded and shifted right by 5.
  // Weight 20 on step 100 gives (2000 + 16) >> 5 = 63.
  for (int i = 0; i < 1024; ++i) weights[i] = uint16_t(20 + i % 50);
  // Each size contributes 3 * 12 = 36 blocks, so 5 is an 8-bit block of the first size and 40 an
  // 8-bit block of the second.
  blocks[5].iqm = weights;
  blocks[40].iqm = weights;

  auto enc_fc = std::make_unique<frame_context>();
  auto dec_fc = std::make_unique<frame_context>();
  load_default_context(enc_fc.get());
  load_default_context(dec_fc.get());
  std::vector<uint8_t> buf(1 << 22);
  symbol_writer w;
  open_symbol_writer(&w, buf.data());
  for (const auto& b : blocks) encode_coefficients(&w, enc_fc.get(), nullptr, b.params, b.values.data(), b.eob);
  close_symbol_writer(&w);
  ASSERT_GT(w.size, 0u);

  symbol_reader r;
  ASSERT_EQ(open_symbol_reader(&r, buf.data(), w.size), 0);
  std::vector<int32_t> out(1024);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const coded_block& b = blocks[i];
    // The loop below also checks positions past eob, so values left from the previous block would
    // fail it.
    std::fill(out.begin(), out.end(), 0);
    int max_index = 0;
    const int eob = decode_coefficients(&r, dec_fc.get(), nullptr, b.params, b.dq, b.iqm, out.data(), &max_index);
    ASSERT_EQ(eob, b.eob) << "block " << i;
    const int shift = dequant_shift(b.params.size);
    // An empty block must report -1. As max_index goes in as 0, the decoder has to write it even
    // then.
    int expect_max = -1;
    for (int p = 0; p < tsize_coeffs[b.params.size]; ++p) {
      const int idx = b.params.scan->scan[p];
      int64_t step = p == 0 ? b.dq[0] : b.dq[1];
      if (b.iqm) step = (b.iqm[idx] * step + 16) >> 5;
      const int32_t q = p < b.eob ? b.values[p] : 0;
      // The shift works on the magnitude, so results round toward zero: -3 at step 5 with shift 1
      // gives -(15 >> 1) = -7, where shifting -15 would give -8.
      int64_t mag = (int64_t(std::abs(q)) * step) >> shift;
      mag = std::min<int64_t>(mag, max_dequantized(b.params.bit_depth));
      ASSERT_EQ(out[idx], q < 0 ? -mag : mag) << "block " << i << " pos " << p;
      // The maximum is over coefficient indices, not scan positions, so it need not belong to the
      // last coded value.
      if (q) expect_max = std::max(expect_max, idx);
    }
    EXPECT_EQ(max_index, expect_max);
  }
  EXPECT_EQ(0, std::memcmp(enc_fc.get(), dec_fc.get(), sizeof(frame_context)));
}

TEST(CoefficientCoding, EmptyBlockIsOneFirstTokenAndRatesMatchTheCoder) {
  auto fc = std::make_unique<frame_context>();
  load_default_context(fc.get());
  auto before = std::make_unique<frame_context>(*fc);
  coef_block_params b{tsize_8x8, 0, 0, &scan_of(tsize_8x8, SCAN_DEFAULT), 2, 8};
  auto counts = std::make_unique<frame_counts>();
  std::memset(counts.get(), 0, sizeof(frame_counts));
  std::vector<uint8_t> buf(1024);
  symbol_writer w;
  open_symbol_writer(&w, buf.data());
  // With eob 0 no value is read, so the values pointer may be null.
  encode_coefficients(&w, fc.get(), counts.get(), b, nullptr, 0);
  close_symbol_writer(&w);
  // Only the band-0 head CDF of context 2 moved, and exactly one token was counted.
  uint16_t* cdf = fc->coef_head[1][0][0][0][2];
  // The slot after a CDF's last symbol counts its updates; 1 means a single adaptation.
  EXPECT_EQ(cdf[HEAD_TOKENS_FIRST], 1);
  // Putting this one CDF back lets a comparison of the whole context show that nothing else
  // changed.
  std::memcpy(cdf, before->coef_head[1][0][0][0][2], sizeof(uint16_t) * COEF_CDF_SLOT);
  EXPECT_EQ(0, std::memcmp(fc.get(), before.get(), sizeof(frame_context)));
  uint32_t total = 0;
  for (uint32_t c : counts->coef_head[1][0][0][0][2]) total += c;
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(counts->coef_head[1][0][0][0][2][0], 1u);

  // Over many random blocks the priced rate follows the coded size: the
  // costs are refreshed from the adapting context before every block.
  test::rng rng(5);
  load_default_context(fc.get());
  auto costs = std::make_unique<coef_cost_tables>();
  std::vector<uint8_t> big(1 << 20);
  open_symbol_writer(&w, big.data());
  int64_t priced = 0;
  for (int i = 0; i < 400; ++i) {
    coded_block cb = random_block(rng, static_cast<transform_size>(rng.range(0, 9)), 8);
    // Prices must be taken before encoding, since the encoder adapts fc and the block is coded
    // with the state from before it.
    fill_coef_costs(costs.get(), *fc);
    priced += coefficient_rate(coef_costs_of(*costs, cb.params), cb.params, cb.values.data(), cb.eob);
    encode_coefficients(&w, fc.get(), nullptr, cb.params, cb.values.data(), cb.eob);
  }
  close_symbol_writer(&w);
  // Rates are in units of 1/512 bit, so one coded byte equals 8 * 512 = 4096 units.
  const double coded = double(w.size) * 8 * 512;
  EXPECT_NEAR(double(priced) / coded, 1.0, 0.03);
}

// The search's prices are the syntax's: the coefficient syntax run by the
// cost coder over the CDFs, the same run by the table coder over the cost
// tables, and the search's token loop give one figure for every block.
TEST(CoefficientCoding, SearchPricesAreTheSyntaxPrices) {
  test::rng rng(23);
  auto fc = std::make_unique<frame_context>();
  load_default_context(fc.get());
  // Adapted CDFs, so that no two rows price alike by accident.
  std::vector<uint8_t> buf(1 << 20);
  symbol_writer w;
  open_symbol_writer(&w, buf.data());
  for (int i = 0; i < 300; ++i) {
    const coded_block cb = random_block(rng, static_cast<transform_size>(rng.range(0, TSIZE_COUNT - 1)), 10);
    encode_coefficients(&w, fc.get(), nullptr, cb.params, cb.values.data(), cb.eob);
  }
  close_symbol_writer(&w);
  auto costs = std::make_unique<coef_cost_tables>();
  // The tables are a snapshot of fc. They are filled once, so the pricing below agrees only while
  // fc stays unchanged.
  fill_coef_costs(costs.get(), *fc);
  for (int i = 0; i < 600; ++i) {
    const int bd = i % 3 == 0 ? 8 : i % 3 == 1 ? 10 : 12;
    coded_block cb = random_block(rng, static_cast<transform_size>(i % TSIZE_COUNT), bd);
    const int n = tsize_coeffs[cb.params.size];
    if (i % 7 == 0) {  // only the last position codes a value
      std::fill(cb.values.begin(), cb.values.end(), 0);
      cb.eob = n;
      cb.values[n - 1] = rng.range(1, 300);
    }
    SCOPED_TRACE(i);
    // The syntax takes an eob just past the last nonzero value.
    int eob = cb.eob;
    while (eob > 0 && cb.values[eob - 1] == 0) --eob;
    symbol_cost_coder exact;
    // The first callback supplies the value at a scan position; the second, which would receive
    // results, does nothing because only the cost is wanted.
    coefficients(exact, coef_cdfs_of(fc.get(), cb.params), coef_counts{}, cb.params, eob,
                 [&](int p) { return cb.values[p]; }, [](int, int, int32_t, int) {});
    const coef_costs& cc = coef_costs_of(*costs, cb.params);
    EXPECT_EQ(coefficient_rate(cc, cb.params, cb.values.data(), cb.eob), exact.cost);
    // block_token_rate reads values by coefficient index, so they are scattered through the scan
    // first: in the default 4x4 scan, position 2 lands at index 1.
    std::vector<int32_t> by_index(n, 0);
    for (int p = 0; p < cb.eob; ++p) by_index[cb.params.scan->scan[p]] = cb.values[p];
    EXPECT_EQ(block_token_rate(cc, cb.params.size, *cb.params.scan, cb.params.ctx0, by_index.data(), cb.eob, bd),
              exact.cost);
  }
}

}  // namespace
}  // namespace zeb
