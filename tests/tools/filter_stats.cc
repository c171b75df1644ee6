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
#include "ivf_decode_frames.h"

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
  totals t;
  int index = 0;
  std::fprintf(out, "%s\n", path);
  const int rc = decode_ivf_frames(path, [&](const decoder_instance& pbi) {
    // A re-display codes no filters of its own.
    if (!pbi.cm.hdr.show_stored_frame) print_frame(pbi.cm, index++, &t, out);
  });
  if (rc == 0) print_totals(t, out);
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
