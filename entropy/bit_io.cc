/*
 * Builds multi-bit fields from single-bit puts and gets, most significant bit first, so the
 * end-of-data test in get_bit applies to each bit.
 */
#include "entropy/bit_io.h"

namespace zeb {

void put_bits(bit_writer* w, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) put_bit(w, (v >> i) & 1);
}

void put_signed_bits(bit_writer* w, int32_t v, int n) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = n; i >= 0; --i) put_bit(w, (u >> i) & 1);
}

// put_bit clears the rest of a byte it opens, which would wipe data behind a patched field; here
// each bit is masked in alone.
void patch_bits(bit_writer* w, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    const uint32_t p = w->bit_offset++;
    const int shift = 7 - int(p & 7);
    uint8_t* byte = w->data + (p >> 3);
    *byte = static_cast<uint8_t>((*byte & ~(1u << shift)) | (((v >> i) & 1) << shift));
  }
}

void init_bit_reader(bit_reader* r, const uint8_t* data, uint32_t length,
                     bit_reader_error_fn error_callback, void* error_data) {
  r->data = data;
  r->data_end = data ? data + length : data;
  r->bit_offset = 0;
  r->error_callback = error_callback;
  r->error_data = error_data;
}

uint32_t get_bits(bit_reader* r, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | uint32_t(get_bit(r));
  return v;
}

int32_t get_signed_bits(bit_reader* r, int n) {
  const uint32_t u = get_bits(r, n + 1);
  // Flipping the sign bit and subtracting its weight extends the sign: with n = 3, bits 1110 give
  // (14 ^ 8) - 8 = -2.
  const uint32_t sign = 1u << n;
  return static_cast<int32_t>(int64_t(u ^ sign) - int64_t(sign));
}

}  // namespace zeb
