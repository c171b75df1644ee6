/*
 * Reads uncompressed pictures row by row and checks their sample range. read_raw_frame gets its
 * rows from input_read, which hands out the buffered detection bytes before it turns to
 * read_with_retry for the rest. detect_pos and the file position together form the reading
 * position, so code that read the file directly while detection bytes remain would take data out
 * of order.
 */
#include "io/input_source.h"

#include <cerrno>
#include <cstring>

namespace zeb {

int read_with_retry(void* buffer, size_t size, FILE* file, size_t* got) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t len = 0;
  int retries = 0;
  while (!std::feof(file) && len < size && retries < 5) {
    // Cleared so that the value examined after a failed read comes from this read.
    errno = 0;
    len += std::fread(p + len, 1, size - len, file);
    if (std::ferror(file)) {
      const int err = errno;
      if (err != EINTR && err != EAGAIN) {
        std::fprintf(stderr, "Error reading file: %u of %u bytes read, %d: %s\n", (unsigned)len,
                     (unsigned)size, err, std::strerror(err));
        if (got) *got = len;
        return 0;
      }
      // Interrupted or not ready yet (a pipe): try again.
      std::clearerr(file);
    }
    // A short read without an error also counts as an attempt, so the loop ends even when no data
    // arrives.
    ++retries;
  }
  // A plain end of file prints nothing here; the caller sees it from the 0 result and the byte
  // count.
  if (!std::feof(file) && len != size) {
    const int err = errno;
    std::fprintf(stderr, "Error reading file: %u of %u bytes read, error: %d, retries: %d, %d: %s\n",
                 (unsigned)len, (unsigned)size, std::ferror(file), retries, err, std::strerror(err));
  }
  if (got) *got = len;
  return len == size;
}

int input_read(input_source* in, void* buffer, size_t size, size_t* got) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t buffered = 0;
  if (in->detect_pos < in->detect_count) {
    buffered = in->detect_count - in->detect_pos;
    // With 4 bytes buffered and 3 wanted, 3 are copied and the last one waits for the next call.
    if (buffered > size) buffered = size;
    std::memcpy(p, in->detect + in->detect_pos, buffered);
    in->detect_pos += buffered;
    p += buffered;
    size -= buffered;
  }
  size_t from_file = 0;
  // When the buffered bytes cover the request, the file is not touched and its end-of-file state
  // stays as it was.
  const int ok = size == 0 ? 1 : read_with_retry(p, size, in->file, &from_file);
  if (got) *got = buffered + from_file;
  return ok;
}

int read_raw_frame(input_source* in, image_desc* pic) {
  const size_t bytes = (pic->format & FMT_FLAG_16BIT) ? 2 : 1;
  const bool v_first = ((in->format | pic->format) & FMT_FLAG_V_FIRST) != 0;
  size_t want = 0;
  for (int p = 0; p < 3; ++p) want += bytes * plane_width_of(pic, p) * plane_height_of(pic, p);
  size_t done = 0;
  for (int i = 0; i < 3; ++i) {
    // For V-first input, i = 1 gives plane 2 and i = 2 gives plane 1; luma stays first.
    const int plane = (v_first && i > 0) ? 3 - i : i;
    const size_t row = bytes * plane_width_of(pic, plane);
    const unsigned rows = plane_height_of(pic, plane);
    uint8_t* dst = pic->planes[plane];
    // Only the visible samples are read; the step by stride leaves row padding untouched.
    for (unsigned y = 0; y < rows; ++y, dst += pic->stride[plane]) {
      size_t got = 0;
      if (!input_read(in, dst, row, &got)) {
        // Bytes of the failed row count too, so a picture cut inside its first row is an error and
        // not a clean end.
        done += got;
        // Nothing of this picture and a clean end of file: the input is over.
        if (done == 0 && std::feof(in->file) && !std::ferror(in->file)) return RAW_READ_END;
        std::fprintf(stderr, "Error reading raw frame data: %zu of %zu bytes read.\n", done, want);
        return RAW_READ_ERROR;
      }
      done += got;
    }
  }
  return RAW_READ_OK;
}

bool samples_above_depth(const image_desc* pic, unsigned bit_depth) {
  // An unknown depth of 0 leaves here as well, and at 16 bits no sample can exceed the maximum.
  if (!(pic->format & FMT_FLAG_16BIT) || bit_depth >= 16 || bit_depth <= 8) return false;
  // For 10 bits max is 1023, so ~max keeps bits 10 to 15: a sample of 1023 leaves 0, one of 1024
  // leaves 1024.
  const uint16_t max = (uint16_t)((1u << bit_depth) - 1);
  for (int p = 0; p < 3; ++p) {
    const unsigned w = plane_width_of(pic, p), h = plane_height_of(pic, p);
    const uint8_t* row = pic->planes[p];
    for (unsigned y = 0; y < h; ++y, row += pic->stride[p]) {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(row);
      uint16_t any = 0;
      // Or-ing the excess bits keeps the loop branch-free.
      for (unsigned x = 0; x < w; ++x) any |= (uint16_t)(s[x] & ~max);
      // Tested once per row, so the scan stops after the first row with an excess sample.
      if (any) return true;
    }
  }
  return false;
}

}  // namespace zeb
