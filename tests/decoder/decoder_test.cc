// The XR1 decoder on streams built with the bitstream writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec_api/codec_interface.h"
#include "codec_api/decoder_iface.h"
#include "codec_api/kernel_tables.h"
#include "decoder/decoder.h"
#include "entropy/bit_io.h"
#include "entropy/frame_context.h"
#include "support/synthetic_stream.h"

namespace zeb {
namespace {

using test::frame_options;
using test::plain_picture;
using test::synthetic_encoder;

struct decoder {
  codec_handle h{};
  decoder() {
    const dec_config cfg{1, 0, 0, 1};
    EXPECT_EQ(decoder_open(&h, xr1_decoder_interface(), &cfg, 0, DECODER_ABI_VERSION), STATUS_OK);
  }
  ~decoder() { codec_close(&h); }
  int decode(const std::vector<uint8_t>& p) { return decode_data(&h, p.data(), p.size(), nullptr, 0); }
  // The one picture the last decode produced (fails the test otherwise).
  plain_picture output() {
    frame_cursor c = nullptr;
    image_desc* img = take_frame(&h, &c);
    EXPECT_NE(img, nullptr);
    if (!img) return {};
    EXPECT_EQ(take_frame(&h, &c), nullptr);
    return test::picture_of(*img);
  }
  bool has_output() {
    frame_cursor c = nullptr;
    return take_frame(&h, &c) != nullptr;
  }
  std::string detail() {
    const char* d = status_detail(&h);
    return d ? d : "";
  }
};

struct format_case {
  const char* name;
  int width, height, ss_x, ss_y, bit_depth;
  int tile_col_log2, tile_row_log2, tile_groups;
  int tiles;  // tile count the layout gives
};

const format_case format_cases[] = {
    {"420 8-bit", 64, 64, 1, 1, 8, 0, 0, 1, 1},
    {"420 odd size", 99, 71, 1, 1, 8, 0, 0, 1, 1},
    {"422", 96, 80, 1, 0, 8, 0, 0, 1, 1},
    {"444", 72, 70, 0, 0, 8, 0, 0, 1, 1},
    {"440", 70, 72, 0, 1, 8, 0, 0, 1, 1},
    {"420 10-bit", 130, 66, 1, 1, 10, 0, 0, 1, 1},
    {"444 12-bit", 80, 64, 0, 0, 12, 0, 0, 1, 1},
    {"2 tile columns, 2 rows", 520, 140, 1, 1, 8, 1, 1, 1, 4},
    {"3 tile rows in 3 groups", 200, 300, 1, 1, 8, 0, 2, 3, 3},
    {"one tile per group, 422 10-bit", 560, 130, 1, 0, 10, 1, 1, 4, 4},
};

// Lossless frames reconstruct the source exactly: any slip in prediction
// edges, transform order, coefficient contexts or tile handling shows.
// A decoder opened on its own (each test runs in its own process) fills the
// kernel tables, so that it runs the CPU's best forms.
TEST(DecoderOpen, FillsTheKernelTables) {
  ASSERT_EQ(kernel_table_fills(), 0);
  codec_handle dec{};
  ASSERT_EQ(decoder_open(&dec, xr1_decoder_interface(), nullptr, 0, DECODER_ABI_VERSION), STATUS_OK);
  EXPECT_EQ(kernel_table_fills(), 1);
  codec_close(&dec);
}

TEST(DecodeKeyFrame, LosslessFramesReproduceTheSource) {
  for (const format_case& c : format_cases) {
    SCOPED_TRACE(c.name);
    synthetic_encoder enc;
    const plain_picture src = test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 11);
    frame_options opt;
    opt.skip_percent = 0;
    opt.tile_col_log2 = c.tile_col_log2;
    opt.tile_row_log2 = c.tile_row_log2;
    opt.tile_groups = c.tile_groups;
    const auto pkt = enc.encode(src, opt);
    ASSERT_FALSE(pkt.empty()) << enc.error();
    ASSERT_EQ(enc.common().hdr.tiles.cols * enc.common().hdr.tiles.rows, c.tiles);
    ASSERT_EQ(test::first_difference(enc.last_recon(), src), "");
    decoder d;
    ASSERT_EQ(d.decode(pkt), STATUS_OK) << d.detail();
    EXPECT_EQ(test::first_difference(d.output(), src), "");
  }
}

// Lossy frames: every transform size and type the block syntax allows, with
// and without quantizer matrices, against the builder's reconstruction.
TEST(DecodeKeyFrame, LossyFramesMatchTheReconstruction) {
  const struct {
    const char* name;
    int base_q;
    bool qm, small_tx_set;
    int tx_mode, skip_percent;
  } modes[] = {
      {"q 40, chosen sizes", 40, false, false, 4, 15},
      {"q 120, matrices", 120, true, false, 4, 10},
      {"q 200, small set, 32x32 only", 200, false, true, 3, 30},
      {"q 1, 8x8 max", 1, false, false, 1, 0},
  };
  for (const format_case& c : format_cases) {
    for (const auto& m : modes) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      synthetic_encoder enc;
      const plain_picture src = test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 5);
      frame_options opt;
      opt.base_q = m.base_q;
      opt.qm = m.qm;
      opt.small_tx_set = m.small_tx_set;
      opt.tx_mode = m.tx_mode;
      opt.skip_percent = m.skip_percent;
      opt.tile_col_log2 = c.tile_col_log2;
      opt.tile_row_log2 = c.tile_row_log2;
      opt.tile_groups = c.tile_groups;
      opt.seed = (uint32_t)m.base_q;
      const auto pkt = enc.encode(src, opt);
      ASSERT_FALSE(pkt.empty()) << enc.error();
      decoder d;
      ASSERT_EQ(d.decode(pkt), STATUS_OK) << d.detail();
      EXPECT_EQ(test::first_difference(d.output(), enc.last_recon()), "");
    }
  }
}


