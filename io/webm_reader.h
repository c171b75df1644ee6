// WebM input for the decoder program, through libwebm's parser: the first
// video track's frames in stream order with their times in nanoseconds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "io/ivf_reader.h"

namespace zeb {

struct webm_reader;

struct webm_stream_info {
  unsigned width, height;
  double frame_rate;              // 0 when the track does not give one
  uint64_t default_duration_ns;   // 0 when absent
  const char* codec_id;           // valid while the reader is open
};

// Opens the stream on an open file. already / count are the bytes the
// caller read for type detection; a file that cannot be seeked (a pipe) is
// read into memory whole. Returns null with *error set on failure.
webm_reader* webm_open(FILE* file, const uint8_t* already, size_t count, webm_stream_info* info,
                       const char** error);
// Next frame of the video track: 1, 0 at the end, -1 with *error set.
int webm_read_frame(webm_reader* r, frame_bytes* out, int64_t* time_ns, const char** error);
void webm_close(webm_reader* r);

}  // namespace zeb
