// One-pass rate control: frame targets, the q-index range and q-index of
// each frame, the size model with its correction factors, the buffer model
// and frame dropping.
#pragma once
#include <cstdint>

#include "encoder/ref_slots.h"

namespace zeb {

struct compressor;

enum { QINDEX_RANGE = 256, RC_MIN_FRAME_BITS = 200 };

// Buffer levels saturate here: the largest option values would otherwise
// overflow 64 bits (milliseconds x bit/s), and the q regulation multiplies
// levels by q-index differences.
constexpr int64_t RC_BUFFER_LIMIT = int64_t(1) << 52;

// a * num / den in 128 bits, saturated to the 64-bit range (den > 0).
inline int64_t scale_bits(int64_t a, int64_t num, int64_t den) {
  const __int128 v = (__int128)a * num / den;
  return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : (int64_t)v;
}
// pct % of bits. Percentages are unsigned options carried in ints: a value
// above INT_MAX means what it says, not a negative share.
inline int64_t percent_of(int64_t bits, int pct) { return scale_bits(bits, (uint32_t)pct, 100); }
// A buffer size of ms milliseconds at bw bit/s, within RC_BUFFER_LIMIT.
inline int64_t buffer_bits_of(int64_t ms, int64_t bw) {
  const int64_t v = scale_bits(ms, bw, 1000);
  return v < RC_BUFFER_LIMIT ? v : RC_BUFFER_LIMIT;
}

struct rate_state {
  int base_frame_target;
  int frame_target_bits;
  int coded_frame_bits;
  int sb_target_bits;

  int mean_q_key, mean_q_inter;
  int last_q_key, last_q_inter;
  int last_boosted_q;
  int last_key_q;

  int key_boost, golden_boost;

  int frames_since_golden;
  int frames_to_golden_update;
  int min_golden_interval, max_golden_interval, static_golden_interval;
  int golden_interval;
  int constrained_group;

  int frames_to_next_key;
  int frames_after_key;
  int key_forced_now, key_forced_next;
  int alt_ref_pending, alt_ref_active;
  int is_overlay, is_backward_ref, is_last_bipred, is_bipred, is_inner_overlay;
  int bipred_group_interval;

  int mean_frame_bits, min_frame_bits, max_frame_bits;

  int64_t buffer_fullness, buffer_surplus;
  int64_t buffer_start_bits, buffer_optimal_bits, buffer_max_bits;

  int64_t vbr_surplus, vbr_fast_surplus;
  int rate_error_estimate;

  int short_target_mean, short_actual_mean;
  int long_target_mean, long_actual_mean;

  int64_t spent_bits_total, budget_bits_total, spent_minus_budget;

  int inter_frame_count;
  int64_t inter_q_sum;
  int inter_q_mean;
  double inter_q_value_sum, inter_q_value_mean;

  double rate_factors[RATE_LEVELS];

  int drop_interval, drop_countdown;
  int miss_dir_1, miss_dir_2;
  int q_prev_1, q_prev_2;

  int q_worst, q_best;

  // Totals of the first pass (frames in the stream), 0 without one.
  double first_pass_frames;
};

// Quantizer step of a q-index in 8-bit units.
double q_value(int qindex, int bit_depth);

enum minq_table { MINQ_KEY_LOW = 0, MINQ_KEY_HIGH, MINQ_GOLDEN_LOW, MINQ_GOLDEN_HIGH, MINQ_INTER,
                  MINQ_RTC, MINQ_TABLES };
// The minimum-q table of a kind for bit depth 8, 10 or 12.
const int* minq_of(minq_table table, int bit_depth);

int bits_per_unit(bool key_frame, int qindex, double factor, int bit_depth);
// max(200, units x bits_per_unit >> 9).
int estimate_frame_bits(bool key_frame, int qindex, int units, double factor, int bit_depth);
int q_delta(const rate_state* rc, double q_from, double q_to, int bit_depth);
int q_delta_by_rate(const rate_state* rc, bool key_frame, int qindex, double ratio, int bit_depth);

void rc_init(compressor* cpi);
double current_rate_factor(const compressor* cpi, int width, int height);
void store_rate_factor(compressor* cpi, int width, int height, double factor);

void set_frame_target(compressor* cpi, int target, int width, int height);
void set_target_with_correction(compressor* cpi, int width, int height);
void one_pass_vbr_params(compressor* cpi);
void one_pass_cbr_params(compressor* cpi);
int choose_frame_q(compressor* cpi, int width, int height, int* q_floor, int* q_ceiling);
int q_for_target(compressor* cpi, int target, int q_floor, int q_ceiling, int width, int height);
void frame_size_bounds(const compressor* cpi, int target, int* under, int* over);
void update_rate_factors(compressor* cpi, int width, int height);
void post_encode_update(compressor* cpi, uint64_t bytes);
int drop_decision(compressor* cpi);
void post_drop_update(compressor* cpi);

}  // namespace zeb
