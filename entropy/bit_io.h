// Plain bit writer and reader, most significant bit first: the uncompressed
// frame header and the size fields patched in after the tiles are coded.
#pragma once
#include <cstdint>

namespace zeb {

struct bit_writer {
  uint8_t* data = nullptr;
  uint32_t bit_offset = 0;  // bits written so far
};

// Called when a read runs past data_end; the decoder's raises its fault.
using bit_reader_error_fn = void (*)(void* user);

struct bit_reader {
  const uint8_t* data = nullptr;
  const uint8_t* data_end = nullptr;
  uint32_t bit_offset = 0;
  bit_reader_error_fn error_callback = nullptr;
  void* error_data = nullptr;
};

// Starting a new byte clears its other bits, so the buffer needs no clearing.
inline void put_bit(bit_writer* w, int b) {
  const uint32_t p = w->bit_offset;
  uint8_t* byte = w->data + (p >> 3);
  const int shift = 7 - int(p & 7);
  if ((p & 7) == 0)
    *byte = static_cast<uint8_t>((b & 1) << 7);
  else
    *byte = static_cast<uint8_t>((*byte & ~(1u << shift)) | (uint32_t(b & 1) << shift));
  w->bit_offset = p + 1;
}

// Bits n-1 down to 0 of v (n <= 32).
void put_bits(bit_writer* w, uint32_t v, int n);
// n + 1 bits: bits n down to 0 of v in two's complement.
void put_signed_bits(bit_writer* w, int32_t v, int n);
// As put_bits, but only the written bits change: later data in the same
// bytes survives. For fields filled in at a saved position.
void patch_bits(bit_writer* w, uint32_t v, int n);
inline uint32_t written_bytes(const bit_writer* w) { return (w->bit_offset + 7) >> 3; }

void init_bit_reader(bit_reader* r, const uint8_t* data, uint32_t length,
                     bit_reader_error_fn error_callback, void* error_data);
// Past the end: calls the error callback (when set) and returns 0 without
// advancing.
inline int get_bit(bit_reader* r) {
  const uint32_t p = r->bit_offset;
  if ((p >> 3) < uint64_t(r->data_end - r->data)) {
    r->bit_offset = p + 1;
    return (r->data[p >> 3] >> (7 - (p & 7))) & 1;
  }
  if (r->error_callback) r->error_callback(r->error_data);
  return 0;
}
uint32_t get_bits(bit_reader* r, int n);        // n <= 32, most significant first
int32_t get_signed_bits(bit_reader* r, int n);  // n + 1 bits, sign from bit n (n <= 31)
inline uint32_t consumed_bytes(const bit_reader* r) { return (r->bit_offset + 7) >> 3; }

}  // namespace zeb
