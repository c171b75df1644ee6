// The coders every syntax structure is written over. A structure is one
// function template over a coder, instantiated for the writer, the reader
// and a cost or size counter, so that encoder and decoder cannot drift.
//
// Every call codes one element and returns its value: a writer codes the
// value it is given, a reader ignores it and returns what it read, a counter
// returns it and adds its cost. A template therefore passes the writer's
// value and carries on with the result:
//   skip = c.bool8(bi->skip != 0, fc->skip[ctx]);
//
// Two kinds of validation:
// - c.check(ok, status, format, ...) guards what a reader read: a false ok
//   raises the decoder's fault (status and detail) through the reader's
//   record, which leaves when the record is armed; otherwise the call
//   returns false and the template gives up. Writers and counters return
//   true: they code what they are given.
// - c.fits(ok) guards that what a writer was given can be coded at all: a
//   false ok makes writers and counters give up. Readers return true.
// c.keep(field, v) stores a value a reader read into the record it fills;
// writers and counters leave their input record alone.
//
// Bit-level coders (the uncompressed header): bit, bits, signed_bits.
// Symbol-level coders (the compressed header and tile data) add bool8 (an
// 8-bit probability of a 0), bool15 (a 15-bit probability of a 1), symbol
// (an adaptive CDF, adapted after coding) and cdf (a CDF left as it is).
#pragma once
#include <array>
#include <cstdint>

#include "common/rd_cost.h"
#include "entropy/bit_io.h"
#include "entropy/range_coder.h"
#include "platform/fault.h"

