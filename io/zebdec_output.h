// Output of the decoder program: Y4M streams, raw planes, and the MD5 of the
// visible samples. All three see a picture the same way: the visible rows
// of Y, U and V in turn, one byte per sample at 8 bits and two bytes (little
// endian) at 10 and 12 bits, so the MD5 equals that of the raw output.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec_api/image_desc.h"
#include "io/md5.h"
#include "platform/mem.h"

namespace zeb {

// Y4M colour tag ("420jpeg", "422p10", ...) for a subsampling and bit
// depth; null for a combination Y4M cannot carry.
const char* y4m_color_tag(int ss_x, int ss_y, unsigned bit_depth);

// "YUV4MPEG2 W%u H%u F%d:%d Ip A0:0 C%s\n". Returns false on a write error.
bool y4m_write_stream_header(FILE* file, unsigned w, unsigned h, int fps_num, int fps_den, const char* tag);

// Bytes per sample of a picture as it is written: 1 for 8-bit content, even
// when it lies in 16-bit buffers.
inline int output_sample_bytes(const image_desc* img) {
  return (img->format & FMT_FLAG_16BIT) && img->bit_depth > 8 ? 2 : 1;
}

// Walks the visible rows of a picture in output form.
struct picture_rows {
  block_ptr<uint8_t[]> scratch;  // narrowed rows of 8-bit content in 16-bit buffers
  size_t scratch_size = 0;
};
// Calls row(ctx, bytes, size) for every visible row; false when a row
// callback fails or the scratch row cannot be allocated.
bool for_each_row(picture_rows* pr, const image_desc* img, bool (*row)(void* ctx, const uint8_t* bytes, size_t size),
                  void* ctx);

// Writes one picture (after "FRAME\n" when y4m). Returns false on a write error.
bool write_picture(FILE* file, picture_rows* pr, const image_desc* img, bool y4m);
void md5_picture(md5_state* md5, picture_rows* pr, const image_desc* img);

}  // namespace zeb
