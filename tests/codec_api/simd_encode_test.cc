// Encoding must not depend on the kernel forms: the same pictures coded
// with the forms limited to portable and with the best forms the processor
// has give byte-identical packets and identical reconstructions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec_api/encoder_iface.h"
#include "codec_api/kernel_tables.h"
#include "platform/cpu.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// Texture that reaches every transform size and type: a moving gradient,
// noise, and sharp bars of full contrast (noisy, so that the picture does
// not look like screen content).
void fill_picture(image_desc* img, int frame, int bd) {
  test::rng rng(static_cast<uint32_t>(900 + frame));
  const bool hbd = (img->format & FMT_FLAG_16BIT) != 0;
  const int max = (1 << bd) - 1;
  for (int p = 0; p < 3; ++p) {
    const unsigned pw = plane_width_of(img, p), ph = plane_height_of(img, p);
    for (unsigned y = 0; y < ph; ++y)
      for (unsigned x = 0; x < pw; ++x) {
        int v = (int)((x + 2 * frame) * 4 + y * 3) << (bd - 8);
        if (((x + frame) / 9) % 4 == 0) v = (y / 5) % 2 ? max : 0;
        v += rng.range(-24, 24) << (bd - 8);
        v = v < 0 ? 0 : v > max ? max : v;
        if (hbd)
          reinterpret_cast<uint16_t*>(img->planes[p] + (size_t)y * img->stride[p])[x] = static_cast<uint16_t>(v);
        else
          img->planes[p][(size_t)y * img->stride[p] + x] = static_cast<uint8_t>(v);
      }
  }
}

struct coded {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> recon;  // every reconstruction's visible samples, as bytes
};

coded encode_with(unsigned mask, int bd) {
  set_dispatch_mask(mask);
  coded out;
  enc_config cfg{};
  EXPECT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  const unsigned w = 64, h = 64;
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_lag_in_frames = 0;
  if (bd > 8) {
    cfg.g_profile = 2;
    cfg.g_bit_depth = bd;
    cfg.g_input_bit_depth = static_cast<unsigned>(bd);
  }
  codec_handle enc{};
  if (encoder_open(&enc, &xr1_encoder_interface, &cfg, bd > 8 ? long(OPEN_16BIT) : 0L, ENCODER_ABI_VERSION) != STATUS_OK) {
    ADD_FAILURE() << "open: " << status_detail(&enc);
    return out;
  }
  EXPECT_EQ(control_call(&enc, CTRL_SET_CPUUSED, 3), STATUS_OK);
  for (int i = 0; i < 3; ++i) {
    image_desc img{};
    if (!picture_alloc(&img, bd > 8 ? I42016 : I420, w, h, 16)) {
      ADD_FAILURE() << "picture";
      break;
    }
    fill_picture(&img, i, bd);
    EXPECT_EQ(encode_picture(&enc, &img, i, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    picture_free(&img);
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      const uint8_t* d = static_cast<const uint8_t*>(p->frame.data);
      out.packets.emplace_back(d, d + p->frame.size);
      image_desc rec{};
      EXPECT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
      const int bytes = (rec.format & FMT_FLAG_16BIT) ? 2 : 1;
      for (int pl = 0; pl < 3; ++pl)
        for (unsigned y = 0; y < plane_height_of(&rec, pl); ++y) {
          const uint8_t* row = rec.planes[pl] + (size_t)y * rec.stride[pl];
          out.recon.insert(out.recon.end(), row, row + plane_width_of(&rec, pl) * bytes);
        }
    }
  }
  codec_close(&enc);
  return out;
}

TEST(SimdEncode, PortableAndBestFormsCodeIdentically) {
  if (!(cpu_features() & (CPU_SSE4_1 | CPU_AVX2))) GTEST_SKIP() << "no SIMD forms to compare";
  for (int bd : {8, 10}) {
    const coded portable = encode_with(0, bd);
    const coded best = encode_with(~0u, bd);
    ASSERT_EQ(portable.packets.size(), 3u) << bd << "-bit";
    EXPECT_EQ(portable.packets, best.packets) << bd << "-bit";
    EXPECT_EQ(portable.recon, best.recon) << bd << "-bit";
  }
  set_dispatch_mask(~0u);
}

}  // namespace
}  // namespace zeb