plain_picture slot_picture(decoder& d, int index) {
  ref_slot_request req{};
  req.index = index;
  EXPECT_EQ(control_call(&d.h, CTRL_DEC_GET_REFERENCE, &req), STATUS_OK) << "slot " << index;
  return test::picture_of(req.img);
}

int int_control(decoder& d, int id) {
  int v = -1;
  EXPECT_EQ(control_call(&d.h, id, &v), STATUS_OK) << "control " << id;
  return v;
}

// Key frames refresh every slot, intra-only frames the slots of their mask,
// shown stored frames none; each output is the frame the stream shows.
TEST(ReferenceUpdates, KeyIntraOnlyAndShownStoredFrames) {
  synthetic_encoder enc;
  decoder d;
  const plain_picture a = test::make_test_picture(80, 48, 1, 1, 8, 1);
  const plain_picture b = test::make_test_picture(80, 48, 1, 1, 8, 2);
  frame_options key;
  const auto k = enc.encode(a, key);
  ASSERT_FALSE(k.empty()) << enc.error();
  const plain_picture key_recon = enc.last_recon();
  ASSERT_EQ(d.decode(k), STATUS_OK) << d.detail();
  EXPECT_EQ(test::first_difference(d.output(), key_recon), "");
  EXPECT_EQ(int_control(d, CTRL_DEC_GET_LAST_REF_UPDATES), 0xFF);
  EXPECT_EQ(int_control(d, CTRL_DEC_GET_FRAME_TYPE), 0);
  for (int s = 0; s < 8; ++s) EXPECT_EQ(test::first_difference(slot_picture(d, s), key_recon), "") << s;

  // A hidden intra-only frame into slots 1 and 6: nothing to output.
  frame_options io;
  io.kind = frame_options::INTRA_ONLY;
  io.refresh_mask = 0x42;
  io.base_q = 60;
  const auto i = enc.encode(b, io);
  ASSERT_FALSE(i.empty()) << enc.error();
  const plain_picture io_recon = enc.last_recon();
  ASSERT_EQ(d.decode(i), STATUS_OK) << d.detail();
  EXPECT_FALSE(d.has_output());
  EXPECT_EQ(int_control(d, CTRL_DEC_GET_LAST_REF_UPDATES), 0x42);
  EXPECT_EQ(int_control(d, CTRL_DEC_GET_FRAME_TYPE), 1);
  for (int s = 0; s < 8; ++s)
    EXPECT_EQ(test::first_difference(slot_picture(d, s), (0x42 >> s) & 1 ? io_recon : key_recon), "") << s;
  // The hidden frame is still what control 192 describes.
  image_desc last{};
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_GET_NEW_FRAME_IMAGE, &last), STATUS_OK);
  EXPECT_EQ(test::first_difference(test::picture_of(last), io_recon), "");

  // Showing slot 6 outputs the intra-only frame and changes no slot.
  ASSERT_EQ(d.decode(enc.show_stored(6)), STATUS_OK) << d.detail();
  EXPECT_EQ(test::first_difference(d.output(), io_recon), "");
  EXPECT_EQ(int_control(d, CTRL_DEC_GET_LAST_REF_UPDATES), 0);
  EXPECT_EQ(int_control(d, CTRL_DEC_GET_FRAME_TYPE), 3);
  for (int s = 0; s < 8; ++s)
    EXPECT_EQ(test::first_difference(slot_picture(d, s), (0x42 >> s) & 1 ? io_recon : key_recon), "") << s;
  ASSERT_EQ(d.decode(enc.show_stored(0)), STATUS_OK) << d.detail();
  EXPECT_EQ(test::first_difference(d.output(), key_recon), "");
}

