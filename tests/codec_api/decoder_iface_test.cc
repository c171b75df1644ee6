// The decoder interface layer: descriptor, controls, frame buffers, the
// decrypt hook and the configuration limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_api/codec_interface.h"
#include "codec_api/decoder_iface.h"
#include "support/synthetic_stream.h"

namespace zeb {
namespace {

using test::frame_options;
using test::plain_picture;
using test::synthetic_encoder;

// Holds one open decoder for the length of a scope. A failed open is only recorded by EXPECT and
// the test runs on, so the destructor looks at the instance before it closes the handle.
struct decoder {
  codec_handle h{};
  // The two middle values are the picture size limit, where 0 sets none, and the final 1 lets
  // 8-bit frames come out in 8-bit samples.
  explicit decoder(dec_config cfg = {1, 0, 0, 1}, long flags = 0) {
    EXPECT_EQ(decoder_open(&h, xr1_decoder_interface(), &cfg, flags, DECODER_ABI_VERSION), STATUS_OK);
  }
  ~decoder() {
    if (h.instance) codec_close(&h);
  }
  int decode(const std::vector<uint8_t>& p) { return decode_data(&h, p.data(), p.size(), nullptr, 0); }
  // Each call starts with a null cursor, so it asks for the first frame of the latest decode call
  // and yields null when there is none. Callers here do not free the picture.
  image_desc* output() {
    frame_cursor c = nullptr;
    return take_frame(&h, &c);
  }
  // A null detail becomes an empty string, because building a std::string from a null pointer is
  // undefined.
  std::string detail() {
    const char* d = status_detail(&h);
    return d ? d : "";
  }
};

// The encoder keeps the reconstruction of its latest picture, so a test that compares must read
// last_recon() before encoding again. EXPECT is used because ASSERT cannot return from a function
// with a result; after a failure the caller gets the empty packet.
std::vector<uint8_t> key_frame(synthetic_encoder& enc, int w, int h, int bit_depth = 8) {
  auto p = enc.encode(test::make_test_picture(w, h, 1, 1, bit_depth, 21), frame_options{});
  EXPECT_FALSE(p.empty()) << enc.error();
  return p;
}

TEST(DecoderInterface, Descriptor) {
  const codec_interface* i = xr1_decoder_interface();
  // A backward search that starts at position 0 can match nowhere else, so this tests the prefix
  // without scanning the rest of the name.
  EXPECT_EQ(std::string(i->name).rfind("Zebvision Project XR1 Decoder ", 0), 0u) << i->name;
  EXPECT_NE(std::string(i->name).find(version_text()), std::string::npos);
  EXPECT_EQ(i->interface_version, 5);
  EXPECT_EQ(i->capabilities, 0x400001u);
  EXPECT_EQ(i->enc.encode, nullptr);
}

TEST(DecoderControls, RefusalsAndStateBeforeTheFirstFrame) {
  decoder d;
  // These ids are known but refused, which is reported differently from an id the decoder does not
  // know, such as 999 below.
  for (int id : {3, 4, 5, 6, 7, 266, 270}) EXPECT_EQ(control_call(&d.h, id, 0), STATUS_NOT_CAPABLE) << id;
  EXPECT_EQ(control_call(&d.h, 999, 0), STATUS_ERROR);
  int v = 0;
  // The argument is a valid pointer, so the error can only come from there being no decoded frame
  // yet.
  for (int id : {CTRL_DEC_GET_LAST_REF_UPDATES, CTRL_DEC_GET_FRAME_CORRUPTED, CTRL_DEC_GET_FRAME_SIZE,
                 CTRL_DEC_GET_DISPLAY_SIZE, CTRL_DEC_GET_BIT_DEPTH, CTRL_DEC_GET_FRAME_TYPE})
    EXPECT_EQ(control_call(&d.h, id, &v), STATUS_ERROR) << id;
  ref_slot_request slot{};
  EXPECT_EQ(control_call(&d.h, CTRL_DEC_GET_REFERENCE, &slot), STATUS_ERROR);
  // Flushing an idle decoder is fine.
  EXPECT_EQ(decode_data(&d.h, nullptr, 0, nullptr, 0), STATUS_OK);
}

TEST(DecoderControls, ByteAlignment) {
  // Zero and the tested powers of two from 32 to 1024 pass. 16 is too small, 48 lies in range but
  // is no power of two, 2048 is too large and -32 is negative.
  const struct {
    int value;
    int status;
  } cases[] = {{0, STATUS_OK},         {32, STATUS_OK},         {64, STATUS_OK},        {1024, STATUS_OK},
               {16, STATUS_BAD_PARAM}, {48, STATUS_BAD_PARAM},  {2048, STATUS_BAD_PARAM}, {-32, STATUS_BAD_PARAM}};
  for (const auto& c : cases) {
    decoder d;
    EXPECT_EQ(control_call(&d.h, CTRL_DEC_SET_BYTE_ALIGNMENT, c.value), c.status) << c.value;
  }
  // Applied to the planes of the frames decoded after it.
  synthetic_encoder enc;
  decoder d;
  // This frame is decoded before the alignment is set, so the test covers a change on a running
  // decoder and not just on a new one.
  ASSERT_EQ(d.decode(key_frame(enc, 40, 24)), STATUS_OK);
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_SET_BYTE_ALIGNMENT, 256), STATUS_OK);
  ASSERT_EQ(d.decode(key_frame(enc, 40, 24)), STATUS_OK);
  image_desc* img = d.output();
  ASSERT_NE(img, nullptr);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(reinterpret_cast<uintptr_t>(img->planes[p]) % 256, 0u) << p;
}

