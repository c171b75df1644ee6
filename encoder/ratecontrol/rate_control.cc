/*
 * Sets the bit target and q-index of a frame and learns from the bits it really took. For one-pass
 * coding a params call first decides the frame type and turns the mean frame size into a target;
 * choose_frame_q then derives a q-index range from recent q-indices and searches it with a bits
 * model; after coding, post_encode_update corrects the model and the buffer, or post_drop_update
 * does the books for a dropped frame. All of it works on cpi->rc, which rc_init must fill first
 * and which carries the history from frame to frame. The model's correction factors are kept in
 * slots per kind of frame, so the frame type and refresh flags must not change between choosing q
 * and the update.
 */
#include "encoder/ratecontrol/rate_control.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include "common/quant/quant_tables.h"
#include "encoder/encoder.h"

namespace zeb {

namespace {

// Limits on the model's correction factor, applied both when it is read and when it is stored, so
// one freak frame can't drive it to zero or without bound.
constexpr double MIN_FACTOR = 0.005, MAX_FACTOR = 50.0;
constexpr int DEFAULT_BOOST = 2000;

// Counts 16x16 units, with partial ones rounded up: 1920x1080 gives 120 * 68 = 8160.
int units_of(int w, int h) { return ((w + 15) >> 4) * ((h + 15) >> 4); }

// Any depth other than 10 or 12 takes slot 0, which minq_tables fills for 8 bits.
int depth_index(int bd) { return bd == 10 ? 1 : bd == 12 ? 2 : 0; }

struct minq_set {
  int t[MINQ_TABLES][QINDEX_RANGE];
};

// Evaluates the cubic a*q^3 - b*q^2 + c*q at the step value of each q-index, caps it at q itself,
// and stores the first index whose step value reaches the result.
void build_minq(int* table, double a, double b, double c, int bd) {
  for (int i = 0; i < QINDEX_RANGE; ++i) {
    const double maxq = q_value(i, bd);
    const double t = std::min(((a * maxq - b) * maxq + c) * maxq, maxq);
    // Results up to 2.0 go straight to index 0 instead of through the search.
    if (t <= 2.0) {
      table[i] = 0;
      continue;
    }
    // As t is capped at q_value(i), the search stops at i at the latest, so an entry never exceeds
    // its own index.
    int j = 0;
    while (j < QINDEX_RANGE && q_value(j, bd) < t) ++j;
    table[i] = j < QINDEX_RANGE ? j : 255;
  }
}

// The first call builds the tables of all three depths under call_once, so encoders starting on
// several threads can share them; later calls only pick a set.
const minq_set& minq_tables(int bd) {
  static minq_set sets[3];
  static std::once_flag once;
  std::call_once(once, [] {
    // Rows are in the order of the minq_table values, because minq_of uses such a value directly
    // as the row index.
    static const double coef[MINQ_TABLES][3] = {
        {0.000001, 0.0004, 0.15},    {0.0000021, 0.00125, 0.55}, {0.0000015, 0.0009, 0.30},
        {0.0000021, 0.00125, 0.55},  {0.00000271, 0.00113, 0.90}, {0.00000271, 0.00113, 0.70}};
    const int depths[3] = {8, 10, 12};
    for (int d = 0; d < 3; ++d)
      for (int k = 0; k < MINQ_TABLES; ++k)
        build_minq(sets[d].t[k], coef[k][0], coef[k][1], coef[k][2], depths[d]);
  });
  return sets[depth_index(bd)];
}

// Interpolates linearly between two tables: a boost above hi gives low[q], one below lo gives
// high[q]. With lo 400, hi 2000, boost 1200, low[q] 20 and high[q] 40, the result is 20 + (800 *
// 20 + 800) / 1600 = 30. The caller must pass hi > lo, as the gap is a divisor.
int active_quality(int boost, int q, const int* low, const int* high, int lo, int hi) {
  if (boost > hi) return low[q];
  if (boost < lo) return high[q];
  const int gap = hi - lo;
  return low[q] + ((hi - boost) * (high[q] - low[q]) + gap / 2) / gap;
}

bool is_cbr(const compressor* cpi) { return cpi->oxcf.rc_mode == ZEB_CBR; }
bool is_key(const compressor* cpi) { return cpi->frame_is_key != 0; }
// Intra-only frames share the intra bits model and quality floor with key frames, but tests that
// use is_key alone still treat them as non-key.
bool intra_frame(const compressor* cpi) { return is_key(cpi) || cpi->intra_only; }
// Counts alt2 as well, unlike the boost test in factor_slot: an alt2 refresh gets a boosted target
// but reads the ordinary inter factor.
bool boosted_refresh(const compressor* cpi) {
  return (cpi->refresh.golden || cpi->refresh.alt || cpi->refresh.alt2) && !cpi->rc.is_overlay;
}

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Configured area over coded area: a frame coded at half the width and half the height gives 4.0.
double size_ratio(const compressor* cpi, int w, int h) {
  return (double)cpi->oxcf.width * cpi->oxcf.height / ((double)w * h);
}

// The rate-factor slot a frame reads and writes.
double* factor_slot(compressor* cpi) {
  rate_state& rc = cpi->rc;
  // The order of the tests matters: a key frame uses the key slot even in the last pass, where
  // other frames take the level their group entry names.
  if (is_key(cpi)) return &rc.rate_factors[LEVEL_KEY];
  if (cpi->oxcf.pass == ZEB_RC_LAST_PASS)
    return &rc.rate_factors[cpi->group.entries[cpi->group.index].rate_level % RATE_LEVELS];
  // Constant bitrate with a golden boost of 20 percent or less codes golden frames much like their
  // neighbours, so they share the inter slot.
  if ((cpi->refresh.golden || cpi->refresh.alt) && !rc.is_overlay &&
      !(is_cbr(cpi) && cpi->oxcf.gf_cbr_boost <= 20))
    return &rc.rate_factors[LEVEL_BOOST];
  return &rc.rate_factors[LEVEL_INTER];
}

int bit_depth_of(const compressor* cpi) { return cpi->oxcf.bit_depth; }

// Frames from a key frame to the next automatic one; without automatic key
// frames the count never runs out.
int key_interval(const compressor_config& c) { return c.kf_disabled ? INT_MAX : c.key_freq; }

// Adjustment of the key-frame best quality for small frames.
double key_q_adjust(const compressor* cpi, int w, int h) {
  (void)cpi;
  return (int64_t)w * h <= 352 * 288 ? 0.75 : 1.0;
}

}  // namespace

// Divides out the extra precision of the deeper step tables, so values compare across depths: a
// step of 40 at 8 bits and one of 160 at 10 bits both give 10.0.
double q_value(int qindex, int bit_depth) {
  const int step = ac_step(qindex, 0, bit_depth);
  switch (bit_depth) {
    case 10: return step / 16.0;
    case 12: return step / 64.0;
    default: return step / 4.0;
  }
}

const int* minq_of(minq_table table, int bit_depth) { return minq_tables(bit_depth).t[table]; }

// Predicts bits per 16x16 unit, scaled by 512. For an inter frame with q = 10.0 and factor 1,
// scaled is 18000000 >> 12 = 4394, and (1800000 + 4394) / 10 gives 180439, about 352 bits per
// unit.
int bits_per_unit(bool key_frame, int qindex, double factor, int bit_depth) {
  const int e = key_frame ? 2700000 : 1800000;
  const double q = q_value(qindex, bit_depth);
  const int64_t scaled = (int64_t)std::floor(e * q) >> 12;
  // The finest 12-bit steps with the largest factor pass INT_MAX.
  return (int)std::min(std::floor((e + scaled) * factor / q), (double)INT_MAX);
}

// The shift by 9 removes the scale of 512 that bits_per_unit carries; the product needs 64 bits
// before it.
int estimate_frame_bits(bool key_frame, int qindex, int units, double factor, int bit_depth) {
  const int64_t bits = ((int64_t)units * bits_per_unit(key_frame, qindex, factor, bit_depth)) >> 9;
  return (int)std::max<int64_t>(RC_MIN_FRAME_BITS, std::min<int64_t>(bits, INT_MAX));
}

// Distance in q-indices between the first index reaching q_from and the first reaching q_to;
// negative when q_to is the finer one. A value that no index below q_worst reaches counts as
// q_worst.
int q_delta(const rate_state* rc, double q_from, double q_to, int bit_depth) {
  int start = rc->q_worst, target = rc->q_worst;
  for (int i = rc->q_best; i < rc->q_worst; ++i)
    if (q_value(i, bit_depth) >= q_from) {
      start = i;
      break;
    }
  for (int i = rc->q_best; i < rc->q_worst; ++i)
    if (q_value(i, bit_depth) >= q_to) {
      target = i;
      break;
    }
  return target - start;
}

// Index change that multiplies the predicted bits by ratio. A ratio above 1 allows more bits and
// so gives a zero or negative change; callers add it to a ceiling to lower it.
int q_delta_by_rate(const rate_state* rc, bool key_frame, int qindex, double ratio, int bit_depth) {
  const int target = (int)std::floor(bits_per_unit(key_frame, qindex, 1.0, bit_depth) * ratio);
  for (int i = rc->q_best; i < rc->q_worst; ++i)
    if (bits_per_unit(key_frame, i, 1.0, bit_depth) <= target) return i - qindex;
  return rc->q_worst - qindex;
}

// Reads the buffer start level, the mean frame size and the golden interval limits from rc, so
// these must be set before the call.
void rc_init(compressor* cpi) {
  rate_state& rc = cpi->rc;
  const compressor_config& c = cpi->oxcf;
  rc.q_worst = c.worst_quality;
  rc.q_best = c.best_quality;
  // One-pass constant bitrate starts its means at the coarsest index, which keeps early q ceilings
  // high until real frames pull them down; other modes start midway.
  if (c.pass == ZEB_RC_ONE_PASS && c.rc_mode == ZEB_CBR) {
    rc.mean_q_key = rc.mean_q_inter = rc.q_worst;
  } else {
    rc.mean_q_key = rc.mean_q_inter = (rc.q_worst + rc.q_best) / 2;
  }
  rc.last_q_key = rc.q_best;
  rc.last_q_inter = rc.q_worst;
  rc.last_boosted_q = rc.q_best;
  rc.last_key_q = rc.q_best;
  rc.buffer_fullness = rc.buffer_surplus = rc.buffer_start_bits;
  rc.short_target_mean = rc.short_actual_mean = rc.mean_frame_bits;
  rc.long_target_mean = rc.long_actual_mean = rc.mean_frame_bits;
  rc.spent_bits_total = rc.budget_bits_total = rc.spent_minus_budget = 0;
  rc.frames_after_key = 8;
  rc.frames_since_golden = 0;
  // Zero makes one_pass_frame_type open a golden group on the very first frame.
  rc.frames_to_golden_update = 0;
  rc.frames_to_next_key = key_interval(c);
  rc.key_forced_now = 0;
  // One pass counts the interval's key frames as forced ones: the frame
  // before each measures the error the key frame is coded towards.
  rc.key_forced_next = c.pass == ZEB_RC_ONE_PASS && !c.kf_disabled;
  rc.alt_ref_pending = rc.alt_ref_active = 0;
  rc.is_overlay = rc.is_backward_ref = rc.is_last_bipred = rc.is_bipred = rc.is_inner_overlay = 0;
  rc.bipred_group_interval = 2;
  rc.key_boost = rc.golden_boost = DEFAULT_BOOST;
  rc.inter_frame_count = 0;
  rc.inter_q_sum = 0;
  rc.inter_q_mean = rc.q_worst;
  rc.inter_q_value_sum = 0;
  rc.inter_q_value_mean = q_value(rc.q_worst, c.bit_depth);
  // A factor of 1 uses the bits model unchanged until the first measured frame.
  for (double& f : rc.rate_factors) f = 1.0;
  rc.drop_interval = rc.drop_countdown = 0;
  rc.miss_dir_1 = rc.miss_dir_2 = 0;
  rc.q_prev_1 = rc.q_prev_2 = 0;
  rc.vbr_surplus = rc.vbr_fast_surplus = 0;
  rc.golden_interval = (rc.min_golden_interval + rc.max_golden_interval) / 2;
}

// Slots hold factors normalised to the configured size, so frames of different coded sizes can
// share them. A stored 1.0 becomes 4.0 for a frame of a quarter of the area; store_rate_factor
// divides by the same ratio. The const_cast is only for a read.
double current_rate_factor(const compressor* cpi, int width, int height) {
  const double f = *factor_slot(const_cast<compressor*>(cpi)) * size_ratio(cpi, width, height);
  return std::clamp(f, MIN_FACTOR, MAX_FACTOR);
}

void store_rate_factor(compressor* cpi, int width, int height, double factor) {
  *factor_slot(cpi) = std::clamp(factor / size_ratio(cpi, width, height), MIN_FACTOR, MAX_FACTOR);
}

void set_frame_target(compressor* cpi, int target, int width, int height) {
  rate_state& rc = cpi->rc;
  int64_t t = target;
  // A frame coded at another size has its target scaled by the area ratio; post_encode_update
  // divides it out again before the target enters the means.
  if (width != cpi->oxcf.width || height != cpi->oxcf.height)
    t = (int64_t)(t * size_ratio(cpi, width, height));
  rc.frame_target_bits = (int)std::clamp<int64_t>(t, INT_MIN, INT_MAX);
  // The share of 4096 pixels, a 64x64 block: 1000000 bits at 1920x1080 give 1975.
  rc.sb_target_bits =
      (int)std::clamp<int64_t>((int64_t)rc.frame_target_bits * 4096 / ((int64_t)width * height), INT_MIN, INT_MAX);
}

// Starts from base_frame_target, not from the last corrected target, so repeated calls don't pile
// the long-term correction up.
void set_target_with_correction(compressor* cpi, int width, int height) {
  rate_state& rc = cpi->rc;
  int64_t target = rc.base_frame_target;
  if (cpi->oxcf.rc_mode == ZEB_VBR || cpi->oxcf.rc_mode == ZEB_CQ) {
    const double pos = rc.first_pass_frames > 0
                           ? std::sqrt(cpi->common.frame_counter / rc.first_pass_frames)
                           : 1.0;
    // The long-term surplus may move the target by at most half of it, times pos: with pos 1 and a
    // target of 100000, by 50000 bits either way.
    const int64_t max_delta = (int64_t)std::floor(pos * (double)(target * 50 / 100));
    if (rc.vbr_surplus > 0)
      target += std::min(rc.vbr_surplus, max_delta);
    else
      target -= std::min(-rc.vbr_surplus, max_delta);
  }
  const bool plain = !is_key(cpi) && !cpi->refresh.golden && !cpi->refresh.alt && !rc.is_overlay;
  if (plain && rc.vbr_fast_surplus != 0) {
    // A positive fast surplus is spent over several plain inter frames: with one = 8000 and a
    // surplus of 40000, a frame takes max(1000, 5000) = 5000. What is taken leaves the surplus at
    // once, so a second call for the same frame would take more.
    const int64_t one = std::max<int64_t>(rc.mean_frame_bits, target);
    const int64_t extra =
        std::min({rc.vbr_fast_surplus, one, std::max(one / 8, rc.vbr_fast_surplus / 8)});
    target += extra;
    rc.vbr_fast_surplus -= extra;
  }
  set_frame_target(cpi, (int)std::clamp<int64_t>(target, 0, INT_MAX), width, height);
}

// Gives the size window for a coded frame. In constant-quality mode it is as wide as possible, so
// size alone rejects no frame.
void frame_size_bounds(const compressor* cpi, int target, int* under, int* over) {
  if (cpi->oxcf.rc_mode == ZEB_Q) {
    *under = 0;
    *over = INT_MAX;
    return;
  }
  // The extra 200 bits keep the window open for tiny targets. A target of 100000 with a tolerance
  // of 10 percent gives 89800 to 110200, before the cap by max_frame_bits.
  const int64_t tol = (int64_t)target * cpi->sf.recode_tolerance_pct / 100;
  *under = (int)std::max<int64_t>(target - tol - 200, 0);
  *over = (int)std::min<int64_t>(target + tol + 200, cpi->rc.max_frame_bits);
}

// Frame type and group timing shared by both one-pass modes.
static void one_pass_frame_type(compressor* cpi, bool vbr) {
  rate_state& rc = cpi->rc;
  const compressor_config& c = cpi->oxcf;
  const bool forced = (cpi->source && (cpi->source->flags & SOURCE_FLAG_FORCE_KEY)) || cpi->key_for_size;
  const bool coding_altref = cpi->refresh.alt && !cpi->common.hdr.is_shown;
  // An interval of 0 leaves the count below 0 after the key frame: every
  // frame is a key frame, as with a block coder that codes no inter frames.
  const bool key = cpi->common.frame_counter == 0 || forced || rc.frames_to_next_key <= 0 || cpi->force_all_key;
  // With variable bitrate a hidden alt-ref is never turned into a key frame, even when one is due.
  if (key && !(vbr && coding_altref)) {
    cpi->frame_is_key = 1;
    // Only the key frame that ends a positive interval is forced: with an
    // interval of 0 every frame is a key frame and takes its q-index from
    // its target, not from the last boosted one (which would hold the first
    // frame's q-index for the whole stream, whatever the buffer says).
    rc.key_forced_now = cpi->common.frame_counter != 0 && rc.frames_to_next_key == 0;
    // The key frame itself is counted off after coding: an interval of 30 drops to 29 after it and
    // reaches 0 after 30 shown frames, which makes the next one a key frame.
    rc.frames_to_next_key = key_interval(c);
    rc.key_boost = DEFAULT_BOOST;
    rc.alt_ref_active = 0;
  } else {
    cpi->frame_is_key = 0;
  }
  if (rc.frames_to_golden_update == 0) {
    rc.golden_interval = (rc.min_golden_interval + rc.max_golden_interval) / 2;
    rc.frames_to_golden_update = rc.golden_interval;
    // The group is cut short so that it ends where the next key frame falls. Only the countdown is
    // shortened: golden_interval keeps its full length, and the target formulas go on using that.
    if (rc.frames_to_golden_update > rc.frames_to_next_key) {
      rc.frames_to_golden_update = rc.frames_to_next_key;
      if (vbr) rc.constrained_group = 1;
    } else if (vbr) {
      rc.constrained_group = 0;
    }
    cpi->refresh.golden = 1;
    rc.golden_boost = DEFAULT_BOOST;
    if (vbr) rc.alt_ref_pending = 1;
  }
}

// Caps of a key-frame target.
static int64_t key_clamp(const compressor* cpi, int64_t target) {
  const rate_state& rc = cpi->rc;
  // A limit of 0 means no percentage cap; otherwise it is a percentage of the mean frame size.
  if (cpi->oxcf.max_intra_rate) target = std::min(target, percent_of(rc.mean_frame_bits, cpi->oxcf.max_intra_rate));
  return std::min<int64_t>(target, rc.max_frame_bits);
}

static int64_t inter_clamp(const compressor* cpi, int64_t target) {
  const rate_state& rc = cpi->rc;
  // The floor goes in before the caps, so when they conflict max_frame_bits and the percentage
  // limit win over the minimum.
  const int64_t min_target = std::max(rc.min_frame_bits, rc.mean_frame_bits >> 5);
  // An overlay re-codes the picture its alt-ref holds: the least it may
  // cost is all it needs.
  target = rc.is_overlay ? min_target : std::max(target, min_target);
  target = std::min<int64_t>(target, rc.max_frame_bits);
  if (cpi->oxcf.max_inter_rate) target = std::min(target, percent_of(rc.mean_frame_bits, cpi->oxcf.max_inter_rate));
  return target;
}

// Key frames ask for 25 mean frames of bits; other frames split their group's budget. The result
// is kept as base_frame_target, the starting point for later corrections.
void one_pass_vbr_params(compressor* cpi) {
  rate_state& rc = cpi->rc;
  one_pass_frame_type(cpi, true);
  int64_t target;
  if (is_key(cpi)) {
    target = key_clamp(cpi, (int64_t)rc.mean_frame_bits * 25);
  } else {
    const int64_t n = rc.golden_interval;
    // A boosted frame gets ten shares and each other frame one, out of n + 9. With n = 10 and a
    // mean of 10000 that is 52631 and 5263 bits, so one boosted frame and nine others together
    // spend about ten mean frames.
    if (boosted_refresh(cpi))
      target = (int64_t)rc.mean_frame_bits * n * 10 / (n + 9);
    else
      target = (int64_t)rc.mean_frame_bits * n / (n + 9);
    target = inter_clamp(cpi, target);
  }
  rc.base_frame_target = (int)std::min<int64_t>(target, INT_MAX);
  set_frame_target(cpi, rc.base_frame_target, cpi->coded_width, cpi->coded_height);
}

// Sets the frame type, then a target that leans on the buffer level: key frames get a boost based
// on frame rate, and inter frames a base share bent towards the optimal fullness.
void one_pass_cbr_params(compressor* cpi) {
  rate_state& rc = cpi->rc;
  const compressor_config& c = cpi->oxcf;
  one_pass_frame_type(cpi, false);
  int64_t target;
  if (is_key(cpi)) {
    if (cpi->common.frame_counter == 0) {
      // The first frame has no history to go by, so it may spend half of the starting buffer.
      target = std::min<int64_t>(rc.buffer_start_bits / 2, INT_MAX);
    } else {
      const double fps = cpi->frame_rate;
      // The rate comes from time stamps and may be anything positive.
      int boost = std::max(32, (int)std::min(2 * fps - 16, 1e9));
      // A key frame soon after another gets less boost. At 30 fps the full boost is 44, or (16 +
      // 44) / 16 = 3.75 mean frames; 5 frames after the last key frame it is 14, or 1.875 mean
      // frames.
      if (rc.frames_after_key < fps / 2) boost = (int)(boost * (rc.frames_after_key / (fps / 2)));
      target = ((int64_t)(16 + boost) * rc.mean_frame_bits) >> 4;
    }
    target = key_clamp(cpi, target);
  } else {
    const int64_t g = c.gf_cbr_boost, n = rc.golden_interval;
    if (g > 0) {
      // Three factors of up to 31 bits each: 128-bit intermediate.
      const int64_t share = cpi->refresh.golden ? g + 100 : 100;
      // The golden frame gets g percent more than its neighbours while the group's total stays the
      // same. With g = 100, n = 10 and a mean of 10000, golden gets 18181 bits and the others 9090
      // each.
      target = scale_bits(rc.mean_frame_bits, n * share, g + 100 * n);
    } else {
      target = rc.mean_frame_bits;
    }
    const int64_t diff = rc.buffer_optimal_bits - rc.buffer_fullness;
    // One percent of the optimal level; the added 1 keeps the divisor above zero when that level
    // is under 100 bits.
    const int64_t one_pct = 1 + rc.buffer_optimal_bits / 100;
    if (diff > 0) {
      const int64_t pct = std::min<int64_t>(diff / one_pct, c.undershoot_pct);
      // Dividing by 200 applies half of the percentage. With an optimal level of 600000 and a
      // fullness of 480000, pct is 120000 / 6001 = 19, if undershoot_pct allows it, and the target
      // drops by 9.5 percent.
      target -= target * pct / 200;
    } else if (diff < 0) {
      const int64_t pct = std::min<int64_t>(-diff / one_pct, c.overshoot_pct);
      target += target * pct / 200;
    }
    if (c.max_inter_rate) target = std::min(target, percent_of(rc.mean_frame_bits, c.max_inter_rate));
    // Applied last, so this floor holds even against a low max_inter_rate.
    target = std::max<int64_t>(target, std::max(rc.mean_frame_bits >> 4, (int)RC_MIN_FRAME_BITS));
  }
  rc.base_frame_target = (int)std::min<int64_t>(target, INT_MAX);
  set_frame_target(cpi, rc.base_frame_target, cpi->coded_width, cpi->coded_height);
}

// Scans from the finest allowed index up to the first whose predicted bits fit the target, relying
// on the prediction falling as the index rises. If none fits, the ceiling is returned.
int q_for_target(compressor* cpi, int target, int q_floor, int q_ceiling, int width, int height) {
  rate_state& rc = cpi->rc;
  const int units = units_of(width, height);
  // Brought to the same scale of 512 per unit that bits_per_unit returns.
  const int64_t per_unit = (int64_t)target * 512 / units;
  const double factor = current_rate_factor(cpi, width, height);
  const int bd = bit_depth_of(cpi);
  int q = q_ceiling;
  int64_t prev_miss = INT_MAX;
  for (int i = q_floor; i <= q_ceiling; ++i) {
    const int64_t bits = bits_per_unit(intra_frame(cpi), i, factor, bd);
    if (bits <= per_unit) {
      // The index below is nearer only when there is one: at the floor a
      // target far above every estimate still takes the floor.
      q = (per_unit - bits <= prev_miss || i == q_floor) ? i : i - 1;
      break;
    }
    // Remembers by how much this index overshoots, to compare with the next one. For a target of
    // 1000, predictions of 1030 and then 950 choose the first index, as 50 is further off than 30;
    // 1080 and then 950 choose the second.
    prev_miss = bits - per_unit;
  }
  // Alternating over- and undershoots at two q-indices: stay between them,
  // but inside the range asked for. The two may come from frames of another
  // kind (a key frame, a golden refresh) whose range this frame does not
  // share: a key frame's q-index must not pull an inter frame below its
  // active best.
  if (is_cbr(cpi) && rc.miss_dir_1 * rc.miss_dir_2 == -1 && rc.q_prev_1 != rc.q_prev_2) {
    q = clamp_int(q, std::min(rc.q_prev_1, rc.q_prev_2), std::max(rc.q_prev_1, rc.q_prev_2));
    q = clamp_int(q, q_floor, q_ceiling);
  }
  return q;
}

static int choose_cbr_q(compressor* cpi, int w, int h, int* q_floor, int* q_ceiling) {
  rate_state& rc = cpi->rc;
  const int bd = bit_depth_of(cpi);
  const bool key = intra_frame(cpi);
  const uint32_t frame = cpi->common.frame_counter;
  int worst;
  if (is_key(cpi)) {
    worst = rc.q_worst;
  } else {
    // In the first five frames the inter mean rests on little data, so the lower of the two means
    // is used.
    const int ambient = frame < 5 ? std::min(rc.mean_q_inter, rc.mean_q_key) : rc.mean_q_inter;
    worst = std::min(rc.q_worst, ambient * 5 / 4);
    const int64_t critical = rc.buffer_optimal_bits >> 3;
    if (rc.buffer_fullness > rc.buffer_optimal_bits) {
      // A buffer above its optimal level lowers the ceiling by up to about a third: with worst 90
      // the surplus range is cut into 30 steps, and a full buffer brings it to 60. Both tests
      // guard the divisions against zero.
      if (worst / 3 > 0) {
        const int64_t step = (rc.buffer_max_bits - rc.buffer_optimal_bits) / (worst / 3);
        if (step > 0) worst -= (int)((rc.buffer_fullness - rc.buffer_optimal_bits) / step);
      }
    } else if (rc.buffer_fullness <= critical) {
      worst = rc.q_worst;
    } else if (critical > 0) {
      // Between the optimal and the critical level the ceiling slides from ambient to q_worst.
      // With ambient 100, q_worst 200, optimal 800 and critical 100, a fullness of 450 gives 100 +
      // 100 * 350 / 700 = 150.
      worst = ambient + (int)((int64_t)(rc.q_worst - ambient) *
                              (rc.buffer_optimal_bits - rc.buffer_fullness) /
                              (rc.buffer_optimal_bits - critical));
    }
  }
  int best;
  if (key) {
    if (rc.key_forced_now) {
      // The floor of a forced key frame lies at three quarters of the last boosted step value; the
      // q-index returned further down is last_boosted_q itself.
      const double q = q_value(rc.last_boosted_q, bd);
      best = std::max(rc.last_boosted_q + q_delta(&rc, q, 0.75 * q, bd), rc.q_best);
    } else if (frame > 0) {
      best = active_quality(rc.key_boost, rc.mean_q_key, minq_of(MINQ_KEY_LOW, bd),
                            minq_of(MINQ_KEY_HIGH, bd), 400, 5000);
      const double q = q_value(best, bd);
      best += q_delta(&rc, q, q * key_q_adjust(cpi, w, h), bd);
    } else {
      best = rc.q_best;
    }
  } else if (boosted_refresh(cpi)) {
    const int q = (rc.frames_after_key > 1 && rc.mean_q_inter < worst) ? rc.mean_q_inter : worst;
    best = active_quality(rc.golden_boost, q, minq_of(MINQ_GOLDEN_LOW, bd),
                          minq_of(MINQ_GOLDEN_HIGH, bd), 400, 2000);
  } else {
    const int m = frame > 1 ? rc.mean_q_inter : rc.mean_q_key;
    best = minq_of(MINQ_RTC, bd)[std::min(m, worst)];
  }
  best = clamp_int(best, rc.q_best, rc.q_worst);
  // Clamped after best and against it, so the range is never empty.
  worst = clamp_int(worst, best, rc.q_worst);
  *q_floor = best;
  *q_ceiling = worst;
  // The reported ceiling of a key frame drops to the index with twice the predicted bits of worst,
  // but not below best. The search below still runs up to worst.
  if (is_key(cpi) && !rc.key_forced_now && frame > 0)
    *q_ceiling = std::max(worst + q_delta_by_rate(&rc, true, worst, 2.0, bd), best);
  if (rc.key_forced_now && is_key(cpi)) return rc.last_boosted_q;
  int q = q_for_target(cpi, rc.frame_target_bits, best, worst, w, h);
  if (q > *q_ceiling) {
    // When the target already sits at the largest frame size, the coarser q is kept and the
    // ceiling raised to it; otherwise q is cut to the ceiling.
    if (rc.frame_target_bits >= rc.max_frame_bits)
      *q_ceiling = q;
    else
      q = *q_ceiling;
  }
  return q;
}

static int choose_vbr_q(compressor* cpi, int w, int h, int* q_floor, int* q_ceiling) {
  rate_state& rc = cpi->rc;
  const compressor_config& c = cpi->oxcf;
  const int bd = bit_depth_of(cpi);
  const uint32_t frame = cpi->common.frame_counter;
  int cq = c.cq_level;
  if (c.rc_mode == ZEB_CQ && rc.budget_bits_total > 0) {
    const double x = (double)rc.spent_bits_total / (double)rc.budget_bits_total;
    // Constrained quality eases its level while less than a tenth of the budget is spent: with cq
    // 40 and 5 percent spent, the level used is 20.
    if (x < 0.1) cq = (int)std::floor(cq * x / 0.1);
  }
  int worst;
  // The ceiling follows the last q-index of a related frame. Frame 1 has no inter frame behind it,
  // so it goes by the key frame instead.
  if (is_key(cpi))
    worst = frame == 0 ? rc.q_worst : 2 * rc.last_q_key;
  else if (boosted_refresh(cpi))
    worst = frame == 1 ? rc.last_q_key * 5 / 4 : rc.last_q_inter;
  else
    worst = 2 * (frame == 1 ? rc.last_q_key : rc.last_q_inter);
  worst = std::min(worst, rc.q_worst);

  int best;
  if (intra_frame(cpi)) {
    if (c.rc_mode == ZEB_Q) {
      // In constant-quality mode floors come from cq_level alone: a quarter of its step value
      // here, and milder fractions for boosted and plain frames.
      const double q = q_value(cq, bd);
      best = std::max(cq + q_delta(&rc, q, 0.25 * q, bd), rc.q_best);
    } else if (rc.key_forced_now) {
      const double q = q_value(rc.last_boosted_q, bd);
      best = std::max(rc.last_boosted_q + q_delta(&rc, q, 0.75 * q, bd), rc.q_best);
    } else {
      best = active_quality(rc.key_boost, rc.mean_q_key, minq_of(MINQ_KEY_LOW, bd),
                            minq_of(MINQ_KEY_HIGH, bd), 400, 5000);
      const double q = q_value(best, bd);
      best += q_delta(&rc, q, q * key_q_adjust(cpi, w, h), bd);
    }
  } else if (boosted_refresh(cpi)) {
    int q = (rc.frames_after_key > 1 && rc.mean_q_inter < worst) ? rc.mean_q_inter : rc.mean_q_key;
    if (c.rc_mode == ZEB_CQ) {
      q = std::max(q, cq);
      best = active_quality(rc.golden_boost, q, minq_of(MINQ_GOLDEN_LOW, bd),
                            minq_of(MINQ_GOLDEN_HIGH, bd), 400, 2000) * 15 / 16;
    } else if (c.rc_mode == ZEB_Q) {
      const double qv = q_value(cq, bd);
      const double f = cpi->refresh.alt ? 0.40 : 0.50;
      best = std::max(cq + q_delta(&rc, qv, f * qv, bd), rc.q_best);
    } else {
      best = active_quality(rc.golden_boost, q, minq_of(MINQ_GOLDEN_LOW, bd),
                            minq_of(MINQ_GOLDEN_HIGH, bd), 400, 2000);
    }
  } else if (c.rc_mode == ZEB_Q) {
    // Plain frames cycle through eight quality fractions by frame counter, so every other frame is
    // coded finer than the level asks and every eighth one finest.
    static const double pattern[8] = {0.50, 1.0, 0.85, 1.0, 0.70, 1.0, 0.85, 1.0};
    const double qv = q_value(cq, bd);
    best = std::max(cq + q_delta(&rc, qv, pattern[frame % 8] * qv, bd), rc.q_best);
  } else {
    const int m = frame > 1 ? rc.mean_q_inter : rc.mean_q_key;
    best = minq_of(MINQ_INTER, bd)[m];
    if (c.rc_mode == ZEB_CQ) best = std::max(best, cq);
  }
  best = clamp_int(best, rc.q_best, rc.q_worst);
  worst = clamp_int(worst, best, rc.q_worst);
  *q_floor = best;
  // d is zero or negative: it lowers the ceiling to where the prediction allows 2 or 1.75 times
  // the bits of worst.
  int d = 0;
  if (is_key(cpi) && !rc.key_forced_now && frame > 0)
    d = q_delta_by_rate(&rc, true, worst, 2.0, bd);
  else if (!is_key(cpi) && (cpi->refresh.golden || cpi->refresh.alt) && !rc.is_overlay)
    d = q_delta_by_rate(&rc, intra_frame(cpi), worst, 1.75, bd);
  *q_ceiling = std::max(worst + d, best);
  // Constant quality uses the floor directly; the bit target plays no part.
  if (c.rc_mode == ZEB_Q) return best;
  if (rc.key_forced_now && is_key(cpi)) return rc.last_boosted_q;
  int q = q_for_target(cpi, rc.frame_target_bits, best, worst, w, h);
  if (q > *q_ceiling) {
    if (rc.frame_target_bits >= rc.max_frame_bits)
      *q_ceiling = q;
    else
      q = *q_ceiling;
  }
  return q;
}

int choose_frame_q(compressor* cpi, int width, int height, int* q_floor, int* q_ceiling) {
  const int q = is_cbr(cpi) ? choose_cbr_q(cpi, width, height, q_floor, q_ceiling)
                            : choose_vbr_q(cpi, width, height, q_floor, q_ceiling);
  // Whatever the target, the frame is coded inside the configured range.
  const rate_state& rc = cpi->rc;
  *q_floor = clamp_int(*q_floor, rc.q_best, rc.q_worst);
  *q_ceiling = clamp_int(*q_ceiling, *q_floor, rc.q_worst);
  return clamp_int(q, rc.q_best, rc.q_worst);
}

void update_rate_factors(compressor* cpi, int width, int height) {
  rate_state& rc = cpi->rc;
  // An overlay's target is just the minimum, so its size would tell the inter factor nothing
  // useful.
  if (rc.is_overlay) return;
  const double factor = current_rate_factor(cpi, width, height);
  const int64_t expected =
      ((int64_t)units_of(width, height) *
       bits_per_unit(intra_frame(cpi), cpi->base_qindex, factor, bit_depth_of(cpi))) >> 9;
  int64_t correction = 100;
  // Actual size as a percentage of the prediction. Frames predicted at the minimum size or below
  // keep 100, so they leave the factor alone.
  if (expected > RC_MIN_FRAME_BITS) correction = (int64_t)100 * rc.coded_frame_bits / expected;
  // Damps the step, less so for larger misses: a correction of 200 gives 0.25 + 0.5 * 0.301 =
  // 0.40, so the factor grows by 40 percent rather than doubling. At ten times too large or too
  // small the weight tops out at 0.75. The test on zero keeps log10 away from it.
  const double limit =
      correction <= 0 ? 0.75
                      : 0.25 + 0.5 * std::min(1.0, std::fabs(std::log10(0.01 * (double)correction)));
  rc.q_prev_2 = rc.q_prev_1;
  rc.q_prev_1 = cpi->base_qindex;
  rc.miss_dir_2 = rc.miss_dir_1;
  // -1 marks an overshoot of more than 10 percent, 1 such an undershoot. q_for_target takes a
  // product of -1 over two frames as a sign of oscillation.
  rc.miss_dir_1 = correction > 110 ? -1 : correction < 90 ? 1 : 0;
  double f = factor;
  if (correction > 102) {
    const int adj = (int)(100 + (correction - 100) * limit);
    f = std::min(f * adj / 100, MAX_FACTOR);
  } else if (correction < 99) {
    const int adj = (int)(100 - (100 - correction) * limit);
    f = std::max(f * adj / 100, MIN_FACTOR);
  } else {
    return;
  }
  store_rate_factor(cpi, width, height, f);
}

// The buffer model: shown and backward-reference frames earn a frame's
// bandwidth, every frame pays for its bits.
static void update_buffer(compressor* cpi, int64_t bits) {
  rate_state& rc = cpi->rc;
  if (cpi->common.hdr.is_shown || rc.is_backward_ref)
    rc.buffer_surplus += rc.mean_frame_bits - bits;
  else
    rc.buffer_surplus -= bits;
  // Surplus beyond the buffer size is lost, not saved; debt is kept down to the lower limit, so
  // fullness can be negative, which drop_decision checks for.
  rc.buffer_surplus = std::clamp(rc.buffer_surplus, -RC_BUFFER_LIMIT, rc.buffer_max_bits);
  rc.buffer_fullness = rc.buffer_surplus;
}

// Call once for each coded frame, with base_qindex, the refresh flags and the coded size still
// those it was coded with. Counting a frame twice would distort the means, the buffer and the
// countdowns.
void post_encode_update(compressor* cpi, uint64_t bytes) {
  rate_state& rc = cpi->rc;
  const compressor_config& c = cpi->oxcf;
  const int q = cpi->base_qindex;
  const bool shown_or_bwd = cpi->common.hdr.is_shown || rc.is_backward_ref;
  rc.coded_frame_bits = (int)std::min<uint64_t>(bytes * 8, INT_MAX);
  update_rate_factors(cpi, cpi->coded_width, cpi->coded_height);
  if (is_key(cpi)) {
    rc.last_q_key = q;
    // Rounded mean with weight 3 to 1: an old mean of 100 and a q of 120 give 422 >> 2 = 105.
    rc.mean_q_key = (3 * rc.mean_q_key + q + 2) >> 2;
  } else if (!rc.is_overlay && !cpi->refresh.golden && !cpi->refresh.alt2 && !cpi->refresh.alt) {
    rc.last_q_inter = q;
    rc.mean_q_inter = (3 * rc.mean_q_inter + q + 2) >> 2;
    ++rc.inter_frame_count;
    rc.inter_q_sum += q;
    rc.inter_q_mean = (int)(rc.inter_q_sum / rc.inter_frame_count);
    rc.inter_q_value_sum += q_value(q, c.bit_depth);
    rc.inter_q_value_mean = rc.inter_q_value_sum / rc.inter_frame_count;
  }
  // A finer q replaces the boosted one whatever the frame. A coarser one does so only on a key
  // frame or, outside a constrained group, on a boosted refresh.
  if (q < rc.last_boosted_q || is_key(cpi) ||
      (!rc.constrained_group &&
       (cpi->refresh.alt || cpi->refresh.alt2 || (cpi->refresh.golden && !rc.is_overlay))))
    rc.last_boosted_q = q;
  if (is_key(cpi)) rc.last_key_q = q;

  update_buffer(cpi, rc.coded_frame_bits);

  int64_t target = rc.frame_target_bits;
  if (cpi->coded_width != c.width || cpi->coded_height != c.height)
    target = (int64_t)std::clamp(target / size_ratio(cpi, cpi->coded_width, cpi->coded_height), (double)INT_MIN,
                                 (double)INT_MAX);
  rc.frame_target_bits = (int)target;
  if (!is_key(cpi)) {
    // Means of values up to INT_MAX: the weighted sums need 64 bits.
    const int64_t actual = rc.coded_frame_bits;
    // The short means give the new frame a weight of 1/4, the long ones 1/32. Key frames stay out,
    // as their size would swamp both.
    rc.short_target_mean = (int)((3 * (int64_t)rc.short_target_mean + target + 2) >> 2);
    rc.short_actual_mean = (int)((3 * (int64_t)rc.short_actual_mean + actual + 2) >> 2);
    rc.long_target_mean = (int)((31 * (int64_t)rc.long_target_mean + target + 16) >> 5);
    rc.long_actual_mean = (int)((31 * (int64_t)rc.long_actual_mean + actual + 16) >> 5);
  }

  rc.spent_bits_total += rc.coded_frame_bits;
  // The budget grows for the same frames that earn bandwidth in update_buffer, while hidden frames
  // only add to the spending.
  if (shown_or_bwd) rc.budget_bits_total += rc.mean_frame_bits;
  rc.spent_minus_budget = rc.spent_bits_total - rc.budget_bits_total;

  const bool altrefs = c.lag_in_frames > 0 && c.enable_auto_alt_ref;
  // This branch leaves frames_to_golden_update alone, so an alt-ref doesn't use up a place in its
  // group.
  if (altrefs && !is_key(cpi) && cpi->refresh.alt) {
    rc.frames_since_golden = 0;
    rc.alt_ref_pending = 0;
    rc.alt_ref_active = 1;
  } else if (cpi->refresh.golden || rc.is_overlay) {
    if (!rc.is_inner_overlay) rc.frames_since_golden = 0;
    const bool at_group_start = c.pass != ZEB_RC_LAST_PASS || cpi->group.index == 0;
    if (!rc.alt_ref_pending && at_group_start) rc.alt_ref_active = 0;
    if (rc.frames_to_golden_update > 0) --rc.frames_to_golden_update;
  } else if (!cpi->refresh.alt && !cpi->refresh.alt2) {
    if (rc.frames_to_golden_update > 0) --rc.frames_to_golden_update;
    ++rc.frames_since_golden;
  }

  // The reset comes before the increment, so a shown key frame leaves 1 here. The tests for more
  // than 1 when q is chosen thus fail for the frame right after it.
  if (is_key(cpi)) rc.frames_after_key = 0;
  if (shown_or_bwd) {
    ++rc.frames_after_key;
    --rc.frames_to_next_key;
  }
}

int drop_decision(compressor* cpi) {
  rate_state& rc = cpi->rc;
  const int thresh = cpi->oxcf.drop_frames_water_mark;
  if (thresh == 0) return 0;
  // A buffer in debt drops the frame at once and leaves the interval and countdown as they are.
  if (rc.buffer_fullness < 0) return 1;
  const int64_t mark = (int64_t)thresh * rc.buffer_optimal_bits / 100;
  if (rc.buffer_fullness > mark && rc.drop_interval > 0)
    --rc.drop_interval;
  else if (rc.buffer_fullness <= mark && rc.drop_interval == 0)
    rc.drop_interval = 1;
  // At or below the mark the interval goes from 0 to 1, which drops every other frame: one is kept
  // and sets the countdown to 1, and the next uses it up and is dropped. Above the mark the
  // interval shrinks again and dropping ends.
  if (rc.drop_interval > 0) {
    if (rc.drop_countdown > 0) {
      --rc.drop_countdown;
      return 1;
    }
    rc.drop_countdown = rc.drop_interval;
    return 0;
  }
  rc.drop_countdown = 0;
  return 0;
}

// Stands in for post_encode_update when a frame is dropped: it costs no bits but still counts
// towards the key interval. The golden countdown doesn't move.
void post_drop_update(compressor* cpi) {
  rate_state& rc = cpi->rc;
  update_buffer(cpi, 0);
  ++rc.frames_after_key;
  --rc.frames_to_next_key;
  // Clears the miss history, so the next q search isn't held between the two q-indices used before
  // the drop.
  rc.miss_dir_1 = rc.miss_dir_2 = 0;
}

}  // namespace zeb
