/*
 * Lays uncompressed pictures out over one contiguous buffer: it sizes the buffer for a format,
 * points the planes at a visible window, releases what the descriptor owns, and copies planar
 * pictures between 8-bit and 16-bit samples. Both creation calls meet in picture_setup, which
 * stores the allocated size and strides before picture_set_window derives the plane pointers from
 * them. Moving the window later recomputes pointers and the shown size without reallocating. Two
 * ownership flags, one for the buffer and one for the descriptor, tell picture_free what to
 * release, so a wrapped buffer stays with its caller.
 */
#include "codec_api/image_desc.h"

#include <cstring>

#include "platform/mem.h"

namespace zeb {

// bpp adds up the bits of all planes per luma sample: I420 has 8 + 8/4 + 8/4 = 12, and I42016
// doubles that to 24. An unknown code is not rejected but gets 16 bits and no chroma shift.
format_traits format_traits_of(int format) {
  switch (format) {
    case I420:
    case YV12:
    case 0x104:
    case 0x303:
      return {12, 1, 1};
    case I422: return {16, 1, 0};
    case I444: return {24, 0, 0};
    case I440: return {16, 0, 1};
    case I42016: return {24, 1, 1};
    case I42216: return {32, 1, 0};
    case I44416: return {48, 0, 0};
    case I44016: return {32, 0, 1};
    case I444A: return {32, 0, 0};
    case 1:
    case 8:
      return {24, 0, 0};
    case 2:
    case 9:
    case 10:
    case 11:
      return {32, 0, 0};
    default: return {16, 0, 0};
  }
}

// Zero passes because a - 1 wraps to all ones and the AND is still 0; 16 & 15 is 0, while 24 & 23
// is 16.
static bool pow2_or_zero(unsigned a) { return (a & (a - 1)) == 0; }

// A given pic is cleared without looking at its old contents, so a buffer it still owns has to be
// freed beforehand. A null pic asks for a descriptor from the heap.
static image_desc* picture_setup(image_desc* pic, int format, unsigned show_w, unsigned show_h,
                                 unsigned buf_align, unsigned stride_align, uint8_t* caller_buf) {
  if (!pow2_or_zero(buf_align) || !pow2_or_zero(stride_align)) return nullptr;
  const format_traits t = format_traits_of(format);
  const bool planar = (format & FMT_FLAG_PLANAR) != 0;
  const bool hbd = (format & FMT_FLAG_16BIT) != 0;
  // Rounds up to whole chroma samples, in 64 bits so that sizes near the top of unsigned cannot
  // wrap to 0. With shift_x 1, a width of 175 becomes 176.
  const uint64_t alloc_w = ((uint64_t)show_w + (1u << t.shift_x) - 1) & ~(uint64_t)((1u << t.shift_x) - 1);
  const uint64_t alloc_h = ((uint64_t)show_h + (1u << t.shift_y) - 1) & ~(uint64_t)((1u << t.shift_y) - 1);
  // s counts samples for planar formats and bytes for packed ones; 16-bit doubling waits until
  // stride_bytes.
  uint64_t s = planar ? alloc_w : (uint64_t)t.bpp * alloc_w / 8;
  if (stride_align) s = (s + stride_align - 1) & ~(uint64_t)(stride_align - 1);
  const uint64_t stride_bytes = hbd ? s * 2 : s;
  // Strides are stored as int and heights as unsigned, so larger values are refused before the
  // narrowing casts below.
  if (stride_bytes > INT32_MAX || alloc_h > UINT32_MAX) return nullptr;

  image_desc* out = pic;
  if (out) {
    std::memset(out, 0, sizeof *out);
  } else {
    out = static_cast<image_desc*>(block_alloc_zeroed(1, sizeof(image_desc)));
    if (!out) return nullptr;
    out->owns_descriptor = 1;
  }
  if (caller_buf) {
    out->buffer = caller_buf;
  } else {
    // s stays in samples because bpp already counts both bytes of a 16-bit sample. I420 at 176x100
    // takes 100 * 176 * 12 / 8 = 26400 bytes: 17600 of luma and two chroma planes of 4400.
    const uint64_t size = planar ? alloc_h * s * (uint64_t)t.bpp / 8 : alloc_h * s;
    if (size > SIZE_MAX / 2) {
      picture_free(out);
      return nullptr;
    }
    out->buffer = static_cast<uint8_t*>(block_alloc_aligned(buf_align ? buf_align : 1, (size_t)size));
    if (!out->buffer) {
      picture_free(out);
      return nullptr;
    }
    out->owns_buffer = 1;
  }
  out->format = format;
  out->alloc_w = (unsigned)alloc_w;
  out->alloc_h = (unsigned)alloc_h;
  out->bpp = t.bpp;
  out->bit_depth = hbd ? 16 : 8;
  out->chroma_shift_x = t.shift_x;
  out->chroma_shift_y = t.shift_y;
  out->stride[PLANE_Y] = out->stride[PLANE_ALPHA] = (int)stride_bytes;
  // Derived from the luma stride and not aligned again: 176 gives 88 even when stride_align is 16.
  out->stride[PLANE_U] = out->stride[PLANE_V] = (int)(stride_bytes >> t.shift_x);
  if (picture_set_window(out, 0, 0, show_w, show_h) != 0) {
    picture_free(out);
    return nullptr;
  }
  return out;
}

image_desc* picture_alloc(image_desc* pic, int format, unsigned show_w, unsigned show_h,
                          unsigned align) {
  return picture_setup(pic, format, show_w, show_h, align, align, nullptr);
}

image_desc* picture_wrap(image_desc* pic, int format, unsigned show_w, unsigned show_h,
                         unsigned stride_align, uint8_t* buffer) {
  // Refused here because picture_setup would take a null buffer as a request to allocate one.
  if (!buffer) return nullptr;
  return picture_setup(pic, format, show_w, show_h, 1, stride_align, buffer);
}

// Needs the format, allocated size, strides and buffer in place. A window reaching outside the
// allocation returns -1 before any field changes.
int picture_set_window(image_desc* pic, unsigned x, unsigned y, unsigned w, unsigned h) {
  if ((uint64_t)x + w > pic->alloc_w || (uint64_t)y + h > pic->alloc_h) return -1;
  pic->show_w = w;
  pic->show_h = h;
  if (!(pic->format & FMT_FLAG_PLANAR)) {
    pic->planes[PLANE_Y] = pic->buffer + (size_t)x * pic->bpp / 8 + (size_t)y * pic->stride[PLANE_Y];
    return 0;
  }
  const size_t b = (pic->format & FMT_FLAG_16BIT) ? 2 : 1;
  uint8_t* data = pic->buffer;
  // The buffer holds alpha if present, then luma, then both chroma planes; data steps over whole
  // allocated planes, whatever the window.
  if (pic->format & FMT_FLAG_ALPHA) {
    pic->planes[PLANE_ALPHA] = data + x * b + (size_t)y * pic->stride[PLANE_ALPHA];
    data += (size_t)pic->alloc_h * pic->stride[PLANE_ALPHA];
  }
  pic->planes[PLANE_Y] = data + x * b + (size_t)y * pic->stride[PLANE_Y];
  data += (size_t)pic->alloc_h * pic->stride[PLANE_Y];
  // An odd x or y rounds down to the chroma sample covering it. In 8-bit I420 with luma stride
  // 176, window (16, 8) starts 16 + 8 * 176 = 1424 bytes into luma and 8 + 4 * 88 = 360 into each
  // chroma plane.
  const size_t uv_x = (size_t)(x >> pic->chroma_shift_x) * b;
  const size_t uv_y = y >> pic->chroma_shift_y;
  const size_t first_plane = (size_t)(pic->alloc_h >> pic->chroma_shift_y) * pic->stride[PLANE_U];
  if (pic->format & FMT_FLAG_V_FIRST) {
    pic->planes[PLANE_V] = data + uv_x + uv_y * pic->stride[PLANE_V];
    pic->planes[PLANE_U] = data + first_plane + uv_y * pic->stride[PLANE_U] + uv_x;
  } else {
    pic->planes[PLANE_U] = data + uv_x + uv_y * pic->stride[PLANE_U];
    pic->planes[PLANE_V] = data + first_plane + uv_y * pic->stride[PLANE_V] + uv_x;
  }
  return 0;
}

void picture_free(image_desc* pic) {
  if (!pic) return;
  if (pic->owns_buffer) {
    block_free(pic->buffer);
    // A caller-held descriptor may be freed again; it must not free twice.
    pic->buffer = nullptr;
    pic->owns_buffer = 0;
  }
  // A heap descriptor is gone after this, so pic must not be used again.
  if (pic->owns_descriptor) block_free(pic);
}

unsigned plane_width_of(const image_desc* pic, int plane) {
  if (plane > 0 && pic->chroma_shift_x) return (pic->show_w + 1) >> pic->chroma_shift_x;
  return pic->show_w;
}

unsigned plane_height_of(const image_desc* pic, int plane) {
  if (plane > 0 && pic->chroma_shift_y) return (pic->show_h + 1) >> pic->chroma_shift_y;
  return pic->show_h;
}

static bool is_planar_8bit_family(int format) {
  return format == I420 || format == I422 || format == I444 || format == I440;
}

// Compares the shown size, not the allocation or strides, so both pictures may be padded
// differently.
static bool same_geometry(const image_desc* a, const image_desc* b) {
  return a->show_w == b->show_w && a->show_h == b->show_h &&
         a->chroma_shift_x == b->chroma_shift_x && a->chroma_shift_y == b->chroma_shift_y;
}

// Samples are loaded and stored through memcpy: caller buffers need not be
// 2-byte aligned.
static inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
static inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Width and height in samples of one plane for the conversions.
static void conversion_plane_size(const image_desc* img, int plane, unsigned* w, unsigned* h) {
  if (plane == PLANE_Y) {
    *w = img->show_w;
    *h = img->show_h;
  } else {
    *w = (img->show_w + img->chroma_shift_x) >> img->chroma_shift_x;
    *h = (img->show_h + img->chroma_shift_y) >> img->chroma_shift_y;
  }
}

int widen_samples(image_desc* dst, const image_desc* src, int shift) {
  if (!dst || !src || shift < 0 || shift > 15 || !same_geometry(dst, src)) return -1;
  const bool src16 = (src->format & FMT_FLAG_16BIT) != 0;
  if (src16) {
    if (dst->format != src->format || !is_planar_8bit_family(src->format & ~FMT_FLAG_16BIT))
      return -1;
  } else {
    if (dst->format != (src->format | FMT_FLAG_16BIT) || !is_planar_8bit_family(src->format))
      return -1;
  }
  // Shift 2 gives offset 1, so 255 becomes 1020 + 1 = 1021. Sums are cut to 16 bits when stored.
  const uint32_t offset = shift > 0 ? (1u << (shift - 1)) - 1 : 0;
  for (int plane = 0; plane < 3; ++plane) {
    unsigned w, h;
    conversion_plane_size(src, plane, &w, &h);
    for (unsigned y = 0; y < h; ++y) {
      // The signed cast keeps row offsets correct for a negative stride, which unsigned arithmetic
      // would wrap.
      const uint8_t* s = src->planes[plane] + (ptrdiff_t)y * src->stride[plane];
      uint8_t* d = dst->planes[plane] + (ptrdiff_t)y * dst->stride[plane];
      if (src16) {
        for (unsigned x = 0; x < w; ++x)
          store16(d + 2 * x, (uint16_t)(((uint32_t)load16(s + 2 * x) << shift) + offset));
      } else {
        for (unsigned x = 0; x < w; ++x) store16(d + 2 * x, (uint16_t)(((uint32_t)s[x] << shift) + offset));
      }
    }
  }
  return 0;
}

int narrow_samples(image_desc* dst, const image_desc* src) {
  if (!dst || !src || !same_geometry(dst, src)) return -1;
  if ((dst->format | FMT_FLAG_16BIT) != src->format || !is_planar_8bit_family(dst->format)) return -1;
  for (int plane = 0; plane < 3; ++plane) {
    unsigned w, h;
    conversion_plane_size(src, plane, &w, &h);
    for (unsigned y = 0; y < h; ++y) {
      const uint8_t* s = src->planes[plane] + (ptrdiff_t)y * src->stride[plane];
      uint8_t* d = dst->planes[plane] + (ptrdiff_t)y * dst->stride[plane];
      // No shift is undone and nothing saturates: 255 stays 255, but 256 becomes 0 and 1021
      // becomes 253.
      for (unsigned x = 0; x < w; ++x) d[x] = (uint8_t)load16(s + 2 * x);
    }
  }
  return 0;
}

}  // namespace zeb
