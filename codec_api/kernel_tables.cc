/*
 * Gathers the kernel tables of the transform, prediction, search and filter code into one list and
 * fills them all for the processor's flags. The normal path runs the fill once through run_once,
 * while set_dispatch_mask narrows the flags and fills again over the live tables. Those tables are
 * shared by the whole process and rewritten in place, so a refill must not overlap their use.
 */
#include "codec_api/kernel_tables.h"

#include <atomic>

#include "common/filter/cdef.h"
#include "common/filter/deblock.h"
#include "common/filter/restoration.h"
#include "common/inter/convolve.h"
#include "common/intra/intra_pred.h"
#include "common/transform/txfm_dsp.h"
#include "encoder/filter/restoration_search_kernels.h"
#include "encoder/quantize.h"
#include "encoder/search/me_kernels.h"
#include "encoder/search/search_kernels.h"
#include "platform/dispatch.h"

namespace zeb {

namespace {

// Init is a template argument so the lambda captures nothing and converts to a plain function
// pointer. Taking live as T* ties the table size and the cast to one type.
template <class T, void (*Init)(unsigned, T*)>
constexpr kernel_family family(const char* name, T* live, std::vector<kernel_slot> (*slots)()) {
  return {name, live, sizeof(T), [](unsigned flags, void* table) { Init(flags, static_cast<T*>(table)); }, slots};
}

const kernel_family families[] = {
    family<txfm_kernels, txfm_dsp_init>("transform", &txfm_dsp, txfm_dsp_slots),
    family<quant_kernels, quant_dsp_init>("quantize", &quant_dsp, quant_dsp_slots),
    family<intra_kernels, intra_dsp_init>("intra", &intra_dsp, intra_dsp_slots),
    family<search_kernels, search_dsp_init>("search", &search_dsp, search_dsp_slots),
    family<inter_kernels, inter_dsp_init>("inter", &inter_dsp, inter_dsp_slots),
    family<me_kernels, me_dsp_init>("me", &me_dsp, me_dsp_slots),
    family<restoration_dsp, restoration_dsp_init>("restoration", &restoration_kernels, restoration_dsp_slots),
    family<restoration_search_kernels, restoration_search_dsp_init>("restoration_search", &restoration_search_dsp,
                                                                    restoration_search_dsp_slots),
    family<deblock_dsp, deblock_dsp_init>("deblock", &deblock_kernels, deblock_dsp_slots),
    family<cdef_dsp, cdef_dsp_init>("cdef", &cdef_kernels, cdef_dsp_slots),
};

std::atomic<int> tables_once{0};
std::atomic<int> fills{0};

// Reads the flags once, so one pass fills every family for the same processor features.
void fill_all() {
  const unsigned flags = dispatch_cpu_flags();
  for (const kernel_family& f : families) f.init(flags, f.live);
  fills.fetch_add(1);
}

}  // namespace

std::span<const kernel_family> kernel_families() { return families; }

void kernel_tables_init() { run_once(&tables_once, fill_all); }

// The limit comes first so that even a first fill obeys it. When this call triggers that first
// fill, the count rises by two, otherwise by one.
void set_dispatch_mask(unsigned mask) {
  limit_dispatch_flags(mask);
  kernel_tables_init();  // any first fill completes before the refill
  fill_all();
}

int kernel_table_fills() { return fills.load(); }

}  // namespace zeb
