/*
 * Turns the configured speed, the content type, the frame size and the frame's role into the
 * values in cpi->sf. apply_speed_settings resets the whole structure and applies the speed steps,
 * so it has to run first. apply_size_speed_settings then overrides some values by size and
 * resolves the scope settings into plain switches for the current frame. It changes fields in
 * place, so it needs freshly reset values from the first call.
 */
#include "encoder/search/speed_features.h"

#include <algorithm>

#include "encoder/encoder.h"

namespace zeb {

namespace {

// SCOPE_NONE and unknown values fall to the default and apply to no frame.
bool scope_applies(int scope, bool inter, bool boosted) {
  switch (scope) {
    case SCOPE_NON_BOOSTED_INTER: return inter && !boosted;
    case SCOPE_ALL_INTER: return inter;
    case SCOPE_ALL: return true;
    default: return false;
  }
}

}  // namespace

bool frame_is_boosted(const compressor* cpi) {
  // The overlay test guards only the golden refresh; a frame that refreshes alt is boosted even
  // when it is an overlay.
  return cpi->frame_is_key || cpi->intra_only || cpi->refresh.alt || (cpi->refresh.golden && !cpi->rc.is_overlay);
}

void apply_speed_settings(compressor* cpi) {
  speed_features& sf = cpi->sf;
  // Resetting first keeps values of a faster speed or of the previous frame's size from lingering.
  sf = speed_features{};
  const int speed = std::clamp(cpi->oxcf.speed, 0, 8);
  const bool screen = cpi->oxcf.content == 1;

  sf.exhaustive_searches_thresh = screen ? 1 << 24 : 1 << 25;
  // The steps are cumulative and must stay in ascending order, since a later one overwrites an
  // earlier one. Speed 4 sets threshold_adapt_strength to 1, then 2, then 3, and keeps 3.
  if (speed >= 1) {
    sf.cdef_fast_search = 1;
    sf.exhaustive_searches_thresh <<= 1;
    sf.default_intra_tx_first = 1;
    sf.default_inter_tx_first = 1;
  }
  if (speed >= 2) {
    sf.auto_step_size = 1;
    sf.subpel_iters_per_step = 1;
    sf.recode_loop = RECODE_KEY_GOLDEN_ALT;
    sf.threshold_adapt_strength = 1;
    sf.late_cutoff = 10;
    sf.inter_tx_kind_pruning = PRUNE_ONE;
    sf.less_rectangular_check = 1;
    sf.square_partitions_only = SCOPE_NON_BOOSTED_INTER;
    sf.adaptive_motion_search = 1;
    sf.adaptive_filter_prediction = 1;
    sf.wedge_search_var_threshold = 100;
    // Entry 0 keeps all modes until speed 6.
    sf.intra_y_mode_mask[1] = sf.intra_y_mode_mask[2] = INTRA_DC_H_V;
    sf.intra_uv_mode_mask[1] = sf.intra_uv_mode_mask[2] = INTRA_DC_H_V;
    sf.tx_size_search_breakout = 1;
    sf.rd_breakout = 1;
    sf.transform_domain_distortion = 1;
  }
  if (speed >= 3) {
    sf.partition_search_skip_static = 1;
    sf.comp_joint_search_min_shape = 255;  // none
    sf.threshold_adapt_strength = 2;
    sf.tx_largest_scope = SCOPE_NON_BOOSTED_INTER;
    sf.inter_tx_kind_pruning = PRUNE_TWO;
    sf.auto_partition_range = AUTO_RANGE_RELAXED;
    sf.mode_search_skip_flags = SKIP_COMP_AFTER_INTRA_BEST | SKIP_INTRA_AFTER_INTER_BEST |
                                SKIP_IN_BETWEEN_DIRECTIONS | SKIP_INTRA_LOW_VARIANCE;
    sf.filter_search_var_threshold = 100;
    sf.use_upsampled_refs = 0;
    sf.global_motion_search = 0;
  }
  if (speed >= 4) {
    sf.lr_search_method = 1;
    sf.subpel_search_method = SUBPEL_TREE_PRUNED;
    sf.recode_loop = RECODE_AT_MAX_SIZE;
    sf.threshold_adapt_strength = 3;
    sf.tx_largest_scope = SCOPE_ALL_INTER;
    sf.late_cutoff = 6;
    sf.square_partitions_only = SCOPE_ALL_INTER;
    sf.adaptive_filter_prediction = 0;
    sf.adaptive_mode_search = 1;
    sf.chessboard_range = SCOPE_NON_BOOSTED_INTER;
    sf.alt_ref_search_restriction = 1;
    sf.intra_y_mode_mask[2] = INTRA_DC_ONLY;
    sf.intra_uv_mode_mask[2] = INTRA_DC_ONLY;
  }
  if (speed >= 5) {
    sf.search_method = SEARCH_BIG_DIAMOND;
    sf.subpel_search_method = SUBPEL_TREE_PRUNED_MORE;
    sf.threshold_adapt_strength = 4;
    sf.tx_largest_scope = SCOPE_ALL;
    sf.square_partitions_only = SCOPE_ALL;
    sf.filter_search_var_threshold = 200;
    sf.fast_coef_costing = 1;
  }
  if (speed >= 6) {
    sf.search_method = SEARCH_HEXAGON;
    sf.temporal_filter_first_step = 1;
    sf.filter_search_var_threshold = 500;
    for (int k = 0; k < 3; ++k) sf.intra_y_mode_mask[k] = sf.intra_uv_mode_mask[k] = INTRA_DC_ONLY;
    sf.simple_model_rd = 1;
  }
  if (speed >= 7) {
    sf.search_method = SEARCH_FAST_HEXAGON;
    sf.frame_parameter_update = 0;
    sf.default_min_partition = 6;   // 8x8
    sf.default_max_partition = 12;  // 32x32
    // Kept apart from mode_search_skip_flags because that field is cleared on frames that are not
    // inter; these bits are put back afterwards.
    sf.mode_search_skip_flags_all = SKIP_IN_BETWEEN_DIRECTIONS;
  }
  if (speed >= 8) {
    sf.search_method = SEARCH_FAST_DIAMOND;
    sf.subpel_force_stop = 2;
    sf.lf_level_search_method = 3;
  }
}

void apply_size_speed_settings(compressor* cpi) {
  speed_features& sf = cpi->sf;
  const codec_common& cm = cpi->common;
  const int speed = std::clamp(cpi->oxcf.speed, 0, 8);
  const int w = cm.hdr.width, h = cm.hdr.height;
  // The shorter side decides, so portrait and landscape frames are classed alike. A 1280x720 frame
  // has m = 720 and is not small.
  const int m = std::min(w, h);
  const bool small = m < 720;
  const bool inter = !cpi->frame_is_key && !cpi->intra_only;
  const bool boosted = frame_is_boosted(cpi);

  static const int64_t dist_small[5] = {0, 1 << 21, 1 << 22, 1 << 23, 1 << 24};
  static const int64_t dist_large[5] = {0, 1 << 23, 1 << 24, 1 << 25, 1 << 26};
  static const int rate_small[5] = {0, 0, 100, 120, 120};
  static const int rate_large[5] = {0, 0, 120, 200, 200};
  // Speeds above 4 share the last entry: speed 6 at 1920x1080 gives a distance of 1 << 26 and a
  // rate of 200.
  const int s = std::min(speed, 4);
  sf.partition_breakout_dist = small ? dist_small[s] : dist_large[s];
  sf.partition_breakout_rate = small ? rate_small[s] : rate_large[s];
  if (speed >= 2) {
    // The product is 64-bit so that large dimensions cannot overflow. The limits are exclusive:
    // exactly 1280x720 gives 6 and exactly 1920x1080 gives 9.
    const int64_t area = (int64_t)w * h;
    sf.lowest_auto_min_partition = area < 1280 * 720 ? 3 : area < 1920 * 1080 ? 6 : 9;
    if (m >= 720) sf.adaptive_filter_prediction = 0;
  }
  if (speed >= 3) {
    sf.mode_scheduling_qindex = small ? 175 : 220;
    sf.intra_max_shape_inter = small ? 12 : 15;
  }
  if (m > 720) sf.use_upsampled_refs = 0;

  // These need the frame's role, so they are resolved here. At speed 4 a key frame gets
  // square_only 0 and the full transform size search, as both scopes are SCOPE_ALL_INTER; at speed
  // 5 they become SCOPE_ALL and cover it too.
  sf.square_only = scope_applies(sf.square_partitions_only, inter, boosted);
  sf.use_chessboard = scope_applies(sf.chessboard_range, inter, boosted);
  sf.tx_size_search = scope_applies(sf.tx_largest_scope, inter, boosted) ? TX_SEARCH_LARGEST : TX_SEARCH_FULL_RD;
  // The clear must come before the merge: a key frame at speed 7 drops to 0 and then ends with
  // SKIP_IN_BETWEEN_DIRECTIONS alone.
  if (!inter) sf.mode_search_skip_flags = 0;
  sf.mode_search_skip_flags |= sf.mode_search_skip_flags_all;
}

}  // namespace zeb
