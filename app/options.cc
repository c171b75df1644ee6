/*
 * Defines the command-line options as constant tables and provides the routines that match, parse
 * and list them. match_option tests one argument against one option_def and fills an option_match,
 * which the parse functions then turn into a number, a choice or a fraction. Input they can't
 * accept goes to fail_with_usage, which prints the message and the usage text and does not return,
 * so callers get only accepted values. The usage text is built from the same option_def entries
 * through usage_groups, while codec_control_options and codec_control_ids pair codec options with
 * control ids by position.
 */
#include "app/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/messages.h"

namespace zeb {

namespace {
// A null name ends each of these value tables. parse_choice_value and print_option_list loop until
// they meet it, so a table without it would be read past its end.
constexpr enum_entry kTestDecodeValues[] = {{"off", 0}, {"fatal", 1}, {"warn", 2}, {nullptr, 0}};
// The values need not be consecutive: right-left is 11. Lookups therefore compare the value field
// and never use it as an index.
constexpr enum_entry kStereoModes[] = {{"mono", 0},       {"left-right", 1},  {"bottom-top", 2},
                                       {"top-bottom", 3}, {"right-left", 11}, {nullptr, 0}};
// Names and values agree here, so "10" gives 10 whether it is matched as a number or as a name.
constexpr enum_entry kBitDepths[] = {{"8", 8}, {"10", 10}, {"12", 12}, {nullptr, 0}};
constexpr enum_entry kEndUsages[] = {{"vbr", 0}, {"cbr", 1}, {"cq", 2}, {"q", 3}, {nullptr, 0}};
constexpr enum_entry kTunings[] = {
    {"psnr", 0}, {"ssim", 1}, {"cdef-dist", 2}, {"daala-dist", 3}, {nullptr, 0}};
constexpr enum_entry kTuneContents[] = {{"default", 0}, {"screen", 1}, {nullptr, 0}};
constexpr enum_entry kColorSpaces[] = {
    {"unknown", 0},   {"bt601", 1},    {"bt709", 2}, {"smpte170", 3}, {"smpte240", 4},
    {"bt2020ncl", 5}, {"bt2020cl", 6}, {"sRGB", 7},  {"ICtCp", 8},    {nullptr, 0}};
constexpr enum_entry kTransferFunctions[] = {
    {"unknown", 0}, {"bt709", 1}, {"pq", 2}, {"hlg", 3}, {nullptr, 0}};
constexpr enum_entry kChromaPositions[] = {
    {"unknown", 0}, {"vertical", 1}, {"colocated", 2}, {nullptr, 0}};

// Builds an option that has only a long form and needs an argument. A table passed as values
// limits what parse_choice_value accepts and adds a line of names to the usage text; without one,
// any int is accepted there.
constexpr option_def value(const char* long_form, const char* help,
                           const enum_entry* values = nullptr) {
  return {nullptr, long_form, 1, help, values};
}
// Builds a long-only switch; match_option refuses it when it is written with "=value".
constexpr option_def flag(const char* long_form, const char* help) {
  return {nullptr, long_form, 0, help, nullptr};
}
}  // namespace

// Short forms are compared with case, so -D (debug) and -d (deadline) are different options, as
// are -P and -p.
const option_def opt_debug{"D", "debug", 0, "Debug mode (makes output deterministic)", nullptr};
const option_def opt_output{"o", "output", 1, "Output filename", nullptr};
const option_def opt_codec = value("codec", "Codec to use");
const option_def opt_passes{"p", "passes", 1, "Number of passes (1/2)", nullptr};
// Shares its first letters with --passes. match_option tells them apart by requiring "=" or the
// end of the argument right after the name.
const option_def opt_pass = value("pass", "Pass to execute (1/2)");
const option_def opt_fpf = value("fpf", "First pass statistics file name");
const option_def opt_limit = value("limit", "Stop encoding after n input frames");
const option_def opt_skip = value("skip", "Skip the first n input frames");
const option_def opt_deadline{"d", "deadline", 1, "Deadline per frame (usec)", nullptr};
const option_def opt_good = flag("good", "Use Good Quality Deadline");
const option_def opt_quiet{"q", "quiet", 0, "Do not print encode progress", nullptr};
const option_def opt_verbose{"v", "verbose", 0, "Show encoder parameters", nullptr};
const option_def opt_psnr = flag("psnr", "Show PSNR in status line");
const option_def opt_webm = flag("webm", "Output WebM (default when WebM IO is enabled)");
const option_def opt_ivf = flag("ivf", "Output IVF");
const option_def opt_output_partitions{
    "P", "output-partitions", 0, "Makes encoder output partitions. Requires IVF output!", nullptr};
const option_def opt_q_hist = value("q-hist", "Show quantizer histogram (n-buckets)");
const option_def opt_rate_hist = value("rate-hist", "Show rate histogram (n-buckets)");
const option_def opt_disable_warnings =
    flag("disable-warnings", "Disable warnings about potentially incorrect encode settings.");
const option_def opt_disable_warning_prompt{"y", "disable-warning-prompt", 0,
                                            "Display warnings, but do not prompt user to continue.",
                                            nullptr};
const option_def opt_test_decode =
    value("test-decode", "Test encode/decode mismatch", kTestDecodeValues);

const option_def opt_yv12 = flag("yv12", "Input file is YV12 ");
const option_def opt_i420 = flag("i420", "Input file is I420 (default)");
const option_def opt_i422 = flag("i422", "Input file is I422");
const option_def opt_i444 = flag("i444", "Input file is I444");
const option_def opt_i440 = flag("i440", "Input file is I440");
const option_def opt_usage{"u", "usage", 1, "Usage profile number to use", nullptr};
const option_def opt_threads{"t", "threads", 1, "Max number of threads to use", nullptr};
const option_def opt_profile = value("profile", "Bitstream profile number to use");
const option_def opt_width{"w", "width", 1, "Frame width", nullptr};
const option_def opt_height{"h", "height", 1, "Frame height", nullptr};
const option_def opt_stereo_mode = value("stereo-mode", "Stereo 3D video format", kStereoModes);
const option_def opt_timebase =
    value("timebase", "Output timestamp precision (fractional seconds)");
const option_def opt_fps = value("fps", "Stream frame rate (rate/scale)");
const option_def opt_error_resilient = value("error-resilient", "Enable error resiliency features");
// Listed twice in the usage text: in the global group and again by codec_usage_group.
const option_def opt_bit_depth{"b", "bit-depth", 1,
                               "Bit depth for codec (8 for version <=1, 10 or 12 for version 2)",
                               kBitDepths};
const option_def opt_lag_in_frames = value("lag-in-frames", "Max number of frames to lag");

const option_def opt_drop_frame = value("drop-frame", "Temporal resampling threshold (buf %)");
const option_def opt_resize_mode = value("resize-mode", "Frame resize mode");
const option_def opt_resize_denominator = value("resize-denominator", "Frame resize denominator");
const option_def opt_resize_kf_denominator =
    value("resize-kf-denominator", "Frame resize keyframe denominator");
const option_def opt_end_usage = value("end-usage", "Rate control mode", kEndUsages);
const option_def opt_target_bitrate = value("target-bitrate", "Bitrate (kbps)");
const option_def opt_min_q = value("min-q", "Minimum (best) quantizer");
const option_def opt_max_q = value("max-q", "Maximum (worst) quantizer");
const option_def opt_undershoot_pct =
    value("undershoot-pct", "Datarate undershoot (min) target (%)");
const option_def opt_overshoot_pct = value("overshoot-pct", "Datarate overshoot (max) target (%)");
const option_def opt_buf_sz = value("buf-sz", "Client buffer size (ms)");
const option_def opt_buf_initial_sz = value("buf-initial-sz", "Client initial buffer size (ms)");
const option_def opt_buf_optimal_sz = value("buf-optimal-sz", "Client optimal buffer size (ms)");
const option_def opt_bias_pct = value("bias-pct", "CBR/VBR bias (0=CBR, 100=VBR)");
const option_def opt_minsection_pct = value("minsection-pct", "GOP min bitrate (% of target)");
const option_def opt_maxsection_pct = value("maxsection-pct", "GOP max bitrate (% of target)");

const option_def opt_kf_min_dist = value("kf-min-dist", "Minimum keyframe interval (frames)");
const option_def opt_kf_max_dist = value("kf-max-dist", "Maximum keyframe interval (frames)");
const option_def opt_disable_kf = flag("disable-kf", "Disable keyframe placement");
// Belongs to none of the fixed groups below; the usage text shows it only because
// codec_usage_group appends it.
const option_def opt_input_bit_depth = value("input-bit-depth", "Bit depth of input");
// This option and rate-log are in no usage group, so the usage text does not mention them.
const option_def opt_loop_filters_off =
    value("loop-filters-off", "Testing: filters coded as off (1 deblocking, 2 CDEF, 4 restoration)");
const option_def opt_rate_log = flag("rate-log", "Testing: rate-control state of every coded frame");

namespace {
// The options from here to disable-tempmv are local to this source and are reached through
// codec_control_options, where their position decides the control id they go with.
const option_def opt_cpu_used = value("cpu-used", "CPU Used (0..8)");
const option_def opt_auto_alt_ref = value("auto-alt-ref", "Enable automatic alt reference frames");
const option_def opt_sharpness = value("sharpness", "Loop filter sharpness (0..7)");
const option_def opt_static_thresh = value("static-thresh", "Motion detection threshold");
const option_def opt_tile_columns = value("tile-columns", "Number of tile columns to use, log2");
const option_def opt_tile_rows =
    value("tile-rows", "Number of tile rows to use, log2 (set to 0 while threads > 1)");
const option_def opt_tile_loopfilter =
    value("tile-loopfilter", "Enable loop filter across tile boundary");
const option_def opt_arnr_maxframes = value("arnr-maxframes", "AltRef max frames (0..15)");
const option_def opt_arnr_strength = value("arnr-strength", "AltRef filter strength (0..6)");
const option_def opt_tune = value("tune", "Distortion metric tuned with", kTunings);
const option_def opt_cq_level = value("cq-level", "Constant/Constrained Quality level");
const option_def opt_max_intra_rate = value("max-intra-rate", "Max I-frame bitrate (pct)");
const option_def opt_max_inter_rate = value("max-inter-rate", "Max P-frame bitrate (pct)");
const option_def opt_gf_cbr_boost =
    value("gf-cbr-boost", "Boost for Golden Frame in CBR mode (pct)");
const option_def opt_lossless = value("lossless", "Lossless mode (0: false (default), 1: true)");
const option_def opt_enable_qm =
    value("enable-qm", "Enable quantisation matrices (0: false (default), 1: true)");
const option_def opt_qm_min = value("qm-min", "Min quant matrix flatness (0..15), default is 8");
const option_def opt_qm_max = value("qm-max", "Max quant matrix flatness (0..15), default is 16");
const option_def opt_enable_dist_8x8 =
    value("enable-dist-8x8", "Enable dist-8x8 (0: false (default), 1: true)");
const option_def opt_frame_parallel = value(
    "frame-parallel", "Enable frame parallel decodability features (0: false (default), 1: true)");
const option_def opt_aq_mode = value(
    "aq-mode",
    "Adaptive quantization mode (0: off (default), 1: variance 2: complexity, 3: cyclic refresh)");
const option_def opt_deltaq_mode =
    value("deltaq-mode", "Delta qindex mode (0: off (default), 1: deltaq 2: deltaq + deltalf)");
const option_def opt_frame_boost =
    value("frame-boost", "Enable frame periodic boost (0: off (default), 1: on)");
const option_def opt_noise_sensitivity =
    value("noise-sensitivity", "Noise sensitivity (frames to blur)");
const option_def opt_tune_content = value("tune-content", "Tune content type", kTuneContents);
const option_def opt_color_space =
    value("color-space", "The color space of input content:", kColorSpaces);
const option_def opt_transfer_function =
    value("transfer-function", "The transfer function of input content:", kTransferFunctions);
const option_def opt_chroma_sample_position =
    value("chroma-sample-position",
          "The chroma sample position when chroma 4:2:0 is signaled:", kChromaPositions);
const option_def opt_min_gf_interval =
    value("min-gf-interval", "min gf/arf frame interval (default 0, indicating in-built behavior)");
const option_def opt_max_gf_interval =
    value("max-gf-interval", "max gf/arf frame interval (default 0, indicating in-built behavior)");
const option_def opt_num_tile_groups =
    value("num-tile-groups", "Maximum number of tile groups, default is 1");
const option_def opt_mtu_size =
    value("mtu-size",
          "MTU size for a tile group, default is 0 (no MTU targeting), overrides maximum number "
          "of tile groups");
const option_def opt_disable_tempmv =
    value("disable-tempmv", "Disable temporal mv prediction (default is 0)");

// The order of a group is the order in which its options are printed. The closing null is what
// stops print_option_list, so new entries go before it.
const option_def* const kMainGroup[] = {&opt_debug,
                                        &opt_output,
                                        &opt_codec,
                                        &opt_passes,
                                        &opt_pass,
                                        &opt_fpf,
                                        &opt_limit,
                                        &opt_skip,
                                        &opt_deadline,
                                        &opt_good,
                                        &opt_quiet,
                                        &opt_verbose,
                                        &opt_psnr,
                                        &opt_webm,
                                        &opt_ivf,
                                        &opt_output_partitions,
                                        &opt_q_hist,
                                        &opt_rate_hist,
                                        &opt_disable_warnings,
                                        &opt_disable_warning_prompt,
                                        &opt_test_decode,
                                        nullptr};
const option_def* const kEncoderGlobalGroup[] = {&opt_yv12,        &opt_i420,
                                                 &opt_i422,        &opt_i444,
                                                 &opt_i440,        &opt_usage,
                                                 &opt_threads,     &opt_profile,
                                                 &opt_width,       &opt_height,
                                                 &opt_stereo_mode, &opt_timebase,
                                                 &opt_fps,         &opt_error_resilient,
                                                 &opt_bit_depth,   &opt_lag_in_frames,
                                                 nullptr};
const option_def* const kRateControlGroup[] = {&opt_drop_frame,
                                               &opt_resize_mode,
                                               &opt_resize_denominator,
                                               &opt_resize_kf_denominator,
                                               &opt_end_usage,
                                               &opt_target_bitrate,
                                               &opt_min_q,
                                               &opt_max_q,
                                               &opt_undershoot_pct,
                                               &opt_overshoot_pct,
                                               &opt_buf_sz,
                                               &opt_buf_initial_sz,
                                               &opt_buf_optimal_sz,
                                               nullptr};
const option_def* const kTwoPassGroup[] = {&opt_bias_pct, &opt_minsection_pct, &opt_maxsection_pct,
                                           nullptr};
const option_def* const kKeyframeGroup[] = {&opt_kf_min_dist, &opt_kf_max_dist, &opt_disable_kf,
                                            nullptr};
}  // namespace

// Entry i belongs to entry i of codec_control_ids. An option that is added, removed or moved here
// needs the same change there and, when the number changes, in CODEC_CONTROL_OPTION_COUNT. The
// extra slot holds the null that ends the list for loops that don't use the count.
const option_def* const codec_control_options[CODEC_CONTROL_OPTION_COUNT + 1] = {
    &opt_cpu_used,
    &opt_auto_alt_ref,
    &opt_sharpness,
    &opt_static_thresh,
    &opt_tile_columns,
    &opt_tile_rows,
    &opt_tile_loopfilter,
    &opt_arnr_maxframes,
    &opt_arnr_strength,
    &opt_tune,
    &opt_cq_level,
    &opt_max_intra_rate,
    &opt_max_inter_rate,
    &opt_gf_cbr_boost,
    &opt_lossless,
    &opt_enable_qm,
    &opt_qm_min,
    &opt_qm_max,
    &opt_enable_dist_8x8,
    &opt_frame_parallel,
    &opt_aq_mode,
    &opt_deltaq_mode,
    &opt_frame_boost,
    &opt_noise_sensitivity,
    &opt_tune_content,
    &opt_color_space,
    &opt_transfer_function,
    &opt_chroma_sample_position,
    &opt_min_gf_interval,
    &opt_max_gf_interval,
    &opt_num_tile_groups,
    &opt_mtu_size,
    &opt_disable_tempmv,
    nullptr};

// Runs parallel to codec_control_options: index 0 pairs cpu-used with CTRL_SET_CPUUSED, and index
// 10 pairs cq-level with CTRL_SET_CQ_LEVEL. The compiler rejects too many entries, but it accepts
// a swapped pair, which would send a value to the wrong control, and it fills missing entries with
// zero.
const int codec_control_ids[CODEC_CONTROL_OPTION_COUNT] = {CTRL_SET_CPUUSED,
                                                           CTRL_SET_ENABLEAUTOALTREF,
                                                           CTRL_SET_SHARPNESS,
                                                           CTRL_SET_STATIC_THRESHOLD,
                                                           CTRL_SET_TILE_COLUMNS,
                                                           CTRL_SET_TILE_ROWS,
                                                           CTRL_SET_TILE_LOOPFILTER,
                                                           CTRL_SET_ARNR_MAXFRAMES,
                                                           CTRL_SET_ARNR_STRENGTH,
                                                           CTRL_SET_TUNING,
                                                           CTRL_SET_CQ_LEVEL,
                                                           CTRL_SET_MAX_INTRA_BITRATE_PCT,
                                                           CTRL_SET_MAX_INTER_BITRATE_PCT,
                                                           CTRL_SET_GF_CBR_BOOST_PCT,
                                                           CTRL_SET_LOSSLESS,
                                                           CTRL_SET_ENABLE_QM,
                                                           CTRL_SET_QM_MIN,
                                                           CTRL_SET_QM_MAX,
                                                           CTRL_SET_ENABLE_DIST_8X8,
                                                           CTRL_SET_FRAME_PARALLEL_DECODING,
                                                           CTRL_SET_AQ_MODE,
                                                           CTRL_SET_DELTAQ_MODE,
                                                           CTRL_SET_FRAME_PERIODIC_BOOST,
                                                           CTRL_SET_NOISE_SENSITIVITY,
                                                           CTRL_SET_TUNE_CONTENT,
                                                           CTRL_SET_COLOR_SPACE,
                                                           CTRL_SET_TRANSFER_FUNCTION,
                                                           CTRL_SET_CHROMA_SAMPLE_POSITION,
                                                           CTRL_SET_MIN_GF_INTERVAL,
                                                           CTRL_SET_MAX_GF_INTERVAL,
                                                           CTRL_SET_NUM_TG,
                                                           CTRL_SET_MTU,
                                                           CTRL_SET_DISABLE_TEMPMV};

namespace {
// The usage text shows the bit-depth options again among the codec's own.
const option_def* const* codec_usage_group() {
  // Room for the codec options, the two bit-depth options and a closing null. The null is never
  // written: static storage starts zeroed and the last slot is left alone.
  static const option_def* list[CODEC_CONTROL_OPTION_COUNT + 3];
  // The first slot doubles as the "already filled" mark, so later calls return the same list
  // without rebuilding it.
  if (!list[0]) {
    for (int i = 0; i < CODEC_CONTROL_OPTION_COUNT; ++i) list[i] = codec_control_options[i];
    list[CODEC_CONTROL_OPTION_COUNT] = &opt_bit_depth;
    list[CODEC_CONTROL_OPTION_COUNT + 1] = &opt_input_bit_depth;
  }
  return list;
}
}  // namespace

// Returns a table that lives for the whole program and ends with a null title. It is a local
// static because its last real group comes from a call to codec_usage_group, which runs when this
// function is first entered.
const option_group* usage_groups() {
  static const option_group groups[] = {{"Options", kMainGroup},
                                        {"Encoder Global Options", kEncoderGlobalGroup},
                                        {"Rate Control Options", kRateControlGroup},
                                        {"Twopass Rate Control Options", kTwoPassGroup},
                                        {"Keyframe Placement Options", kKeyframeGroup},
                                        {"XR1 Specific Options", codec_usage_group()},
                                        {nullptr, nullptr}};
  return groups;
}

// Tests the argument at cursor against a single option. Returns 0 and leaves m untouched when it
// is some other option, so a caller can try one definition after another. On a match it returns 1
// with m filled; a match with a missing or unwanted value ends the run instead. The name and value
// in m point into the argument strings and are not copies.
int match_option(option_match* m, const option_def* def, char** cursor) {
  const char* arg = cursor[0];
  // A null argument is the end of the list, so probing there is harmless. Anything without a
  // leading dash, such as a file name, is not an option.
  if (!arg || arg[0] != '-') return 0;
  const char* name;
  const char* value;
  int consumed;
  // The short form must be the whole argument: "-w" matches, while "-w640" does not, and neither
  // do several switches behind one dash.
  if (def->short_form && std::strcmp(arg + 1, def->short_form) == 0) {
    name = arg + 1;
    // The value is the next argument, whatever it looks like, even if it starts with a dash. At
    // the end of the list that entry is the closing null, which leads to the "requires argument"
    // error below.
    value = def->takes_value ? cursor[1] : nullptr;
    consumed = def->takes_value ? 2 : 1;
  } else {
    const size_t n = std::strlen(def->long_form);
    // The length test comes first because it guarantees that arg[n + 2] exists, if only as the
    // terminator. That character must end the name: for "--passes=2" and the option "pass", n is 4
    // and arg[6] is 'e', so there is no match.
    if (std::strlen(arg) < n + 2 || arg[1] != '-' ||
        std::strncmp(arg + 2, def->long_form, n) != 0 || (arg[n + 2] != '=' && arg[n + 2] != '\0'))
      return 0;
    name = arg + 2;
    // For "--width=640", n is 5 and the value starts at arg + 8. A long option takes its value
    // only after "=", never from the next argument. "--width=" gives an empty but non-null value,
    // which passes the checks below and is left for the parse functions to refuse.
    value = arg[n + 2] == '=' ? arg + n + 3 : nullptr;
    consumed = 1;
  }
  // Only the "--name=value" form can trip this, since the short form of a switch sets value to
  // null.
  if (value && !def->takes_value) fail_with_usage("Error: option %s requires no argument.\n", name);
  if (!value && def->takes_value) fail_with_usage("Error: option %s requires argument.\n", name);
  m->cursor = cursor;
  // In the long form the name is not cut at "=", so messages that print it show the value as well,
  // as in "width=640".
  m->name = name;
  m->value = value;
  // How many arguments the match used up: 2 for a short option with its value, otherwise 1. The
  // caller needs it to step over the value.
  m->consumed = consumed;
  m->def = def;
  return 1;
}

// Numbers that do not fit the field are refused rather than wrapped.
[[noreturn]] static void out_of_range(const option_match* m) {
  fail_with_usage("Option %s: Value '%s' out of range\n", m->name, m->value);
}

// Accepts decimal text that is consumed to its last character. Empty text is tested separately,
// because strtoul then stops at once on the terminator and would otherwise pass for a complete 0.
unsigned parse_unsigned_value(const option_match* m) {
  char* end;
  // strtoul sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // reject a good number.
  errno = 0;
  const unsigned long v = std::strtoul(m->value, &end, 10);
  if (!*m->value || *end) fail_with_usage("Option %s: Invalid character '%c'\n", m->name, *end);
  // ERANGE covers what unsigned long can't hold. The comparison covers platforms where it is wider
  // than unsigned, on which 4294967296 converts without error but would become 0 in the cast.
  if (errno == ERANGE || v > UINT_MAX) out_of_range(m);
  return static_cast<unsigned>(v);
}

// Reports only whether the number fits an int; the syntax is left to the caller, who must inspect
// *end_out. Text without digits counts as in range, with a result of 0 and the end at the start of
// the text. *out is written in every case but has meaning only when the result is true.
static bool parse_int(const char* text, const char** end_out, int* out) {
  char* end;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  *end_out = end;
  *out = static_cast<int>(v);
  return errno != ERANGE && v >= INT_MIN && v <= INT_MAX;
}

// Without a table, any complete int is accepted. With one, the text may be a listed number or a
// listed name, so for --tune both "1" and "ssim" give 1.
int parse_choice_value(const option_match* m) {
  const char* end;
  int v;
  const bool in_range = parse_int(m->value, &end, &v);
  // True only when the text is not empty and the number reaches its end. "bt709" stops at its
  // first letter and so goes on to the name search.
  const bool whole = *m->value && !*end;
  if (!m->def->values) {
    if (!whole) fail_with_usage("Option %s: Invalid character '%c'\n", m->name, *end);
    if (!in_range) out_of_range(m);
    return v;
  }
  // A number that is not in the table is not an error yet. For stereo-mode, 11 returns here, while
  // 4 falls through, matches no name and ends in the invalid value message.
  if (whole && in_range)
    for (const enum_entry* e = m->def->values; e->name; ++e)
      if (e->value == v) return v;
  // Names are compared exactly, including case: "sRGB" is found, "srgb" is not.
  for (const enum_entry* e = m->def->values; e->name; ++e)
    if (std::strcmp(m->value, e->name) == 0) return e->value;
  fail_with_usage("Option %s: Invalid value '%s'\n", m->name, m->value);
}

// Reads "num/den" as two ints. "30000/1001" gives num 30000 with end on the slash, then den 1001
// from the character after it. Signs and zeros pass, and an empty half reads as 0; check_fraction
// is the step that refuses those results.
rational parse_fraction_value(const option_match* m) {
  rational r;
  const char* end;
  // The range result is held back until both halves are read, so a malformed fraction is reported
  // as such before its size is questioned.
  bool ok = parse_int(m->value, &end, &r.num);
  if (*end != '/') fail_with_usage("Option %s: Expected / at '%c'\n", m->name, *end);
  // The call stands before "&& ok" so that it runs even if the numerator was out of range.
  // Otherwise short-circuiting would skip it, leaving r.den unset and end on the slash.
  ok = parse_int(end + 1, &end, &r.den) && ok;
  if (*end) fail_with_usage("Option %s: Invalid character '%c'\n", m->name, *end);
  if (!ok) out_of_range(m);
  return r;
}

// Brings the fraction to a positive denominator in place, then insists that both parts are
// positive. -30/-1 becomes 30/1 and passes, while 30/-1 becomes -30/1 and is refused. On return
// the caller can divide by either part.
void check_fraction(const char* name, rational* r) {
  if (r->den < 0) {
    // INT_MIN has no positive twin; it is refused below either way.
    r->num = r->num == INT_MIN ? INT_MIN : -r->num;
    r->den = r->den == INT_MIN ? INT_MIN : -r->den;
  }
  // A zero rate or tick would divide every time stamp by zero.
  if (r->num <= 0) fail_with_usage("Error: %s must be positive\n", name);
  // Negative denominators were flipped above, so what is left to catch here is zero and INT_MIN.
  if (r->den <= 0) fail_with_usage("Error: %s has zero denominator\n", name);
}

// Prints one line per option, plus a second line with the accepted names when the option has a
// value table. The list must end in null.
void print_option_list(FILE* file, const option_def* const* list) {
  for (; *list; ++list) {
    const option_def* d = *list;
    // The text is cut at 36 characters by the limit of 37, which counts the terminator, and is
    // then padded to 37 when printed, so the help texts start in the same column.
    char column[40] = {0};
    const char* short_val = d->takes_value ? " <arg>" : "";
    const char* long_val = d->takes_value ? "=<arg>" : "";
    if (d->short_form && d->long_form) {
      // A switch gets six spaces after its comma, the width of the missing " <arg>". Either way
      // the long form starts after 10 characters (dash, letter, 7 for argument and comma, space),
      // which matches the 10 spaces used for options without a short form.
      const char* comma = d->takes_value ? "," : ",      ";
      std::snprintf(column, 37, "-%s%s%s --%s%6s", d->short_form, short_val, comma, d->long_form,
                    long_val);
    } else if (d->short_form) {
      std::snprintf(column, 37, "-%s%s", d->short_form, short_val);
    } else if (d->long_form) {
      std::snprintf(column, 37, "          --%s%s", d->long_form, long_val);
    }
    std::fprintf(file, "  %-37s\t%s\n", column, d->help);
    if (d->values) {
      std::fprintf(file, "  %-37s\t  ", "");
      // Looking one entry ahead tells whether a comma or the line end follows. This stays within
      // the table because the null-named entry comes after the last real one.
      for (const enum_entry* e = d->values; e->name; ++e)
        std::fprintf(file, "%s%s", e->name, e[1].name ? ", " : "\n");
    }
  }
}

// Writes the whole help text to standard error, then ends the run with the failure code. The
// program name and the encoder list come from set_run_context; before that call the encoder
// section is empty.
void print_usage_and_exit() {
  FILE* f = stderr;
  std::fprintf(f, "Usage: %s <options> -o dst_filename src_filename \n", program_name());
  for (const option_group* g = usage_groups(); g->title; ++g) {
    std::fprintf(f, "\n%s:\n", g->title);
    print_option_list(f, g->options);
  }
  std::fprintf(f,
               "\nStream timebase (--timebase):\n"
               "  The desired precision of timestamps in the output, expressed\n"
               "  in fractional seconds. Default is 1/1000.\n");
  std::fprintf(f, "\nIncluded encoders:\n\n");
  const auto encoders = run_codecs().encoders;
  // The last encoder in the list is the one marked as default, so the order of the codec set
  // matters here. With an empty set the body never runs, and size() - 1 is not evaluated.
  for (size_t i = 0; i < encoders.size(); ++i) {
    std::fprintf(f, "    %-6s - %s %s\n", encoders[i].name, iface_name_of(encoders[i].iface()),
                 i == encoders.size() - 1 ? "(default)" : "");
  }
  std::fprintf(f, "\n        ");
  std::fprintf(f, "Use --codec to switch to a non-default encoder.\n\n");
  // Throws run_exit, so control never returns to the code that asked for the usage text.
  end_run(EXIT_FAILURE);
}

}  // namespace zeb
