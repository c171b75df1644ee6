// IVF input for the decoder program: the 32-byte file header and the frames
// behind their 12-byte headers. Every size is checked before anything is
// allocated, so a damaged file ends with a message instead of a huge
// allocation or a read past the data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/mem.h"

namespace zeb {

// A frame larger than this is taken as a damaged size field.
inline constexpr uint32_t IVF_MAX_FRAME_SIZE = 256u << 20;

struct ivf_file_info {
  uint32_t fourcc;
  unsigned width, height;
  int timebase_num, timebase_den;  // unit of the frame time stamps
  uint32_t frame_count;            // as written; 0 for files written to a pipe
};

// Parses the file header from its first 32 bytes. Returns null, or the
// reason the header is refused.
const char* ivf_parse_file_header(const uint8_t header[32], ivf_file_info* info);
// Reads and parses the file header (already: bytes the caller has read for
// type detection, at most 32, which start the header).
const char* ivf_read_file_header(FILE* file, const uint8_t* already, size_t count, ivf_file_info* info);

// Reads the next frame. Returns 1 with the frame in out, 0 at a clean end
// of file, or -1 with *error set (truncated header or data, a zero or
// oversized frame size, allocation failure).
int ivf_read_frame(FILE* file, frame_bytes* out, int64_t* pts, const char** error);

}  // namespace zeb
