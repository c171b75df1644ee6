/*
 * Picks a frame's deblocking level and writes it, with the sharpness, into the frame header. Two
 * methods return early, with level 0 or a guess from the quantizer step. The others step from the
 * previous frame's level towards lower luma error against the source. Trials filter recon in
 * place, so its luma is saved before the first one and copied back after each trial above level 0.
 */
#include "encoder/filter/deblock_search.h"

#include <algorithm>

#include "common/filter/deblock.h"
#include "common/quant/quant_tables.h"
#include "encoder/frame_driver.h"

namespace zeb {

// A linear fit, about 0.079 q + 4.37 at 8 bits; the larger shifts offset the larger steps of
// higher depths. At 8 bits q = 100 gives 3218530 >> 18 = 12, or 8 on a key frame.
int deblock_level_from_q(int base_qindex, int bit_depth, bool key_frame) {
  const int64_t q = ac_step(base_qindex, 0, bit_depth);
  int64_t guess;
  switch (bit_depth) {
    case 10: guess = (q * 20723 + 4584920) >> 20; break;
    case 12: guess = (q * 20723 + 18339678) >> 22; break;
    default: guess = (q * 20723 + 1146230) >> 18; break;
  }
  if (key_frame) guess -= 4;
  return int(guess);
}

deblock_choice pick_deblock_level(const frame_buffer& source, frame_buffer* recon, frame_buffer* saved,
                                  codec_common* cm, const deblock_search_params& params) {
  frame_header& h = cm->hdr;
  deblock_choice out{0, params.key_frame ? 0 : params.sharpness, 0};
  h.lf.sharpness = out.sharpness;
  h.lf.level = 0;
  if (h.all_lossless || params.method == DEBLOCK_PICK_MINIMAL) return out;

  const int max_level = params.second_pass && params.section_intra_rating > 8 ? 47 : DEBLOCK_MAX_LEVEL;
  if (params.method == DEBLOCK_PICK_FROM_Q) {
    out.level = std::clamp(deblock_level_from_q(h.quant.base_q, h.bit_depth, params.key_frame), 0, max_level);
    h.lf.level = out.level;
    return out;
  }

  const bool partial = params.method == DEBLOCK_PICK_PARTIAL;
  const int w = recon->luma_crop_w, ht = recon->luma_crop_h;
  fb_copy_y(recon, saved);
  // Rows a trial can change: the band and the 8 rows on either side that
  // its edges reach (the whole frame without a band). Error outside them
  // is the same at every level, so it is measured once.
  int rows_first = 0, rows_end = recon->luma_h;
  if (partial) {
    int band_first, band_end;
    deblock_partial_rows(cm->cell_rows, &band_first, &band_end);
    rows_first = std::max(band_first * 4 - 8, 0);
    rows_end = std::min(band_end * 4 + 8, recon->luma_h);
  }
  const int sse_first = std::min(rows_first, ht), sse_end = std::min(rows_end, ht);
  auto rows_of = [](const frame_buffer& fb, int first, int end) {
    frame_buffer view = fb;
    view.plane_y += (ptrdiff_t)first * fb.luma_pitch;  // whole rows, at 8 or 16 bits alike
    view.luma_h = view.luma_crop_h = end - first;
    return view;
  };
  const frame_buffer source_rows = rows_of(source, sse_first, sse_end);
  // Added to each trial's band error, this keeps err on the scale of the whole plane, which the
  // bias below is taken from.
  const int64_t outside =
      partial ? luma_sse(source, *recon, w, ht) - luma_sse(source_rows, rows_of(*recon, sse_first, sse_end), w,
                                                           sse_end - sse_first)
              : 0;
  int64_t err[DEBLOCK_LEVELS];
  std::fill(std::begin(err), std::end(err), -1);
  auto trial = [&](int level) {
    if (err[level] < 0) {
      deblock_frame(recon, *cm, level, true, partial);
      err[level] = outside + luma_sse(source_rows, rows_of(*recon, sse_first, sse_end), w, sse_end - sse_first);
      if (level > 0) {
        const frame_buffer from = rows_of(*saved, rows_first, rows_end);
        frame_buffer to = rows_of(*recon, rows_first, rows_end);
        fb_copy_y(&from, &to);
      }
      ++out.trials;
    }
    return err[level];
  };

  int mid = std::clamp(params.previous_level, 0, max_level);
  int step = mid < 16 ? 4 : mid / 4;
  int best = mid, direction = 0;
  int64_t best_err = trial(mid);
  while (step > 0) {
    const int high = std::min(mid + step, max_level), low = std::max(mid - step, 0);
    // Favours weaker filtering: a lower level may cost up to this much more, a higher one must
    // save more than this. With best_err 1000000, mid 32 and step 8 it is (1000000 >> 11) * 8 =
    // 3904, then 1952 if larger transforms are allowed.
    int64_t bias = (best_err >> (15 - mid / 8)) * step;
    if (params.second_pass && params.section_intra_rating < 20) bias = bias * params.section_intra_rating / 20;
    if (!params.tx_4x4_only) bias >>= 1;
    // A neighbour equal to mid (at the ends of the range) cannot move the search.
    if (direction <= 0 && low != mid) {
      const int64_t e = trial(low);
      if (e < best_err + bias) {
        // A lower level taken on the bias alone leaves the smaller error as the reference, so
        // allowances do not add up.
        if (e < best_err) best_err = e;
        best = low;
      }
    }
    if (direction >= 0 && high != mid) {
      const int64_t e = trial(high);
      if (e < best_err - bias) {
        best_err = e;
        best = high;
      }
    }
    // Without a move the step halves and both sides reopen; after one, only the same direction is
    // tried.
    if (best == mid) {
      step /= 2;
      direction = 0;
    } else {
      direction = best < mid ? -1 : 1;
      mid = best;
    }
  }
  out.level = best;
  h.lf.level = best;
  return out;
}

}  // namespace zeb