TEST(Packets, FrameIndexAndZeroBytesBetweenFrames) {
  synthetic_encoder enc;
  const plain_picture a = test::make_test_picture(64, 64, 1, 1, 8, 4);
  const auto k = enc.encode(a, frame_options{});
  const plain_picture key_recon = enc.last_recon();
  frame_options io;
  io.kind = frame_options::INTRA_ONLY;
  io.refresh_mask = 0x08;
  io.base_q = 30;
  const auto i = enc.encode(test::make_test_picture(64, 64, 1, 1, 8, 5), io);
  ASSERT_FALSE(i.empty()) << enc.error();
  const plain_picture io_recon = enc.last_recon();

  {
    // One packet: key frame, hidden intra-only frame, then showing it.
    decoder d;
    ASSERT_EQ(d.decode(test::with_frame_index({k, i, enc.show_stored(3)})), STATUS_OK) << d.detail();
    EXPECT_EQ(test::first_difference(d.output(), io_recon), "");
    EXPECT_EQ(test::first_difference(slot_picture(d, 2), key_recon), "");
  }
  {
    // Without an index: frames back to back, zero bytes between them skipped.
    decoder d;
    ASSERT_EQ(d.decode(k), STATUS_OK);
    ASSERT_EQ(d.decode(i), STATUS_OK);
    std::vector<uint8_t> p = enc.show_stored(0);
    p.insert(p.end(), 5, 0);
    const auto s3 = enc.show_stored(3);
    p.insert(p.end(), s3.begin(), s3.end());
    p.insert(p.end(), 3, 0);
    ASSERT_EQ(d.decode(p), STATUS_OK) << d.detail();
    // Only the last shown frame of a packet is output.
    EXPECT_EQ(test::first_difference(d.output(), enc.slot_picture(3)), "");
  }
  {
    // A closing marker that differs from the first, and an index longer
    // than the packet, are corrupt frames.
    decoder d;
    std::vector<uint8_t> p = test::with_frame_index({k, enc.show_stored(0)});
    const size_t index_size = (size_t)(p[0] & 7) * (((p[0] >> 3) & 3) + 1) + 2;
    p[index_size - 1] ^= 1;
    EXPECT_EQ(d.decode(p), STATUS_FRAME_CORRUPT);
    EXPECT_EQ(d.detail(), "Invalid frame size in index");
    const std::vector<uint8_t> short_index = {0xC9, 0x10};
    EXPECT_EQ(d.decode(short_index), STATUS_FRAME_CORRUPT);
  }
}

