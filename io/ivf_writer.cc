/*
 * Builds IVF headers byte by byte in small arrays, so the output does not depend on the host's
 * byte order. ivf_write_frame carries the frame path: the first partition notes its header
 * position in ivf_frame_state, later ones add to the size, and the last goes back to patch the
 * total. The same state object therefore has to accompany all partitions of a frame.
 */
#include "io/ivf_writer.h"

namespace zeb {

namespace {

// Lowest byte first: 0x1234 over two bytes is stored as 34 12. Bits above the given width are
// dropped.
void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

bool put_bytes(FILE* file, const void* data, size_t size) {
  return std::fwrite(data, 1, size, file) == size;
}

}  // namespace

bool ivf_put_file_header(FILE* file, const container_config& cfg, uint32_t fourcc, uint32_t frame_count) {
  uint8_t h[IVF_FILE_HEADER_SIZE] = {'D', 'K', 'I', 'F'};
  put_le(h + 4, 0, 2);
  put_le(h + 6, IVF_FILE_HEADER_SIZE, 2);
  put_le(h + 8, fourcc, 4);
  put_le(h + 12, cfg.g_w, 2);
  put_le(h + 14, cfg.g_h, 2);
  // The denominator comes first: a timebase of 1/30 is stored as 30, then 1.
  put_le(h + 16, (uint32_t)cfg.timebase_den, 4);
  put_le(h + 20, (uint32_t)cfg.timebase_num, 4);
  put_le(h + 24, frame_count, 4);
  put_le(h + 28, 0, 4);
  return put_bytes(file, h, sizeof h);
}

bool ivf_put_frame_header(FILE* file, int64_t pts, size_t size) {
  uint8_t h[IVF_FRAME_HEADER_SIZE];
  put_le(h, (uint32_t)size, 4);
  put_le(h + 4, (uint64_t)pts, 8);
  return put_bytes(file, h, sizeof h);
}

bool ivf_patch_frame_size(FILE* file, size_t size) {
  uint8_t h[4];
  put_le(h, (uint32_t)size, 4);
  return put_bytes(file, h, sizeof h);
}

bool ivf_write_frame(FILE* file, ivf_frame_state* state, const void* data, size_t size, int64_t pts,
                     int partition, bool fragment) {
  if (partition <= 0) {
    state->header_pos = ftello(file);
    state->frame_size = size;
    if (!ivf_put_frame_header(file, pts, size)) return false;
  } else {
    state->frame_size += size;
    // Partitions of 100, 50 and 25 bytes leave 100 in the header until the last one patches it to
    // 175.
    if (!fragment && state->header_pos >= 0) {
      const int64_t here = ftello(file);
      // Patch only when the header can really be reached; writing the size
      // where the stream stands would corrupt the frame data.
      if (here >= 0 && fseeko(file, state->header_pos, SEEK_SET) == 0) {
        if (!ivf_patch_frame_size(file, state->frame_size)) return false;
        // Not finding the way back would put the data over the frame.
        if (fseeko(file, here, SEEK_SET) != 0) return false;
      }
    }
  }
  return put_bytes(file, data, size);
}

int ivf_rewrite_file_header(FILE* file, const container_config& cfg, uint32_t fourcc, uint32_t frame_count) {
  // Leaves the stream just behind the file header, where the first frame starts.
  if (fseeko(file, 0, SEEK_SET) != 0) return 0;
  return ivf_put_file_header(file, cfg, fourcc, frame_count) ? 1 : -1;
}

}  // namespace zeb
