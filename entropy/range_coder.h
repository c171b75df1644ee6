// The multi-symbol range coder of tile data and the compressed header.
//
// Probabilities are 15-bit (f = P(bit is 1) in 1/32768, 1..32767) or 8-bit
// (p = P(bit is 0) in 1/256, 1..255, converted at each use). CDFs are in the
// tail form of entropy/prob_adapt.h. The coder keeps a 16-bit range and
// multiplies its top 8 bits by the probability; the encoder holds back every
// byte as a 16-bit pending entry so that carries are resolved once, at flush.
#pragma once
#include <bit>
#include <cstdint>

#include "entropy/prob_adapt.h"
#include "platform/mem.h"

namespace zeb {

constexpr uint32_t SYMBOL_WRITER_START_CAPACITY = 62025;
// Neither encoder buffer grows past this many entries; a span that needs more
// fails like an allocation would (and the doubling stays far from 32-bit
// overflow).
constexpr uint32_t SYMBOL_WRITER_CAPACITY_LIMIT = 1u << 30;

struct symbol_encoder {
  block_ptr<uint8_t[]> output;  // final bytes, filled by flush
  uint32_t output_capacity = 0;
  block_ptr<uint16_t[]> pending;  // one entry per byte before carries; may exceed 255
  uint32_t pending_capacity = 0;
  uint32_t pending_count = 0;
  uint32_t base = 0;         // low end of the interval, bits not yet emitted
  uint16_t range = 0x8000;   // 32768..65535 after every renormalisation
  int16_t bit_count = -9;    // bits base may take before the next byte is due
  int failed = 0;            // -1 after a failed growth or an uncodable symbol
  uint32_t capacity_limit = SYMBOL_WRITER_CAPACITY_LIMIT;
};

struct symbol_writer {
  uint32_t size = 0;  // bytes produced, valid after closing
  uint8_t* destination = nullptr;
  symbol_encoder enc;
};

struct symbol_decoder {
  const uint8_t* next_byte = nullptr;
  const uint8_t* data_end = nullptr;
  uint32_t window = 0;      // complemented: unloaded bits read as ones
  uint16_t range = 0x8000;
  int16_t bit_count = -15;  // loaded bits below the top 16 of window
  int failed = 0;
  // Once the data has ended: end_mark - bit_count is how many bits the
  // window has taken in beyond the last byte (see symbol_reader_bits_past_end).
  int32_t end_mark = 0;
};

struct symbol_reader {
  const uint8_t* start = nullptr;
  const uint8_t* end = nullptr;
  symbol_decoder dec;
};

// 8-bit probability of a 0 to 15-bit probability of a 1.
inline uint32_t prob8_to_15(int p) { return (0x7FFFFFu - uint32_t(p) * 32767u) >> 8; }

// ---- writer ----

void open_symbol_writer(symbol_writer* w, uint8_t* destination);
// Flushes and copies the span's bytes to destination (the caller guarantees
// room), sets size (0 when the writer failed) and frees the buffers.
void close_symbol_writer(symbol_writer* w);
// Ends the span: returns the final bytes and their number, or null and 0
// when the encoder failed (it is then left failed).
const uint8_t* flush(symbol_encoder* e, uint32_t* byte_count);

namespace detail {
// Out-of-line part of the renormalisation: emits one or two pending entries.
void symbol_encoder_emit(symbol_encoder* e, uint32_t base, uint32_t range, int shift, int s);
void symbol_encoder_reject(symbol_encoder* e);

inline void symbol_encoder_renormalize(symbol_encoder* e, uint32_t base, uint32_t range) {
  const int shift = std::countl_zero(static_cast<uint16_t>(range));
  const int s = e->bit_count + shift;
  if (s >= 0) {
    symbol_encoder_emit(e, base, range, shift, s);
    return;
  }
  e->base = base << shift;
  e->range = static_cast<uint16_t>(range << shift);
  e->bit_count = static_cast<int16_t>(s);
}
}  // namespace detail

inline void encode_bool15(symbol_writer* w, int bit, uint32_t f) {
  symbol_encoder* e = &w->enc;
  const uint32_t r = e->range;
  const uint32_t v = ((r >> 8) * f) >> 7;
  uint32_t base = e->base, range;
  if (bit) {
    base += r - v;
    range = v;
  } else {
    range = r - v;
  }
  // Only a probability outside 1..32767 empties a part.
  if (range - 1 >= r) return detail::symbol_encoder_reject(e);
  detail::symbol_encoder_renormalize(e, base, range);
}

inline void encode_bool8(symbol_writer* w, int bit, int p) { encode_bool15(w, bit, prob8_to_15(p)); }
inline void encode_bit(symbol_writer* w, int bit) { encode_bool15(w, bit, 16384); }
inline void encode_bits(symbol_writer* w, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) encode_bit(w, (value >> i) & 1);
}

