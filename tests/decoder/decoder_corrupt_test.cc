// Damaged packets: truncations, bit flips and zeroed stretches of valid
// frames. Whatever the damage, the decoder returns a status (and any picture
// it outputs is readable in full), and the next key frame decodes exactly.
// The sanitizer build runs this too, which is where out-of-bounds reads and
// undefined arithmetic would show.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_api/codec_interface.h"
#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"
#include "decoder/decoder.h"
#include "platform/fb_pool.h"
#include "support/encoder_fakes.h"
#include "support/inter_stream.h"
#include "support/synthetic_stream.h"
#include "support/test_util.h"

namespace zeb {
namespace {

using test::frame_options;
using test::plain_picture;
using test::synthetic_encoder;

// Reads every visible sample of whatever the decoder hands out.
uint64_t read_outputs(codec_handle* h) {
  uint64_t sum = 0;
  frame_cursor c = nullptr;
  while (image_desc* img = take_frame(h, &c)) {
    const plain_picture p = test::picture_of(*img);
    for (const auto& plane : p.planes)
      for (uint16_t v : plane) sum += v;
  }
  image_desc last{};
  if (control_call(h, CTRL_DEC_GET_NEW_FRAME_IMAGE, &last) == STATUS_OK) {
    const plain_picture p = test::picture_of(last);
    for (const auto& plane : p.planes)
      for (uint16_t v : plane) sum += v;
  }
  return sum;
}

struct stream_case {
  const char* name;
  int width, height, ss_x, ss_y, bit_depth;
  int base_q, tile_log2, tile_groups;
};

std::vector<std::vector<uint8_t>> damaged_versions(const std::vector<uint8_t>& good, test::rng& rng) {
  std::vector<std::vector<uint8_t>> out;
  const size_t n = good.size();
  // Truncations: every length in the headers, then spread over the tiles.
  for (size_t len = 1; len < n; len += len < 32 ? 1 : std::max<size_t>(1, n / 16))
    out.emplace_back(good.begin(), good.begin() + (ptrdiff_t)len);
  // Single bit flips, densest in the headers where one bit changes the most.
  for (int i = 0; i < 96; ++i) {
    std::vector<uint8_t> p = good;
    const size_t pos = i < 48 ? (size_t)rng.range(0, (int)std::min<size_t>(n - 1, 40)) : (size_t)rng.range(0, (int)n - 1);
    p[pos] ^= uint8_t(1u << rng.range(0, 7));
    out.push_back(std::move(p));
  }
  // Zeroed stretches (whole tiles or their ends) and random bytes.
  for (int i = 0; i < 15; ++i) {
    std::vector<uint8_t> p = good;
    const size_t from = (size_t)rng.range(8, (int)n - 1);
    const size_t len = std::min<size_t>(n - from, (size_t)rng.range(1, (int)n / 2 + 1));
    if (i % 3 == 2) {
      for (size_t k = 0; k < len; ++k) p[from + k] = (uint8_t)rng.bits(8);
    } else {
      std::memset(p.data() + from, 0, len);
    }
    out.push_back(std::move(p));
  }
  // The frame behind an index whose sizes are damaged.
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> p = test::with_frame_index({good, good});
    p[1 + rng.range(0, 1)] ^= uint8_t(1u << rng.range(0, 7));
    out.push_back(std::move(p));
  }
  return out;
}

TEST(CorruptPackets, DecoderSurvivesAndResyncs) {
  const stream_case cases[] = {
      {"420 8-bit, 2 tiles in 2 groups", 520, 40, 1, 1, 8, 160, 1, 2},
      {"444 10-bit", 72, 64, 0, 0, 10, 120, 0, 1},
      {"422 lossless with palettes", 48, 40, 1, 0, 8, 0, 0, 1},
      {"420 12-bit, odd size", 67, 45, 1, 1, 12, 150, 0, 1},
  };
  test::rng rng(2024);
  for (const stream_case& c : cases) {
    SCOPED_TRACE(c.name);
    synthetic_encoder enc;
    const plain_picture src = test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 40);
    frame_options key;
    key.base_q = c.base_q;
    key.tile_col_log2 = key.tile_row_log2 = c.tile_log2;
    key.tile_groups = c.tile_groups;
    const auto k = enc.encode(src, key);
    ASSERT_FALSE(k.empty()) << enc.error();
    const plain_picture key_recon = enc.last_recon();
    frame_options io = key;
    io.kind = frame_options::INTRA_ONLY;
    io.refresh_mask = 0x0C;
    io.seed = 9;
    const auto i = enc.encode(src, io);
    ASSERT_FALSE(i.empty()) << enc.error();

    const dec_config cfg{1, 0, 0, 1};
    codec_handle h{};
    ASSERT_EQ(decoder_open(&h, xr1_decoder_interface(), &cfg, 0, DECODER_ABI_VERSION), STATUS_OK);
    int count = 0;
    for (const auto* good : {&k, &i}) {
      for (const auto& bad : damaged_versions(*good, rng)) {
        ++count;
        // A working state first, so that damage meets real references.
        ASSERT_EQ(decode_data(&h, k.data(), k.size(), nullptr, 0), STATUS_OK);
        read_outputs(&h);
        if (decode_data(&h, bad.data(), bad.size(), nullptr, 0) != STATUS_OK) {
          // A failure always says what it is.
          EXPECT_STRNE(status_text(&h), "Unrecognized error code");
        }
        read_outputs(&h);
        // The next key frame decodes exactly, whatever happened before.
        ASSERT_EQ(decode_data(&h, k.data(), k.size(), nullptr, 0), STATUS_OK) << status_detail(&h);
        frame_cursor cur = nullptr;
        image_desc* img = take_frame(&h, &cur);
        ASSERT_NE(img, nullptr);
        ASSERT_EQ(test::first_difference(test::picture_of(*img), key_recon), "") << "after damaged packet " << count;
      }
    }
    codec_close(&h);
  }
}

