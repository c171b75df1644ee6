// The decoding loop the developer tools share: every frame of an IVF file
// through the library's decoder, packets with a frame index split first.
#pragma once

#include <cstdio>

#include "decoder/decoder.h"
#include "entropy/frame_packing.h"
#include "io/ivf_reader.h"

namespace zeb {

// Calls on_frame(decoder) after each decoded frame. Prints the reason and
// returns 1 when the file cannot be read or a frame fails to decode, else 0.
template <typename OnFrame>
int decode_ivf_frames(const char* path, OnFrame on_frame) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "%s: cannot open\n", path);
    return 1;
  }
  ivf_file_info info{};
  if (const char* e = ivf_read_file_header(f, nullptr, 0, &info)) {
    std::fprintf(stderr, "%s: %s\n", path, e);
    std::fclose(f);
    return 1;
  }
  buffer_pool pool;
  if (fb_list_create(&pool.internal) != 0) {
    std::fclose(f);
    return 1;
  }
  pool.get_fb = [](void* ctx, size_t n, raw_fb* fb) {
    return fb_list_take(&static_cast<buffer_pool*>(ctx)->internal, n, fb);
  };
  pool.release_fb = [](void* ctx, raw_fb* fb) {
    return fb_list_give_back(&static_cast<buffer_pool*>(ctx)->internal, fb);
  };
  pool.cb_ctx = &pool;
  decoder_instance* pbi = create_decoding_instance(&pool);
  int rc = pbi ? 0 : 1;
  frame_bytes packet;
  int64_t pts = 0;
  const char* error = nullptr;
  while (rc == 0) {
    const int got = ivf_read_frame(f, &packet, &pts, &error);
    if (got == 0) break;
    if (got < 0) {
      std::fprintf(stderr, "%s: %s\n", path, error);
      rc = 1;
      break;
    }
    tile_span frames[MAX_FRAMES_PER_PACKET];
    const int count = parse_frame_index(packet.data.get(), (uint32_t)packet.size, frames);
    if (count < 0) {
      std::fprintf(stderr, "%s: invalid frame index\n", path);
      rc = 1;
      break;
    }
    for (int i = 0; i < count && rc == 0; ++i) {
      const uint8_t* data = frames[i].data;
      const uint8_t* end = data + frames[i].size;
      while (data < end) {
        release_frame_outputs(pbi);
        const uint8_t* stop = end;
        if (decode_frame(pbi, data, end, &stop) != 0) {
          std::fprintf(stderr, "%s: %s\n", path, pbi->err.detail);
          rc = 1;
          break;
        }
        on_frame(*pbi);
        data = stop;
        while (data < end && *data == 0) ++data;
      }
    }
  }
  if (pbi) release_decoding_instance(pbi);
  pool_destroy(&pool);
  std::fclose(f);
  return rc;
}

}  // namespace zeb