TEST(StreamStart, FirstFrameMustStartTheStream) {
  synthetic_encoder enc;
  const auto k = enc.encode(test::make_test_picture(64, 32, 1, 1, 8, 6), frame_options{});
  {
    decoder d;
    image_desc img{};
    EXPECT_EQ(control_call(&d.h, CTRL_DEC_GET_NEW_FRAME_IMAGE, &img), STATUS_ERROR);
    EXPECT_EQ(d.decode(enc.show_stored(0)), STATUS_ERROR);
    EXPECT_STREQ(status_text(&d.h), "Unspecified internal error");
    EXPECT_EQ(d.decode(enc.inter_frame(16)), STATUS_ERROR);
    const std::vector<uint8_t> not_a_frame = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    EXPECT_EQ(d.decode(not_a_frame), STATUS_BITSTREAM_UNSUPPORTED);
    ASSERT_EQ(d.decode(k), STATUS_OK) << d.detail();
    EXPECT_TRUE(d.has_output());
  }
  {
    codec_stream_info si{};
    EXPECT_EQ(xr1_decoder_interface()->dec.peek_info(k.data(), k.size(), &si), STATUS_OK);
    EXPECT_EQ(si.w, 64u);
    EXPECT_EQ(si.h, 32u);
    EXPECT_EQ(si.is_kf, 1);
  }
}

TEST(Resync, CorruptFrameForcesAKeyOrIntraOnlyFrame) {
  synthetic_encoder enc;
  decoder d;
  const auto k1 = enc.encode(test::make_test_picture(96, 64, 1, 1, 8, 7), frame_options{});
  ASSERT_EQ(d.decode(k1), STATUS_OK);
  EXPECT_TRUE(d.has_output());

  // A frame with a tool this decoder does not build fails like a corrupt one.
  EXPECT_EQ(d.decode(enc.inter_frame(32)), STATUS_FEATURE_UNSUPPORTED);
  EXPECT_NE(d.detail().find("Inter-intra"), std::string::npos) << d.detail();
  EXPECT_FALSE(d.has_output());

  // From here on, only a key or intra-only frame is taken.
  EXPECT_EQ(d.decode(enc.inter_frame(32)), STATUS_FRAME_CORRUPT);
  EXPECT_EQ(d.detail(), "Keyframe / intra-only frame required to reset decoder state");
  EXPECT_EQ(d.decode(enc.show_stored(0)), STATUS_FRAME_CORRUPT);

  const auto k2 = enc.encode(test::make_test_picture(96, 64, 1, 1, 8, 8), frame_options{});
  ASSERT_EQ(d.decode(k2), STATUS_OK) << d.detail();
  EXPECT_EQ(test::first_difference(d.output(), enc.last_recon()), "");

  // A frame cut inside its header fails; the intra-only frame after it decodes.
  std::vector<uint8_t> cut = enc.encode(test::make_test_picture(96, 64, 1, 1, 8, 9), frame_options{});
  cut.resize(10);
  EXPECT_NE(d.decode(cut), STATUS_OK);
  frame_options io;
  io.kind = frame_options::INTRA_ONLY;
  io.refresh_mask = 0x01;
  const auto i = enc.encode(test::make_test_picture(96, 64, 1, 1, 8, 10), io);
  ASSERT_EQ(d.decode(i), STATUS_OK) << d.detail();
  ASSERT_EQ(d.decode(enc.show_stored(0)), STATUS_OK) << d.detail();
  EXPECT_EQ(test::first_difference(d.output(), enc.slot_picture(0)), "");
}

TEST(FrameErrors, TruncatedHeadersAndEmptyTile) {
  synthetic_encoder enc;
  const auto k = enc.encode(test::make_test_picture(64, 64, 1, 1, 8, 12), frame_options{});
  // Every cut inside the two headers fails; the cut right after them leaves
  // the only tile empty.
  std::vector<std::string> details;
  for (size_t n = 1; n < k.size(); ++n) {
    decoder d;
    const std::vector<uint8_t> p(k.begin(), k.begin() + (ptrdiff_t)n);
    EXPECT_NE(d.decode(p), STATUS_OK) << n;
    details.push_back(d.detail());
    if (details.back() == "Truncated packet or corrupt tile length") break;
  }
  ASSERT_EQ(details.back(), "Truncated packet or corrupt tile length");
  EXPECT_NE(std::find(details.begin(), details.end(), "Truncated packet"), details.end());
  EXPECT_NE(std::find(details.begin(), details.end(), "Truncated packet or corrupt header length"), details.end());
}

