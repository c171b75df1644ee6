// libFuzzer target for the decoder interface. The input is cut into packets
// by a small framing of its own: each packet is preceded by a 2-byte
// little-endian length (so one input can hold a valid key frame followed by
// damaged frames). Pictures that come out are read in full so that every
// sample the decoder claims to have written is checked by the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec_api/codec_interface.h"
#include "codec_api/decoder_iface.h"

namespace {

uint32_t touch_picture(const zeb::image_desc* img) {
  uint32_t sum = 0;
  const int bytes = (img->format & zeb::FMT_FLAG_16BIT) ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    const unsigned w = zeb::plane_width_of(img, p) * bytes, h = zeb::plane_height_of(img, p);
    for (unsigned y = 0; y < h; ++y) {
      const uint8_t* row = img->planes[p] + (ptrdiff_t)y * img->stride[p];
      for (unsigned x = 0; x < w; ++x) sum += row[x];
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zeb::codec_handle dec{};
  // A size limit keeps the fuzzer's memory in check; larger frames are
  // refused before anything is allocated for them.
  const zeb::dec_config cfg{1, 1024, 1024, 1};
  if (zeb::decoder_open(&dec, zeb::xr1_decoder_interface(), &cfg, 0, zeb::DECODER_ABI_VERSION) != zeb::STATUS_OK)
    return 0;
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
  }
  zeb::codec_close(&dec);
  return 0;
}
