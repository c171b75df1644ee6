// Decodes IVF files and prints, after every frame, the symbol counts the
// decoder gathered (dump_counts format). scripts/gather_default_probs.sh
// feeds the sums to scripts/gen_default_probs.py to build the default
// probability tables from real streams.
#include <cstdio>
#include <cstring>

#include "codec_api/kernel_tables.h"
#include "decoder/decoder.h"
#include "ivf_decode_frames.h"

using namespace zeb;

namespace {

int count_file(const char* path, FILE* out) {
  return decode_ivf_frames(path, [&](const decoder_instance& pbi) {
    if (!pbi.cm.hdr.show_stored_frame && !pbi.cm.hdr.no_backward_update) dump_counts(*pbi.cm.counts, out);
  });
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
