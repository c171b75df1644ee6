// Small synthetic inputs for the front-end tests and a reader for the IVF
// files it writes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zeb::test {

// Y of frame i is flat at luma_of(i, depth), U at 128 and V at 64 (scaled
// up for depths above 8).
uint32_t luma_of(int frame, int depth);

// A YUV4MPEG2 stream. chroma is the C tag: "420jpeg", "420p10", "444",
// "444p10", "mono" ... (only the plane layout matters here).
std::string make_y4m(int w, int h, int frames, const std::string& chroma = "420jpeg",
                     const std::string& fps = "30:1", const std::string& extra_tags = " Ip");
// Raw planar frames: Y then two chroma planes of cw x ch, 8-bit.
std::string make_raw(int w, int h, int cw, int ch, int frames);

struct ivf_frame {
  uint32_t size;
  int64_t pts;
  std::vector<uint8_t> data;
};
struct ivf_file {
  bool valid = false;
  std::string fourcc;
  unsigned version = 0, header_size = 0, w = 0, h = 0;
  uint32_t tb_den = 0, tb_num = 0, frame_count = 0;
  std::vector<ivf_frame> frames;
};
ivf_file parse_ivf(const std::string& bytes);

// Splits progress output at carriage returns.
std::vector<std::string> split_turns(const std::string& err);

}  // namespace zeb::test
