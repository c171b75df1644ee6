/*
 * Replaces block coding and packing with cheap, predictable work, and wraps a compressor around
 * it. test_compressor builds its configuration from the interface defaults and passes one of the
 * two operation tables to compressor_create; encode then pushes a gradient picture and pulls
 * frames until one is shown. The fakes report through the static counters of fake_coding, which
 * are shared by all compressors in the process, so a test should compare them with their values
 * before its own calls.
 */
#include "support/encoder_fakes.h"

#include <cstring>

#include "common/codec_common.h"

namespace zeb::test {

namespace {

void fake_code(compressor* cpi) {
  ++fake_coding::code_calls;
  frame_buffer* rec = cur_frame(&cpi->common);
  const frame_buffer* src = cpi->src;
  // Frame buffer strides count samples, so offsets and row lengths are multiplied by bytes when
  // 16-bit planes are copied as raw bytes.
  const int bytes = fb_is_hbd(*src) ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    const uint8_t* s = bytes == 2 ? reinterpret_cast<const uint8_t*>(samples16(fb_plane(*src, p))) : fb_plane(*src, p);
    uint8_t* d = bytes == 2 ? reinterpret_cast<uint8_t*>(samples16(fb_plane(*rec, p))) : fb_plane(*rec, p);
    for (int y = 0; y < fb_crop_h(*rec, p); ++y)
      std::memcpy(d + (size_t)y * fb_stride(*rec, p) * bytes, s + (size_t)y * fb_stride(*src, p) * bytes,
                  (size_t)fb_crop_w(*rec, p) * bytes);
  }
}

size_t fake_pack(compressor* cpi, uint8_t* dest, size_t room) {
  ++fake_coding::pack_calls;
  // At the default scale, base_q 100 gives 400000 / 108 = 3703 bytes. A frame that shows a stored
  // one takes 2 bytes whatever the quantizer.
  size_t n = cpi->common.hdr.show_stored_frame ? 2 : fake_coding::bytes_at(cpi->common.hdr.quant.base_q);
  // The size is cut to the room left, so the packer stays within dest and reports no overflow.
  if (n > room) n = room;
  for (size_t i = 0; i < n; ++i) dest[i] = (uint8_t)(i * 7 + 1);
  return n;
}

// Key frames only, like the library's coder; the inter variant lets the
// driver's hidden frames and overlays be exercised.
const frame_coding_ops fake_ops = {fake_code, fake_pack, nullptr, nullptr, 0};
const frame_coding_ops fake_inter_ops = {fake_code, fake_pack, nullptr, nullptr, 1};

}  // namespace

const frame_coding_ops* fake_coding::ops() { return &fake_ops; }
const frame_coding_ops* fake_coding::inter_ops() { return &fake_inter_ops; }

image_desc* make_picture(image_desc* img, unsigned w, unsigned h, int seed, int format) {
  if (!picture_alloc(img, format, w, h, 16)) return nullptr;
  const bool hbd = (format & FMT_FLAG_16BIT) != 0;
  for (int p = 0; p < 3; ++p) {
    const unsigned pw = plane_width_of(img, p), ph = plane_height_of(img, p);
    for (unsigned y = 0; y < ph; ++y)
      for (unsigned x = 0; x < pw; ++x) {
        // The gradient wraps at 256, also in 16-bit pictures. For example x 2, y 3, seed 1, plane
        // 1 gives 6 + 15 + 11 + 40 = 72.
        const int v = (int)((x * 3 + y * 5 + (unsigned)seed * 11 + (unsigned)p * 40) & 0xFF);
        // Picture strides count bytes, so the row offset is applied before the cast to 16-bit
        // samples.
        if (hbd)
          reinterpret_cast<uint16_t*>(img->planes[p] + (size_t)y * img->stride[p])[x] = (uint16_t)v;
        else
          img->planes[p][(size_t)y * img->stride[p] + x] = (uint8_t)v;
      }
  }
  return img;
}

}  // namespace zeb::test

#include "codec_api/encoder_iface.h"
#include "encoder/compressor.h"
#include "codec_api/picture_buffer.h"

namespace zeb::test {

test_compressor::test_compressor(unsigned width, unsigned height, int end_usage, int lag, bool inter)
    : w(width), h(height) {
  enc_config cfg{};
  default_enc_config(&xr1_encoder_interface, &cfg, 0);
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.rc_end_usage = end_usage;
  cfg.g_lag_in_frames = (unsigned)lag;
  compressor_config oxcf{};
  map_encoder_config(cfg, default_extra_config(), 0, &oxcf);
  cpi = compressor_create(&oxcf, &pool, inter ? fake_coding::inter_ops() : fake_coding::ops());
  // Four bytes per luma sample plus 4 MiB, so that even tiny pictures get a roomy buffer: 64x64
  // gives 4210688 bytes.
  out_size = (size_t)width * height * 4 + (1 << 22);
  out.reset(static_cast<uint8_t*>(block_alloc(out_size)));
}

test_compressor::~test_compressor() {
  // The compressor was created on this pool, so it goes first and the pool after it.
  compressor_destroy(cpi);
  pool_destroy(&pool);
}

size_t test_compressor::encode(int seed, int64_t ts_start, int64_t ts_end, uint32_t* flags) {
  image_desc img{};
  make_picture(&img, w, h, seed);
  frame_buffer fb{};
  picture_as_frame_buffer(&img, &fb);
  size_t total = 0;
  run_armed(&cpi->err, [&] {
    compressor_push_picture(cpi, 0, &fb, ts_start, ts_end);
    coded_frame frame;
    // Hidden frames add to total and the loop goes on; it ends at the first shown frame or when
    // there is nothing more to code. flags keeps the value of the last frame coded, and is not
    // written when no frame comes out.
    while (compressor_encode_next(cpi, out.get(), out_size, 1, &frame) == 0) {
      total += frame.size;
      if (flags) *flags = frame.flags;
      if (frame.shown) break;
    }
    return STATUS_OK;
  });
  picture_free(&img);
  return total;
}

}  // namespace zeb::test
