// libFuzzer target for the decoder interface. The first input byte selects
// the mode, the rest is cut into packets by a small framing of its own: each
// packet is preceded by a 2-byte little-endian length (so one input can hold
// a valid key frame followed by damaged frames).
//
// Mode (first byte):
//   bit 0  0: the configuration limits frames to 1024x1024, so that most
//          inputs spend their time in the syntax rather than in allocation;
//          1: no configured size: headers may claim anything up to the
//          decoder's own limit, so that the large-size paths run too. Frame
//          buffers then come through external callbacks with a fixed
//          budget, which keeps the memory of one input bounded (a request
//          beyond it is refused, and the decoder must report that cleanly).
//   bit 1  the in-loop filters are skipped (the caller's switch);
//   bit 2  tiles are decoded in inverted order (the testing switch).
//
// Pictures that come out, and after every packet the picture of every
// reference slot, are read so that the samples the decoder claims to have
// written (and still to hold) are checked by the sanitizers: all of them
// for small pictures, the outermost rows and columns of every plane for
// large ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec_api/codec_interface.h"
#include "codec_api/decoder_iface.h"

namespace {

constexpr unsigned FULL_READ_AREA = 1u << 20;
// Two 4:4:4 16-bit pictures at the largest area, with their borders.
constexpr size_t FRAME_BUFFER_BUDGET = size_t(480) << 20;

uint32_t touch_rows(const zeb::image_desc* img, int p, unsigned y0, unsigned y1, unsigned bytes) {
  uint32_t sum = 0;
  const unsigned w = zeb::plane_width_of(img, p) * bytes;
  for (unsigned y = y0; y < y1; ++y) {
    const uint8_t* row = img->planes[p] + (ptrdiff_t)y * img->stride[p];
    for (unsigned x = 0; x < w; ++x) sum += row[x];
  }
  return sum;
}

uint32_t touch_picture(const zeb::image_desc* img) {
  uint32_t sum = 0;
  const unsigned bytes = (img->format & zeb::FMT_FLAG_16BIT) ? 2 : 1;
  const bool full = uint64_t(img->show_w) * img->show_h <= FULL_READ_AREA;
  for (int p = 0; p < 3; ++p) {
    const unsigned w = zeb::plane_width_of(img, p) * bytes, h = zeb::plane_height_of(img, p);
    if (full || h <= 2) {
      sum += touch_rows(img, p, 0, h, bytes);
      continue;
    }
    sum += touch_rows(img, p, 0, 1, bytes) + touch_rows(img, p, h - 1, h, bytes);
    for (unsigned y = 1; y + 1 < h; ++y) {
      const uint8_t* row = img->planes[p] + (ptrdiff_t)y * img->stride[p];
      sum += row[0] + row[w - 1];
    }
  }
  return sum;
}

struct budget {
  size_t used = 0;
};

int budget_get(void* priv, size_t min_size, zeb::external_frame_buffer* fb) {
  auto* b = static_cast<budget*>(priv);
  if (min_size > FRAME_BUFFER_BUDGET - b->used) return -1;
  void* mem = std::calloc(1, min_size);
  if (!mem) return -1;
  b->used += min_size;
  fb->data = static_cast<uint8_t*>(mem);
  fb->size = min_size;
  fb->priv = nullptr;
  return 0;
}

int budget_release(void* priv, zeb::external_frame_buffer* fb) {
  auto* b = static_cast<budget*>(priv);
  if (!fb->data) return 0;
  std::free(fb->data);
  b->used -= fb->size;
  fb->data = nullptr;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool full_size = data[0] & 1;
  const int skip_filters = (data[0] >> 1) & 1, invert_tiles = (data[0] >> 2) & 1;
  ++data;
  --size;
  zeb::codec_handle dec{};
  const zeb::dec_config cfg = full_size ? zeb::dec_config{1, 0, 0, 1} : zeb::dec_config{1, 1024, 1024, 1};
  if (zeb::decoder_open(&dec, zeb::xr1_decoder_interface(), &cfg, 0, zeb::DECODER_ABI_VERSION) != zeb::STATUS_OK)
    return 0;
  if (zeb::control_call(&dec, zeb::CTRL_DEC_SET_SKIP_LOOP_FILTER, skip_filters) != zeb::STATUS_OK ||
      zeb::control_call(&dec, zeb::CTRL_DEC_SET_INVERT_TILE_ORDER, invert_tiles) != zeb::STATUS_OK)
    __builtin_trap();
  budget frames;
  if (full_size &&
      zeb::xr1_decoder_interface()->dec.set_frame_buffers(dec.instance, budget_get, budget_release, &frames) !=
          zeb::STATUS_OK)
    __builtin_trap();
  volatile uint32_t sink = 0;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
    pos += 2;
    len = len < size - pos ? len : size - pos;
    if (len == 0) continue;
    zeb::decode_data(&dec, data + pos, len, nullptr, 0);
    pos += len;
    zeb::frame_cursor cursor = nullptr;
    while (zeb::image_desc* img = zeb::take_frame(&dec, &cursor)) sink = sink + touch_picture(img);
    zeb::image_desc last{};
    if (zeb::control_call(&dec, zeb::CTRL_DEC_GET_NEW_FRAME_IMAGE, &last) == zeb::STATUS_OK)
      sink = sink + touch_picture(&last);
    for (int slot = 0; slot < 8; ++slot) {
      zeb::ref_slot_request ref{};
      ref.index = slot;
      if (zeb::control_call(&dec, zeb::CTRL_DEC_GET_REFERENCE, &ref) == zeb::STATUS_OK)
        sink = sink + touch_picture(&ref.img);
    }
  }
  zeb::codec_close(&dec);
  // Every buffer handed out must have come back.
  if (frames.used != 0) __builtin_trap();
  return 0;
}