namespace zeb {

// Cost in 1/512 bit of an interval of i / 32768 (i = 0..32768): -log2 of
// it, an empty one as much as the narrowest.
extern const std::array<uint16_t, 32769> interval_cost;
// Cost of symbol s of a tail-form CDF.
inline int cdf_symbol_cost(const uint16_t* cdf, int s) {
  const int interval = (s == 0 ? 32768 : cdf[s - 1]) - cdf[s];
  return interval_cost[interval > 0 ? interval : 0];
}
// Cost of a bit under a 15-bit probability f of a 1.
inline int bool15_cost(uint32_t f, int bit) { return interval_cost[bit ? f : 32768 - f]; }

namespace detail {
inline uint32_t low_bits(uint32_t v, int n) { return n >= 32 ? v : v & ((1u << n) - 1); }
inline int32_t signed_low_bits(int32_t v, int n) {
  const uint32_t sign = 1u << n;
  const uint32_t u = low_bits(uint32_t(v), n + 1);
  return int32_t(int64_t(u ^ sign) - int64_t(sign));
}
template <class... A>
void raise_detail(fault_record* err, int status, const char* format, A... args) {
  if (!err) return;
  if constexpr (sizeof...(A) == 0)
    raise_fault(err, status, "%s", format);
  else
    raise_fault(err, status, format, args...);
}
}  // namespace detail

// Shared by the writers and the counters.
struct coding_side {
  static constexpr bool reading = false;
  template <class... A>
  bool check(bool, int, const char*, A...) {
    return true;
  }
  bool fits(bool ok) { return ok; }
  template <class T, class V>
  void keep(T&, V) {}
};

struct reading_side {
  static constexpr bool reading = true;
  fault_record* err = nullptr;
  template <class... A>
  bool check(bool ok, int status, const char* format, A... args) {
    if (!ok) detail::raise_detail(err, status, format, args...);
    return ok;
  }
  bool fits(bool) { return true; }
  template <class T, class V>
  void keep(T& field, V v) {
    field = static_cast<T>(v);
  }
};

// ---- bit level ----

// Plain bits of both writers.
template <class W, void (*put_one)(W*, int), void (*put_many)(W*, uint32_t, int)>
struct bit_emitting_side : coding_side {
  W* w;
  explicit bit_emitting_side(W* writer) : w(writer) {}
  int bit(int v) {
    put_one(w, v & 1);
    return v & 1;
  }
  uint32_t bits(uint32_t v, int n) {
    put_many(w, v, n);
    return detail::low_bits(v, n);
  }
};

struct bit_write_coder : bit_emitting_side<bit_writer, put_bit, put_bits> {
  using bit_emitting_side::bit_emitting_side;
  // n + 1 bits in two's complement.
  int32_t signed_bits(int32_t v, int n) {
    put_signed_bits(w, v, n);
    return detail::signed_low_bits(v, n);
  }
  uint32_t position() const { return w->bit_offset; }
};

// Plain bits of both readers; faults go to `record`.
template <class R, int (*get_one)(R*), uint32_t (*get_many)(R*, int)>
struct bit_taking_side : reading_side {
  R* r;
  bit_taking_side(R* reader, fault_record* record) : r(reader) { err = record; }
  int bit(int) { return get_one(r); }
  uint32_t bits(uint32_t, int n) { return get_many(r, n); }
};

struct bit_read_coder : bit_taking_side<bit_reader, get_bit, get_bits> {
  using bit_taking_side::bit_taking_side;
  int32_t signed_bits(int32_t, int n) { return get_signed_bits(r, n); }
  uint32_t position() const { return r->bit_offset; }
};

// Counters add up what the elements take; a plain bit counts Unit.
template <int Unit>
struct counting_side : coding_side {
  int64_t cost = 0;
  int bit(int v) {
    cost += Unit;
    return v & 1;
  }
  uint32_t bits(uint32_t v, int n) {
    cost += int64_t(Unit) * n;
    return detail::low_bits(v, n);
  }
};

// Counts the bits a structure takes.
struct bit_count_coder : counting_side<1> {
  int32_t signed_bits(int32_t v, int n) {
    cost += n + 1;
    return detail::signed_low_bits(v, n);
  }
  uint32_t position() const { return uint32_t(cost); }
};

// ---- symbol level ----

struct symbol_write_coder : bit_emitting_side<symbol_writer, encode_bit, encode_bits> {
  using bit_emitting_side::bit_emitting_side;
  int bool8(int v, int p) {
    encode_bool8(w, v, p);
    return v;
  }
  int bool15(int v, uint32_t f) {
    encode_bool15(w, v, f);
    return v;
  }
  int symbol(int v, uint16_t* cdf, int n) {
    encode_symbol(w, v, cdf, n);
    return v;
  }
  int cdf(int v, const uint16_t* cdf, int n) {
    encode_cdf(w, v, cdf, n);
    return v;
  }
};

struct symbol_read_coder : bit_taking_side<symbol_reader, decode_bit, decode_bits> {
  using bit_taking_side::bit_taking_side;
  int bool8(int, int p) { return decode_bool8(r, p); }
  int bool15(int, uint32_t f) { return decode_bool15(r, f); }
  int symbol(int, uint16_t* cdf, int n) { return decode_symbol(r, cdf, n); }
  int cdf(int, const uint16_t* cdf, int n) { return decode_cdf(r, cdf, n); }
};

// Prices in 1/512 bit, adapting nothing.
struct pricing_side : counting_side<512> {
  int bool8(int v, int p) {
    cost += bit_cost(p, v);
    return v;
  }
};

// Prices what a writer would code under the probabilities as they stand.
struct symbol_cost_coder : pricing_side {
  int bool15(int v, uint32_t f) {
    cost += bool15_cost(f, v);
    return v;
  }
  int symbol(int v, const uint16_t* cdf, int) {
    cost += cdf_symbol_cost(cdf, v);
    return v;
  }
  int cdf(int v, const uint16_t* cdf, int n) { return symbol(v, cdf, n); }
};

// Prices with cost tables filled from the probabilities beforehand: where a
// symbol coder takes a CDF, this one takes the row of its symbol costs.
struct table_cost_coder : pricing_side {
  int symbol(int v, const int* costs, int) {
    cost += costs[v];
    return v;
  }
};

}  // namespace zeb
