// YUV4MPEG2 input: the stream header, then per picture a frame header and the
// planes, with conversions of the chroma sitings the encoder does not take.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec_api/image_desc.h"

namespace zeb {

// Largest picture side the encoder accepts; larger headers are refused before
// anything is allocated.
inline constexpr int Y4M_MAX_SIDE = 65535;

enum y4m_conversion : int {
  Y4M_DIRECT = 0,       // frame data read straight into the picture buffer
  Y4M_RESITE_420MPEG2,  // horizontal chroma re-siting
  Y4M_RESITE_420PALDV,  // horizontal then vertical re-siting
  Y4M_DECIMATE_422JPEG, // vertical 2:1
  Y4M_RESITE_DECIMATE_422,
  Y4M_UPSAMPLE_DECIMATE_411,
  Y4M_DECIMATE_444,     // horizontal 2:1 then vertical 2:1 (also 444alpha)
  Y4M_MONO,             // grey chroma
};

struct y4m_reader {
  int pic_w, pic_h;
  int fps_n, fps_d;
  int par_n, par_d;          // pixel aspect ratio, 0:0 when not given
  char interlace;
  char chroma_type[16];
  int src_dec_h, src_dec_v;  // chroma subsampling of the file
  int dst_dec_h, dst_dec_v;  // chroma subsampling of the pictures handed out
  int format;                // image format of the pictures handed out
  int bpp;
  unsigned bit_depth;        // 8, 10 or 12
  int conversion;            // y4m_conversion
  size_t pic_read_size;      // bytes per frame read into pic_buf
  size_t aux_read_size;      // bytes per frame read into aux_buf
  size_t aux_size;           // aux_buf size: the read planes plus scratch
  size_t pic_size;
  uint8_t* pic_buf;
  uint8_t* aux_buf;
};

// Reads and checks the stream header. already / count are the bytes the
// caller read for type detection (they start the header). want_420 asks for
// 4:2:0 output from 4:2:2 and 4:4:4 files. Returns 0, or a negative value
// after printing the reason on standard error. On failure nothing stays
// allocated.
int y4m_start(y4m_reader* r, FILE* file, const uint8_t* already, size_t count, int want_420);
// Reads one picture and describes it in pic (pointing into the reader's
// buffer, valid until the next call). Returns 1, 0 at a clean end of input
// (no byte of a further frame), or -1 after printing the reason; a frame cut
// short is an error.
int y4m_next_picture(y4m_reader* r, FILE* file, image_desc* pic);
void y4m_stop(y4m_reader* r);

}  // namespace zeb