TEST(DecoderControls, FrameState) {
  synthetic_encoder enc;
  decoder d;
  ASSERT_EQ(d.decode(key_frame(enc, 72, 40, 10)), STATUS_OK) << d.detail();
  ASSERT_NE(d.output(), nullptr);
  int size[2] = {0, 0};
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_GET_FRAME_SIZE, size), STATUS_OK);
  EXPECT_EQ(size[0], 72);
  EXPECT_EQ(size[1], 40);
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_GET_DISPLAY_SIZE, size), STATUS_OK);
  EXPECT_EQ(size[0], 72);
  int v = -1;
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_GET_BIT_DEPTH, &v), STATUS_OK);
  EXPECT_EQ(v, 10);
  // The variable still holds 10 from the bit depth, so the 0 expected below must have been written
  // by this call.
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_GET_FRAME_CORRUPTED, &v), STATUS_OK);
  EXPECT_EQ(v, 0);
  ref_slot_request slot{};
  // There are eight reference slots, 0 to 7: 8 is the first index refused, and 7 is already filled
  // after a single key frame.
  slot.index = 8;
  EXPECT_EQ(control_call(&d.h, CTRL_DEC_GET_REFERENCE, &slot), STATUS_ERROR);
  slot.index = 7;
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_GET_REFERENCE, &slot), STATUS_OK);
  EXPECT_EQ(slot.img.format, I42016);
  EXPECT_EQ(slot.img.bit_depth, 10u);
  codec_stream_info si{};
  ASSERT_EQ(xr1_decoder_interface()->dec.stream_info(d.h.instance, &si), STATUS_OK);
  EXPECT_EQ(si.w, 72u);
  EXPECT_EQ(si.is_kf, 1);
}