// Key-frame headers that refuse their colour format, written bit by bit and
// followed by 1 bits: read as a frame size those would be 65536 x 65536,
// beyond the decoder's limit, so only a reader that stops at the colour
// fields reports the format.
TEST(FrameErrors, RefusedColorFormatsAreReportedBeforeTheFrameSize) {
  const struct {
    const char* message;
    int profile, color_space;
  } cases[] = {
      {"4:4:4 color not supported in profile 0 or 2", 0, 7},
      {"4:4:4 color not supported in profile 0 or 2", 2, 7},
      {"4:2:0 color not supported in profile 1 or 3", 1, 0},  // range 1, both subsampling bits 1
      {"Reserved bit set", 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<uint8_t> bytes(16, 0);
    bit_writer w{bytes.data(), 0};
    put_bits(&w, 2, 2);  // frame marker
    put_bit(&w, c.profile & 1);
    put_bit(&w, c.profile >> 1);
    put_bits(&w, 0, 2);  // not a shown stored frame, key frame
    put_bit(&w, 1);      // shown
    put_bits(&w, 0, 2);  // not error resilient, no frame ids
    if (c.profile >= 2) put_bit(&w, 0);  // 10-bit
    put_bits(&w, uint32_t(c.color_space), 3);
    while (w.bit_offset < 8 * bytes.size()) put_bit(&w, 1);
    decoder d;
    EXPECT_EQ(d.decode(bytes), STATUS_BITSTREAM_UNSUPPORTED);
    EXPECT_EQ(d.detail(), c.message);
  }
}

// Streams that carry a deblocking level or a CDEF strength decode; the
// filters change the picture the builder reconstructed (it never filters),
// and a caller that skips the filters gets that picture exactly.
TEST(FilteredFrames, DecodeWithTheirFiltersUnlessTheCallerSkipsThem) {
  const struct {
    const char* name;
    int lf_level, cdef;
  } cases[] = {
      {"deblocking", 12, 0},
      {"cdef", 0, 9},
      {"both", 20, 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synthetic_encoder enc;
    frame_options opt;
    opt.base_q = 120;
    opt.skip_percent = 0;
    opt.lf_level = c.lf_level;
    opt.cdef_luma_strength = c.cdef;
    const auto pkt = enc.encode(test::make_test_picture(64, 64, 1, 1, 8, 13), opt);
    ASSERT_FALSE(pkt.empty()) << enc.error();
    decoder d;
    ASSERT_EQ(d.decode(pkt), STATUS_OK) << d.detail();
    EXPECT_NE(test::first_difference(d.output(), enc.last_recon()), "");
    decoder unfiltered;
    ASSERT_EQ(control_call(&unfiltered.h, CTRL_DEC_SET_SKIP_LOOP_FILTER, 1), STATUS_OK);
    ASSERT_EQ(unfiltered.decode(pkt), STATUS_OK) << unfiltered.detail();
    EXPECT_EQ(test::first_difference(unfiltered.output(), enc.last_recon()), "");
  }
}

// Every decoded frame leaves with its borders extended (later frames'
// motion compensation reads them), filtered or not.
TEST(FilteredFrames, DecodedFramesHaveTheirBordersExtended) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "filters skipped" : "filtered");
    buffer_pool pool;
    ASSERT_EQ(fb_list_create(&pool.internal), 0);
    pool.get_fb = [](void* ctx, size_t n, raw_fb* fb) {
      return fb_list_take(&static_cast<buffer_pool*>(ctx)->internal, n, fb);
    };
    pool.release_fb = [](void* ctx, raw_fb* fb) {
      return fb_list_give_back(&static_cast<buffer_pool*>(ctx)->internal, fb);
    };
    pool.cb_ctx = &pool;
    decoder_instance* pbi = create_decoding_instance(&pool);
    ASSERT_NE(pbi, nullptr);
    pbi->skip_loop_filter = skip;
    synthetic_encoder enc;
    frame_options opt;
    opt.base_q = 90;
    opt.lf_level = 16;
    opt.cdef_luma_strength = 21;
    const auto pkt = enc.encode(test::make_test_picture(70, 38, 1, 1, 8, 5), opt);
    ASSERT_FALSE(pkt.empty()) << enc.error();
    const uint8_t* stop = nullptr;
    ASSERT_EQ(decode_frame(pbi, pkt.data(), pkt.data() + pkt.size(), &stop), STATUS_OK) << pbi->err.detail;
    const frame_buffer* fb = pool_frame(pbi, pbi->last_decoded);
    ASSERT_NE(fb, nullptr);
    ASSERT_FALSE(fb_is_hbd(*fb));
    for (int p = 0; p < 3; ++p) {
      const int w = fb_crop_w(*fb, p), h = fb_crop_h(*fb, p), stride = fb_stride(*fb, p);
      const int bx = p ? fb->border >> fb->ss_x : fb->border, by = p ? fb->border >> fb->ss_y : fb->border;
      const uint8_t* base = fb_plane(*fb, p);
      int wrong = 0;
      for (int y = -by; y < h + by; ++y)
        for (int x = -bx; x < w + bx; ++x) {
          const int edge = base[(ptrdiff_t)std::clamp(y, 0, h - 1) * stride + std::clamp(x, 0, w - 1)];
          wrong += base[(ptrdiff_t)y * stride + x] != edge;
        }
      EXPECT_EQ(wrong, 0) << "plane " << p;
    }
    release_decoding_instance(pbi);
    pool_destroy(&pool);
  }
}

