// Stand-ins for the block coder and packer, so that the frame driver, rate
// control and the interface can be tested on their own: the "coder" copies
// the source into the reconstruction and the "packer" writes a number of
// bytes that falls as the quantizer rises.
#pragma once
#include <cstddef>
#include <cstdint>

#include "encoder/encoder.h"
#include "codec_api/image_desc.h"

namespace zeb::test {

struct fake_coding {
  // Bytes the packer writes at q-index q: scale / (q + 8), at least 1.
  static inline int64_t scale = 400000;
  static inline int code_calls = 0;
  static inline int pack_calls = 0;
  static const frame_coding_ops* ops();        // key frames only
  static const frame_coding_ops* inter_ops();  // claims inter frames too
  static size_t bytes_at(int q) {
    const int64_t b = scale / (q + 8);
    return b < 1 ? 1 : (size_t)b;
  }
};

// Sets the fake packer's scale for a scope.
struct scoped_scale {
  int64_t saved = fake_coding::scale;
  explicit scoped_scale(int64_t s) { fake_coding::scale = s; }
  ~scoped_scale() { fake_coding::scale = saved; }
};

// A compressor over its own pool for tests of the frame-level code.
struct test_compressor {
  buffer_pool pool;
  compressor* cpi = nullptr;
  // Default interface settings changed by `tweak`, coded with the fakes.
  explicit test_compressor(unsigned w, unsigned h, int end_usage = ZEB_VBR, int lag = 0, bool inter = false);
  ~test_compressor();
  // Pushes a synthetic picture and codes frames until one is shown.
  size_t encode(int seed, int64_t ts_start, int64_t ts_end, uint32_t* flags = nullptr);
  block_ptr<uint8_t[]> out;
  size_t out_size = 0;
  unsigned w, h;
};

// An I420 (or 16-bit I42016) picture of w x h filled with a gradient that
// depends on `seed`; free it with picture_free.
image_desc* make_picture(image_desc* img, unsigned w, unsigned h, int seed, int format = I420);

}  // namespace zeb::test