TEST(DecoderControls, ReferenceCopiesBothWays) {
  synthetic_encoder enc;
  decoder d;
  ASSERT_EQ(d.decode(key_frame(enc, 48, 32)), STATUS_OK);
  const plain_picture key = enc.last_recon();

  image_desc* pic = picture_alloc(nullptr, I420, 48, 32, 16);
  ref_copy_request req{};
  req.ref_selector = ref_golden;
  // The descriptor is copied but the sample planes stay shared with pic. That is why filling pic
  // with 77 further down also changes what the set control receives, and why only pic is freed.
  req.img = *pic;
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_COPY_REFERENCE, &req), STATUS_OK);
  EXPECT_EQ(test::first_difference(test::picture_of(*pic), key), "");

  // Write a flat picture into the golden reference (slot 3 after a key frame).
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(pic, p); ++y) std::memset(pic->planes[p] + y * pic->stride[p], 77, plane_width_of(pic, p));
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_SET_REFERENCE, &req), STATUS_OK);
  ref_slot_request slot{};
  slot.index = 3;
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_GET_REFERENCE, &slot), STATUS_OK);
  // The last sample of the 48x32 luma plane and of the 24x16 chroma plane: they hold 77 only if
  // the copy reached the final row and column.
  EXPECT_EQ(test::picture_of(slot.img).at(0, 47, 31), 77);
  EXPECT_EQ(test::picture_of(slot.img).at(2, 23, 15), 77);

  // Wrong size or selector.
  image_desc* small = picture_alloc(nullptr, I420, 40, 32, 16);
  // One thing is wrong at a time: the selector is still valid here, and the right picture is put
  // back before the selector is broken. A size mismatch and an unknown selector give different
  // codes.
  req.img = *small;
  EXPECT_EQ(control_call(&d.h, CTRL_DEC_COPY_REFERENCE, &req), STATUS_BAD_PARAM);
  req.img = *pic;
  req.ref_selector = 9;
  EXPECT_EQ(control_call(&d.h, CTRL_DEC_COPY_REFERENCE, &req), STATUS_ERROR);
  picture_free(small);
  picture_free(pic);
}

TEST(DecoderControls, InvertedTileOrderDecodesTheSamePicture) {
  // Tiles never read each other's samples or contexts, so the testing
  // switch that reverses their order must not change the picture.
  synthetic_encoder enc;
  frame_options opt;
  opt.base_q = 70;
  opt.tile_col_log2 = 1;
  opt.tile_row_log2 = 2;
  const auto pkt = enc.encode(test::make_test_picture(520, 200, 1, 1, 8, 22), opt);
  ASSERT_FALSE(pkt.empty()) << enc.error();
  // Guards the test itself: the logarithms 1 and 2 ask for 2 x 4 = 8 tiles, and with a single tile
  // a reversed order would prove nothing.
  ASSERT_GT(enc.common().hdr.tiles.cols * enc.common().hdr.tiles.rows, 4);
  decoder d;
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_SET_INVERT_TILE_ORDER, 1), STATUS_OK);
  ASSERT_EQ(d.decode(pkt), STATUS_OK) << d.detail();
  image_desc* img = d.output();
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(test::first_difference(test::picture_of(*img), enc.last_recon()), "");
}

TEST(DecoderControls, DecryptCallbackSeesEveryByte) {
  synthetic_encoder enc;
  const auto clear = key_frame(enc, 64, 48);
  const plain_picture expect = enc.last_recon();
  std::vector<uint8_t> scrambled = clear;
  // XOR with the same key undoes itself, so the callback restores each byte by applying 0xA5
  // again.
  for (auto& b : scrambled) b ^= 0xA5;
  decoder d;
  // A static can be used in a lambda that captures nothing. It is set to 0 separately because its
  // value would survive a repeated run of the test.
  static int calls;
  calls = 0;
  // The key does not depend on the position, so the result is right whether the packet is handed
  // over whole or in pieces.
  decrypt_init init{[](void* state, const uint8_t* in, uint8_t* out, int n) {
                      ++calls;
                      const uint8_t key = *static_cast<uint8_t*>(state);
                      for (int i = 0; i < n; ++i) out[i] = in[i] ^ key;
                    },
                    nullptr};
  uint8_t key = 0xA5;
  // The callback reads the key through this pointer during decoding, so the key has to outlive the
  // decode call.
  init.state = &key;
  ASSERT_EQ(control_call(&d.h, CTRL_DEC_SET_DECRYPTOR, &init), STATUS_OK);
  ASSERT_EQ(d.decode(scrambled), STATUS_OK) << d.detail();
  EXPECT_GT(calls, 0);
  image_desc* img = d.output();
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(test::first_difference(test::picture_of(*img), expect), "");
}

