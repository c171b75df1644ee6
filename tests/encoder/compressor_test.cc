/*
 * Checks how a compressor reacts to configuration changes, to a picture its profile does not
 * allow, and to the resize settings. Configurations are built from the encoder defaults through
 * map_encoder_config, and calls that can raise an error run inside run_armed, which hands back a
 * status to compare. The resize test sets fields directly and calls choose_coded_size without
 * encoding.
 */
#include "encoder/compressor.h"

#include <gtest/gtest.h>

#include "codec_api/encoder_iface.h"
#include "support/encoder_fakes.h"
#include "codec_api/picture_buffer.h"

namespace zeb {
namespace {

compressor_config config_of(unsigned w, unsigned h) {
  enc_config cfg{};
  default_enc_config(&xr1_encoder_interface, &cfg, 0);
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_lag_in_frames = 0;
  compressor_config o{};
  map_encoder_config(cfg, default_extra_config(), 0, &o);
  return o;
}

// The lambda yields STATUS_OK only when it runs to its end, so any other status comes from
// run_armed.
int apply(compressor* cpi, const compressor_config& c) {
  return run_armed(&cpi->err, [&] {
    compressor_apply_config(cpi, &c);
    return STATUS_OK;
  });
}

TEST(Compressor, ShrinkingKeepsBuffersAndGrowingReplacesThem) {
  test::test_compressor tc(64, 64);
  compressor* cpi = tc.cpi;
  ASSERT_GT(tc.encode(1, 0, 333333), 0u);
  const mode_info_ext* ext = cpi->mbmi_ext_base.get();
  const uint8_t* seg = cpi->segmentation_map.get();
  const int cells = cpi->alloc_cells;

  // 32x48 fits inside 64x64 in both directions, so only the header size may change.
  ASSERT_EQ(apply(cpi, config_of(32, 48)), STATUS_OK);
  EXPECT_EQ(cpi->mbmi_ext_base.get(), ext);
  EXPECT_EQ(cpi->segmentation_map.get(), seg);
  EXPECT_EQ(cpi->alloc_cells, cells);
  EXPECT_EQ(cpi->common.hdr.width, 32);

  ASSERT_EQ(apply(cpi, config_of(128, 64)), STATUS_OK);
  EXPECT_GT(cpi->alloc_cells, cells);
  EXPECT_EQ(cpi->initial_width, 0);  // forgotten until the next picture
  // A second growth before any picture still reallocates.
  const int grown = cpi->alloc_cells;
  // Only the height grows here, and initial_width is still 0, so it cannot serve as the size to
  // compare with.
  ASSERT_EQ(apply(cpi, config_of(128, 192)), STATUS_OK);
  EXPECT_GT(cpi->alloc_cells, grown);
  tc.w = 128, tc.h = 192;
  EXPECT_GT(tc.encode(2, 333333, 666666), 0u);
  EXPECT_EQ(cpi->initial_width, 128);
  EXPECT_EQ(cur_frame(&cpi->common)->luma_crop_w, 128);
}

TEST(Compressor, ProfileMustMatchTheSampling) {
  compressor_config c = config_of(32, 32);
  // Creation still succeeds with this profile; the mismatch surfaces when a 4:2:0 picture is
  // pushed.
  c.profile = 1;
  buffer_pool pool;
  compressor* cpi = compressor_create(&c, &pool, test::fake_coding::ops());
  ASSERT_NE(cpi, nullptr);
  image_desc img{};
  test::make_picture(&img, 32, 32, 0);
  frame_buffer fb{};
  picture_as_frame_buffer(&img, &fb);
  EXPECT_EQ(run_armed(&cpi->err, [&] { return compressor_push_picture(cpi, 0, &fb, 0, 1); }), STATUS_BAD_PARAM);
  EXPECT_STREQ(cpi->err.detail, "4:2:0 color format requires profile 0 or 2");
  picture_free(&img);
  compressor_destroy(cpi);
  pool_destroy(&pool);
}

TEST(Compressor, CodedSizeFollowsTheResizeMode) {
  test::test_compressor tc(64, 48);
  compressor* cpi = tc.cpi;
  int w, h;
  // Mode 1 scales by 8 / denominator, with a separate denominator for key frames.
  cpi->oxcf.resize_mode = 1;
  cpi->oxcf.resize_denominator = 16;
  cpi->oxcf.resize_kf_denominator = 12;
  cpi->frame_is_key = 1;
  choose_coded_size(cpi, &w, &h);
  EXPECT_EQ(w, 42);  // floor(64 x 8 / 12) = 42, already even
  EXPECT_EQ(h, 32);
  cpi->frame_is_key = 0;
  choose_coded_size(cpi, &w, &h);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 24);
  cpi->oxcf.resize_denominator = 10;
  choose_coded_size(cpi, &w, &h);
  EXPECT_EQ(w, 52);  // floor(51.2) = 51, rounded up to even
  // floor(48 x 8 / 10) = 38, already even.
  EXPECT_EQ(h, 38);
  // An internal size from the scaling control wins.
  cpi->pending_width = 40, cpi->pending_height = 30;
  choose_coded_size(cpi, &w, &h);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
  // Zero lifts the override so that mode 2 decides.
  cpi->pending_width = cpi->pending_height = 0;
  cpi->oxcf.resize_mode = 2;
  // Mode 2 is checked by range over repeated calls: 32 is 64 x 8 / 16, and 64 is unscaled.
  for (int i = 0; i < 20; ++i) {
    choose_coded_size(cpi, &w, &h);
    EXPECT_GE(w, 32);
    EXPECT_LE(w, 64);
    EXPECT_EQ(w % 2, 0);
  }
}

}  // namespace
}  // namespace zeb
