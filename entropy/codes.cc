#include "entropy/codes.h"

#include <bit>

namespace zeb {

namespace {

// The codes are written once over these bit sinks and sources.
struct plain_sink {
  bit_writer* w;
  void bit(int b) { put_bit(w, b); }
  void bits(uint32_t v, int n) { put_bits(w, v, n); }
};
struct symbol_sink {
  symbol_writer* w;
  void bit(int b) { encode_bit(w, b); }
  void bits(uint32_t v, int n) { encode_bits(w, v, n); }
};
struct counting_sink {
  int count = 0;
  void bit(int) { ++count; }
  void bits(uint32_t, int n) { count += n; }
};
struct plain_source {
  bit_reader* r;
  int bit() { return get_bit(r); }
  uint32_t bits(int n) { return get_bits(r, n); }
};
struct symbol_source {
  symbol_reader* r;
  int bit() { return decode_bit(r); }
  uint32_t bits(int n) { return decode_bits(r, n); }
};

template <class Sink>
void write_near_uniform(Sink& out, int n, int v) {
  if (n <= 1) return;
  const int l = std::bit_width(unsigned(n - 1));
  const int64_t m = (int64_t(1) << l) - n;
  if (v < m) {
    out.bits(uint32_t(v), l - 1);
  } else {
    out.bits(uint32_t(m + ((v - m) >> 1)), l - 1);
    out.bit(int((v - m) & 1));
  }
}

template <class Source>
int read_near_uniform(Source& in, int n) {
  if (n <= 1) return 0;
  const int l = std::bit_width(unsigned(n - 1));
  const int64_t m = (int64_t(1) << l) - n;
  const int64_t w = in.bits(l - 1);
  return int(w < m ? w : 2 * w - m + in.bit());
}

// Group widths grow from 2^k by doubling; 64-bit so that large n cannot
// overflow the running bounds.
template <class Sink>
void write_subexp(Sink& out, int n, int k, int v) {
  int64_t mk = 0;
  for (int i = 0;; ++i) {
    const int b = i == 0 ? k : k + i - 1;
    const int64_t a = int64_t(1) << b;
    if (n <= mk + 3 * a) {
      write_near_uniform(out, int(n - mk), int(v - mk));
      return;
    }
    const int t = v >= mk + a;
    out.bit(t);
    if (!t) {
      out.bits(uint32_t(v - mk), b);
      return;
    }
    mk += a;
  }
}

template <class Source>
int read_subexp(Source& in, int n, int k) {
  int64_t mk = 0;
  for (int i = 0;; ++i) {
    const int b = i == 0 ? k : k + i - 1;
    const int64_t a = int64_t(1) << b;
    if (n <= mk + 3 * a) return int(mk + read_near_uniform(in, int(n - mk)));
    if (!in.bit()) return int(mk + in.bits(b));
    mk += a;
  }
}

}  // namespace

void put_near_uniform(bit_writer* w, int n, int v) {
  plain_sink s{w};
  write_near_uniform(s, n, v);
}
int get_near_uniform(bit_reader* r, int n) {
  plain_source s{r};
  return read_near_uniform(s, n);
}
void encode_near_uniform(symbol_writer* w, int n, int v) {
  symbol_sink s{w};
  write_near_uniform(s, n, v);
}
int decode_near_uniform(symbol_reader* r, int n) {
  symbol_source s{r};
  return read_near_uniform(s, n);
}

void put_subexp(bit_writer* w, int n, int k, int v) {
  plain_sink s{w};
  write_subexp(s, n, k, v);
}
int get_subexp(bit_reader* r, int n, int k) {
  plain_source s{r};
  return read_subexp(s, n, k);
}
void encode_subexp(symbol_writer* w, int n, int k, int v) {
  symbol_sink s{w};
  write_subexp(s, n, k, v);
}
int decode_subexp(symbol_reader* r, int n, int k) {
  symbol_source s{r};
  return read_subexp(s, n, k);
}

void put_subexp_ref(bit_writer* w, int n, int k, int ref, int v) {
  put_subexp(w, n, k, fold_finite(n, ref, v));
}
int get_subexp_ref(bit_reader* r, int n, int k, int ref) {
  return unfold_finite(n, ref, get_subexp(r, n, k));
}
void encode_subexp_ref(symbol_writer* w, int n, int k, int ref, int v) {
  encode_subexp(w, n, k, fold_finite(n, ref, v));
}
int decode_subexp_ref(symbol_reader* r, int n, int k, int ref) {
  return unfold_finite(n, ref, decode_subexp(r, n, k));
}

void put_signed_subexp_ref(bit_writer* w, int n, int k, int ref, int v) {
  put_subexp_ref(w, 2 * n - 1, k, ref + n - 1, v + n - 1);
}
int get_signed_subexp_ref(bit_reader* r, int n, int k, int ref) {
  return get_subexp_ref(r, 2 * n - 1, k, ref + n - 1) - (n - 1);
}
void encode_signed_subexp_ref(symbol_writer* w, int n, int k, int ref, int v) {
  encode_subexp_ref(w, 2 * n - 1, k, ref + n - 1, v + n - 1);
}
int decode_signed_subexp_ref(symbol_reader* r, int n, int k, int ref) {
  return decode_subexp_ref(r, 2 * n - 1, k, ref + n - 1) - (n - 1);
}

int subexp_ref_bit_count(int n, int k, int ref, int v) {
  counting_sink s;
  write_subexp(s, n, k, fold_finite(n, ref, v));
  return s.count;
}
int signed_subexp_ref_bit_count(int n, int k, int ref, int v) {
  return subexp_ref_bit_count(2 * n - 1, k, ref + n - 1, v + n - 1);
}

}  // namespace zeb
