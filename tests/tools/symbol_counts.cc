// Decodes IVF files and prints, after every frame, the symbol counts the
// decoder gathered (dump_counts format). scripts/gather_default_probs.sh
// feeds the sums to scripts/gen_default_probs.py to build the default
// probability tables from real streams.
#include <cstdio>
#include <cstring>

#include "codec_api/kernel_tables.h"
#include "decoder/decoder.h"
#include "io/ivf_reader.h"

using namespace zeb;

namespace {

int count_file(const char* path, FILE* out) {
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
  if (fb_list_create(&pool.internal) != 0) return 1;
  pool.get_fb = [](void* ctx, size_t n, raw_fb* fb) {
    return fb_list_take(&static_cast<buffer_pool*>(ctx)->internal, n, fb);
  };
  pool.release_fb = [](void* ctx, raw_fb* fb) {
    return fb_list_give_back(&static_cast<buffer_pool*>(ctx)->internal, fb);
  };
  pool.cb_ctx = &pool;
  decoder_instance* pbi = create_decoding_instance(&pool);
  int rc = pbi ? 0 : 1;
  frame_bytes frame;
  int64_t pts = 0;
  const char* error = nullptr;
  while (rc == 0) {
    const int got = ivf_read_frame(f, &frame, &pts, &error);
    if (got == 0) break;
    if (got < 0) {
      std::fprintf(stderr, "%s: %s\n", path, error);
      rc = 1;
      break;
    }
    const uint8_t* data = frame.data.get();
    const uint8_t* end = data + frame.size;
    while (data < end) {
      release_frame_outputs(pbi);
      const uint8_t* stop = end;
      if (decode_frame(pbi, data, end, &stop) != 0) {
        std::fprintf(stderr, "%s: %s\n", path, pbi->err.detail);
        rc = 1;
        break;
      }
      if (!pbi->cm.hdr.show_stored_frame && !pbi->cm.hdr.no_backward_update) dump_counts(*pbi->cm.counts, out);
      data = stop;
      while (data < end && *data == 0) ++data;
    }
  }
  if (pbi) release_decoding_instance(pbi);
  pool_destroy(&pool);
  std::fclose(f);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: symbol_counts file.ivf ... > counts.txt\n");
    return 1;
  }
  kernel_tables_init();
  int rc = 0;
  for (int i = 1; i < argc; ++i) rc |= count_file(argv[i], stdout);
  return rc;
}
