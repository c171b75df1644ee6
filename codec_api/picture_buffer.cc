/*
 * Translates between two descriptors of the same picture memory by carrying over pointers, sizes
 * and format fields. For 16-bit pictures the units differ: the picture descriptor counts strides
 * in bytes, while the frame buffer counts them in samples and holds plane pointers in the form
 * stored16 makes and samples16 undoes.
 */
#include "codec_api/picture_buffer.h"
#include "platform/mem.h"

namespace zeb {

void picture_as_frame_buffer(const image_desc* img, frame_buffer* fb) {
  fb->plane_y = img->planes[PLANE_Y];
  fb->plane_u = img->planes[PLANE_U];
  fb->plane_v = img->planes[PLANE_V];
  fb->luma_crop_w = fb->luma_w = (int)img->show_w;
  fb->luma_crop_h = fb->luma_h = (int)img->show_h;
  fb->render_width = (int)img->render_w;
  fb->render_height = (int)img->render_h;
  // Odd sizes round chroma up: show_w 5 with a shift of 1 gives (5 + 1) / 2 = 3.
  const int cw = img->chroma_shift_x == 1 ? (int)(img->show_w + 1) / 2 : (int)img->show_w;
  const int ch = img->chroma_shift_y == 1 ? (int)(img->show_h + 1) / 2 : (int)img->show_h;
  fb->chroma_crop_w = fb->chroma_w = cw;
  fb->chroma_crop_h = fb->chroma_h = ch;
  fb->luma_pitch = img->stride[PLANE_Y];
  fb->chroma_pitch = img->stride[PLANE_U];
  fb->color_space = img->color_space;
  fb->color_range = img->color_range;
  if (img->format & FMT_FLAG_16BIT) {
    fb->plane_y = stored16(reinterpret_cast<uint16_t*>(img->planes[PLANE_Y]));
    fb->plane_u = stored16(reinterpret_cast<uint16_t*>(img->planes[PLANE_U]));
    fb->plane_v = stored16(reinterpret_cast<uint16_t*>(img->planes[PLANE_V]));
    fb->luma_pitch >>= 1;
    fb->chroma_pitch >>= 1;
    fb->flags = FB_FLAG_HIGHBITDEPTH;
  } else {
    fb->flags = 0;
  }
  // Needs the pitch in samples, hence after the halving above: pitch 704 and alloc_w 640 give a
  // border of 32 on each side.
  fb->border = (fb->luma_pitch - (int)img->alloc_w) / 2;
  fb->ss_x = (int)img->chroma_shift_x;
  fb->ss_y = (int)img->chroma_shift_y;
}

void frame_buffer_as_picture(image_desc* img, const frame_buffer* fb, void* user_data) {
  int format;
  if (fb->ss_x && fb->ss_y) {
    format = I420;
    img->bpp = 12;
  } else if (fb->ss_y) {
    format = I440;
    img->bpp = 16;
  } else if (fb->ss_x) {
    format = I422;
    img->bpp = 16;
  } else {
    format = I444;
    img->bpp = 24;
  }
  img->color_space = fb->color_space;
  img->color_range = fb->color_range;
  img->bit_depth = 8;
  img->alloc_w = (unsigned)fb->luma_pitch;
  // Adds 2 * 160 rows, then rounds up to a multiple of 8: luma_h 1082 gives 1402, then 1408.
  img->alloc_h = (unsigned)((fb->luma_h + 2 * 160 + 7) & ~7);
  img->show_w = (unsigned)fb->luma_crop_w;
  img->show_h = (unsigned)fb->luma_crop_h;
  img->render_w = (unsigned)fb->render_width;
  img->render_h = (unsigned)fb->render_height;
  img->chroma_shift_x = (unsigned)fb->ss_x;
  img->chroma_shift_y = (unsigned)fb->ss_y;
  img->planes[PLANE_Y] = fb->plane_y;
  img->planes[PLANE_U] = fb->plane_u;
  img->planes[PLANE_V] = fb->plane_v;
  img->planes[PLANE_ALPHA] = nullptr;
  img->stride[PLANE_Y] = img->stride[PLANE_ALPHA] = fb->luma_pitch;
  img->stride[PLANE_U] = img->stride[PLANE_V] = fb->chroma_pitch;
  if (fb_is_hbd(*fb)) {
    format |= FMT_FLAG_16BIT;
    img->bit_depth = fb->bit_depth;
    // The alpha pointer is null and is left out here, but its stride mirrors luma's and doubles
    // with it.
    for (int p = 0; p < 3; ++p) img->planes[p] = reinterpret_cast<uint8_t*>(samples16(img->planes[p]));
    for (int p = 0; p < 4; ++p) img->stride[p] *= 2;
  }
  img->format = format;
  img->user_data = user_data;
  img->buffer = fb->storage;
  img->owns_buffer = 0;
}

}  // namespace zeb
