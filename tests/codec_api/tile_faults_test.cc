// Faults inside the coding or decoding of one tile, with the encoder's
// tiles spread over worker threads: whatever a tile raises (a fault with its
// detail, or an allocation failure as std::bad_alloc) comes back as the
// status of the interface call, only after every other tile's thread has
// stopped, and the codec goes on working afterwards. The sanitizer builds check that nothing
// leaks or races on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"
#include "codec_api/picture_buffer.h"
#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "encoder/frame_coding.h"
#include "encoder/search/frame_coder.h"
#include "support/synthetic_stream.h"
#include "support/test_util.h"

namespace zeb {
namespace {

enum fault_kind { RAISE, BAD_ALLOC };

constexpr int MAX_COLS = 64;

// What the probe does to each tile; written before a call, read by the
// threads that code the tiles, and their records read after it returns.
struct tile_plan {
  uint64_t fault_cols = 0;
  fault_kind kind = RAISE;
  int slow_ms = 0;  // the tiles that do not fault take this long
  std::thread::id coded_on[MAX_COLS];
  bool reached[MAX_COLS];
  bool finished[MAX_COLS];
  void reset() {
    fault_cols = 0;
    slow_ms = 0;
    for (int i = 0; i < MAX_COLS; ++i) {
      coded_on[i] = std::thread::id();
      reached[i] = finished[i] = false;
    }
  }
};
tile_plan plan;

void encoder_tile_probe(compressor* cpi, int, int col) {
  plan.coded_on[col] = std::this_thread::get_id();
  plan.reached[col] = true;
  if (plan.fault_cols >> col & 1) {
    if (plan.kind == BAD_ALLOC) throw std::bad_alloc();
    raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate tile %d scratch", col);
  }
  if (plan.slow_ms) std::this_thread::sleep_for(std::chrono::milliseconds(plan.slow_ms));
  plan.finished[col] = true;
}

void code_with_probe(compressor* cpi) {
  cpi->tile_job_probe = encoder_tile_probe;
  code_frame_blocks(cpi);
}

const frame_coding_ops* probing_ops() {
  static const frame_coding_ops ops = [] {
    frame_coding_ops o = *default_frame_coding_ops();
    o.code_frame = code_with_probe;
    return o;
  }();
  return &ops;
}

struct picture {
  image_desc img{};
  picture(unsigned w, unsigned h, int seed) {
    picture_alloc(&img, I420, w, h, 16);
    img.bit_depth = 8;
    test::rng rng((uint32_t)seed);
    for (int p = 0; p < 3; ++p)
      for (unsigned y = 0; y < plane_height_of(&img, p); ++y)
        for (unsigned x = 0; x < plane_width_of(&img, p); ++x)
          img.planes[p][(size_t)y * img.stride[p] + x] = (uint8_t)(((x * 3 + y * 5 + (unsigned)seed * 7) & 0xFF) / 2 +
                                                                   (unsigned)rng.range(0, 9));
  }
  ~picture() { picture_free(&img); }
};

// 1024 samples wide: four tile columns, one per thread with --threads=4.
struct tiled_encoder {
  codec_handle enc{};
  int columns = 0;
  tiled_encoder() {
    enc_config cfg{};
    EXPECT_EQ(default_enc_config(&xr1_encoder_interface, &cfg, 0), STATUS_OK);
    cfg.g_w = 1024;
    cfg.g_h = 64;
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = 4;
    cfg.rc_end_usage = ZEB_Q;
    use_frame_coding_ops(probing_ops());
    EXPECT_EQ(encoder_open(&enc, &xr1_encoder_interface, &cfg, 0, ENCODER_ABI_VERSION), STATUS_OK);
    use_frame_coding_ops(nullptr);
    EXPECT_EQ(control_call(&enc, CTRL_SET_CPUUSED, 8), STATUS_OK);
    EXPECT_EQ(control_call(&enc, CTRL_SET_CQ_LEVEL, 40), STATUS_OK);
    EXPECT_EQ(control_call(&enc, CTRL_SET_TILE_COLUMNS, 2), STATUS_OK);
  }
  ~tiled_encoder() { codec_close(&enc); }
  // Frame packets of one picture.
  std::vector<std::vector<uint8_t>> frames() {
    std::vector<std::vector<uint8_t>> out;
    packet_cursor cur = nullptr;
    while (const codec_packet* p = take_packet(&enc, &cur))
      if (p->kind == PACKET_FRAME) {
        const uint8_t* d = static_cast<const uint8_t*>(p->frame.data);
        out.emplace_back(d, d + p->frame.size);
      }
    return out;
  }
};

int columns_reached() {
  int n = 0;
  while (n < MAX_COLS && plan.reached[n]) ++n;
  return n;
}

TEST(TileFaults, EncoderTileFaultOnAnyThreadIsTheCallsStatus) {
  struct row {
    const char* what;
    uint64_t fault_cols;
    fault_kind kind;
    bool on_caller;  // the faulting tile is the calling thread's own
    const char* want_detail;
  } rows[] = {
      {"a worker's tile raises", 1u << 1, RAISE, false, "Failed to allocate tile 1 scratch"},
      {"a worker's tile runs out of memory", 1u << 0, BAD_ALLOC, false, nullptr},
      {"the calling thread's tile raises while the workers code", 1u << 3, RAISE, true,
       "Failed to allocate tile 3 scratch"},
      {"two workers raise at once: the first tile's fault", (1u << 1) | (1u << 2), RAISE, false,
       "Failed to allocate tile 1 scratch"},
  };
  const std::thread::id caller = std::this_thread::get_id();
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    tiled_encoder e;
    picture pic(1024, 64, 1);
    plan.reset();
    plan.fault_cols = r.fault_cols;
    plan.kind = r.kind;
    plan.slow_ms = 30;
    EXPECT_EQ(encode_picture(&e.enc, &pic.img, 0, 1, 0, 0), STATUS_NO_MEMORY);
    const char* detail = status_detail(&e.enc);
    if (r.want_detail) {
      ASSERT_NE(detail, nullptr);
      EXPECT_STREQ(detail, r.want_detail);
    } else {
      EXPECT_EQ(detail, nullptr);
    }
    ASSERT_EQ(columns_reached(), 4);
    for (int c = 0; c < 4; ++c) {
      const bool faulty = r.fault_cols >> c & 1;
      if (faulty) {
        EXPECT_EQ(plan.coded_on[c] == caller, r.on_caller) << "tile " << c;
      } else {
        // The call returned only after every other tile was done.
        EXPECT_TRUE(plan.finished[c]) << "tile " << c << " still being coded";
      }
    }
    EXPECT_TRUE(e.frames().empty());

    // The same encoder codes the next picture on all its threads and the
    // decoder reads it.
    plan.reset();
    picture next(1024, 64, 2);
    ASSERT_EQ(encode_picture(&e.enc, &next.img, 1, 1, 0, 0), STATUS_OK) << status_detail(&e.enc);
    const auto frames = e.frames();
    ASSERT_EQ(frames.size(), 1u);
    codec_handle dec{};
    const dec_config dcfg{0, 0, 0, 1};
    ASSERT_EQ(decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
    EXPECT_EQ(decode_data(&dec, frames[0].data(), frames[0].size(), nullptr, 0), STATUS_OK) << status_detail(&dec);
    codec_close(&dec);
  }
}

// The decoder decodes tiles inside its frame job; a fault in one tile is
// the status of the decode call, and the next key frame decodes exactly.
int decoder_fault_col = -1;
fault_kind decoder_fault_kind = RAISE;

void decoder_tile_probe(decoder_instance* pbi, int, int col) {
  if (col != decoder_fault_col) return;
  if (decoder_fault_kind == BAD_ALLOC) throw std::bad_alloc();
  raise_fault(&pbi->err, STATUS_FRAME_CORRUPT, "Tile %d could not be read", col);
}

struct decoded_picture {
  int status;
  std::string detail;
  test::plain_picture pic;
};

decoded_picture decode_one(codec_handle* dec, const std::vector<uint8_t>& frame) {
  decoded_picture r;
  r.status = decode_data(dec, frame.data(), frame.size(), nullptr, 0);
  if (const char* d = status_detail(dec)) r.detail = d;
  frame_cursor cur = nullptr;
  if (image_desc* img = take_frame(dec, &cur)) r.pic = test::picture_of(*img);
  return r;
}

TEST(TileFaults, DecoderTileFaultIsTheDecodeStatus) {
  tiled_encoder e;
  plan.reset();
  picture pic(1024, 64, 3);
  ASSERT_EQ(encode_picture(&e.enc, &pic.img, 0, 1, 0, 0), STATUS_OK) << status_detail(&e.enc);
  ASSERT_EQ(columns_reached(), 4);
  const auto frames = e.frames();
  ASSERT_EQ(frames.size(), 1u);

  const dec_config dcfg{4, 0, 0, 1};
  codec_handle clean{};
  ASSERT_EQ(decoder_open(&clean, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  const decoded_picture want = decode_one(&clean, frames[0]);
  codec_close(&clean);
  ASSERT_EQ(want.status, STATUS_OK) << want.detail;
  ASSERT_FALSE(want.pic.planes[0].empty());

  struct row {
    const char* what;
    int col;
    fault_kind kind;
    int want_status;
    const char* want_detail;
  } rows[] = {
      {"a tile raises", 2, RAISE, STATUS_FRAME_CORRUPT, "Tile 2 could not be read"},
      {"a tile runs out of memory", 1, BAD_ALLOC, STATUS_NO_MEMORY, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    use_decoder_tile_probe(decoder_tile_probe);
    codec_handle dec{};
    ASSERT_EQ(decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION), STATUS_OK);
    use_decoder_tile_probe(nullptr);
    decoder_fault_col = r.col;
    decoder_fault_kind = r.kind;
    const decoded_picture bad = decode_one(&dec, frames[0]);
    EXPECT_EQ(bad.status, r.want_status);
    EXPECT_EQ(bad.detail, r.want_detail);
    EXPECT_TRUE(bad.pic.planes[0].empty()) << "no picture from a failed frame";
    decoder_fault_col = -1;
    const decoded_picture good = decode_one(&dec, frames[0]);
    EXPECT_EQ(good.status, STATUS_OK) << good.detail;
    EXPECT_EQ(test::first_difference(good.pic, want.pic), "");
    codec_close(&dec);
  }
}

}  // namespace
}  // namespace zeb
