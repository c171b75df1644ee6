#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "entropy/prob_adapt.h"
#include "entropy/prob_update.h"
#include "entropy/range_coder.h"

namespace zeb {
namespace {

std::vector<uint16_t> uniform16(int counter) {
  std::vector<uint16_t> c;
  for (int i = 0; i < 15; ++i) c.push_back(uint16_t(32768 - 2048 * (i + 1)));
  c.push_back(0);
  c.push_back(uint16_t(counter));
  return c;
}

// Expected entries worked out from the rate, the rounded drop and the
// targets (first rows by hand, the 16-symbol rows checked at entries 0, 1
// and 14 by hand).
TEST(UpdateCdf, RatesTargetsAndCounter) {
  struct row {
    const char* what;
    std::vector<uint16_t> before;
    int symbol;
    std::vector<uint16_t> want;
  } rows[] = {
      {"2 sym, rate 5, down", {16384, 0, 0}, 0, {15873, 0, 1}},
      {"2 sym, rate 5, up", {16384, 0, 0}, 1, {16895, 0, 1}},
      {"2 sym, counter 31 still rate 5", {16384, 0, 31}, 0, {15873, 0, 32}},
      {"2 sym, counter 32 rate 6, down", {16384, 0, 32}, 0, {16128, 0, 32}},
      {"2 sym, counter 32 rate 6, up", {16384, 0, 32}, 1, {16639, 0, 32}},
      {"3 sym, rate 5, middle", {21845, 10923, 0, 0}, 1, {22185, 10582, 0, 1}},
      {"3 sym, rate 6, middle", {21845, 10923, 0, 32}, 1, {22015, 10753, 0, 32}},
      {"16 sym, rate 8, first",
       uniform16(0),
       0,
       {30601, 28561, 26521, 24481, 22441, 20401, 18361, 16321, 14280, 12240, 10200, 8160, 6120, 4080, 2040, 0, 1}},
      {"16 sym, rate 8, middle",
       uniform16(0),
       7,
       {30727, 28687, 26647, 24607, 22567, 20527, 18487, 16321, 14280, 12240, 10200, 8160, 6120, 4080, 2040, 0, 1}},
      {"16 sym, counter 31 rate 8, last",
       uniform16(31),
       15,
       {30727, 28687, 26647, 24607, 22567, 20527, 18487, 16447, 14406, 12366, 10326, 8286, 6246, 4206, 2166, 0, 32}},
      {"16 sym, counter 32 rate 9, last",
       uniform16(32),
       15,
       {30723, 28679, 26635, 24591, 22547, 20503, 18459, 16415, 14371, 12327, 10283, 8239, 6195, 4151, 2107, 0, 32}},
  };
  for (const row& r : rows) {
    std::vector<uint16_t> c = r.before;
    update_cdf(c.data(), r.symbol, int(c.size()) - 1);
    EXPECT_EQ(c, r.want) << r.what;
  }
}

// However long one symbol repeats, every symbol keeps a codable share, the
// last entry stays 0 and the counter stops at 32.
TEST(UpdateCdf, LongRunsKeepEverySymbolCodable) {
  for (int n : {2, 3, 4, 8, 13, 16}) {
    for (int s : {0, n / 2, n - 1}) {
      std::vector<uint16_t> c(n + 1);
      for (int i = 0; i < n - 1; ++i) c[i] = uint16_t(32768 - (i + 1) * (32768 / n));
      for (int k = 0; k < 5000; ++k) update_cdf(c.data(), s, n);
      EXPECT_EQ(c[n - 1], 0) << n << "/" << s;
      EXPECT_EQ(c[n], 32) << n << "/" << s;
      int above = 32768;
      for (int i = 0; i < n; ++i) {
        EXPECT_GE(above - c[i], CDF_MIN_PROB) << n << "/" << s << " symbol " << i;
        above = c[i];
      }
    }
  }
}

TEST(AdaptProb, BlendsTowardsTheCounts) {
  for (int k = 0; k <= ADAPT_COUNT_SAT; ++k) EXPECT_EQ(adapt_factor[k], 128 * k / 20) << k;
  struct row {
    int p, p_pre;
    uint32_t z0, z1;
    int want;
  } rows[] = {
      {90, 128, 0, 0, 90},                         // no decisions: kept, header update included
      {128, 128, 10, 0, 160},                      // q clamps to 255, factor 64
      {7, 200, 30, 70, 139},                       // saturated factor: halfway to q = 77
      {128, 128, 0, 1, 125},                       // q clamps to 1, factor 6
      {128, 100, 19, 0, 173},                      // factor 121 just below saturation
      {1, 64, 3000000000u, 1000000000u, 128},      // 256 * z0 needs 64 bits
      {1, 10, 4000000000u, 4000000000u, 69},       // so does z0 + z1
  };
  for (const row& r : rows)
    EXPECT_EQ(adapt_prob(uint8_t(r.p), uint8_t(r.p_pre), r.z0, r.z1), r.want)
        << r.p << " " << r.p_pre << " " << r.z0 << " " << r.z1;
}

TEST(ProbUpdate, RemapTableIsAPermutation) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(prob_update_remap[i], 7 + 13 * i);
  for (int i = 21; i < PROB_UPDATE_INDICES; ++i) EXPECT_LT(prob_update_remap[i - 1], prob_update_remap[i]);
  for (int i = 20; i < PROB_UPDATE_INDICES; ++i) EXPECT_NE(prob_update_remap[i] % 13, 7);
  std::array<uint8_t, PROB_UPDATE_INDICES> sorted = prob_update_remap;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < PROB_UPDATE_INDICES; ++i) EXPECT_EQ(sorted[i], i + 1);
}