// Inter frames damaged the same way, decoded on the references they were
// made for: candidate lists, vectors, transform trees and predictions from
// damaged data stay inside their buffers, and the key frame after them
// decodes exactly.
TEST(CorruptPackets, DamagedInterFrames) {
  const struct {
    const char* name;
    int width, height, ss_x, ss_y, bit_depth;
  } cases[] = {{"420 8-bit", 96, 72, 1, 1, 8}, {"444 10-bit", 72, 48, 0, 0, 10}};
  test::rng rng(31);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::inter_stream_maker maker;
    const plain_picture src = test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 50);
    test::stream_frame key;
    key.kind = test::stream_frame::KEY;
    const auto k = maker.frame(src, key);
    ASSERT_FALSE(k.empty()) << maker.error();
    const plain_picture key_recon = maker.last_recon();
    test::stream_frame f1;
    f1.refresh_mask = 0x02;
    f1.records.far_mv_percent = 20;
    const auto i1 = maker.frame(test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 51), f1);
    ASSERT_FALSE(i1.empty()) << maker.error();
    test::stream_frame f2;
    f2.ref_slot[ref_last] = 1;
    f2.use_previous_mvs = true;
    f2.eighth_pel_mv = false;
    f2.seed = 2;
    const auto i2 = maker.frame(test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 52), f2);
    ASSERT_FALSE(i2.empty()) << maker.error();

    const dec_config cfg{1, 0, 0, 1};
    codec_handle h{};
    ASSERT_EQ(decoder_open(&h, xr1_decoder_interface(), &cfg, 0, DECODER_ABI_VERSION), STATUS_OK);
    int count = 0;
    for (const auto* good : {&i1, &i2}) {
      for (const auto& bad : damaged_versions(*good, rng)) {
        ++count;
        ASSERT_EQ(decode_data(&h, k.data(), k.size(), nullptr, 0), STATUS_OK);
        read_outputs(&h);
        if (good == &i2) {
          ASSERT_EQ(decode_data(&h, i1.data(), i1.size(), nullptr, 0), STATUS_OK) << status_detail(&h);
          read_outputs(&h);
        }
        if (decode_data(&h, bad.data(), bad.size(), nullptr, 0) != STATUS_OK) {
          EXPECT_STRNE(status_text(&h), "Unrecognized error code");
        }
        read_outputs(&h);
        ASSERT_EQ(decode_data(&h, k.data(), k.size(), nullptr, 0), STATUS_OK) << status_detail(&h);
        frame_cursor cur = nullptr;
        image_desc* img = take_frame(&h, &cur);
        ASSERT_NE(img, nullptr);
        ASSERT_EQ(test::first_difference(test::picture_of(*img), key_recon), "") << "after damaged packet " << count;
      }
    }
    codec_close(&h);
  }
}

