// The uncompressed input as the front end holds it, and the raw planar reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec_api/image_desc.h"
#include "io/y4m_reader.h"

namespace zeb {

enum : int { INPUT_RAW = 0, INPUT_Y4M = 2 };

struct input_source {
  const char* file_name;
  FILE* file;
  int64_t length;         // bytes, 0 when the input cannot be seeked
  uint8_t detect[4];      // first bytes read for type detection
  size_t detect_count;    // how many of them are buffered
  size_t detect_pos;      // how many of them were consumed
  int file_type;          // INPUT_RAW or INPUT_Y4M
  unsigned width, height;
  int aspect_num, aspect_den;  // pixel aspect ratio
  int format;             // image format code
  unsigned bit_depth;     // 0 = unknown (raw)
  int want_420;
  int fps_num, fps_den;
  y4m_reader y4m;
};

// Reads size bytes, retrying interrupted reads (at most 5 attempts). Prints the
// failure on standard error unless the file simply ended. Returns 1 when all
// bytes were read, else 0; *got (when given) tells how many were.
int read_with_retry(void* buffer, size_t size, FILE* file, size_t* got = nullptr);

// Reads size bytes from the input, the detection bytes first. Returns 1 when
// all were read; *got (when given) tells how many were.
int input_read(input_source* in, void* buffer, size_t size, size_t* got = nullptr);

// Results of read_raw_frame.
enum : int { RAW_READ_ERROR = -1, RAW_READ_OK = 0, RAW_READ_END = 1 };

// Reads one raw planar picture into pic. The file's plane order is Y, U, V,
// or Y, V, U when the input's format (or else the picture's) is V-first such
// as YV12, so a YV12 file can be read into an I420 picture. Returns
// RAW_READ_OK, RAW_READ_END when the input ended cleanly before the picture,
// or RAW_READ_ERROR (printed) for a read error or a picture cut short.
int read_raw_frame(input_source* in, image_desc* pic);

// For 16-bit pictures holding bit_depth-bit samples: whether any visible
// sample exceeds 2^bit_depth - 1. Pictures of other depths always pass.
bool samples_above_depth(const image_desc* pic, unsigned bit_depth);

}  // namespace zeb
