/*
 * Turns the command line into settings in two steps that share one argument array.
 * parse_global_config runs first over the whole array and settles the pass count;
 * parse_stream_params then runs once per output stream, reads that count and takes the options up
 * to the next "--". Both compact the array in place, so arguments that neither step claims keep
 * their order and are left for the caller. Codec controls are not applied here but queued in the
 * stream's options.
 */
#include "app/arg_parse.h"

#include <cstring>

#include "app/messages.h"
#include "app/options.h"

namespace zeb {

void parse_global_config(global_config* g, char** argv, const codec_set& codecs) {
  *g = global_config{};
  if (codecs.encoders.empty()) fail_with_usage("Error: no valid encoder available\n");
  // back() needs a non-empty list, which the check above ensures. The default stands until --codec
  // replaces it, and the strcmp at the end relies on it.
  g->codec = &codecs.encoders.back();
  g->deadline = 1000000;

  option_match m;
  char** out = argv;
  // The assignment in the condition copies the argument and stops at the null, which is copied
  // too. A recognised argument leaves out where it is, so the next one overwrites it:
  // {"--passes=2", "a.yuv", null} ends as {"a.yuv", null}.
  for (char** in = argv; (*out = *in); in += m.consumed) {
    m.consumed = 1;
    if (match_option(&m, &opt_codec, in)) {
      g->codec = find_codec(codecs.encoders, m.value);
      if (!g->codec) fail_with_usage("Error: Unrecognized argument (%s) to --codec\n", m.value);
    } else if (match_option(&m, &opt_passes, in)) {
      g->passes = (int)parse_unsigned_value(&m);
      // The range is checked only when the option is given, so 0 keeps meaning "not given" for the
      // defaults at the end.
      if (g->passes < 1 || g->passes > 2)
        fail_with_usage("Error: Invalid number of passes (%d)\n", g->passes);
    } else if (match_option(&m, &opt_pass, in)) {
      g->pass = (int)parse_unsigned_value(&m);
      if (g->pass < 1 || g->pass > 2)
        fail_with_usage("Error: Invalid pass selected (%d)\n", g->pass);
    } else if (match_option(&m, &opt_usage, in)) {
      g->usage = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_deadline, in)) {
      g->deadline = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_good, in)) {
      g->deadline = 1000000;
    } else if (match_option(&m, &opt_yv12, in)) {
      // These numbers are indexes into the raw format table in run_passes, so the two must change
      // together.
      g->input_format = 4;
    } else if (match_option(&m, &opt_i420, in)) {
      g->input_format = 0;
    } else if (match_option(&m, &opt_i422, in)) {
      g->input_format = 1;
    } else if (match_option(&m, &opt_i444, in)) {
      g->input_format = 2;
    } else if (match_option(&m, &opt_i440, in)) {
      g->input_format = 3;
    } else if (match_option(&m, &opt_quiet, in)) {
      g->quiet = 1;
    } else if (match_option(&m, &opt_verbose, in)) {
      g->verbose = 1;
    } else if (match_option(&m, &opt_limit, in)) {
      g->limit = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_skip, in)) {
      g->skip = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_psnr, in)) {
      g->psnr = 1;
    } else if (match_option(&m, &opt_test_decode, in)) {
      g->test_decode = parse_choice_value(&m);
    } else if (match_option(&m, &opt_fps, in)) {
      g->framerate = parse_fraction_value(&m);
      // The rate is later a divisor in the time stamp arithmetic. fps_given keeps the driver from
      // replacing it with the input's own rate.
      check_fraction(m.name, &g->framerate);
      g->fps_given = 1;
    } else if (match_option(&m, &opt_output_partitions, in)) {
      g->output_partitions = 1;
    } else if (match_option(&m, &opt_debug, in)) {
      g->debug = 1;
    } else if (match_option(&m, &opt_q_hist, in)) {
      g->q_hist_buckets = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_rate_hist, in)) {
      g->rate_hist_buckets = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_disable_warnings, in)) {
      g->disable_warnings = 1;
    } else if (match_option(&m, &opt_disable_warning_prompt, in)) {
      g->disable_warning_prompt = 1;
    } else {
      ++out;
    }
  }

  // --pass=2 alone finds passes at 0 and raises it to 2. --pass=1 alone makes it 1, and the codec
  // default below no longer applies.
  if (g->pass && g->passes < g->pass) {
    print_warning("Assuming --pass=%d implies --passes=%d\n", g->pass, g->pass);
    g->passes = g->pass;
  }
  if (g->passes == 0) g->passes = std::strcmp(g->codec->name, "xr1") == 0 ? 2 : 1;
}

// Keeps at most one entry per id: a repeated control overwrites the value in the slot it first
// took, so the list stays in order of first use. This also works when the list is full, because
// the search then stops before the end.
static void queue_control(stream_options* so, int id, int value) {
  int j = 0;
  while (j < so->control_count && so->controls[j].id != id) ++j;
  if (j >= MAX_CONTROL_SETTINGS) return;  // full: dropped
  so->controls[j] = {id, value};
  if (j == so->control_count) ++so->control_count;
}