// Codes symbol (0..n-1) with cdf, leaving cdf alone. A symbol whose interval
// is empty cannot be coded; it fails the writer.
inline void encode_cdf(symbol_writer* w, int symbol, const uint16_t* cdf, int n) {
  (void)n;
  symbol_encoder* e = &w->enc;
  const uint32_t r = e->range, r8 = r >> 8;
  const uint32_t v = (r8 * cdf[symbol]) >> 7;
  uint32_t base = e->base, range;
  if (symbol > 0) {
    const uint32_t u = (r8 * cdf[symbol - 1]) >> 7;
    base += r - u;
    range = u - v;
  } else {
    range = r - v;
  }
  if (range - 1 >= r) return detail::symbol_encoder_reject(e);
  detail::symbol_encoder_renormalize(e, base, range);
}

inline void encode_symbol(symbol_writer* w, int symbol, uint16_t* cdf, int n) {
  encode_cdf(w, symbol, cdf, n);
  update_cdf(cdf, symbol, n);
}

// ---- reader ----

// Fails (non-zero) only for a null data pointer with a non-zero length. Bytes
// past the end of the span read as zeros.
int open_symbol_reader(symbol_reader* r, const uint8_t* data, uint32_t length);
inline int symbol_reader_failed(const symbol_reader* r) { return r->dec.failed; }

// How far a valid span's reader may run past its end, in bits. The decoder's
// comparison window takes in 15 bits of data when it opens and one more for
// every bit of renormalisation shift, and both coders shift alike. The flush
// emits at least as many bits as the encoder's total shift, rounded up to
// whole bytes, so after the span's last symbol the window reaches at most 15
// bits past the last byte (exactly 15 when the flush needs no extra bit and
// the shift is a whole number of bytes). More means the symbols were decoded
// from data that was never written.
constexpr int32_t SYMBOL_READER_END_ALLOWANCE_BITS = 15;

// Bits of zero data the reader has taken into its window beyond the span's
// last byte (0 while data remains).
inline int32_t symbol_reader_bits_past_end(const symbol_reader* r) {
  const symbol_decoder* d = &r->dec;
  if (d->next_byte < d->data_end) return 0;
  const int32_t past = d->end_mark - d->bit_count;
  return past > 0 ? past : 0;
}
inline bool symbol_reader_overran(const symbol_reader* r) {
  return symbol_reader_bits_past_end(r) > SYMBOL_READER_END_ALLOWANCE_BITS;
}

inline void load_bytes(symbol_decoder* d) {
  int s = 8 - d->bit_count;
  uint32_t window = d->window;
  int bit_count = d->bit_count;
  const uint8_t* next = d->next_byte;
  const uint8_t* end = d->data_end;
  while (s >= 0 && next < end) {
    window ^= uint32_t(*next++) << s;
    bit_count += 8;
    s -= 8;
  }
  // At the end no more loads happen; the complemented window already holds
  // the ones that stand for zero bytes. bit_count restarts high enough that
  // this branch comes back only after 0x4000 more bits; end_mark carries the
  // count over each restart, so that the loop itself counts nothing.
  if (next >= end) {
    d->end_mark += 0x4000 - bit_count;
    bit_count = 0x4000;
  }
  d->window = window;
  d->bit_count = static_cast<int16_t>(bit_count);
  d->next_byte = next;
}

namespace detail {
inline void symbol_decoder_renormalize(symbol_decoder* d, uint32_t window, uint32_t range) {
  const int shift = std::countl_zero(static_cast<uint16_t>(range));
  d->bit_count = static_cast<int16_t>(d->bit_count - shift);
  d->window = ((window + 1) << shift) - 1;  // shifts in ones
  d->range = static_cast<uint16_t>(range << shift);
  if (d->bit_count < 0) load_bytes(d);
}
}  // namespace detail

inline int decode_bool15(symbol_reader* rd, uint32_t f) {
  symbol_decoder* d = &rd->dec;
  const uint32_t r = d->range;
  const uint32_t v = ((r >> 8) * f) >> 7;
  const uint32_t split = v << 16;
  uint32_t window = d->window, range;
  int bit;
  if (window < split) {
    bit = 1;
    range = v;
  } else {
    bit = 0;
    window -= split;
    range = r - v;
  }
  detail::symbol_decoder_renormalize(d, window, range);
  return bit;
}

inline int decode_bool8(symbol_reader* rd, int p) { return decode_bool15(rd, prob8_to_15(p)); }
inline int decode_bit(symbol_reader* rd) { return decode_bool15(rd, 16384); }
inline uint32_t decode_bits(symbol_reader* rd, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | uint32_t(decode_bit(rd));
  return v;
}

// Walks the CDF from symbol 0. The last symbol is taken without reading
// cdf[n-1], so a damaged table can never lead the walk past the array.
inline int decode_cdf(symbol_reader* rd, const uint16_t* cdf, int n) {
  symbol_decoder* d = &rd->dec;
  const uint32_t r = d->range, r8 = r >> 8;
  const uint32_t c = d->window >> 16;
  uint32_t u = r, v = 0;
  int k = 0;
  for (; k < n - 1; ++k) {
    v = (r8 * cdf[k]) >> 7;
    if (c >= v) break;
    u = v;
  }
  if (k >= n - 1) v = 0;
  detail::symbol_decoder_renormalize(d, d->window - (v << 16), u - v);
  return k;
}

inline int decode_symbol(symbol_reader* rd, uint16_t* cdf, int n) {
  const int s = decode_cdf(rd, cdf, n);
  update_cdf(cdf, s, n);
  return s;
}

}  // namespace zeb
