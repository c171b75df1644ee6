/*
 * Turns coded intervals into bytes and sets up the reader that consumes them. A writer goes from
 * open_symbol_writer through the inline encode calls, which reach symbol_encoder_emit when a byte
 * is due, to close_symbol_writer, which flushes, copies and frees. Bytes wait in pending with
 * their carries unresolved until flush. A failed growth or symbol sets failed, which lasts until
 * the next open and makes flush return null.
 */
#include "entropy/range_coder.h"

#include <cstring>

namespace zeb {

namespace {

// Room for `extra` more pending entries, growing to 2 * capacity + extra.
bool reserve_pending(symbol_encoder* e, uint32_t extra) {
  if (e->pending_count + uint64_t(extra) <= e->pending_capacity) return true;
  const uint64_t want = 2 * uint64_t(e->pending_capacity) + extra;
  if (want > e->capacity_limit) return false;
  block_ptr<uint16_t[]> grown = block_array<uint16_t>(want);
  if (!grown) return false;
  if (e->pending_count) std::memcpy(grown.get(), e->pending.get(), e->pending_count * sizeof(uint16_t));
  e->pending = std::move(grown);
  e->pending_capacity = static_cast<uint32_t>(want);
  return true;
}

// Nothing is copied from the old buffer, as flush writes all the output bytes after this call.
bool reserve_output(symbol_encoder* e, uint32_t size) {
  if (size <= e->output_capacity) return true;
  if (size > e->capacity_limit) return false;
  block_ptr<uint8_t[]> grown = block_array<uint8_t>(size);
  if (!grown) return false;
  e->output = std::move(grown);
  e->output_capacity = size;
  return true;
}

}  // namespace

namespace detail {

// The interval state stays as it was before the step that failed.
void symbol_encoder_reject(symbol_encoder* e) {
  e->failed = -1;
  e->pending_count = 0;
}

// Here s = bit_count + shift is at least 0, so one entry is due, and a second from 8 on. Each
// entry lowers the count by 8: from bit_count -9 with shift 9, c is 7, one entry is stored and
// bit_count becomes 7 + 9 - 24 = -8.
void symbol_encoder_emit(symbol_encoder* e, uint32_t base, uint32_t range, int shift, int s) {
  if (!reserve_pending(e, 2)) return symbol_encoder_reject(e);
  uint16_t* out = e->pending.get() + e->pending_count;
  int c = e->bit_count + 16;
  uint32_t m = (1u << c) - 1;
  if (s >= 8) {
    *out++ = static_cast<uint16_t>(base >> c);
    base &= m;
    c -= 8;
    m >>= 8;
  }
  *out++ = static_cast<uint16_t>(base >> c);
  base &= m;
  e->pending_count = static_cast<uint32_t>(out - e->pending.get());
  e->base = base << shift;
  e->range = static_cast<uint16_t>(range << shift);
  e->bit_count = static_cast<int16_t>(c + shift - 24);
}

}  // namespace detail

void open_symbol_writer(symbol_writer* w, uint8_t* destination) {
  w->size = 0;
  w->destination = destination;
  symbol_encoder* e = &w->enc;
  e->output = block_array<uint8_t>(SYMBOL_WRITER_START_CAPACITY);
  e->pending = block_array<uint16_t>(SYMBOL_WRITER_START_CAPACITY);
  e->output_capacity = e->output ? SYMBOL_WRITER_START_CAPACITY : 0;
  e->pending_capacity = e->pending ? SYMBOL_WRITER_START_CAPACITY : 0;
  e->pending_count = 0;
  e->base = 0;
  e->range = 0x8000;
  e->bit_count = -9;
  e->failed = (e->output && e->pending) ? 0 : -1;
  e->capacity_limit = SYMBOL_WRITER_CAPACITY_LIMIT;
}

const uint8_t* flush(symbol_encoder* e, uint32_t* byte_count) {
  *byte_count = 0;
  if (e->failed) return nullptr;
  // The value inside the final interval with the most trailing zeros, so
  // that the fewest bits need to be emitted.
  const uint32_t low = e->base;
  const uint32_t high = low + e->range;
  // The whole run from v to v | m must fit inside the interval. With low = 1 and range 0x8000, m
  // shrinks to 0x3FFF and v becomes 0x4000. A writer that coded nothing ends with s = 9 - 9 = 0
  // and no bytes.
  int s = 9;
  uint32_t m = 0x7FFF;
  uint32_t v = (low + m) & ~m;
  while ((v | m) >= high) {
    m >>= 1;
    ++s;
    v = (low + m) & ~m;
  }
  s += e->bit_count;
  if (s > 0) {
    const uint32_t extra = uint32_t(s + 7) >> 3;
    if (!reserve_pending(e, extra)) {
      detail::symbol_encoder_reject(e);
      return nullptr;
    }
    int c = e->bit_count + 16;
    uint32_t n = (1u << c) - 1;
    do {
      e->pending[e->pending_count++] = static_cast<uint16_t>(v >> c);
      v &= n;
      c -= 8;
      n >>= 8;
      s -= 8;
    } while (s > 0);
  }
  const uint32_t count = e->pending_count;
  if (!reserve_output(e, count)) {
    detail::symbol_encoder_reject(e);
    return nullptr;
  }
  const uint16_t* pending = e->pending.get();
  uint8_t* out = e->output.get();
  uint32_t carry = 0;
  // Runs backwards because a carry moves towards earlier bytes: entries 0x12, 0x134 become 0x13,
  // 0x34.
  for (uint32_t j = count; j-- > 0;) {
    carry += pending[j];
    out[j] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  *byte_count = count;
  return out;
}

void close_symbol_writer(symbol_writer* w) {
  uint32_t count = 0;
  const uint8_t* bytes = flush(&w->enc, &count);
  // The bytes belong to the encoder's output buffer, so they are copied before it is released.
  if (bytes && count) std::memcpy(w->destination, bytes, count);
  w->size = count;
  symbol_encoder* e = &w->enc;
  e->output.reset();
  e->pending.reset();
  e->output_capacity = 0;
  e->pending_capacity = 0;
  e->pending_count = 0;
}

int open_symbol_reader(symbol_reader* r, const uint8_t* data, uint32_t length) {
  if (length > 0 && !data) return -1;
  r->start = data;
  r->end = data ? data + length : data;
  symbol_decoder* d = &r->dec;
  d->next_byte = r->start;
  d->data_end = r->end;
  d->window = 0x7FFFFFFF;
  d->range = 0x8000;
  d->bit_count = -15;
  d->failed = 0;
  d->end_mark = 0;
  // Comes last because it reads the fields set above. With bit_count at -15 the first byte lands
  // at shift 23, and up to three bytes are taken in.
  load_bytes(d);
  return 0;
}

}  // namespace zeb
