// Speed features: the switches that --cpu-used selects and that the
// frame driver and the searches consult. apply_speed_settings fills the
// frame-size independent ones (defaults, then the cumulative changes of
// each speed step); apply_size_speed_settings adds those that depend on the
// coded size and the frame's role, once per frame.
#pragma once
#include <cstdint>

namespace zeb {

struct compressor;

enum recode_policy : int {
  RECODE_NONE = 0,           // no recode loop
  RECODE_AT_MAX_SIZE = 1,    // only frames that reach the maximum frame size
  RECODE_KEY_GOLDEN_ALT = 2, // key, golden and alt-ref frames
  RECODE_ALL = 3,            // every frame
};

enum full_search_method : uint8_t {
  SEARCH_NSTEP = 0,
  SEARCH_BIG_DIAMOND,
  SEARCH_HEXAGON,
  SEARCH_FAST_HEXAGON,
  SEARCH_FAST_DIAMOND,
};

enum subpel_method : uint8_t { SUBPEL_TREE = 0, SUBPEL_TREE_PRUNED, SUBPEL_TREE_PRUNED_MORE };

enum tx_size_search_method : uint8_t {
  TX_SEARCH_FULL_RD = 0,  // every size by rate and distortion
  TX_SEARCH_LARGEST = 1,  // the largest size the block allows
};

// Which frames a feature applies to.
enum frame_scope : uint8_t {
  SCOPE_NONE = 0,
  SCOPE_NON_BOOSTED_INTER = 1,  // inter frames that are not boosted
  SCOPE_ALL_INTER = 2,          // every inter frame
  SCOPE_ALL = 3,                // every frame
};

enum tx_kind_pruning : uint8_t { PRUNE_NONE = 0, PRUNE_ONE = 1, PRUNE_TWO = 2 };

enum auto_partition_range : uint8_t { AUTO_RANGE_OFF = 0, AUTO_RANGE_RELAXED = 1 };

// Bits of mode_search_skip_flags.
enum : uint32_t {
  SKIP_COMP_AFTER_INTRA_BEST = 2,
  SKIP_INTRA_AFTER_INTER_BEST = 8,
  SKIP_IN_BETWEEN_DIRECTIONS = 16,
  SKIP_INTRA_LOW_VARIANCE = 32,
};

// Intra mode masks by the block's transform size class: bit m allows mode m.
enum : uint16_t {
  INTRA_ALL_MODES = 0x1FFF,
  INTRA_DC_ONLY = 1u << 0,
  INTRA_DC_H_V = (1u << 0) | (1u << 1) | (1u << 2),
};

struct speed_features {
  // Recode loop (frame driver, rate control).
  int recode_loop = RECODE_ALL;
  int recode_tolerance_pct = 25;

  // Motion search (inter coding; stored for it).
  int search_method = SEARCH_NSTEP;
  int auto_step_size = 0;
  int subpel_search_method = SUBPEL_TREE;
  int subpel_iters_per_step = 2;
  int subpel_force_stop = 0;  // 0 = 1/8 sample, 2 = 1/2 sample
  int temporal_filter_first_step = 0;
  int comp_joint_search_min_shape = 3;  // shape_4x4: every size; 255: none
  int use_upsampled_refs = 1;
  int global_motion_search = 1;
  int exhaustive_searches_thresh = 1 << 25;
  int alt_ref_search_restriction = 0;
  int adaptive_motion_search = 0;
  int adaptive_mode_search = 0;
  int late_cutoff = 197;
  int mode_search_skip_flags = 0;
  int mode_search_skip_flags_all = 0;  // the flags that apply to every frame
  int wedge_search_var_threshold = 0;
  int filter_search_var_threshold = 0;
  int rd_breakout = 0;
  int inter_tx_kind_pruning = PRUNE_NONE;
  int default_interp_filter = 4;  // switchable
  int adaptive_filter_prediction = 0;
  int intra_max_shape_inter = 15;  // shape_64x64
  int mode_scheduling_qindex = 0;  // 0 = off

  // Frame level.
  int frame_parameter_update = 1;
  int partition_search_skip_static = 0;
  int lf_level_search_method = 0;
  int cdef_fast_search = 0;  // 32 candidate strengths instead of 128
  int lr_search_method = 0;  // 0 whole frame, 1 the partial row band

  // Partition search.
  int threshold_adapt_strength = 0;
  int less_rectangular_check = 0;
  int square_partitions_only = SCOPE_NONE;
  int square_only = 0;  // resolved for the frame being coded
  int auto_partition_range = AUTO_RANGE_OFF;
  int chessboard_range = SCOPE_NONE;
  int use_chessboard = 0;  // resolved for the frame
  int default_min_partition = 3;   // shape_4x4
  int default_max_partition = 15;  // shape_64x64
  int lowest_auto_min_partition = 3;  // shape_4x4
  int64_t partition_breakout_dist = 0;
  int partition_breakout_rate = 0;

  // Transform and residual.
  int tx_size_search = TX_SEARCH_FULL_RD;
  int tx_largest_scope = SCOPE_NONE;  // where the largest-size method applies
  int default_intra_tx_first = 0;
  int default_inter_tx_first = 0;
  int tx_size_search_breakout = 0;
  int transform_domain_distortion = 0;
  int fast_coef_costing = 0;
  int simple_model_rd = 0;

  // Intra mode masks: [0] 4x4 and 8x8 transforms, [1] 16x16, [2] 32x32.
  uint16_t intra_y_mode_mask[3] = {INTRA_ALL_MODES, INTRA_ALL_MODES, INTRA_ALL_MODES};
  uint16_t intra_uv_mode_mask[3] = {INTRA_ALL_MODES, INTRA_ALL_MODES, INTRA_ALL_MODES};
};

// Defaults, then the cumulative changes of each speed step up to cpu_used.
void apply_speed_settings(compressor* cpi);
// The settings that depend on the coded size and the frame's role; run per
// frame after apply_speed_settings.
void apply_size_speed_settings(compressor* cpi);

// Whether the frame being coded counts as boosted (key or intra-only, or it
// refreshes the alt reference, or golden without being an alt-ref copy).
bool frame_is_boosted(const compressor* cpi);

// Mask index of a transform size's square class.
inline int intra_mask_class(int tx_square) { return tx_square <= 1 ? 0 : tx_square == 2 ? 1 : 2; }

}  // namespace zeb
