#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <cstring>
#include <vector>

#include "entropy/codes.h"
#include "entropy/range_coder.h"
#include "support/test_util.h"

namespace zeb {
namespace {

std::vector<uint8_t> close_to_vector(symbol_writer* w) {
  std::vector<uint8_t> dst(w->enc.pending_count + 16);
  w->destination = dst.data();
  close_symbol_writer(w);
  dst.resize(w->size);
  return dst;
}

struct bool_op {
  int bit;
  uint32_t f;
};

// Bytes worked out by hand (uniform bits code as themselves; one quarter-
// probability 1 lands in [0.75, 1) and flushes as the two bits 11) and by an
// exact big-integer model of the interval arithmetic written apart from this
// coder. The last row narrows an interval that straddles 1/2 from below, so
// the pending entries become 7F FF FF ... and only the flush carries into
// them.
TEST(RangeCoder, HandCheckedVectors) {
  const bool_op u1 = {1, 16384}, u0 = {0, 16384};
  struct row {
    const char* what;
    std::vector<bool_op> ops;
    std::vector<uint8_t> want;
  } rows[] = {
      {"nothing", {}, {}},
      {"uniform bits A5", {u1, u0, u1, u0, u0, u1, u0, u1}, {0xA5}},
      {"uniform bits A5 1", {u1, u0, u1, u0, u0, u1, u0, u1, u1}, {0xA5, 0x80}},
      {"quarter 1", {{1, 8192}}, {0xC0}},
      {"quarter 1, 0, uniform 1", {{1, 8192}, {0, 8192}, u1}, {0xE0}},
      {"carry through FF",
       {{0, 8192}, {1, 10924}, {0, 32767}, {1, 6555}, {0, 32767}, {1, 6555}, {0, 32767}, {1, 6555},
        {0, 32767}, {1, 6554}},
       {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    symbol_writer w;
    open_symbol_writer(&w, nullptr);
    for (const bool_op& op : r.ops) encode_bool15(&w, op.bit, op.f);
    if (r.want.size() == 8) {
      // The carry must still be outstanding before the flush.
      const std::vector<uint16_t> held(w.enc.pending.get(), w.enc.pending.get() + w.enc.pending_count);
      EXPECT_EQ(held, (std::vector<uint16_t>{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    }
    // A sentinel shows that nothing beyond the span is written.
    std::vector<uint8_t> dst(r.want.size() + 4, 0xEE);
    w.destination = dst.data();
    close_symbol_writer(&w);
    ASSERT_EQ(w.size, r.want.size());
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + w.size), r.want);
    for (size_t i = w.size; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE);

    symbol_reader rd;
    ASSERT_EQ(open_symbol_reader(&rd, dst.data(), w.size), 0);
    for (const bool_op& op : r.ops) EXPECT_EQ(decode_bool15(&rd, op.f), op.bit);
  }
}

// The same generator as the independent model that produced the bytes below.
struct lcg {
  uint32_t x;
  uint32_t operator()() {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  }
};

enum op_kind { OP_BOOL15, OP_BOOL8, OP_BITS, OP_SYMBOL };
struct mixed_op {
  op_kind kind;
  int a, b;  // bit and probability, value and width, or symbol and alphabet
};

std::vector<mixed_op> pinned_ops() {
  lcg g{2024};
  std::vector<mixed_op> ops;
  for (int i = 0; i < 500; ++i) {
    switch (g() % 4) {
      case 0: {
        const int f = 1 + g() % 32767;
        ops.push_back({OP_BOOL15, int(g() % 32768) < f, f});
        break;
      }
      case 1: {
        const int p = 1 + g() % 255;
        ops.push_back({OP_BOOL8, int(g() % 256) >= p, p});
        break;
      }
      case 2: {
        const int n = 1 + g() % 8;
        ops.push_back({OP_BITS, int(g() & ((1u << n) - 1)), n});
        break;
      }
      default: {
        static const int sizes[3] = {2, 4, 16};
        const int n = sizes[g() % 3];
        const int a = g() % n, b = g() % n;
        ops.push_back({OP_SYMBOL, std::min(a, b), n});
        break;
      }
    }
  }
  return ops;
}

struct cdf_set {
  uint16_t cdf[17][17] = {};  // indexed by alphabet size
  cdf_set() {
    for (int n = 2; n <= 16; ++n)
      for (int i = 0; i < n; ++i) cdf[n][i] = uint16_t(((n - 1 - i) * 32768) / n);
  }
};

// A fixed mix of bools, literals and adaptive CDFs (whose counters pass 32),
// pinned to the bytes and final CDFs of the independent model.
TEST(RangeCoder, PinnedMixedSequence) {
  static const uint8_t want[] = {
      0x04, 0x70, 0x28, 0xe7, 0x3d, 0x36, 0xfb, 0x7c, 0xd2, 0xa7, 0x32, 0xcf, 0x34, 0x33, 0x3f, 0x81, 0x91, 0x06,
      0xed, 0x5d, 0xab, 0x34, 0x23, 0x57, 0x3e, 0x2d, 0xe2, 0x79, 0x42, 0xcb, 0xfb, 0x36, 0x29, 0xf8, 0xc1, 0x27,
      0xd2, 0xc8, 0xc3, 0x0b, 0xff, 0xaa, 0xe8, 0xdf, 0xd2, 0x73, 0xed, 0xa9, 0x1c, 0x53, 0xb3, 0x0e, 0x4c, 0x88,
      0x5f, 0x71, 0x0a, 0x2e, 0x41, 0x7d, 0x66, 0x41, 0x56, 0xf0, 0x78, 0xb0, 0xff, 0xa2, 0x67, 0xf7, 0xc4, 0xaf,
      0xc9, 0x43, 0x44, 0xbd, 0x9d, 0xa7, 0xea, 0x0f, 0xe7, 0xed, 0x78, 0x00, 0x13, 0xd8, 0x29, 0x55, 0x21, 0x29,
      0xff, 0x90, 0x84, 0x01, 0x45, 0x2b, 0x43, 0x64, 0x1b, 0x87, 0xea, 0x43, 0x8e, 0x04, 0x37, 0xcd, 0x90, 0x4f,
      0x95, 0x6a, 0x1e, 0xde, 0x85, 0xc1, 0x11, 0x33, 0x26, 0xdd, 0x90, 0x59, 0x09, 0xa1, 0x55, 0x1e, 0x0c, 0x5b,
      0xdd, 0xc1, 0xf0, 0x59, 0xfc, 0x02, 0xc7, 0x84, 0xb5, 0xa0, 0x1e};
  static const uint16_t want_cdf2[3] = {10644, 0, 32};
  static const uint16_t want_cdf4[5] = {22056, 13530, 5895, 0, 32};
  static const uint16_t want_cdf16[17] = {30325, 28092, 25521, 23237, 20992, 18712, 16847, 14806, 12870,
                                          10992, 9130,  7144,  5252,  3501,  1736,  0,     32};
  const std::vector<mixed_op> ops = pinned_ops();

  cdf_set enc;
  symbol_writer w;
  open_symbol_writer(&w, nullptr);
  for (const mixed_op& op : ops) {
    switch (op.kind) {
      case OP_BOOL15: encode_bool15(&w, op.a, op.b); break;
      case OP_BOOL8: encode_bool8(&w, op.a, op.b); break;
      case OP_BITS: encode_bits(&w, op.a, op.b); break;
      case OP_SYMBOL: encode_symbol(&w, op.a, enc.cdf[op.b], op.b); break;
    }
  }
  const std::vector<uint8_t> bytes = close_to_vector(&w);
  EXPECT_EQ(bytes, std::vector<uint8_t>(std::begin(want), std::end(want)));
  EXPECT_EQ(0, std::memcmp(enc.cdf[2], want_cdf2, sizeof want_cdf2));
  EXPECT_EQ(0, std::memcmp(enc.cdf[4], want_cdf4, sizeof want_cdf4));
  EXPECT_EQ(0, std::memcmp(enc.cdf[16], want_cdf16, sizeof want_cdf16));

  cdf_set dec;
  symbol_reader rd;
  ASSERT_EQ(open_symbol_reader(&rd, want, sizeof want), 0);
  for (size_t i = 0; i < ops.size(); ++i) {
    const mixed_op& op = ops[i];
    int got = 0;
    switch (op.kind) {
      case OP_BOOL15: got = decode_bool15(&rd, op.b); break;
      case OP_BOOL8: got = decode_bool8(&rd, op.b); break;
      case OP_BITS: got = int(decode_bits(&rd, op.b)); break;
      case OP_SYMBOL: got = decode_symbol(&rd, dec.cdf[op.b], op.b); break;
    }
    ASSERT_EQ(got, op.a) << "op " << i;
  }
  EXPECT_EQ(0, std::memcmp(dec.cdf, enc.cdf, sizeof dec.cdf));
}

// A random CDF of n symbols with every interval non-empty.
void random_cdf(test::rng& r, uint16_t* cdf, int n) {
  std::vector<int> cuts;
  while (int(cuts.size()) < n - 1) {
    const int c = r.range(1, 32767);
    if (std::find(cuts.begin(), cuts.end(), c) == cuts.end()) cuts.push_back(c);
  }
  std::sort(cuts.rbegin(), cuts.rend());
  for (int i = 0; i < n - 1; ++i) cdf[i] = uint16_t(cuts[i]);
  cdf[n - 1] = 0;
  cdf[n] = uint16_t(r.range(0, 32));
}

// Long random mixes of every kind of element. Values are drawn from skewed
// distributions so that the intervals take every shape; the decoder must
// return every value and hold the same CDFs after every symbol.
TEST(RangeCoder, RandomMixesRoundTripWithEqualCdfs) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    test::rng r(seed);
    struct element {
      int kind, a, b, c, value;
      std::array<uint16_t, 17> cdf_after;  // the encoder's CDF once coded
    };
    std::vector<element> els;
    uint16_t enc_cdfs[8][17], dec_cdfs[8][17];
    int sizes[8];
    for (int i = 0; i < 8; ++i) {
      sizes[i] = i < 2 ? (i == 0 ? 2 : 16) : r.range(2, 16);
      random_cdf(r, enc_cdfs[i], sizes[i]);
    }
    std::memcpy(dec_cdfs, enc_cdfs, sizeof enc_cdfs);
    const int count = 60000;
    for (int i = 0; i < count; ++i) {
      element e{};
      e.kind = r.range(0, 9);
      switch (e.kind) {
        case 0: case 1: case 2: {  // 15-bit bools, extremes included
          const int pick = r.range(0, 9);
          e.a = pick == 0 ? 1 : pick == 1 ? 32767 : r.range(1, 32767);
          e.value = r.range(1, 32768) <= (r.range(0, 3) ? e.a : 32768 - e.a);
          break;
        }
        case 3:  // 8-bit bools
          e.a = r.range(0, 255);
          e.value = r.range(0, 255) >= e.a;
          break;
        case 4:  // literals
          e.a = r.range(1, 32);
          e.value = int(r.bits(e.a));
          break;
        case 5: case 6: case 7: {  // adaptive CDFs, mostly low symbols
          e.a = r.range(0, 7);
          const int n = sizes[e.a];
          e.value = std::min(r.range(0, n - 1), r.range(0, n - 1));
          break;
        }
        case 8:  // near-uniform
          e.a = r.range(1, 1000);
          e.value = r.range(0, e.a - 1);
          break;
        default:  // sub-exponential with a reference
          e.a = r.range(1, 600);
          e.b = r.range(0, 4);
          e.c = r.range(0, e.a - 1);
          e.value = r.range(0, e.a - 1);
          break;
      }
      els.push_back(e);
    }

    symbol_writer w;
    open_symbol_writer(&w, nullptr);
    symbol_write_coder sw(&w);
    bool saw_carry = false;
    for (element& e : els) {
      switch (e.kind) {
        case 0: case 1: case 2: encode_bool15(&w, e.value, e.a); break;
        case 3: encode_bool8(&w, e.value, e.a); break;
        case 4: encode_bits(&w, uint32_t(e.value), e.a); break;
        case 5: case 6: case 7:
          encode_symbol(&w, e.value, enc_cdfs[e.a], sizes[e.a]);
          std::copy(std::begin(enc_cdfs[e.a]), std::end(enc_cdfs[e.a]), e.cdf_after.begin());
          break;
        case 8: near_uniform(sw, e.a, e.value); break;
        default: subexp_ref(sw, e.a, e.b, e.c, e.value); break;
      }
      if (w.enc.pending_count && w.enc.pending[w.enc.pending_count - 1] > 255) saw_carry = true;
    }
    ASSERT_EQ(w.enc.failed, 0);
    EXPECT_TRUE(saw_carry) << "the mix should carry into emitted bytes";
    const std::vector<uint8_t> bytes = close_to_vector(&w);

    symbol_reader rd;
    ASSERT_EQ(open_symbol_reader(&rd, bytes.data(), uint32_t(bytes.size())), 0);
    symbol_read_coder sr(&rd, nullptr);
    for (int i = 0; i < count; ++i) {
      const element& e = els[i];
      int got = -1;
      switch (e.kind) {
        case 0: case 1: case 2: got = decode_bool15(&rd, e.a); break;
        case 3: got = decode_bool8(&rd, e.a); break;
        case 4: got = int(decode_bits(&rd, e.a)); break;
        case 5: case 6: case 7:
          got = decode_symbol(&rd, dec_cdfs[e.a], sizes[e.a]);
          ASSERT_TRUE(std::equal(e.cdf_after.begin(), e.cdf_after.end(), dec_cdfs[e.a])) << "element " << i;
          break;
        case 8: got = near_uniform(sr, e.a, 0); break;
        default: got = subexp_ref(sr, e.a, e.b, e.c, 0); break;
      }
      ASSERT_EQ(got, e.value) << "element " << i << " kind " << e.kind;
    }
  }
}

// The CDF states must agree symbol by symbol, not only at the end.
TEST(RangeCoder, CdfStatesAgreeAfterEverySymbol) {
  test::rng r(77);
  for (int n = 2; n <= 16; ++n) {
    SCOPED_TRACE(n);
    uint16_t cdf[17];
    random_cdf(r, cdf, n);
    cdf[n] = 0;
    uint16_t enc[17], dec[17];
    std::memcpy(enc, cdf, sizeof cdf);
    std::memcpy(dec, cdf, sizeof cdf);
    std::vector<int> syms(400);
    std::vector<std::vector<uint16_t>> states;
    symbol_writer w;
    open_symbol_writer(&w, nullptr);
    for (int& s : syms) {
      s = r.range(0, 3) ? r.range(0, std::min(n - 1, 2)) : r.range(0, n - 1);
      encode_symbol(&w, s, enc, n);
      states.emplace_back(enc, enc + n + 1);
    }
    const std::vector<uint8_t> bytes = close_to_vector(&w);
    symbol_reader rd;
    ASSERT_EQ(open_symbol_reader(&rd, bytes.data(), uint32_t(bytes.size())), 0);
    for (size_t i = 0; i < syms.size(); ++i) {
      ASSERT_EQ(decode_symbol(&rd, dec, n), syms[i]) << i;
      ASSERT_EQ(std::vector<uint16_t>(dec, dec + n + 1), states[i]) << i;
    }
    EXPECT_EQ(dec[n], 32);
  }
}

// Uniform bits keep the range at 32768, so their code is the bits
// themselves; a span larger than the first buffers must come out intact.
TEST(RangeCoder, LargeSpanGrowsItsBuffers) {
  test::rng r(5);
  std::vector<uint8_t> data(3 * SYMBOL_WRITER_START_CAPACITY + 17);
  for (uint8_t& b : data) b = uint8_t(r.bits(8));
  symbol_writer w;
  open_symbol_writer(&w, nullptr);
  for (uint8_t b : data) encode_bits(&w, b, 8);
  EXPECT_GT(w.enc.pending_capacity, SYMBOL_WRITER_START_CAPACITY);
  const std::vector<uint8_t> bytes = close_to_vector(&w);
  EXPECT_EQ(bytes, data);
}

TEST(RangeCoder, FailuresProduceNothing) {
  struct row {
    const char* what;
    void (*feed)(symbol_writer*);
  } rows[] = {
      {"growth beyond the limit",
       [](symbol_writer* w) {
         w->enc.capacity_limit = SYMBOL_WRITER_START_CAPACITY;
         for (uint32_t i = 0; i < SYMBOL_WRITER_START_CAPACITY + 10; ++i) encode_bits(w, 0xA5, 8);
       }},
      {"output growth at the flush",
       [](symbol_writer* w) {
         w->enc.output = block_array<uint8_t>(2);
         w->enc.output_capacity = 2;
         w->enc.capacity_limit = 2;
         encode_bits(w, 0x5A5A5A, 24);
       }},
      {"a one with probability 0", [](symbol_writer* w) { encode_bool15(w, 1, 0); }},
      {"a probability of 1 or more", [](symbol_writer* w) { encode_bool15(w, 0, 40000); }},
      {"an empty symbol interval",
       [](symbol_writer* w) {
         const uint16_t cdf[5] = {20000, 20000, 100, 0, 0};
         encode_cdf(w, 0, cdf, 4);
         encode_cdf(w, 1, cdf, 4);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    symbol_writer w;
    std::vector<uint8_t> dst(4 * SYMBOL_WRITER_START_CAPACITY, 0xEE);
    open_symbol_writer(&w, dst.data());
    encode_bits(&w, 0x1234, 16);
    r.feed(&w);
    // Coding on after a failure stays within the buffers.
    for (int i = 0; i < 1000; ++i) encode_bool15(&w, i & 1, 1000);
    EXPECT_LE(w.enc.pending_count, w.enc.pending_capacity);
    uint32_t n = 1;
    EXPECT_EQ(flush(&w.enc, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(w.enc.failed, -1);
    close_symbol_writer(&w);
    EXPECT_EQ(w.size, 0u);
    EXPECT_EQ(dst[0], 0xEE);
  }
}

enum read_kind { READ_BOOL15, READ_BOOL8, READ_BITS, READ_CDF };
struct read_op {
  read_kind kind;
  int a;
};

std::vector<read_op> random_reads(test::rng& r, int count) {
  std::vector<read_op> ops;
  for (int i = 0; i < count; ++i) {
    const read_kind k = read_kind(r.range(0, 3));
    const int a = k == READ_BOOL15 ? r.range(1, 32767)
                  : k == READ_BOOL8 ? r.range(0, 255)
                  : k == READ_BITS  ? r.range(1, 16)
                                    : r.range(2, 16);
    ops.push_back({k, a});
  }
  return ops;
}

// Runs the reads and checks the decoder's invariants after each one.
std::vector<int> run_reads(symbol_reader* rd, const std::vector<read_op>& ops) {
  uint16_t cdfs[17][17];
  for (int n = 2; n <= 16; ++n)
    for (int i = 0; i <= n; ++i) cdfs[n][i] = i >= n - 1 ? 0 : uint16_t(32768 - (i + 1) * (32768 / n));
  std::vector<int> out;
  for (const read_op& op : ops) {
    switch (op.kind) {
      case READ_BOOL15: out.push_back(decode_bool15(rd, op.a)); break;
      case READ_BOOL8: out.push_back(decode_bool8(rd, op.a)); break;
      case READ_BITS: out.push_back(int(decode_bits(rd, op.a))); break;
      case READ_CDF: {
        const int s = decode_symbol(rd, cdfs[op.a], op.a);
        EXPECT_LT(s, op.a);
        out.push_back(s);
        break;
      }
    }
    EXPECT_GE(rd->dec.range, 32768);
    EXPECT_LT(rd->dec.window >> 16, rd->dec.range);
    EXPECT_LE(rd->dec.next_byte, rd->dec.data_end);
  }
  return out;
}

// Past its end a span reads as zero bytes: decoding a span must give what
// the same span followed by zeros gives, for every length including 0.
TEST(SymbolReader, PastTheEndReadsAsZeros) {
  test::rng r(9);
  for (int len = 0; len <= 40; ++len) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> bytes(len);
    for (uint8_t& b : bytes) b = uint8_t(r.bits(8));
    std::vector<uint8_t> padded = bytes;
    padded.resize(len + 600, 0);
    const std::vector<read_op> ops = random_reads(r, 1200);
    // Exact-size heap copies: any read past the span is caught by the
    // address sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
    if (len) std::memcpy(exact.get(), bytes.data(), len);
    symbol_reader a, b;
    ASSERT_EQ(open_symbol_reader(&a, exact.get(), uint32_t(len)), 0);
    ASSERT_EQ(open_symbol_reader(&b, padded.data(), uint32_t(padded.size())), 0);
    EXPECT_EQ(run_reads(&a, ops), run_reads(&b, ops));
    EXPECT_EQ(symbol_reader_failed(&a), 0);
  }
}

TEST(SymbolReader, EmptySpanOpensAndReadsZeros) {
  const uint8_t some = 0xFF;
  symbol_reader rd;
  EXPECT_NE(open_symbol_reader(&rd, nullptr, 5), 0);
  for (const uint8_t* data : {static_cast<const uint8_t*>(nullptr), &some}) {
    ASSERT_EQ(open_symbol_reader(&rd, data, 0), 0);
    EXPECT_EQ(decode_bits(&rd, 32), 0u);
    EXPECT_EQ(decode_bool15(&rd, 32767), 0);
    EXPECT_EQ(decode_bool8(&rd, 1), 0);
    uint16_t cdf[5] = {100, 50, 10, 0, 0};
    EXPECT_EQ(decode_cdf(&rd, cdf, 4), 0);
    EXPECT_EQ(decode_bits(&rd, 32), 0u);
  }
}

// Whatever the bytes, a CDF whose first entry is 0 gives symbol 0 and the
// decoder state stays valid.
TEST(SymbolReader, ArbitraryBytesAreSafe) {
  test::rng r(31);
  for (int trial = 0; trial < 300; ++trial) {
    const int len = r.range(0, 48);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[len ? len : 1]);
    for (int i = 0; i < len; ++i) bytes[i] = trial % 3 == 0 ? 0xFF : uint8_t(r.bits(8));
    symbol_reader rd;
    ASSERT_EQ(open_symbol_reader(&rd, bytes.get(), uint32_t(len)), 0);
    run_reads(&rd, random_reads(r, 300));
    const uint16_t certain[4] = {0, 0, 0, 0};
    EXPECT_EQ(decode_cdf(&rd, certain, 3), 0);
  }
}

// A random span for the end-of-data count: bools of any probability
// (certain ones included, which leave the range unshifted), plain bits and
// symbols of fixed CDFs, with values drawn to follow their probabilities.
struct coded_span {
  struct op {
    int kind, a, value;  // 0 bool15 (a = f), 1 plain bits (a = count), 2 symbol (a = alphabet)
  };
  std::vector<op> ops;
  std::vector<uint8_t> bytes;
};

const uint16_t* fixed_cdf(int n) {
  static uint16_t cdfs[17][17];
  static bool filled = false;
  if (!filled) {
    for (int k = 2; k <= 16; ++k)
      for (int i = 0; i <= k; ++i) cdfs[k][i] = i >= k - 1 ? 0 : uint16_t(32768 - (i + 1) * (32768 / k));
    filled = true;
  }
  return cdfs[n];
}

coded_span random_span(test::rng& r) {
  coded_span s;
  const int count = r.range(1, 300);
  symbol_writer w;
  open_symbol_writer(&w, nullptr);
  for (int i = 0; i < count; ++i) {
    coded_span::op o{r.range(0, 2), 0, 0};
    if (o.kind == 0) {
      const int pick = r.range(0, 5);
      o.a = pick == 0 ? 1 : pick == 1 ? 32767 : r.range(1, 32767);
      o.value = r.range(1, 32768) <= o.a;
      encode_bool15(&w, o.value, uint32_t(o.a));
    } else if (o.kind == 1) {
      o.a = r.range(1, 12);
      o.value = int(r.bits(o.a));
      encode_bits(&w, uint32_t(o.value), o.a);
    } else {
      o.a = r.range(2, 16);
      o.value = std::min(r.range(0, o.a - 1), r.range(0, o.a - 1));
      encode_cdf(&w, o.value, fixed_cdf(o.a), o.a);
    }
    s.ops.push_back(o);
  }
  s.bytes = close_to_vector(&w);
  return s;
}

// Decodes the span's operations from bytes; returns the values.
std::vector<int> decode_span(const coded_span& s, symbol_reader* rd) {
  std::vector<int> out;
  for (const auto& o : s.ops)
    out.push_back(o.kind == 0   ? decode_bool15(rd, uint32_t(o.a))
                  : o.kind == 1 ? int(decode_bits(rd, o.a))
                                : decode_cdf(rd, fixed_cdf(o.a), o.a));
  return out;
}

// After the last symbol of a span the encoder wrote, the reader has taken
// between 7 and 15 bits past the last byte (the flush rounds up to whole
// bytes, at most 7 bits of padding, and the window reaches 15 bits beyond
// the shift): both ends occur, so an allowance of 15 is exactly what valid
// spans need.
TEST(SymbolReader, ValidSpansEndWithinTheAllowance) {
  test::rng r(2718);
  int lowest = 100, highest = -1;
  for (int trial = 0; trial < 4000; ++trial) {
    const coded_span s = random_span(r);
    // An exact-size copy, so that a load past the end is an ASan report.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[s.bytes.size() + 1]);
    std::copy(s.bytes.begin(), s.bytes.end(), exact.get());
    symbol_reader rd;
    ASSERT_EQ(open_symbol_reader(&rd, exact.get(), uint32_t(s.bytes.size())), 0);
    const std::vector<int> got = decode_span(s, &rd);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], s.ops[i].value) << "trial " << trial << " op " << i;
    const int past = symbol_reader_bits_past_end(&rd);
    lowest = std::min(lowest, past);
    highest = std::max(highest, past);
    EXPECT_FALSE(symbol_reader_overran(&rd)) << "trial " << trial << ": " << past << " bits past the end";
  }
  EXPECT_EQ(lowest, 7);
  EXPECT_EQ(highest, SYMBOL_READER_END_ALLOWANCE_BITS);
}

// Dropping a span's last byte makes the reader read zeros in its place, as
// if the byte had been zeroed: the same values come out and the count grows
// by exactly 8. So the shortened span trips the allowance exactly when the
// zeroed one already reaches more than 7 bits past its end, that is when the
// symbols needed the byte beyond the flush's padding.
TEST(SymbolReader, SpanCutByOneByteTripsWhenTheByteWasNeeded) {
  test::rng r(3141);
  int tripped = 0, kept = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    coded_span s = random_span(r);
    if (s.bytes.size() < 2) continue;
    std::vector<uint8_t> zeroed = s.bytes;
    zeroed.back() = 0;
    symbol_reader z, cut;
    ASSERT_EQ(open_symbol_reader(&z, zeroed.data(), uint32_t(zeroed.size())), 0);
    ASSERT_EQ(open_symbol_reader(&cut, s.bytes.data(), uint32_t(s.bytes.size() - 1)), 0);
    const std::vector<int> from_zeroed = decode_span(s, &z), from_cut = decode_span(s, &cut);
    ASSERT_EQ(from_cut, from_zeroed) << "trial " << trial;
    const int past = symbol_reader_bits_past_end(&z);
    ASSERT_EQ(symbol_reader_bits_past_end(&cut), past + 8) << "trial " << trial;
    EXPECT_EQ(symbol_reader_overran(&cut), past > 7) << "trial " << trial;
    // Where the byte did not decide any value, the cut span decodes what was
    // written and is caught whenever the intact span ran 8 or more bits past
    // its end.
    symbol_reader intact;
    ASSERT_EQ(open_symbol_reader(&intact, s.bytes.data(), uint32_t(s.bytes.size())), 0);
    decode_span(s, &intact);
    bool same = true;
    for (size_t i = 0; i < s.ops.size(); ++i) same = same && from_cut[i] == s.ops[i].value;
    if (same) {
      EXPECT_EQ(past, symbol_reader_bits_past_end(&intact)) << "trial " << trial;
      (past > 7 ? tripped : kept)++;
    }
  }
  EXPECT_GT(tripped, 0);
  EXPECT_GT(kept, 0);
}

// The coder must stay close to the information content of what it codes;
// a fault that still round-trips (a wasted share of the range, a lost bit in
// renormalisation) shows up here.
TEST(RangeCoder, CostsCloseToTheModel) {
  test::rng r(3);
  symbol_writer w;
  open_symbol_writer(&w, nullptr);
  double ideal_bits = 0;
  uint16_t cdf[9] = {16000, 8000, 4000, 2000, 1000, 500, 250, 0, 0};
  const double share[8] = {16768, 8000, 4000, 2000, 1000, 500, 250, 250};
  for (int i = 0; i < 200000; ++i) {
    if (i & 1) {
      const int f = r.range(1, 32767);
      const int bit = r.range(1, 32768) <= f;
      encode_bool15(&w, bit, f);
      ideal_bits -= std::log2((bit ? f : 32768 - f) / 32768.0);
    } else {
      int s = 0;
      for (int x = r.range(0, 32767); s < 7 && x >= share[s]; ++s) x -= int(share[s]);
      encode_cdf(&w, s, cdf, 8);
      ideal_bits -= std::log2(share[s] / 32768.0);
    }
  }
  const std::vector<uint8_t> bytes = close_to_vector(&w);
  EXPECT_LT(bytes.size() * 8.0, ideal_bits * 1.002 + 16);
  EXPECT_GT(bytes.size() * 8.0, ideal_bits * 0.998);
}

TEST(RangeCoder, EightBitProbabilities) {
  EXPECT_EQ(prob8_to_15(128), 16384u);
  EXPECT_EQ(prob8_to_15(252), 512u);
  EXPECT_EQ(prob8_to_15(1), 32640u);
  EXPECT_EQ(prob8_to_15(255), 128u);
}

}  // namespace
}  // namespace zeb
