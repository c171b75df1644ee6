// IVF output: a 32-byte file header, then per frame a 12-byte header (size,
// time stamp) and the frame bytes. All integers little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "io/container_config.h"

namespace zeb {

inline constexpr size_t IVF_FILE_HEADER_SIZE = 32;
inline constexpr size_t IVF_FRAME_HEADER_SIZE = 12;

// Each writer returns false when the bytes did not all reach the stream.
bool ivf_put_file_header(FILE* file, const container_config& cfg, uint32_t fourcc, uint32_t frame_count);
bool ivf_put_frame_header(FILE* file, int64_t pts, size_t size);
// Writes the 4-byte frame size alone, at the current position.
bool ivf_patch_frame_size(FILE* file, size_t size);

// The frame being written: where its header is and its size so far, since
// one frame may arrive as several partitions.
struct ivf_frame_state {
  int64_t header_pos = -1;
  size_t frame_size = 0;
};

// Writes one frame packet. A packet with partition <= 0 starts a frame (with
// its header); later partitions add to it, and the last one (not a fragment)
// patches the frame size in the header. Where the file cannot be seeked (a
// pipe) the header keeps the first partition's size. Returns false on a
// write error.
bool ivf_write_frame(FILE* file, ivf_frame_state* state, const void* data, size_t size, int64_t pts,
                     int partition, bool fragment);

// At the end of a pass: rewrites the file header with the number of frames.
// Returns 1, 0 when the start of the file cannot be reached (a pipe keeps
// the count written first), or -1 on a write error.
int ivf_rewrite_file_header(FILE* file, const container_config& cfg, uint32_t fourcc, uint32_t frame_count);

}  // namespace zeb
