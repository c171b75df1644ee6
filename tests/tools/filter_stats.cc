// Decodes IVF files and prints, for every coded frame, the in-loop filter
// parameters its header and blocks carry: deblocking level and sharpness,
// CDEF presets with the 64x64 blocks that take a non-zero preset, that
// take a preset and that exist,
// and per plane the restoration type with the share of units filtered;
// then a summary per file: the share of coded frames (and of inter frames)
// with each filter on and the mean deblocking level. For looking at what
// the encoder's filter searches chose on real streams.
#include <cstdio>
#include <cstring>

#include "codec_api/kernel_tables.h"
#include "decoder/decoder.h"
#include "io/ivf_reader.h"

using namespace zeb;

namespace {

struct totals {
  int frames = 0, inter = 0;
  int deblock[2] = {}, cdef[2] = {}, lr[2] = {};  // [intra, inter] frames with the filter on
  long level_sum[2] = {};
};

const char* type_name(int t) {
  switch (t) {
    case RESTORE_WIENER: return "wiener";
    case RESTORE_SGRPROJ: return "sgr";
    case RESTORE_SWITCHABLE: return "switch";
    default: return "none";
  }
}

void print_frame(const codec_common& cm, int index, totals* t, FILE* out) {
  const frame_header& h = cm.hdr;
  const int inter = frame_is_intra(h) ? 0 : 1;
  std::fprintf(out, "%4d %-5s %s q%3d  lf %2d/%d  cdef", index, inter ? "inter" : h.is_inter ? "intra" : "key",
               h.is_shown ? "shown " : "hidden", h.quant.base_q, h.lf.level, h.lf.sharpness);
  bool cdef_any = false;
  for (int i = 0; i < (1 << h.cdef.index_bits); ++i) {
    std::fprintf(out, " %d/%d", h.cdef.luma_strength[i], h.cdef.chroma_strength[i]);
    cdef_any |= h.cdef.luma_strength[i] || h.cdef.chroma_strength[i];
  }
  // Blocks filtered / blocks with something coded (the others take no
  // preset) / all.
  int filtered = 0, coded = 0;
  const int blocks = cm.sb_rows * cm.sb_cols;
  for (int b = 0; b < blocks; ++b) {
    const int k = cm.cdef_index[b];
    coded += k >= 0;
    if (k >= 0 && (h.cdef.luma_strength[k] || h.cdef.chroma_strength[k])) ++filtered;
  }
  std::fprintf(out, " (%d/%d/%d blocks)  lr", filtered, coded, blocks);
  bool lr_any = false;
  for (int p = 0; p < 3; ++p) {
    const lr_grid g = lr_unit_grid(&cm, p);
    int on = 0;
    if (h.lr.type[p] != RESTORE_NONE)
      for (int u = 0; u < g.cols * g.rows; ++u) on += cm.lr_units[p][u].type != RESTORE_NONE;
    std::fprintf(out, " %s %d/%d", type_name(h.lr.type[p]), on, g.cols * g.rows);
    lr_any |= on > 0;
  }
  std::fputc('\n', out);
  ++t->frames;
  t->inter += inter;
  t->deblock[inter] += h.lf.level > 0;
  t->cdef[inter] += cdef_any && filtered > 0;
  t->lr[inter] += lr_any;
  t->level_sum[inter] += h.lf.level;
}

void print_totals(const totals& t, FILE* out) {
  const int intra = t.frames - t.inter;
  auto share = [](int n, int of) { return of ? 100.0 * n / of : 0.0; };
  std::fprintf(out, "frames %d (inter %d): deblock on %.0f%% (inter %.0f%%), mean level %.1f (inter %.1f); ",
               t.frames, t.inter, share(t.deblock[0] + t.deblock[1], t.frames), share(t.deblock[1], t.inter),
               t.frames ? double(t.level_sum[0] + t.level_sum[1]) / t.frames : 0.0,
               t.inter ? double(t.level_sum[1]) / t.inter : 0.0);
  std::fprintf(out, "cdef on %.0f%% (inter %.0f%%); restoration on %.0f%% (inter %.0f%%); intra frames %d\n",
               share(t.cdef[0] + t.cdef[1], t.frames), share(t.cdef[1], t.inter), share(t.lr[0] + t.lr[1], t.frames),
               share(t.lr[1], t.inter), intra);
}

int stats_of_file(const char* path, FILE* out) {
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
  totals t;
  int index = 0;
  std::fprintf(out, "%s\n", path);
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
    // A packet of several frames starts with their index: the sizes of all
    // but the last, then the frames in order.
    size_t sizes[8];
    int listed = 0;
    if (frame.size > 0 && (data[0] & 0xE0) == 0xC0) {
      const int frames = (data[0] & 7) + 1, mag = ((data[0] >> 3) & 3) + 1;
      const size_t index_size = size_t(frames - 1) * mag + 2;
      size_t sum = 0;
      for (int i = 0; i < frames - 1 && index_size <= frame.size; ++i) {
        size_t v = 0;
        for (int b = 0; b < mag; ++b) v |= size_t(data[1 + i * mag + b]) << (8 * b);
        sizes[listed++] = v + 1;
        sum += v + 1;
      }
      if (index_size > frame.size || data[index_size - 1] != data[0] || sum >= frame.size - index_size) {
        std::fprintf(stderr, "%s: invalid frame index\n", path);
        rc = 1;
        break;
      }
      sizes[listed++] = frame.size - index_size - sum;
      data += index_size;
    }
    for (int i = 0; data < end && rc == 0; ++i) {
      release_frame_outputs(pbi);
      const uint8_t* frame_end = listed ? data + sizes[i] : end;
      const uint8_t* stop = frame_end;
      if (decode_frame(pbi, data, frame_end, &stop) != 0) {
        std::fprintf(stderr, "%s: %s\n", path, pbi->err.detail);
        rc = 1;
        break;
      }
      // A re-display codes no filters of its own.
      if (!pbi->cm.hdr.show_stored_frame) print_frame(pbi->cm, index++, &t, out);
      data = listed ? frame_end : stop;
      if (!listed)
        while (data < end && *data == 0) ++data;
      if (listed && i + 1 == listed) break;
    }
  }
  if (rc == 0) print_totals(t, out);
  if (pbi) release_decoding_instance(pbi);
  pool_destroy(&pool);
  std::fclose(f);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: filter_stats file.ivf ...\n");
    return 1;
  }
  kernel_tables_init();
  int rc = 0;
  for (int i = 1; i < argc; ++i) rc |= stats_of_file(argv[i], stdout);
  return rc;
}
