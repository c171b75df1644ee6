/*
 * Parses the IVF file header and then reads frames one after another from the current file
 * position. The file header must be consumed first, because ivf_read_frame expects a 12-byte frame
 * header wherever the file stands. Failures come back as constant message strings for the caller
 * to report; nothing is printed here.
 */
#include "io/ivf_reader.h"

#include <cstring>

namespace zeb {

namespace {

// Bytes are widened before the shift, so a top byte of 128 or more does not overflow a signed int,
// and the result does not depend on the host's byte order.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// Returns null on success. The info fields are written only after all three checks pass, and the
// fourcc is stored without being judged.
const char* ivf_parse_file_header(const uint8_t header[32], ivf_file_info* info) {
  if (std::memcmp(header, "DKIF", 4) != 0) return "Not an IVF file";
  if (le16(header + 4) != 0) return "Unsupported IVF version";
  if (le16(header + 6) != 32) return "Invalid IVF header size";
  info->fourcc = le32(header + 8);
  info->width = le16(header + 12);
  info->height = le16(header + 14);
  // The denominator comes first in the file: 30 then 1 means a time unit of 1/30 second.
  const uint32_t den = le32(header + 16), num = le32(header + 20);
  // A timebase that does not fit an int is not one we can use; treat it as unknown.
  info->timebase_den = den <= 0x7FFFFFFF ? int(den) : 0;
  info->timebase_num = num <= 0x7FFFFFFF ? int(num) : 0;
  info->frame_count = le32(header + 24);
  return nullptr;
}

// The first count bytes were already taken from the file, so with 4 of them only 28 more are read.
const char* ivf_read_file_header(FILE* file, const uint8_t* already, size_t count, ivf_file_info* info) {
  uint8_t header[32];
  if (count > sizeof header) return "Invalid IVF header size";
  if (count) std::memcpy(header, already, count);
  if (std::fread(header + count, 1, sizeof header - count, file) != sizeof header - count)
    return "Truncated IVF file header";
  return ivf_parse_file_header(header, info);
}

int ivf_read_frame(FILE* file, frame_bytes* out, int64_t* pts, const char** error) {
  uint8_t header[12];
  const size_t got = std::fread(header, 1, sizeof header, file);
  // No bytes at the end of the file is the normal end; 1 to 11 bytes are a truncated header.
  if (got == 0 && std::feof(file)) return 0;
  if (got != sizeof header) {
    *error = "Truncated IVF frame header";
    return -1;
  }
  const uint32_t size = le32(header);
  if (size == 0) {
    *error = "Empty IVF frame";
    return -1;
  }
  if (size > IVF_MAX_FRAME_SIZE) {
    *error = "IVF frame size exceeds the limit";
    return -1;
  }
  // Read in steps so that a damaged size in a short file costs no more
  // memory than the data that is really there.
  size_t have = 0;
  while (have < size) {
    // A frame of 2.5 MiB is reserved and read as 1, 2 and then 2.5 MiB in total.
    const size_t step = size - have < (1u << 20) ? size - have : (1u << 20);
    if (!frame_bytes_reserve(out, have + step)) {
      *error = "Failed to allocate the frame buffer";
      return -1;
    }
    // The data pointer is fetched again after each reserve, since growing may move the buffer.
    const size_t n = std::fread(out->data.get() + have, 1, step, file);
    have += n;
    if (n != step) {
      *error = "Truncated IVF frame";
      return -1;
    }
  }
  out->size = size;
  uint64_t t = 0;
  // The time stamp is bytes 4 to 11, little-endian, so the loop starts from the highest byte.
  for (int i = 7; i >= 0; --i) t = (t << 8) | header[4 + i];
  *pts = int64_t(t);
  return 1;
}

}  // namespace zeb
