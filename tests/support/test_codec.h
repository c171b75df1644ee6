// A small codec behind the generic interface, for driving the front end
// without the real encoder. Its packets are deterministic and carry enough
// about what the encoder saw for a test to check it from the output file.
//
// Frame packet payload (little-endian):
//   0  "TFRM"
//   4  u32 output index (0-based, in output order)
//   8  i64 pts as given to encode
//  16  u32 duration as given
//  20  u16 picture width, u16 picture height
//  24  u32 picture format
//  28  u32 first luma sample of the picture (16-bit value for 16-bit input)
//  32  u32 checksum over every visible sample of the picture
//  36  u32 number of control settings applied, then (i32 id, i32 value) each
//  ... zero padding up to the packet size (100 + 13 * (index % 7) bytes at
//      least)
// First-pass statistics records are 16 bytes: "TSTS", u32 frame number
// (0xFFFFFFFF for the end-of-stream record), u64 frames counted.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/codec_list.h"
#include "codec_api/codec_interface.h"

namespace zeb::test {

struct test_codec_behaviour {
  int max_lag = 4;            // lookahead is min(g_lag_in_frames, max_lag) outside a first pass
  int fail_encode_call = 0;   // 1-based encode call that fails with STATUS_ERROR
  int fail_decode_frame = 0;  // 1-based decoded frame that fails with STATUS_FRAME_CORRUPT
  int mismatch_frame = 0;     // 1-based frame whose decoded picture differs
  int mismatch_plane = 0;     // where it differs
  unsigned mismatch_row = 0, mismatch_col = 0;
  int decoder_output_8bit = 0;  // the decoder hands out 8-bit pictures for 16-bit streams
};
// Read by every instance when it is created.
test_codec_behaviour& test_codec_settings();

const codec_interface* test_encoder_interface();
const codec_interface* test_decoder_interface();

// A codec list with the test codec under the given short name (four-cc
// "XR01" when the name is "xr1", "TST0" otherwise).
codec_set test_codecs(const char* name = "xr1");

// The reconstruction both sides produce for an output frame.
uint32_t recon_sample(int plane, unsigned row, unsigned col, uint32_t index, bool high_depth);

struct test_frame {
  uint32_t index;
  int64_t pts;
  uint32_t duration;
  unsigned w, h;
  int format;
  uint32_t first_sample;
  uint32_t checksum;
  std::vector<std::pair<int, int>> controls;
  size_t size;
};
// Parses a frame payload; false when it is not one.
bool parse_test_frame(const uint8_t* data, size_t size, test_frame* out);

// The checksum the encoder stores, over a picture's visible samples.
uint32_t picture_checksum(const image_desc* img);

}  // namespace zeb::test
