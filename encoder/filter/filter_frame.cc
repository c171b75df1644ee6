/*
 * Runs the shared loop filter stage on the current frame with callbacks that choose each filter's
 * parameters. Each callback first asks whether its filter is off; if so it writes the off values
 * into the header, otherwise it starts that filter's search. The same off values can be set for
 * all three filters at once, before the stage has run. Choices are passed on through the
 * compressor's common state, not through return values.
 */
#include "encoder/filter/filter_frame.h"

#include <algorithm>

#include "common/filter/loop_filter_stage.h"
#include "encoder/filter/cdef_search.h"
#include "encoder/filter/deblock_search.h"
#include "encoder/filter/restoration_search.h"

namespace zeb {

namespace {

bool true_key_frame(const compressor* cpi) { return cpi->frame_is_key != 0; }

// Lossless coding and the first pass turn off every filter, whatever the mask in loop_filters_off
// says.
bool filter_off(const compressor* cpi, int which) {
  return cpi->common.hdr.all_lossless || cpi->oxcf.pass == ZEB_RC_FIRST_PASS ||
         (cpi->oxcf.loop_filters_off & which) != 0;
}

void deblock_off(compressor* cpi) {
  loop_filter_params& lf = cpi->common.hdr.lf;
  lf.level = 0;
  lf.sharpness = frame_sharpness(cpi);
}

void cdef_off(compressor* cpi) {
  codec_common* cm = &cpi->common;
  cdef_params& cd = cm->hdr.cdef;
  cd = cdef_params{};
  cd.damping = frame_cdef_damping(cm->hdr.quant.base_q);
  // The index array may not exist yet. Zero points each entry at the single preset left by the
  // reset.
  if (cm->cdef_index) std::fill(cm->cdef_index.get(), cm->cdef_index.get() + cm->sb_rows * cm->sb_cols, int8_t(0));
}

void restoration_off(compressor* cpi) {
  restoration_params& lr = cpi->common.hdr.lr;
  for (int p = 0; p < 3; ++p) {
    lr.type[p] = RESTORE_NONE;
    lr.unit_size[p] = RESTORATION_UNIT_SIZE;
  }
}

void choose_deblock(void* ctx, frame_buffer* frame) {
  compressor* cpi = static_cast<compressor*>(ctx);
  if (filter_off(cpi, FILTER_OFF_DEBLOCK)) return deblock_off(cpi);
  codec_common* cm = &cpi->common;
  deblock_search_params p;
  p.method = cpi->sf.lf_level_search_method;
  p.key_frame = true_key_frame(cpi);
  p.sharpness = cpi->oxcf.sharpness;
  p.second_pass = cpi->oxcf.pass == ZEB_RC_LAST_PASS;
  p.section_intra_rating = cpi->section_intra_rating;
  p.previous_level = cpi->lf_last_level;
  p.tx_4x4_only = cm->hdr.tx_mode == policy_4x4;
  // The returned choice can be dropped because the level and sharpness are already in cm->hdr.lf.
  pick_deblock_level(*cpi->src, frame, &cpi->last_frame_uf.fb, cm, p);
}

void choose_cdef(void* ctx, frame_buffer* frame) {
  compressor* cpi = static_cast<compressor*>(ctx);
  if (filter_off(cpi, FILTER_OFF_CDEF)) return cdef_off(cpi);
  if (!cdef_pick_presets(*frame, *cpi->src, &cpi->common, 3, cpi->sf.cdef_fast_search != 0))
    raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cpi->cdef_search_buf");
}

// The frame argument is unused: pick_restoration fetches the current frame from cpi itself.
void choose_restoration(void* ctx, frame_buffer*, restoration_state* rs) {
  compressor* cpi = static_cast<compressor*>(ctx);
  if (filter_off(cpi, FILTER_OFF_RESTORATION)) return restoration_off(cpi);
  pick_restoration(cpi->src, cpi, rs, cpi->sf.lr_search_method);
}

}  // namespace

// Must match the rule in pick_deblock_level, so that a frame carries the same sharpness with
// deblocking on or off.
int frame_sharpness(const compressor* cpi) { return true_key_frame(cpi) ? 0 : cpi->oxcf.sharpness; }

// Damping rises by one for every 64 index steps: 63 gives 3, 130 gives 5, 255 gives 6.
int frame_cdef_damping(int base_qindex) { return 3 + (base_qindex >> 6); }

void set_filters_off(compressor* cpi) {
  deblock_off(cpi);
  cdef_off(cpi);
  restoration_off(cpi);
}

void filter_frame(compressor* cpi) {
  codec_common* cm = &cpi->common;
  frame_buffer* frame = cur_frame(cm);
  if (!frame) {
    raise_fault(&cpi->err, STATUS_ERROR, "No frame to filter");
    return;
  }
  // Restoration takes the sample range from the frame, as the decoder's does.
  frame->bit_depth = unsigned(cm->hdr.bit_depth);
  // The first member comes back as ctx, which each chooser casts to compressor*, so it has to be
  // cpi.
  const loop_filter_choosers choose{cpi, choose_deblock, choose_cdef, choose_restoration};
  run_loop_filter_stage(frame, cm, &cpi->filters, &choose);
}

}  // namespace zeb