// The decoding core on its own pool: after every frame its 8 stored
// contexts equal the ones the writer side left, whatever the adaptation
// settings and tile count.
TEST(FrameContexts, StoredContextsFollowTheWriter) {
  buffer_pool pool;
  ASSERT_EQ(fb_list_create(&pool.internal), 0);
  pool.get_fb = [](void* ctx, size_t n, raw_fb* fb) {
    return fb_list_take(&static_cast<buffer_pool*>(ctx)->internal, n, fb);
  };
  pool.release_fb = [](void* ctx, raw_fb* fb) { return fb_list_give_back(&static_cast<buffer_pool*>(ctx)->internal, fb); };
  pool.cb_ctx = &pool;
  decoder_instance* pbi = create_decoding_instance(&pool);
  ASSERT_NE(pbi, nullptr);

  frame_context defaults;
  load_default_context(&defaults);
  synthetic_encoder enc;
  struct step {
    const char* name;
    frame_options::kind_t kind;
    bool nbu, er;
    int tiles_log2, base_q;
  } steps[] = {
      {"key, adapting", frame_options::KEY, false, false, 0, 40},
      {"intra-only, no update", frame_options::INTRA_ONLY, true, false, 1, 80},
      {"intra-only, adapting, 4 tiles", frame_options::INTRA_ONLY, false, false, 1, 20},
      {"intra-only, error resilient", frame_options::INTRA_ONLY, false, true, 0, 60},
      {"key, 2 tiles", frame_options::KEY, false, false, 1, 0},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    frame_options opt;
    opt.kind = st.kind;
    opt.refresh_mask = 0x11;
    opt.no_backward_update = st.nbu;
    opt.error_resilient = st.er;
    opt.tile_col_log2 = st.tiles_log2;
    opt.tile_row_log2 = st.tiles_log2;
    opt.base_q = st.base_q;
    opt.context_slot = 5;
    const auto pkt = enc.encode(test::make_test_picture(160, 136, 1, 1, 8, 30), opt);
    ASSERT_FALSE(pkt.empty()) << enc.error();
    const uint8_t* stop = nullptr;
    ASSERT_EQ(decode_frame(pbi, pkt.data(), pkt.data() + pkt.size(), &stop), STATUS_OK) << pbi->err.detail;
    EXPECT_EQ(stop, pkt.data() + pkt.size());
    for (int s = 0; s < 8; ++s) {
      EXPECT_EQ(std::memcmp(&pbi->cm.frame_contexts[s], &enc.common().frame_contexts[s], sizeof(frame_context)), 0)
          << "stored context " << s;
      // An error-resilient frame leaves every stored context at the defaults.
      if (st.er) {
        EXPECT_EQ(std::memcmp(&pbi->cm.frame_contexts[s], &defaults, sizeof defaults), 0) << s;
      }
    }
    if (!st.er && st.nbu) {
      EXPECT_EQ(std::memcmp(&pbi->cm.frame_contexts[0], pbi->cm.fc.get(), sizeof defaults), 0);
    }
  }
  release_decoding_instance(pbi);
  pool_destroy(&pool);
}

}  // namespace
}  // namespace zeb
