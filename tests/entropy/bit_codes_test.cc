/*
 * Checks the bit writer and reader and the variable-length codes built on them. The lowest tests
 * pin exact bytes, bit order and behaviour at the end of the data; later ones compare codes with
 * hand-written strings and then run round trips. The same code functions take a writing or a
 * reading coder, so one call shape serves both directions: a writer consumes the value passed in,
 * while a reader ignores it and returns the decoded one. Values carry no markers, so reads must
 * repeat the order and parameters of the writes exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "entropy/bit_io.h"
#include "entropy/codes.h"
#include "entropy/range_coder.h"

namespace zeb {
namespace {

// Renders just the bits written so far, the highest bit of each byte first: bit 0 is byte 0
// shifted right by 7, bit 9 is byte 1 shifted right by 6.
std::string bits_of(const bit_writer& w) {
  std::string s;
  for (uint32_t i = 0; i < w.bit_offset; ++i) s += char('0' + ((w.data[i / 8] >> (7 - i % 8)) & 1));
  return s;
}

TEST(BitWriter, NewBytesAreClearedPatchesAreNot) {
  uint8_t buf[3] = {0xFF, 0xFF, 0xFF};
  bit_writer w{buf, 0};
  put_bit(&w, 0);  // starts byte 0: its other bits go
  EXPECT_EQ(buf[0], 0x00);
  // 101 lands in bits 1 to 3 behind the first 0, giving 0101 0000.
  put_bits(&w, 0x5, 3);
  EXPECT_EQ(buf[0], 0x50);
  // Four of the five ones complete byte 0 as 0101 1111. The fifth opens byte 1, clearing its old
  // contents and leaving 1000 0000.
  put_bits(&w, 0x1F, 5);
  EXPECT_EQ(buf[0], 0x5F);
  EXPECT_EQ(buf[1], 0x80);
  EXPECT_EQ(buf[2], 0xFF);  // untouched until a bit lands there
  // Nine bits round up to two bytes; the seven that follow fill byte 1 exactly and must not count
  // a third.
  EXPECT_EQ(written_bytes(&w), 2u);
  put_bits(&w, 0, 7);
  EXPECT_EQ(written_bytes(&w), 2u);

  // Patch a field that straddles bytes 0 and 1 after later data exists.
  buf[2] = 0xA5;
  bit_writer at{buf, 6};
  patch_bits(&at, 0x2, 3);  // bits 6, 7 and 8 become 0 1 0
  // 0101 1111 with bits 6 and 7 replaced by 01 is 0101 1101. Bit 8 is the top bit of byte 1, so
  // 0x80 becomes 0.
  EXPECT_EQ(buf[0], 0x5D);
  EXPECT_EQ(buf[1], 0x00);
  EXPECT_EQ(buf[2], 0xA5);
  EXPECT_EQ(at.bit_offset, 9u);
  uint8_t ones[2] = {0xFF, 0xFF};
  bit_writer start{ones, 0};
  patch_bits(&start, 0, 1);  // at a byte boundary, too, only the one bit
  EXPECT_EQ(ones[0], 0x7F);
  EXPECT_EQ(ones[1], 0xFF);
}

struct error_log {
  int calls = 0;
};
// Matches the reader's error callback; user is the error_log given to init_bit_reader.
void count_error(void* user) { ++static_cast<error_log*>(user)->calls; }

TEST(BitReader, ReadsSignedFieldsAndStopsAtTheEnd) {
  const uint8_t data[2] = {0x81, 0x7F};  // 1000000 1 0111 1111
  error_log log;
  bit_reader r;
  init_bit_reader(&r, data, 2, count_error, &log);
  // A signed field of n takes n + 1 bits, the sign included: the seven bits 1000000 are -64.
  EXPECT_EQ(get_signed_bits(&r, 6), -64);
  EXPECT_EQ(get_bit(&r), 1);
  EXPECT_EQ(consumed_bytes(&r), 1u);
  EXPECT_EQ(get_signed_bits(&r, 3), 7);  // 0111
  EXPECT_EQ(get_bits(&r, 4), 0xFu);
  EXPECT_EQ(log.calls, 0);
  // Both bytes are used up. Each further bit reads as 0 and reports once, so this bit and the
  // three after it make four calls.
  EXPECT_EQ(get_bit(&r), 0);
  EXPECT_EQ(get_bits(&r, 3), 0u);
  EXPECT_EQ(log.calls, 4);
  EXPECT_EQ(r.bit_offset, 16u);  // does not advance past the end
  EXPECT_EQ(consumed_bytes(&r), 2u);

  bit_reader quiet;
  // With no data and no handler, reads still have to return 0.
  init_bit_reader(&quiet, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(get_bits(&quiet, 5), 0u);
}

TEST(BitWriter, SignedFieldsRoundTrip) {
  uint8_t buf[256] = {};
  bit_writer w{buf, 0};
  std::vector<std::pair<int, int>> fields;
  // Tests both ends of each range as well as -1, 0 and 1. The arithmetic is 64-bit because 1 << 31
  // does not fit an int. All fields together take 935 bits, well within the buffer.
  for (int n = 1; n <= 31; n += 3)
    for (int64_t v : {-(int64_t(1) << n), -int64_t(1), int64_t(0), int64_t(1), (int64_t(1) << n) - 1})
      fields.push_back({int(v), n});
  for (auto [v, n] : fields) put_signed_bits(&w, v, n);
  bit_reader r;
  init_bit_reader(&r, buf, written_bytes(&w), nullptr, nullptr);
  for (auto [v, n] : fields) EXPECT_EQ(get_signed_bits(&r, n), v) << n;
  EXPECT_EQ(r.bit_offset, w.bit_offset);
}

TEST(Codes, HandWrittenBitStrings) {
  // put is a plain function pointer, so the lambdas capture nothing. The split string literals
  // show the parts of a code and join into one string.
  struct row {
    const char* what;
    void (*put)(bit_write_coder&);
    const char* want;
  } rows[] = {
      {"near-uniform n=1 is empty", [](bit_write_coder& c) { near_uniform(c, 1, 0); }, ""},
      {"near-uniform n=2 is one bit", [](bit_write_coder& c) { near_uniform(c, 2, 1); }, "1"},
      {"near-uniform n=5", [](bit_write_coder& c) { for (int v = 0; v < 5; ++v) near_uniform(c, 5, v); },
       "00" "01" "10" "110" "111"},
      {"subexp n=16 k=1 v=5", [](bit_write_coder& c) { subexp(c, 16, 1, 5); }, "1" "1" "001"},
      {"subexp n=16 k=1 v=1", [](bit_write_coder& c) { subexp(c, 16, 1, 1); }, "0" "1"},
      {"subexp n=5 k=1 is near-uniform", [](bit_write_coder& c) { subexp(c, 5, 1, 4); }, "111"},
      // Within 0..9, 4 about 3 folds to 2; 9 about 8 folds from the top to 1.
      {"subexp_ref", [](bit_write_coder& c) { subexp_ref(c, 10, 1, 3, 4); subexp_ref(c, 10, 1, 8, 9); },
       "1" "0" "0" "0" "1"},
      // -2 about 0 in -3..3 is 1 about 3 in 0..6, which folds to 3.
      {"signed_subexp_ref", [](bit_write_coder& c) { signed_subexp_ref(c, 4, 1, 0, -2); }, "1" "01"},
  };
  // Each row gets a new writer, so its string starts at bit 0 and does not depend on the rows
  // before it.
  for (const row& r : rows) {
    uint8_t buf[8] = {};
    bit_writer w{buf, 0};
    bit_write_coder c(&w);
    r.put(c);
    EXPECT_EQ(bits_of(w), r.want) << r.what;
  }
}

TEST(Codes, FoldingIsABijection) {
  // Values near the reference get small codes, alternating sides: about 3, 5 is two above and
  // gives 4, 1 is two below and gives 3. Beyond twice the reference there is no partner below, so
  // 7 stays 7.
  EXPECT_EQ(fold(3, 7), 7);
  EXPECT_EQ(fold(3, 5), 4);
  EXPECT_EQ(fold(3, 1), 3);
  EXPECT_EQ(fold(3, 3), 0);
  EXPECT_EQ(fold_finite(10, 8, 9), 1);
  for (int n = 1; n <= 40; ++n)
    for (int r = 0; r < n; ++r) {
      // Counts how often each code is hit. n values that hit n codes once each leave no gaps and
      // no collisions.
      std::vector<int> hit(n, 0);
      for (int v = 0; v < n; ++v) {
        const int x = fold_finite(n, r, v);
        ASSERT_GE(x, 0);
        ASSERT_LT(x, n);
        ++hit[x];
        ASSERT_EQ(unfold_finite(n, r, x), v) << n << " " << r << " " << v;
      }
      ASSERT_EQ(std::count(hit.begin(), hit.end(), 1), n);
      EXPECT_EQ(fold_finite(n, r, r), 0);
    }
}

// Both forms code the same bit string: a fresh symbol coder turns uniform
// bits into exactly those bytes. The bit counts must match what is written.
TEST(Codes, BothFormsRoundTripAndCountTheirBits) {
  struct param {
    int n, k;
  } params[] = {{1, 0}, {2, 0}, {3, 1}, {16, 1}, {17, 2}, {64, 3}, {100, 0}, {255, 2}, {1000, 4}, {4097, 3}};
  for (const param& p : params) {
    SCOPED_TRACE(p.n);
    std::vector<uint8_t> buf(1 << 20);
    bit_writer bw{buf.data(), 0};
    symbol_writer sw;
    // Opened without a destination because the size is not known yet; it must be set before the
    // writer is closed.
    open_symbol_writer(&sw, nullptr);
    bit_write_coder bc(&bw);
    symbol_write_coder sc(&sw);
    struct coded {
      int ref, v, bits;
      bool is_signed;
    };
    std::vector<coded> list;
    // Larger ranges are sampled, since the pairs grow with the square of n: 4097 values at step 7
    // still give 586 x 586 pairs.
    const int step = p.n > 100 ? 7 : 1;
    for (int ref = 0; ref < p.n; ref += step)
      for (int v = 0; v < p.n; v += step) {
        const uint32_t before = bw.bit_offset;
        subexp_ref(bc, p.n, p.k, ref, v);
        subexp_ref(sc, p.n, p.k, ref, v);
        const int bits = int(bw.bit_offset - before);
        // The count function must agree with the bits really written, measured by the writer's
        // offset.
        EXPECT_EQ(subexp_ref_bit_count(p.n, p.k, ref, v), bits);
        list.push_back({ref, v, bits, false});
      }
    // Signed values and references run from 1 - n to n - 1. The strides are wider because this
    // range is about twice as long.
    for (int ref = 1 - p.n; ref < p.n; ref += 3 * step)
      for (int v = 1 - p.n; v < p.n; v += 5 * step) {
        const uint32_t before = bw.bit_offset;
        signed_subexp_ref(bc, p.n, p.k, ref, v);
        signed_subexp_ref(sc, p.n, p.k, ref, v);
        const int bits = int(bw.bit_offset - before);
        EXPECT_EQ(signed_subexp_ref_bit_count(p.n, p.k, ref, v), bits);
        list.push_back({ref, v, bits, true});
      }
    for (int v = 0; v < p.n; v += step) {
      near_uniform(bc, p.n, v);
      near_uniform(sc, p.n, v);
    }
    std::vector<uint8_t> sym(written_bytes(&bw) + 16);
    sw.destination = sym.data();
    close_symbol_writer(&sw);
    sym.resize(sw.size);
    EXPECT_EQ(sym, std::vector<uint8_t>(buf.begin(), buf.begin() + written_bytes(&bw)));

    bit_reader br;
    init_bit_reader(&br, buf.data(), written_bytes(&bw), nullptr, nullptr);
    symbol_reader sr;
    ASSERT_EQ(open_symbol_reader(&sr, sym.data(), uint32_t(sym.size())), 0);
    bit_read_coder bd(&br, nullptr);
    symbol_read_coder sd(&sr, nullptr);
    // Decodes in the order of writing. The reference comes from the list since it is not in the
    // stream, and the final 0 is only a placeholder for the value.
    for (const coded& c : list) {
      if (c.is_signed) {
        ASSERT_EQ(signed_subexp_ref(bd, p.n, p.k, c.ref, 0), c.v);
        ASSERT_EQ(signed_subexp_ref(sd, p.n, p.k, c.ref, 0), c.v);
      } else {
        ASSERT_EQ(subexp_ref(bd, p.n, p.k, c.ref, 0), c.v);
        ASSERT_EQ(subexp_ref(sd, p.n, p.k, c.ref, 0), c.v);
      }
    }
    for (int v = 0; v < p.n; v += step) {
      ASSERT_EQ(near_uniform(bd, p.n, 0), v);
      ASSERT_EQ(near_uniform(sd, p.n, 0), v);
    }
    // Equal offsets show that the reader took no bit too many or too few.
    EXPECT_EQ(br.bit_offset, bw.bit_offset);
  }
}

// Any bits decode to a value inside the range.
TEST(Codes, ArbitraryBitsDecodeInRange) {
  std::vector<uint8_t> junk(4096);
  uint32_t x = 99;
  // A fixed generator with defined 32-bit wraparound, so each run sees the same bytes. The top
  // byte is used because the low bits of such a generator repeat quickly.
  for (uint8_t& b : junk) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  bit_reader r;
  init_bit_reader(&r, junk.data(), uint32_t(junk.size()), nullptr, nullptr);
  bit_read_coder c(&r, nullptr);
  for (int i = 0; i < 2000; ++i) {
    // n runs from 1 to 300, k from 0 to 4, and the modulo keeps the reference inside 0 to n - 1.
    const int n = 1 + i % 300, k = i % 5, ref = (i * 7) % n;
    const int v = subexp_ref(c, n, k, ref, 0);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, n);
    // Shifting by n / 2 gives references of both signs: for n = 10 they lie in -5 to 4.
    const int s = signed_subexp_ref(c, n, k, ref - n / 2, 0);
    ASSERT_GT(s, -n);
    ASSERT_LT(s, n);
  }
}

}  // namespace
}  // namespace zeb
