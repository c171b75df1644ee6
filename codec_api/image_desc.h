// The uncompressed picture as it crosses the codec interface, both ways.
// Usable from C: the record, the format codes and every function below.
#pragma once

#include "codec_api/linkage.h"

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

XR1_NS_BEGIN

enum XR1_BASE(int) {
  FMT_FLAG_PLANAR = 0x100,
  FMT_FLAG_V_FIRST = 0x200,
  FMT_FLAG_ALPHA = 0x400,
  FMT_FLAG_16BIT = 0x800
};

enum image_format XR1_BASE(int) {
  FMT_NONE = 0,
  I420 = 0x102,
  I422 = 0x105,
  I444 = 0x106,
  I440 = 0x107,
  YV12 = 0x301,
  I42016 = 0x902,
  I42216 = 0x905,
  I44416 = 0x906,
  I44016 = 0x907,
  I444A = 0x506  // 4:4:4 with a fourth (alpha) plane, from "444alpha" Y4M
};

enum { PLANE_Y = 0, PLANE_U = 1, PLANE_V = 2, PLANE_ALPHA = 3 };

#ifndef __cplusplus
typedef enum image_format image_format;
typedef struct image_desc image_desc;
typedef struct format_traits format_traits;
#endif

struct image_desc {
  int format;
  int color_space;
  int reserved_a;
  int reserved_b;
  int color_range;
  unsigned alloc_w, alloc_h;
  unsigned bit_depth;
  unsigned show_w, show_h;
  unsigned render_w, render_h;
  unsigned chroma_shift_x, chroma_shift_y;
  uint8_t* planes[4];
  int stride[4];
  int bpp;
  void* user_data;
  uint8_t* buffer;
  int owns_buffer;
  int owns_descriptor;
  void* fb_handle;
};

// Bits per pixel and chroma shifts of a format code.
struct format_traits {
  int bpp;
  unsigned shift_x, shift_y;
};

XR1_C_BEGIN

XR1_API format_traits format_traits_of(int format);

XR1_API image_desc* picture_alloc(image_desc* pic, int format, unsigned show_w, unsigned show_h,
                                  unsigned align);
// As picture_alloc, but wraps a caller buffer instead of allocating one.
XR1_API image_desc* picture_wrap(image_desc* pic, int format, unsigned show_w, unsigned show_h,
                                 unsigned stride_align, uint8_t* buffer);
XR1_API int picture_set_window(image_desc* pic, unsigned x, unsigned y, unsigned w, unsigned h);
XR1_API void picture_free(image_desc* pic);
XR1_API unsigned plane_width_of(const image_desc* pic, int plane);
XR1_API unsigned plane_height_of(const image_desc* pic, int plane);

// Copies src into the 16-bit picture dst, each sample becoming
// (sample << shift) + offset with offset = shift ? 2^(shift - 1) - 1 : 0.
// src is either 8-bit (dst format = src format + FMT_FLAG_16BIT) or already
// 16-bit (same format). Sizes and chroma shifts must agree; shift is 0..15.
// Returns 0, or -1 with nothing written when the descriptors do not fit.
XR1_API int widen_samples(image_desc* dst, const image_desc* src, int shift);
// Copies the low 8 bits of every sample of the 16-bit picture src into the
// 8-bit picture dst (src format = dst format + FMT_FLAG_16BIT). Returns 0 or -1.
XR1_API int narrow_samples(image_desc* dst, const image_desc* src);

XR1_C_END

#ifdef __cplusplus
// What the caller reports when widen_samples or narrow_samples refuses a pair of
// descriptors. The library never aborts, so the conversions only return a status.
inline constexpr const char UNSUPPORTED_CONVERSION_TEXT[] = "Unsupported image conversion";
#endif

XR1_NS_END