struct fb_counter {
  int gets = 0, releases = 0;
  std::vector<std::vector<uint8_t>> blocks;
};

TEST(DecoderFrameBuffers, ExternalCallbacksAreBalanced) {
  synthetic_encoder enc;
  fb_counter counter;
  // Buffers are identified by the address of their element in this vector, so it must not
  // reallocate. The get callback keeps to the same bound and fails at 64 blocks.
  counter.blocks.reserve(64);
  {
    // The decoder lives in an inner scope because closing it gives back the buffers it still
    // holds. The counter outlives it, and the balance is checked after the close.
    decoder d;
    const codec_interface* i = xr1_decoder_interface();
    auto get = [](void* priv, size_t size, external_frame_buffer* fb) {
      auto* c = static_cast<fb_counter*>(priv);
      if (c->blocks.size() >= 64) return -1;
      c->blocks.emplace_back(size);
      fb->data = c->blocks.back().data();
      fb->size = size;
      fb->priv = &c->blocks.back();
      ++c->gets;
      return 0;
    };
    auto release = [](void* priv, external_frame_buffer*) {
      ++static_cast<fb_counter*>(priv)->releases;
      return 0;
    };
    // One callback without the other is refused, and the refusal must leave the decoder able to
    // take the full pair next.
    EXPECT_EQ(i->dec.set_frame_buffers(d.h.instance, nullptr, release, &counter), STATUS_BAD_PARAM);
    ASSERT_EQ(i->dec.set_frame_buffers(d.h.instance, get, release, &counter), STATUS_OK);
    for (int n = 0; n < 3; ++n) {
      ASSERT_EQ(d.decode(key_frame(enc, 32, 32)), STATUS_OK) << d.detail();
      image_desc* img = d.output();
      ASSERT_NE(img, nullptr);
      // The private pointer set by the get callback comes back on the picture, which proves that
      // the frame was decoded into the newest block.
      EXPECT_EQ(img->fb_handle, &counter.blocks.back());
    }
    // The arguments are valid, but buffers are in use by now, so this is a state error and not a
    // bad parameter.
    EXPECT_EQ(i->dec.set_frame_buffers(d.h.instance, get, release, &counter), STATUS_ERROR);
    EXPECT_EQ(counter.gets, 3);
  }
  EXPECT_EQ(counter.releases, counter.gets);
}

TEST(DecoderConfig, SizeLimitAndFrameParallelRequest) {
  synthetic_encoder enc;
  // One key frame serves all the decoders below, as it needs no earlier frame. Nothing else is
  // encoded, so last_recon() still belongs to it at the end.
  const auto k = key_frame(enc, 64, 48);
  {
    // The 64x48 frame is too wide for a limit of 32 and 48. It must be refused as unsupported,
    // with the limit named.
    decoder d(dec_config{1, 32, 48, 1});
    EXPECT_EQ(d.decode(k), STATUS_FEATURE_UNSUPPORTED);
    EXPECT_NE(d.detail().find("exceeds the decoder limit"), std::string::npos) << d.detail();
  }
  {
    // Frame-parallel decoding is accepted and runs one frame at a time.
    decoder d(dec_config{4, 0, 0, 1}, OPEN_FRAME_PARALLEL);
    ASSERT_EQ(d.decode(k), STATUS_OK) << d.detail();
    EXPECT_NE(d.output(), nullptr);
    image_desc img{};
    EXPECT_EQ(control_call(&d.h, CTRL_DEC_GET_NEW_FRAME_IMAGE, &img), STATUS_OK);
  }
  {
    // Without low-bit-depth buffers 8-bit frames come out in 16-bit samples.
    decoder d(dec_config{1, 0, 0, 0});
    ASSERT_EQ(d.decode(k), STATUS_OK) << d.detail();
    image_desc* img = d.output();
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->format, I42016);
    EXPECT_EQ(img->bit_depth, 8u);
    EXPECT_EQ(test::first_difference(test::picture_of(*img), enc.last_recon()), "");
  }
}

}  // namespace
}  // namespace zeb
