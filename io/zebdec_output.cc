/*
 * Turns decoded pictures into bytes for a file or an MD5. The row walker visits the three planes
 * in order and hands each visible row to a callback; writing and hashing differ only in that
 * callback. The Y4M stream header is a separate call that has to come before the first picture.
 */
#include "io/zebdec_output.h"

namespace zeb {

const char* y4m_color_tag(int ss_x, int ss_y, unsigned bit_depth) {
  static const char* const tags[3][4] = {
      {"420jpeg", "422", "444", "440"},
      {"420p10", "422p10", "444p10", "440p10"},
      {"420p12", "422p12", "444p12", "440p12"},
  };
  const int depth = bit_depth == 8 ? 0 : bit_depth == 10 ? 1 : bit_depth == 12 ? 2 : -1;
  if (depth < 0) return nullptr;
  // Both directions subsampled gives column 0, horizontal only 1, neither 2, vertical only 3. For
  // example, ss_x = 1 and ss_y = 0 at 10 bits selects "422p10".
  const int kind = ss_x && ss_y ? 0 : ss_x ? 1 : !ss_y ? 2 : 3;
  return tags[depth][kind];
}

bool y4m_write_stream_header(FILE* file, unsigned w, unsigned h, int fps_num, int fps_den, const char* tag) {
  return std::fprintf(file, "YUV4MPEG2 W%u H%u F%d:%d Ip A0:0 C%s\n", w, h, fps_num, fps_den, tag) > 0;
}

bool for_each_row(picture_rows* pr, const image_desc* img, bool (*row)(void*, const uint8_t*, size_t), void* ctx) {
  const bool wide = (img->format & FMT_FLAG_16BIT) != 0;
  const bool narrow = wide && output_sample_bytes(img) == 1;
  for (int p = 0; p < 3; ++p) {
    const unsigned w = plane_width_of(img, p), h = plane_height_of(img, p);
    const size_t in_bytes = (size_t)w * (wide ? 2 : 1);
    // The scratch row grows only for a plane wider than any before it, so later planes and
    // pictures reuse it. A failed allocation resets the size to 0, which makes the next call try
    // again.
    if (narrow && pr->scratch_size < w) {
      pr->scratch = block_array<uint8_t>(w);
      pr->scratch_size = pr->scratch ? w : 0;
      if (!pr->scratch) return false;
    }
    const uint8_t* src = img->planes[p];
    // The stride is added to a byte pointer, so it counts bytes even for 16-bit samples.
    for (unsigned y = 0; y < h; ++y, src += img->stride[p]) {
      bool ok;
      if (narrow) {
        const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
        for (unsigned x = 0; x < w; ++x) pr->scratch[x] = uint8_t(s16[x]);
        ok = row(ctx, pr->scratch.get(), w);
      } else {
        ok = row(ctx, src, in_bytes);
      }
      if (!ok) return false;
    }
  }
  return true;
}

bool write_picture(FILE* file, picture_rows* pr, const image_desc* img, bool y4m) {
  if (y4m && std::fputs("FRAME\n", file) < 0) return false;
  return for_each_row(pr, img,
                      [](void* f, const uint8_t* b, size_t n) {
                        return std::fwrite(b, 1, n, static_cast<FILE*>(f)) == n;
                      },
                      file);
}

void md5_picture(md5_state* md5, picture_rows* pr, const image_desc* img) {
  for_each_row(pr, img,
               [](void* m, const uint8_t* b, size_t n) {
                 md5_update(static_cast<md5_state*>(m), b, n);
                 return true;
               },
               md5);
}

}  // namespace zeb