std::vector<uint8_t> pack_bits(const std::string& bits) {
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
  return out;
}

// A fresh coder codes uniform bits as the bits themselves, so the delta
// code can be checked against bit strings written out by hand.
TEST(ProbUpdate, DeltaIndexCode) {
  struct row {
    const char* bits;
    int index;
  } rows[] = {
      {"00101", 5},          {"01111", 15},         {"100000", 16},        {"101111", 31},
      {"11000000", 32},      {"11011111", 63},      {"1110000000", 64},    {"1111000001", 129},
      {"11110000100", 130},  {"11110000101", 131},  {"11111111110", 252},  {"11111111111", 253},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.bits);
    const std::string bits = r.bits;
    EXPECT_EQ(prob_update_length(r.index), int(bits.size()));
    const std::vector<uint8_t> bytes = pack_bits(bits);
    symbol_reader rd;
    ASSERT_EQ(open_symbol_reader(&rd, bytes.data(), uint32_t(bytes.size())), 0);
    symbol_read_coder rc(&rd, nullptr);
    EXPECT_EQ(prob_update_delta(rc, 0), r.index);

    std::vector<uint8_t> dst(8, 0xEE);
    symbol_writer w;
    open_symbol_writer(&w, dst.data());
    symbol_write_coder wc(&w);
    prob_update_delta(wc, r.index);
    close_symbol_writer(&w);
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + w.size), bytes);
  }
}

// From every probability each of the 254 indices leads to a different new
// value, so every other value 1..255 is reachable, and coding a chosen
// update and reading it back gives that value.
TEST(ProbUpdate, EveryValueReachableAndReadBack) {
  symbol_writer w;
  open_symbol_writer(&w, nullptr);
  symbol_write_coder wc(&w);
  for (int p = 1; p <= 255; ++p) {
    std::vector<int> seen(PROB_UPDATE_INDICES, 0);
    for (int q = 1; q <= 255; ++q) {
      if (q == p) continue;
      const int v = prob_update_index(p, q);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, PROB_UPDATE_INDICES);
      ++seen[v];
      ASSERT_EQ(apply_prob_update(p, v), q) << p << " -> " << q;
      encode_bool8(&w, 1, PROB_UPDATE_FLAG_PROB);
      prob_update_delta(wc, v);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), PROB_UPDATE_INDICES) << p;
    encode_bool8(&w, 0, PROB_UPDATE_FLAG_PROB);
  }
  std::vector<uint8_t> dst(200000);
  w.destination = dst.data();
  close_symbol_writer(&w);
  ASSERT_GT(w.size, 0u);

  symbol_reader rd;
  ASSERT_EQ(open_symbol_reader(&rd, dst.data(), w.size), 0);
  for (int p = 1; p <= 255; ++p) {
    for (int q = 1; q <= 255; ++q) {
      if (q == p) continue;
      uint8_t prob = uint8_t(p);
      read_prob_update(&rd, &prob);
      ASSERT_EQ(prob, q) << p << " -> " << q;
    }
    uint8_t prob = uint8_t(p);
    read_prob_update(&rd, &prob);
    EXPECT_EQ(prob, p);
  }
}

// Expected choices come from a separate model of the savings rule; they
// include updates that stop short of the counts' probability because a
// coarse-step index codes cheaper.
TEST(ProbUpdate, EncoderDecision) {
  struct row {
    const char* what;
    int p;
    uint32_t z0, z1;
    int groups;
    int want;
  } rows[] = {
      {"no counts", 128, 0, 0, 1, 128},
      {"too few decisions to pay", 128, 2, 0, 1, 128},
      {"counts agree with p", 128, 8, 8, 1, 128},
      {"strong counts", 128, 100000, 1000, 1, 253},
      {"strong counts, header repeated in many groups", 128, 100000, 1000, 10000, 128},
      {"short index wins over the candidate", 128, 60, 4, 1, 229},
      {"moving down", 200, 30, 30, 1, 131},
      {"from a low probability", 10, 600, 300, 1, 164},
      {"from a high probability", 250, 3, 90, 1, 14},
      {"two groups do not pay", 128, 45, 10, 2, 128},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const uint32_t counts[2] = {r.z0, r.z1};
    uint8_t p = uint8_t(r.p);
    std::vector<uint8_t> dst(16);
    symbol_writer w;
    open_symbol_writer(&w, dst.data());
    write_prob_update(&w, &p, counts, r.groups);
    encode_bits(&w, 0xA5, 8);  // the reader must stay in step after the update
    close_symbol_writer(&w);
    EXPECT_EQ(p, r.want);

    uint8_t read = uint8_t(r.p);
    symbol_reader rd;
    ASSERT_EQ(open_symbol_reader(&rd, dst.data(), w.size), 0);
    read_prob_update(&rd, &read);
    EXPECT_EQ(read, r.want);
    EXPECT_EQ(decode_bits(&rd, 8), 0xA5u);
  }
}

}  // namespace
}  // namespace zeb
