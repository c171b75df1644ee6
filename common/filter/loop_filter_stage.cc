/*
 * Runs deblocking, CDEF and loop restoration on one frame in that order, each working in place on
 * what the one before left. Before each filter an optional chooser may rewrite the parameters in
 * cm, and only then is the header tested to see whether the filter has work. A failure in CDEF or
 * restoration raises a fault and leaves before the border extension and the timing sums.
 */
#include "common/filter/loop_filter_stage.h"

#include <chrono>

#include "common/filter/cdef.h"
#include "common/filter/deblock.h"
#include "platform/fault.h"

namespace zeb {

namespace {

using stage_clock = std::chrono::steady_clock;

int64_t us_between(stage_clock::time_point a, stage_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

bool restoration_used(const frame_header& h) {
  return h.lr.type[0] != RESTORE_NONE || h.lr.type[1] != RESTORE_NONE || h.lr.type[2] != RESTORE_NONE;
}

}  // namespace

bool cdef_has_strength(const frame_header& h) {
  for (int i = 0; i < (1 << h.cdef.index_bits); ++i)
    if (h.cdef.luma_strength[i] || h.cdef.chroma_strength[i]) return true;
  return false;
}

void run_loop_filter_stage(frame_buffer* frame, codec_common* cm, loop_filter_stage* stage,
                           const loop_filter_choosers* choose) {
  // A reference, not a copy: the choosers change the header during the run, and the tests below
  // must see their values.
  const frame_header& h = cm->hdr;
  loop_filter_times& t = stage->times;
  const auto t0 = stage_clock::now();

  if (choose && choose->deblock) choose->deblock(choose->ctx, frame);
  if (h.lf.level > 0) deblock_frame(frame, *cm, h.lf.level, false, false);
  const auto t1 = stage_clock::now();

  if (choose && choose->cdef) choose->cdef(choose->ctx, frame);
  // Lossless frames and all-zero strengths skip the call, so false here means that the filter ran
  // and failed.
  if (!h.all_lossless && cdef_has_strength(h) && !cdef_filter_frame(frame, *cm, 3)) {
    raise_fault(cm->err, STATUS_NO_MEMORY, "Failed to allocate cm->cdef_linebuf");
    return;
  }
  const auto t2 = stage_clock::now();

  restoration_state* rs = &stage->restoration;
  if (choose && choose->restoration) choose->restoration(choose->ctx, frame, rs);
  if (restoration_used(h)) {
    // The coded units are what both sides apply: the encoder's choice goes
    // through them as the decoder's reading does.
    alloc_restoration(rs, cm->err, h, fb_is_hbd(*frame));
    for (int p = 0; p < 3; ++p)
      restoration_info_from_units(&rs->info[p], h.lr.type[p], p, cm->lr_units[p].get(), cm->lr_unit_capacity[p]);
    if (!restoration_frame(frame, rs, 7, false)) {
      raise_fault(cm->err, STATUS_ERROR, "Restoration buffers do not fit the frame");
      return;
    }
  }
  // Must come last, since restoration_frame fills borders with samples from before restoration.
  fb_extend(frame);
  const auto t3 = stage_clock::now();

  t.deblock_us += us_between(t0, t1);
  t.cdef_us += us_between(t1, t2);
  t.restoration_us += us_between(t2, t3);
  t.total_us += us_between(t0, t3);
  ++t.runs;
}

}  // namespace zeb