int parse_stream_params(const global_config* g, output_stream* stream, char** argv) {
  stream_options* so = &stream->options;
  enc_config* cfg = &so->cfg;
  int separator_found = 0;
  int webm_forced = 0;
  option_match m;
  char** out = argv;
  for (char** in = argv; (*out = *in); in += m.consumed) {
    m.consumed = 1;
    // Past the first separator everything is copied unread, later ones included: "-o a -- -o b --
    // c" leaves "-o b -- c" for the next call.
    if (separator_found) {
      ++out;
      continue;
    }
    if (std::strcmp(*in, "--") == 0) {
      separator_found = 1;
      continue;
    }
    if (match_option(&m, &opt_output, in)) {
      so->output_path = m.value;
      const size_t n = std::strlen(m.value);
      // The name selects IVF unless --webm came earlier in this group; a later --webm turns it
      // back. The length test keeps the comparison from starting before the beginning of a short
      // name.
      if (!webm_forced && n >= 4 && std::strcmp(m.value + n - 4, ".ivf") == 0) so->use_webm = 0;
    } else if (match_option(&m, &opt_fpf, in)) {
      so->stats_path = m.value;
    } else if (match_option(&m, &opt_webm, in)) {
      so->use_webm = 1;
      webm_forced = 1;
    } else if (match_option(&m, &opt_ivf, in)) {
      so->use_webm = 0;
    } else if (match_option(&m, &opt_threads, in)) {
      cfg->g_threads = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_profile, in)) {
      cfg->g_profile = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_width, in)) {
      cfg->g_w = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_height, in)) {
      cfg->g_h = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_bit_depth, in)) {
      cfg->g_bit_depth = parse_choice_value(&m);
    } else if (match_option(&m, &opt_input_bit_depth, in)) {
      cfg->g_input_bit_depth = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_stereo_mode, in)) {
      so->stereo_mode = parse_choice_value(&m);
    } else if (match_option(&m, &opt_timebase, in)) {
      cfg->g_timebase = parse_fraction_value(&m);
      check_fraction(m.name, &cfg->g_timebase);
    } else if (match_option(&m, &opt_error_resilient, in)) {
      cfg->g_error_resilient = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_lag_in_frames, in)) {
      cfg->g_lag_in_frames = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_drop_frame, in)) {
      cfg->rc_dropframe_thresh = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_resize_mode, in)) {
      cfg->rc_resize_mode = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_resize_denominator, in)) {
      cfg->rc_resize_denominator = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_resize_kf_denominator, in)) {
      cfg->rc_resize_kf_denominator = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_end_usage, in)) {
      cfg->rc_end_usage = parse_choice_value(&m);
    } else if (match_option(&m, &opt_target_bitrate, in)) {
      cfg->rc_target_bitrate = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_min_q, in)) {
      cfg->rc_min_quantizer = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_max_q, in)) {
      cfg->rc_max_quantizer = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_undershoot_pct, in)) {
      cfg->rc_undershoot_pct = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_overshoot_pct, in)) {
      cfg->rc_overshoot_pct = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_buf_sz, in)) {
      cfg->rc_buf_sz = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_buf_initial_sz, in)) {
      cfg->rc_buf_initial_sz = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_buf_optimal_sz, in)) {
      cfg->rc_buf_optimal_sz = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_bias_pct, in)) {
      cfg->rc_2pass_vbr_bias_pct = parse_unsigned_value(&m);
      // The pass count is final here because parse_global_config ran first. The value is stored in
      // any case.
      if (g->passes < 2) print_warning("option %s ignored in one-pass mode.\n", m.name);
    } else if (match_option(&m, &opt_minsection_pct, in)) {
      cfg->rc_2pass_vbr_minsection_pct = parse_unsigned_value(&m);
      if (g->passes < 2) print_warning("option %s ignored in one-pass mode.\n", m.name);
    } else if (match_option(&m, &opt_maxsection_pct, in)) {
      cfg->rc_2pass_vbr_maxsection_pct = parse_unsigned_value(&m);
      if (g->passes < 2) print_warning("option %s ignored in one-pass mode.\n", m.name);
    } else if (match_option(&m, &opt_kf_min_dist, in)) {
      cfg->kf_min_dist = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_kf_max_dist, in)) {
      cfg->kf_max_dist = parse_unsigned_value(&m);
    } else if (match_option(&m, &opt_disable_kf, in)) {
      cfg->kf_mode = ZEB_KF_DISABLED;
    } else if (match_option(&m, &opt_loop_filters_off, in)) {
      queue_control(so, CTRL_SET_LOOP_FILTERS_OFF, (int)parse_unsigned_value(&m));
    } else if (match_option(&m, &opt_rate_log, in)) {
      so->rate_log = 1;
    } else {
      int matched = 0;
      // The option and id tables run in parallel, so index i must mean the same control in both.
      // There is no early exit: an option listed under several ids queues an entry for each.
      for (int i = 0; i < CODEC_CONTROL_OPTION_COUNT; ++i) {
        if (match_option(&m, codec_control_options[i], in)) {
          matched = 1;
          queue_control(so, codec_control_ids[i], parse_choice_value(&m));
        }
      }
      if (!matched) ++out;
    }
  }
  // Worked out after the loop, so the position of the bit depth option does not matter and a value
  // inherited from the previous stream is replaced. settle_stream_configs may still turn it on.
  so->use_16bit = cfg->g_bit_depth > 8;
  return separator_found;
}

}  // namespace zeb
