// The command-line options of zebenc, the matcher and value parsers that
// read them, and the usage text.
#pragma once
#include <cstdio>

#include "codec_api/enc_config.h"

namespace zeb {

struct enum_entry {
  const char* name;  // none ends the table
  int value;
};

struct option_def {
  const char* short_form;  // without the "-", or none
  const char* long_form;   // without the "--"
  int takes_value;
  const char* help;
  const enum_entry* values;  // or none
};

struct option_match {
  char** cursor;
  const char* name;   // the argument after its "-" or "--" (with any "=value")
  const char* value;  // or none
  int consumed;       // arguments used: 1 or 2
  const option_def* def;
};

// 1 when the argument at cursor is this option (filling m), else 0. A value
// where none is taken, or none where one is needed, ends the run with usage.
int match_option(option_match* m, const option_def* def, char** cursor);

// Decimal parsers over the whole value text; bad text ends the run with usage.
unsigned parse_unsigned_value(const option_match* m);
int parse_choice_value(const option_match* m);
rational parse_fraction_value(const option_match* m);
// Normalises the signs of a rate or timebase and refuses unusable ones.
void check_fraction(const char* name, rational* r);

// Prints the options of a null-terminated list in the usage layout.
void print_option_list(FILE* file, const option_def* const* list);

// The option groups of the usage text in its order, each with its heading;
// ended by an entry without a title. The manual page is made from them too.
struct option_group {
  const char* title;
  const option_def* const* options;
};
const option_group* usage_groups();
[[noreturn]] void print_usage_and_exit();

// Main group.
extern const option_def opt_debug, opt_output, opt_codec, opt_passes, opt_pass, opt_fpf, opt_limit,
    opt_skip, opt_deadline, opt_good, opt_quiet, opt_verbose, opt_psnr, opt_webm, opt_ivf,
    opt_output_partitions, opt_q_hist, opt_rate_hist, opt_disable_warnings,
    opt_disable_warning_prompt, opt_test_decode;
// Encoder global group.
extern const option_def opt_yv12, opt_i420, opt_i422, opt_i444, opt_i440, opt_usage, opt_threads,
    opt_profile, opt_width, opt_height, opt_stereo_mode, opt_timebase, opt_fps, opt_error_resilient,
    opt_bit_depth, opt_lag_in_frames;
// Rate control and two-pass rate control groups.
extern const option_def opt_drop_frame, opt_resize_mode, opt_resize_denominator,
    opt_resize_kf_denominator, opt_end_usage, opt_target_bitrate, opt_min_q, opt_max_q,
    opt_undershoot_pct, opt_overshoot_pct, opt_buf_sz, opt_buf_initial_sz, opt_buf_optimal_sz,
    opt_bias_pct, opt_minsection_pct, opt_maxsection_pct;
// Keyframe placement group.
extern const option_def opt_kf_min_dist, opt_kf_max_dist, opt_disable_kf;
extern const option_def opt_input_bit_depth;
// Testing: in-loop filters coded as off (a bit mask); not in the usage text.
extern const option_def opt_loop_filters_off;
// Measurement: a line of rate-control state per coded frame on standard
// error; not in the usage text.
extern const option_def opt_rate_log;

// The codec-specific options that queue a control, and the control id each
// one sets (same order).
constexpr int CODEC_CONTROL_OPTION_COUNT = 33;
extern const option_def* const codec_control_options[CODEC_CONTROL_OPTION_COUNT + 1];
extern const int codec_control_ids[CODEC_CONTROL_OPTION_COUNT];

}  // namespace zeb
