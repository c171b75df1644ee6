#include "io/input_source.h"

#include <cerrno>
#include <cstring>

namespace zeb {

int read_with_retry(void* buffer, size_t size, FILE* file) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t len = 0;
  int retries = 0;
  while (!std::feof(file) && len < size && retries < 5) {
    errno = 0;
    len += std::fread(p + len, 1, size - len, file);
    if (std::ferror(file)) {
      const int err = errno;
      if (err != EINTR && err != EAGAIN) {
        std::fprintf(stderr, "Error reading file: %u of %u bytes read, %d: %s\n", (unsigned)len,
                     (unsigned)size, err, std::strerror(err));
        return 0;
      }
      // Interrupted or not ready yet (a pipe): try again.
      std::clearerr(file);
    }
    ++retries;
  }
  if (!std::feof(file) && len != size) {
    const int err = errno;
    std::fprintf(stderr, "Error reading file: %u of %u bytes read, error: %d, retries: %d, %d: %s\n",
                 (unsigned)len, (unsigned)size, std::ferror(file), retries, err, std::strerror(err));
  }
  return len == size;
}

int input_read(input_source* in, void* buffer, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  if (in->detect_pos < in->detect_count) {
    size_t n = in->detect_count - in->detect_pos;
    if (n > size) n = size;
    std::memcpy(p, in->detect + in->detect_pos, n);
    in->detect_pos += n;
    p += n;
    size -= n;
  }
  return size == 0 ? 1 : read_with_retry(p, size, in->file);
}

int read_raw_frame(input_source* in, image_desc* pic) {
  const size_t bytes = (pic->format & FMT_FLAG_16BIT) ? 2 : 1;
  const bool v_first = (pic->format & FMT_FLAG_V_FIRST) != 0;
  for (int i = 0; i < 3; ++i) {
    const int plane = (v_first && i > 0) ? 3 - i : i;
    const size_t row = bytes * plane_width_of(pic, plane);
    const unsigned rows = plane_height_of(pic, plane);
    uint8_t* dst = pic->planes[plane];
    for (unsigned y = 0; y < rows; ++y, dst += pic->stride[plane]) {
      if (!input_read(in, dst, row)) return 1;
    }
  }
  return 0;
}

}  // namespace zeb
