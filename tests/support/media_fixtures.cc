/*
 * Builds small YUV4MPEG2 and raw planar clips in memory, and takes IVF bytes and progress text
 * apart again. Each plane of a frame is flat and the luma steps with the frame number, so single
 * samples are enough to tell neighbouring frames apart. The functions share no state.
 */
#include "support/media_fixtures.h"

#include <cstring>

namespace zeb::test {

namespace {
void put_sample(std::string* out, uint32_t v, int depth) {
  if (depth > 8) {
    out->push_back((char)(v & 0xFF));
    out->push_back((char)(v >> 8));
  } else {
    out->push_back((char)v);
  }
}
// Reads little-endian and checks no bounds, so the caller must have tested the size first;
// parse_ivf does so for the file header and before each frame header.
uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= (uint32_t)(uint8_t)s[at + i] << (8 * i);
  return v;
}
}  // namespace

// Frame 3 at 10 bits gives (16 + 30) << 2 = 184. At 8 bits, frame 23 (246) is the last whose value
// fits a byte.
uint32_t luma_of(int frame, int depth) { return (uint32_t)(16 + 10 * frame) << (depth - 8); }

std::string make_y4m(int w, int h, int frames, const std::string& chroma, const std::string& fps,
                     const std::string& extra_tags) {
  const int depth = chroma.find("p10") != std::string::npos ? 10 : 8;
  const bool full = chroma.rfind("444", 0) == 0;
  const bool mono = chroma == "mono";
  // Odd sizes round up: 5 luma columns have 3 chroma columns.
  const int cw = full ? w : (w + 1) / 2, ch = full ? h : (h + 1) / 2;
  std::string out = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F" + fps +
                    extra_tags + " C" + chroma + "\n";
  for (int f = 0; f < frames; ++f) {
    out += "FRAME\n";
    for (int i = 0; i < w * h; ++i) put_sample(&out, luma_of(f, depth), depth);
    if (mono) continue;
    for (int i = 0; i < cw * ch; ++i) put_sample(&out, 128u << (depth - 8), depth);
    for (int i = 0; i < cw * ch; ++i) put_sample(&out, 64u << (depth - 8), depth);
  }
  return out;
}

std::string make_raw(int w, int h, int cw, int ch, int frames) {
  std::string out;
  for (int f = 0; f < frames; ++f) {
    out.append((size_t)(w * h), (char)luma_of(f, 8));
    out.append((size_t)(cw * ch), (char)128);
    out.append((size_t)(cw * ch), (char)64);
  }
  return out;
}

ivf_file parse_ivf(const std::string& s) {
  ivf_file f;
  if (s.size() < 32 || s.compare(0, 4, "DKIF") != 0) return f;
  f.version = le(s, 4, 2);
  f.header_size = le(s, 6, 2);
  f.fourcc = s.substr(8, 4);
  f.w = le(s, 12, 2);
  f.h = le(s, 14, 2);
  f.tb_den = le(s, 16, 4);
  f.tb_num = le(s, 20, 4);
  f.frame_count = le(s, 24, 4);
  size_t at = 32;
  while (at + 12 <= s.size()) {
    ivf_frame fr;
    fr.size = le(s, at, 4);
    fr.pts = (int64_t)((uint64_t)le(s, at + 4, 4) | (uint64_t)le(s, at + 8, 4) << 32);
    at += 12;
    // A frame cut short ends the parse with valid still false; the whole frames before it stay in
    // the list.
    if (at + fr.size > s.size()) return f;
    fr.data.assign(s.begin() + (long)at, s.begin() + (long)(at + fr.size));
    at += fr.size;
    f.frames.push_back(std::move(fr));
  }
  f.valid = at == s.size();
  return f;
}

std::vector<std::string> split_turns(const std::string& err) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < err.size()) {
    // Searching from at + 1 steps past the return that opens the current piece, so "a\rb" gives
    // "a" and "\rb".
    size_t next = err.find('\r', at + 1);
    if (next == std::string::npos) next = err.size();
    out.push_back(err.substr(at, next - at));
    at = next;
  }
  return out;
}

}  // namespace zeb::test