// Packets of the encoder itself, damaged the same way.
TEST(CorruptPackets, EncoderStreams) {
  enc_config cfg{};
  ASSERT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  cfg.g_w = 96;
  cfg.g_h = 64;
  cfg.g_lag_in_frames = 0;
  codec_handle enc{};
  ASSERT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 3; ++i) {
    image_desc img{};
    ASSERT_NE(test::make_picture(&img, cfg.g_w, cfg.g_h, i * 29), nullptr);
    ASSERT_EQ(encode_picture(&enc, &img, i, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    picture_free(&img);
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur))
      if (p->kind == PACKET_FRAME) {
        const auto* d = static_cast<const uint8_t*>(p->frame.data);
        packets.emplace_back(d, d + p->frame.size);
      }
  }
  codec_close(&enc);
  ASSERT_FALSE(packets.empty());

  const dec_config dcfg{1, 0, 0, 1};
  codec_handle h{};
  ASSERT_EQ(decoder_open(&h, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  ASSERT_EQ(decode_data(&h, packets[0].data(), packets[0].size(), nullptr, 0), STATUS_OK) << status_detail(&h);
  frame_cursor c0 = nullptr;
  image_desc* first = take_frame(&h, &c0);
  ASSERT_NE(first, nullptr);
  const plain_picture expect = test::picture_of(*first);
  test::rng rng(99);
  int count = 0;
  for (const auto& good : packets) {
    for (const auto& bad : damaged_versions(good, rng)) {
      ++count;
      decode_data(&h, bad.data(), bad.size(), nullptr, 0);
      read_outputs(&h);
      ASSERT_EQ(decode_data(&h, packets[0].data(), packets[0].size(), nullptr, 0), STATUS_OK) << status_detail(&h);
      frame_cursor cur = nullptr;
      image_desc* img = take_frame(&h, &cur);
      ASSERT_NE(img, nullptr);
      ASSERT_EQ(test::first_difference(test::picture_of(*img), expect), "") << "after damaged packet " << count;
    }
  }
  codec_close(&h);
}

// The decoding core on a pool of its own, so that a test can look at each
// tile's symbol reader after a frame.
struct decoding_core {
  buffer_pool pool;
  decoder_instance* pbi = nullptr;
  decoding_core() {
    EXPECT_EQ(fb_list_create(&pool.internal), 0);
    pool.get_fb = [](void* ctx, size_t n, raw_fb* fb) {
      return fb_list_take(&static_cast<buffer_pool*>(ctx)->internal, n, fb);
    };
    pool.release_fb = [](void* ctx, raw_fb* fb) {
      return fb_list_give_back(&static_cast<buffer_pool*>(ctx)->internal, fb);
    };
    pool.cb_ctx = &pool;
    pbi = create_decoding_instance(&pool);
    EXPECT_NE(pbi, nullptr);
  }
  ~decoding_core() {
    release_decoding_instance(pbi);
    pool_destroy(&pool);
  }
  int decode(const std::vector<uint8_t>& p) {
    const uint8_t* stop = nullptr;
    return decode_frame(pbi, p.data(), p.data() + p.size(), &stop);
  }
  std::string detail() const { return pbi->err.has_detail ? pbi->err.detail : ""; }
};

struct encoder_stream_case {
  const char* name;
  unsigned w, h, profile;
  int bit_depth, format;
  int tile_columns, tile_rows, lossless, enable_qm, screen;
};

// Frame packets of the encoder for one setting.
std::vector<std::vector<uint8_t>> encoder_packets(const encoder_stream_case& c, int frames) {
  std::vector<std::vector<uint8_t>> out;
  enc_config cfg{};
  EXPECT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
  cfg.g_w = c.w;
  cfg.g_h = c.h;
  cfg.g_profile = c.profile;
  cfg.g_bit_depth = c.bit_depth;
  cfg.g_input_bit_depth = (unsigned)c.bit_depth;
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = ZEB_Q;
  // Key frames only: each packet decodes on its own, also after damaged
  // copies of the one before.
  cfg.kf_max_dist = 0;
  codec_handle enc{};
  if (encoder_open(&enc, &xr1_encoder_interface, &cfg, c.bit_depth > 8 ? (long)OPEN_16BIT : 0L,
                   ENCODER_ABI_VERSION) != STATUS_OK) {
    ADD_FAILURE() << status_detail(&enc);
    return out;
  }
  EXPECT_EQ(control_call(&enc, CTRL_SET_CPUUSED, 4), STATUS_OK);
  EXPECT_EQ(control_call(&enc, CTRL_SET_CQ_LEVEL, 20), STATUS_OK);
  EXPECT_EQ(control_call(&enc, CTRL_SET_TILE_COLUMNS, c.tile_columns), STATUS_OK);
  EXPECT_EQ(control_call(&enc, CTRL_SET_TILE_ROWS, c.tile_rows), STATUS_OK);
  EXPECT_EQ(control_call(&enc, CTRL_SET_LOSSLESS, c.lossless), STATUS_OK);
  EXPECT_EQ(control_call(&enc, CTRL_SET_ENABLE_QM, c.enable_qm), STATUS_OK);
  EXPECT_EQ(control_call(&enc, CTRL_SET_TUNE_CONTENT, c.screen), STATUS_OK);
  for (int i = 0; i < frames; ++i) {
    image_desc img{};
    EXPECT_NE(test::make_picture(&img, c.w, c.h, 17 + i * 23, c.format), nullptr);
    EXPECT_EQ(encode_picture(&enc, &img, i, 1, 0, 0), STATUS_OK) << status_detail(&enc);
    picture_free(&img);
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur))
      if (p->kind == PACKET_FRAME) {
        const auto* d = static_cast<const uint8_t*>(p->frame.data);
        out.emplace_back(d, d + p->frame.size);
      }
  }
  codec_close(&enc);
  return out;
}

