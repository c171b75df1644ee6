// The MD5 that zebdec prints for a stream equals the MD5 of the encoder's
// own reconstruction of the same frames, in-loop filters included, and
// lossless streams decode to the source picture exactly with no filter
// coded. The inter stream carries a hidden alt-ref in a packet with a frame
// index: zebdec must show only the displayed frames, and the same pictures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "codec_api/encoder_iface.h"
#include "io/container_config.h"
#include "io/ivf_writer.h"
#include "io/md5.h"
#include "io/y4m_reader.h"
#include "support/codec_pair.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// Visible samples in the order zebdec hashes them: planes Y, U, V, rows top
// down, one byte per sample at 8 bits, two little-endian bytes above.
void hash_picture(md5_state* s, const image_desc& img) {
  const bool hbd = (img.format & FMT_FLAG_16BIT) != 0;
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(&img, p); ++y)
      md5_update(s, img.planes[p] + (size_t)y * img.stride[p], (size_t)plane_width_of(&img, p) * (hbd ? 2 : 1));
}

std::string run_zebdec_md5(const std::string& path) {
  const std::string cmd = std::string(ZEB_BINARY_DIR) + "/zebdec --quiet --md5 " + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "zebdec failed";
  return std::string(buf, n).substr(0, 32);
}

struct md5_case {
  const char* name;
  int lossless;
  int cq_level;
  bool inter;  // one-pass VBR with a lag, else key frames only
};

// A packet holding several frames starts with a frame index marker.
bool has_frame_index(const codec_packet& p) {
  return p.frame.size > 0 && (static_cast<const uint8_t*>(p.frame.data)[0] & 0xE0) == 0xC0;
}

// Whether a frame's header codes any in-loop filter.
bool codes_a_filter(const uint8_t* data, size_t size) {
  frame_header h{};
  EXPECT_TRUE(test::read_intra_frame_header(data, size, &h));
  return test::filters_of(h).any();
}

class ReconMd5 : public ::testing::TestWithParam<md5_case> {};

TEST_P(ReconMd5, ZebdecDigestEqualsEncoderReconstruction) {
  const md5_case& c = GetParam();
  FILE* in = std::fopen(test::data_path("odd_161x97_8.y4m").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  y4m_reader y4m{};
  ASSERT_EQ(y4m_start(&y4m, in, nullptr, 0, 0), 0);

  enc_config cfg{};
  ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  cfg.g_w = (unsigned)y4m.pic_w;
  cfg.g_h = (unsigned)y4m.pic_h;
  cfg.g_timebase = {y4m.fps_d, y4m.fps_n};
  if (c.inter) {
    // Short groups, so that the 8 pictures hold an alt-ref and its overlay.
    cfg.rc_end_usage = ZEB_VBR;
    cfg.rc_target_bitrate = 300;
    cfg.g_lag_in_frames = 7;
  } else {
    cfg.rc_end_usage = ZEB_Q;
    cfg.kf_max_dist = 0;  // key frames, whose headers read on their own
  }
  codec_handle enc{};
  ASSERT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_CQ_LEVEL, c.cq_level), STATUS_OK);
  ASSERT_EQ(control_call(&enc, CTRL_SET_LOSSLESS, c.lossless), STATUS_OK);
  // The digests are the point here, not the depth of the search.
  ASSERT_EQ(control_call(&enc, CTRL_SET_CPUUSED, c.inter ? 6 : 4), STATUS_OK);

  const std::string path = std::string("recon_md5_") + c.name + ".ivf";
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  const container_config cc{cfg.g_w, cfg.g_h, cfg.g_timebase.num, cfg.g_timebase.den};
  ivf_put_file_header(out, cc, 0x31305258, 0);

  md5_state recon, source;
  md5_init(&recon);
  md5_init(&source);
  int frames = 0, pts = 0, filtered = 0, indexed = 0;
  bool more = true;
  while (more) {
    image_desc img{};
    more = y4m_next_picture(&y4m, in, &img) == 1;
    if (more) hash_picture(&source, img);
    ASSERT_EQ(encode_picture(&enc, more ? &img : nullptr, pts++, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      ivf_put_frame_header(out, p->frame.pts, p->frame.size);
      std::fwrite(p->frame.data, 1, p->frame.size, out);
      if (!c.inter) filtered += codes_a_filter(static_cast<const uint8_t*>(p->frame.data), p->frame.size);
      indexed += has_frame_index(*p);
      image_desc rec{};
      ASSERT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
      hash_picture(&recon, rec);
      ++frames;
    }
  }
  // Drain whatever the lookahead still holds.
  for (;;) {
    ASSERT_EQ(encode_picture(&enc, nullptr, pts++, 1, 0, 0), STATUS_OK);
    packet_cursor cur = nullptr;
    bool got = false;
    while (const codec_packet* p = take_packet(&enc, &cur)) {
      if (p->kind != PACKET_FRAME) continue;
      got = true;
      ivf_put_frame_header(out, p->frame.pts, p->frame.size);
      std::fwrite(p->frame.data, 1, p->frame.size, out);
      if (!c.inter) filtered += codes_a_filter(static_cast<const uint8_t*>(p->frame.data), p->frame.size);
      indexed += has_frame_index(*p);
      image_desc rec{};
      ASSERT_EQ(control_call(&enc, CTRL_GET_NEW_FRAME_IMAGE, &rec), STATUS_OK);
      hash_picture(&recon, rec);
      ++frames;
    }
    if (!got) break;
  }
  std::fclose(out);
  y4m_stop(&y4m);
  std::fclose(in);
  codec_close(&enc);
  EXPECT_EQ(frames, 8);

  uint8_t d[16];
  char recon_hex[33], source_hex[33];
  md5_final(&recon, d);
  md5_hex(d, recon_hex);
  md5_final(&source, d);
  md5_hex(d, source_hex);
  EXPECT_EQ(run_zebdec_md5(path), std::string(recon_hex));
  if (c.inter) {
    EXPECT_GT(indexed, 0) << "no hidden frame was coded";
    EXPECT_NE(std::string(recon_hex), std::string(source_hex));
  } else if (c.lossless) {
    EXPECT_EQ(std::string(recon_hex), std::string(source_hex));
    EXPECT_EQ(filtered, 0);
  } else {
    EXPECT_NE(std::string(recon_hex), std::string(source_hex));
    EXPECT_GT(filtered, 0);
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Streams, ReconMd5,
                         ::testing::Values(md5_case{"lossy", 0, 30, false}, md5_case{"lossless", 1, 0, false},
                                           md5_case{"inter", 0, 30, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zeb