// Tiles cut short. The encoder's tiles end with at most 7 bits of padding,
// and a reader may look 15 bits past a tile's last byte; beyond that the
// symbols came from data that is not there. Dropping a tile's last byte
// makes the decoder read a zero in its place, exactly as if the byte had
// been zeroed, so the cut frame must fail as corrupt exactly when the
// zeroed frame's tile already reaches more than 7 bits past its end. Cuts
// deep into a tile fail too.
TEST(CutTiles, CorruptExactlyWhenTheDataRanOut) {
  const encoder_stream_case cases[] = {
      {"420 8-bit, 2x2 tiles", 520, 140, 0, 8, I420, 1, 1, 0, 0, 0},
      {"444 10-bit, 2 tile columns", 272, 72, 3, 10, I44416, 1, 0, 0, 0, 0},
      {"422 lossless", 96, 80, 1, 8, I422, 0, 0, 1, 0, 0},
      {"420 quantizer matrices, screen content", 161, 97, 0, 8, I420, 0, 0, 0, 1, 1},
  };
  int tripped = 0, kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packets = encoder_packets(c, 2);
    ASSERT_EQ(packets.size(), 2u);
    decoding_core core;
    for (const auto& good : packets) {
      ASSERT_EQ(core.decode(good), STATUS_OK) << core.detail();
      const int tiles = core.pbi->tile_count;
      tile_span spans[MAX_TILES];
      std::copy(core.pbi->tiles.tiles, core.pbi->tiles.tiles + tiles, spans);
      // Width of the tile size fields: 2 header bits, most significant first.
      const uint32_t at = core.pbi->layout.len_bytes_bit_pos;
      auto bit = [&](uint32_t pos) { return (good[pos / 8] >> (7 - pos % 8)) & 1; };
      const int len_bytes = 1 + (bit(at) << 1 | bit(at + 1));
      for (int t = 0; t < tiles; ++t) {
        SCOPED_TRACE("tile " + std::to_string(t));
        // Valid tiles end inside the allowance.
        const int intact = symbol_reader_bits_past_end(&core.pbi->tile_data[t].reader);
        EXPECT_GE(intact, 7);
        EXPECT_LE(intact, SYMBOL_READER_END_ALLOWANCE_BITS);
        const size_t last = (size_t)(spans[t].data - good.data()) + spans[t].size - 1;
        ASSERT_GT(spans[t].size, 1u);

        std::vector<uint8_t> zeroed = good;
        zeroed[last] = 0;
        std::vector<uint8_t> cut = good;
        cut.erase(cut.begin() + (ptrdiff_t)last);
        if (t < tiles - 1) {
          uint8_t* field = cut.data() + (spans[t].data - good.data()) - len_bytes;
          uint32_t size = 0;
          for (int b = len_bytes - 1; b >= 0; --b) size = size << 8 | field[b];
          ASSERT_EQ(size, spans[t].size);
          for (int b = 0; b < len_bytes; ++b) field[b] = uint8_t((size - 1) >> (8 * b));
        }
        if (core.decode(zeroed) != STATUS_OK) continue;  // the byte decided a value
        const int past = symbol_reader_bits_past_end(&core.pbi->tile_data[t].reader);
        const int res = core.decode(cut);
        if (past > 7) {
          ++tripped;
          EXPECT_EQ(res, STATUS_FRAME_CORRUPT);
          EXPECT_EQ(core.detail(), "Failed to decode tile data");
        } else {
          ++kept;
          EXPECT_EQ(res, STATUS_OK) << core.detail();
        }
      }
      // Half of the last tile gone.
      const tile_span& end_tile = spans[tiles - 1];
      const std::vector<uint8_t> half_tile(good.begin(), good.end() - end_tile.size / 2);
      EXPECT_EQ(core.decode(half_tile), STATUS_FRAME_CORRUPT);
      // The whole frame cut to half its size.
      std::vector<uint8_t> half_frame(good.begin(), good.begin() + (ptrdiff_t)good.size() / 2);
      EXPECT_EQ(core.decode(half_frame), STATUS_FRAME_CORRUPT);
    }
  }
  EXPECT_GT(tripped, 0) << kept;
  EXPECT_GT(kept, 0) << tripped;
}

// Random bytes after a valid frame marker and profile, as a fresh stream
// start and after a key frame.
TEST(CorruptPackets, RandomFramesNeverCrash) {
  synthetic_encoder enc;
  const auto k = enc.encode(test::make_test_picture(64, 48, 1, 1, 8, 41), frame_options{});
  ASSERT_FALSE(k.empty());
  test::rng rng(77);
  const dec_config cfg{1, 512, 512, 1};
  for (int i = 0; i < 400; ++i) {
    codec_handle h{};
    ASSERT_EQ(decoder_open(&h, xr1_decoder_interface(), &cfg, 0, DECODER_ABI_VERSION), STATUS_OK);
    if (i & 1) {
      ASSERT_EQ(decode_data(&h, k.data(), k.size(), nullptr, 0), STATUS_OK);
    }
    std::vector<uint8_t> p((size_t)rng.range(1, 300));
    for (auto& b : p) b = (uint8_t)rng.bits(8);
    p[0] = uint8_t(0x80 | (p[0] & 0x3F));  // frame marker 2
    decode_data(&h, p.data(), p.size(), nullptr, 0);
    read_outputs(&h);
    codec_close(&h);
  }
}

}  // namespace
}  // namespace zeb
