/*
 * Checks command-line parsing at three levels: matching one option, turning an argument list into
 * one global configuration plus a list of output streams, and running the program for its messages
 * and exit code. Argument lists that should parse go through parse_all, which runs the global
 * parse first and then the stream parse once per stream, over the same shrinking argument array.
 * Lists that should fail go through run_zebenc, because an error ends the run. The last tests
 * compare the usage text with a stored file, first in a captured run and then with the built
 * binary.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/arg_parse.h"
#include "app/messages.h"
#include "support/run_capture.h"
#include "support/test_codec.h"
#include "support/test_util.h"

namespace zeb {
namespace {

using test::capture_stderr;
using test::read_file;
using test::run_zebenc;

// A mutable, null-terminated argument list.
struct arg_list {
  // Owns the characters that ptrs points into. Adding to, reallocating or copying this vector
  // after construction would leave ptrs aimed at the old strings, so the list is fixed once built.
  std::vector<std::string> text;
  std::vector<char*> ptrs;
  explicit arg_list(std::vector<std::string> args) : text(std::move(args)) {
    for (std::string& s : text) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.data(); }
  // Stops at the first null instead of using ptrs.size(), because the parsers take consumed
  // arguments out of the array in place and move the terminator forward. The vector itself keeps
  // its original length.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (char* const* p = ptrs.data(); *p; ++p) out.emplace_back(*p);
    return out;
  }
};

// Built on first use and kept for the rest of the program, so the returned reference can serve as
// the default argument of parse_all.
const codec_set& codecs() {
  static const codec_set c = test::test_codecs("xr1");
  return c;
}

struct parsed {
  std::unique_ptr<arg_list> args;  // the streams point into these strings
  global_config g;
  std::vector<output_stream> streams;
  // What remains after both parses: the arguments that no option consumed, such as the input name.
  std::vector<std::string> left;
  std::string err;
};

// The two parses as the driver runs them, each stream starting from the
// previous one.
parsed parse_all(std::vector<std::string> args, const codec_set& set = codecs()) {
  parsed p{};
  p.args = std::make_unique<arg_list>(std::move(args));
  arg_list& a = *p.args;
  // Captures both parses together, so err holds the warnings of either one in the order they were
  // printed, and an empty err means neither said anything.
  p.err = capture_stderr([&] {
    // Has to come before the stream parse, which receives p.g: the resolved number of passes
    // decides whether two-pass options draw a warning.
    parse_global_config(&p.g, a.get(), set);
    output_stream s{};
    // Defaults come from the last encoder in the set, the one the usage text marks as default.
    // back() needs at least one encoder, so an empty set cannot be tested through this helper.
    default_enc_config(set.encoders.back().iface(), &s.options.cfg, 0);
    s.options.use_webm = 1;
    for (;;) {
      // Cleared for each round because s carries over from the previous stream; without this a
      // stream that names no output would keep the earlier stream's path.
      s.options.output_path = nullptr;
      const int more = parse_stream_params(&p.g, &s, a.get());
      // Stores a copy, so the next round can go on changing s without altering this stream. The
      // loop tests for the end only after this, so streams[0] exists even for an empty argument
      // list.
      p.streams.push_back(s);
      ++s.index;
      if (!more) break;
    }
  });
  p.left = a.left();
  return p;
}

TEST(MatchOption, ShortAndLongForms) {
  const struct {
    std::vector<std::string> args;
    const option_def* def;
    bool match;
    // The whole text after the dashes, including any "=value" part. That is why messages elsewhere
    // read "option good=1" and not "option good".
    const char* name;
    const char* value;
    // How many array entries the option used: 2 when the value is a separate argument, as in "-w
    // 640", and 1 for "--width=640" or a plain flag.
    int consumed;
  } rows[] = {
      {{"-w", "640"}, &opt_width, true, "w", "640", 2},
      {{"--width=640"}, &opt_width, true, "width=640", "640", 1},
      {{"--width="}, &opt_width, true, "width=", "", 1},
      {{"--widthx=640"}, &opt_width, false, nullptr, nullptr, 0},
      {{"--wid=640"}, &opt_width, false, nullptr, nullptr, 0},
      {{"-width"}, &opt_width, false, nullptr, nullptr, 0},
      {{"width"}, &opt_width, false, nullptr, nullptr, 0},
      {{"-h", "480"}, &opt_height, true, "h", "480", 2},
      {{"--good"}, &opt_good, true, "good", nullptr, 1},
      {{"-codec"}, &opt_codec, false, nullptr, nullptr, 0},
      {{"-D"}, &opt_debug, true, "D", nullptr, 1},
      {{"--debug"}, &opt_debug, true, "debug", nullptr, 1},
  };
  for (const auto& r : rows) {
    arg_list a(r.args);
    option_match m{};
    ASSERT_EQ(match_option(&m, r.def, a.get()), r.match ? 1 : 0) << r.args[0];
    if (!r.match) continue;
    EXPECT_STREQ(m.name, r.name);
    // A flag without a value gives a null pointer, while "--width=" gives an empty string, so the
    // two cases are checked differently.
    if (r.value)
      EXPECT_STREQ(m.value, r.value);
    else
      EXPECT_EQ(m.value, nullptr);
    EXPECT_EQ(m.consumed, r.consumed);
    EXPECT_EQ(m.def, r.def);
  }
}

// Every parse error ends the run: message, a newline, then the usage text.
TEST(ParseErrors, MessageThenUsageAndExitCodeOne) {
  // The rows cover a missing or unwanted value, unknown choices, trailing characters, signs and
  // zero denominators. 4294967296 is 2^32, one more than a 32-bit unsigned value can hold. In the
  // last row "--" opens a second stream, so the error arises after a first stream has already
  // parsed.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"--width", "640"}, "Error: option width requires argument.\n"},
      {{"-o", "x.ivf", "-w"}, "Error: option w requires argument.\n"},
      {{"--good=1"}, "Error: option good=1 requires no argument.\n"},
      {{"--end-usage=5"}, "Option end-usage=5: Invalid value '5'\n"},
      {{"--tune=SSIM"}, "Option tune=SSIM: Invalid value 'SSIM'\n"},
      {{"--stereo-mode=4"}, "Option stereo-mode=4: Invalid value '4'\n"},
      {{"--limit=12a"}, "Option limit=12a: Invalid character 'a'\n"},
      {{"--cq-level=1.5"}, "Option cq-level=1.5: Invalid character '.'\n"},
      {{"--fps=30:1"}, "Option fps=30:1: Expected / at ':'\n"},
      {{"--fps=30/1x"}, "Option fps=30/1x: Invalid character 'x'\n"},
      {{"--fps=30000/-1001"}, "Error: fps=30000/-1001 must be positive\n"},
      {{"--fps=0/1"}, "Error: fps=0/1 must be positive\n"},
      {{"--fps=30/0"}, "Error: fps=30/0 has zero denominator\n"},
      {{"--timebase=1/0"}, "Error: timebase=1/0 has zero denominator\n"},
      {{"--limit=4294967296"}, "Option limit=4294967296: Value '4294967296' out of range\n"},
      {{"--width=-1"}, "Option width=-1: Value '-1' out of range\n"},
      {{"--passes=3"}, "Error: Invalid number of passes (3)\n"},
      {{"--pass=0"}, "Error: Invalid pass selected (0)\n"},
      {{"--codec=quuxcodec"}, "Error: Unrecognized argument (quuxcodec) to --codec\n"},
      {{"-o", "x.ivf", "--bogus", "in.y4m"}, "Error: Unrecognized option --bogus\n"},
      {{"-o", "x.ivf", "--", "--cq-level"}, "Error: option cq-level requires argument.\n"},
  };
  for (const auto& r : rows) {
    // An input name in front: a lone argument gets the plain usage text.
    std::vector<std::string> args = r.args;
    args.insert(args.begin(), "in.y4m");
    const test::run_result res = run_zebenc(args, codecs());
    EXPECT_EQ(res.exit_code, 1) << r.args[0];
    // The extra 1 is the blank line's newline and 14 is the length of "Usage: zebenc ". For
    // "Error: option width requires argument.\n", which has 39 characters, the first 54 characters
    // of stderr are compared.
    EXPECT_EQ(res.err.substr(0, r.message.size() + 1 + 14), r.message + "\nUsage: zebenc ")
        << r.args[0];
  }
}

TEST(ParseErrors, NoEncoderAvailable) {
  const test::run_result res = run_zebenc({"-o", "x.ivf", "in.y4m"}, codec_set{});
  EXPECT_EQ(res.exit_code, 1);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the rest of
  // the usage text is left unchecked.
  EXPECT_EQ(res.err.rfind("Error: no valid encoder available\n\nUsage: zebenc ", 0), 0u) << res.err;
}

TEST(GlobalParse, ValuesAndPassResolution) {
  parsed p = parse_all({"--limit=5", "--skip=2", "-q", "--psnr", "--test-decode=warn",
                        "--fps=-30000/-1001", "--q-hist=3", "-y", "--yv12", "-o", "a.ivf"});
  EXPECT_EQ(p.g.limit, 5u);
  EXPECT_EQ(p.g.skip, 2u);
  EXPECT_EQ(p.g.quiet, 1);
  EXPECT_EQ(p.g.psnr, 1);
  EXPECT_EQ(p.g.test_decode, 2);
  EXPECT_EQ(p.g.fps_given, 1);
  EXPECT_EQ(p.g.framerate.num, 30000) << "both signs flipped";
  EXPECT_EQ(p.g.framerate.den, 1001);
  EXPECT_EQ(p.g.q_hist_buckets, 3u);
  EXPECT_EQ(p.g.disable_warning_prompt, 1);
  EXPECT_EQ(p.g.input_format, 4);
  EXPECT_EQ(p.g.deadline, 1000000u);
  EXPECT_EQ(p.g.passes, 2) << "the xr1 codec runs two passes by default";
  EXPECT_EQ(p.g.pass, 0);
  EXPECT_EQ(p.err, "");

  // An explicit --pass=2 raises the count to 2 even against --passes=1. A lone --pass=1 lowers the
  // codec's default of 2 to 1, but with --passes=2 it stands and selects the first of two passes
  // without a warning.
  const struct {
    std::vector<std::string> args;
    const char* codec;
    int passes, pass;
    std::string warning;
  } rows[] = {
      {{}, "other", 1, 0, ""},
      {{"--pass=2"}, "xr1", 2, 2, "Warning: Assuming --pass=2 implies --passes=2\n\n"},
      {{"--pass=2", "--passes=1"},
       "xr1",
       2,
       2,
       "Warning: Assuming --pass=2 implies --passes=2\n\n"},
      {{"--pass=1"}, "xr1", 1, 1, "Warning: Assuming --pass=1 implies --passes=1\n\n"},
      {{"--passes=2", "--pass=1"}, "xr1", 2, 1, ""},
      {{"-p", "1"}, "xr1", 1, 0, ""},
  };
  for (const auto& r : rows) {
    // The codec name sets the default number of passes: "other" resolves to one pass, "xr1" to
    // two.
    const codec_set set = test::test_codecs(r.codec);
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"-o", "a.ivf"});
    parsed q = parse_all(args, set);
    EXPECT_EQ(q.g.passes, r.passes) << r.codec;
    EXPECT_EQ(q.g.pass, r.pass);
    EXPECT_EQ(q.err, r.warning);
  }
}

TEST(StreamParse, RateControlValuesAndChoices) {
  const struct {
    std::string arg;
    int end_usage;
  } usages[] = {{"--end-usage=2", 2},
                {"--end-usage=cq", 2},
                {"--end-usage=q", 3},
                {"--end-usage=vbr", 0},
                {"--end-usage=1", 1}};
  // A mode can be given by name or by number: "cq" and "2" both store 2.
  for (const auto& u : usages) {
    parsed p = parse_all({u.arg, "-o", "a.ivf"});
    EXPECT_EQ(p.streams[0].options.cfg.rc_end_usage, u.end_usage) << u.arg;
  }

  // The time base has both signs negative, so -1/-90000 is stored as 1/90000, just as the frame
  // rate is normalised in the global parse.
  parsed p = parse_all({"-w", "640", "-h", "480", "--bit-depth=10", "--input-bit-depth=10",
                        "--timebase=-1/-90000", "--stereo-mode=right-left", "--disable-kf",
                        "--lag-in-frames=0", "--min-q=4", "--max-q=50", "-t", "3",
                        "--kf-max-dist=30", "-o", "a.ivf", "in.y4m"});
  const stream_options& o = p.streams[0].options;
  EXPECT_EQ(o.cfg.g_w, 640u);
  EXPECT_EQ(o.cfg.g_h, 480u);
  EXPECT_EQ(o.cfg.g_bit_depth, 10);
  EXPECT_EQ(o.cfg.g_input_bit_depth, 10u);
  EXPECT_EQ(o.cfg.g_timebase.num, 1);
  EXPECT_EQ(o.cfg.g_timebase.den, 90000);
  EXPECT_EQ(o.stereo_mode, 11);
  EXPECT_EQ(o.cfg.kf_mode, ZEB_KF_DISABLED);
  EXPECT_EQ(o.cfg.g_lag_in_frames, 0u);
  EXPECT_EQ(o.cfg.rc_min_quantizer, 4u);
  EXPECT_EQ(o.cfg.rc_max_quantizer, 50u);
  EXPECT_EQ(o.cfg.g_threads, 3u);
  EXPECT_EQ(o.cfg.kf_max_dist, 30u);
  EXPECT_EQ(o.use_16bit, 1) << "bit depth above 8";
  EXPECT_EQ(p.left, std::vector<std::string>{"in.y4m"});
}

TEST(StreamParse, CodecControlsReplaceOnRepeat) {
  parsed p = parse_all({"--cq-level=10", "--cpu-used=3", "--tune=ssim", "--cq-level=20",
                        "--color-space=ICtCp", "--tune-content=screen", "-o", "a.ivf"});
  const stream_options& o = p.streams[0].options;
  // The second --cq-level overwrites the value in the slot of the first, so it stays at the front
  // with 20 and the list has five entries for six options.
  const std::vector<std::pair<int, int>> want = {{CTRL_SET_CQ_LEVEL, 20},
                                                 {CTRL_SET_CPUUSED, 3},
                                                 {CTRL_SET_TUNING, 1},
                                                 {CTRL_SET_COLOR_SPACE, 8},
                                                 {CTRL_SET_TUNE_CONTENT, 1}};
  std::vector<std::pair<int, int>> got;
  for (int i = 0; i < o.control_count; ++i) got.push_back({o.controls[i].id, o.controls[i].value});
  EXPECT_EQ(got, want);
}

TEST(StreamParse, EveryCodecOptionQueuesItsControl) {
  // All 33 codec options at once: each lands once, with its own id.
  std::vector<std::string> args;
  // Values alternate 0, 1, 0, 1, so a value landing in a neighbour's slot shows up. Each option in
  // the table therefore has to accept both 0 and 1, and codec_control_options and
  // codec_control_ids must stay in the same order.
  for (int i = 0; i < CODEC_CONTROL_OPTION_COUNT; ++i)
    args.push_back(std::string("--") + codec_control_options[i]->long_form + "=" +
                   std::to_string(i % 2));
  args.insert(args.end(), {"-o", "a.ivf"});
  parsed p = parse_all(args);
  const stream_options& o = p.streams[0].options;
  // Stops the test on a wrong count, since the loop below reads that many entries of controls.
  ASSERT_EQ(o.control_count, CODEC_CONTROL_OPTION_COUNT);
  for (int i = 0; i < CODEC_CONTROL_OPTION_COUNT; ++i) {
    EXPECT_EQ(o.controls[i].id, codec_control_ids[i]) << codec_control_options[i]->long_form;
    EXPECT_EQ(o.controls[i].value, i % 2);
  }
  EXPECT_TRUE(p.left.empty());
}

TEST(StreamParse, StreamsInheritAndOverride) {
  // The separators split this into three streams. Only the first sets --fpf and the third sets
  // neither bitrate nor cq-level, so those values can only come from the stream before.
  parsed p = parse_all({"-o", "a.ivf", "--target-bitrate=500", "--cq-level=10", "--fpf=s0", "--",
                        "--limit=7", "-o", "b.webm", "--target-bitrate=800", "--cq-level=12", "--",
                        "-o", "c.webm", "--webm", "in.y4m"});
  ASSERT_EQ(p.streams.size(), 3u);
  EXPECT_EQ(p.g.limit, 7u) << "--limit after a separator applies to the run";
  const stream_options& s0 = p.streams[0].options;
  const stream_options& s1 = p.streams[1].options;
  const stream_options& s2 = p.streams[2].options;
  EXPECT_STREQ(s0.output_path, "a.ivf");
  EXPECT_EQ(s0.use_webm, 0);
  EXPECT_EQ(s0.cfg.rc_target_bitrate, 500u);
  EXPECT_STREQ(s1.output_path, "b.webm");
  EXPECT_EQ(s1.cfg.rc_target_bitrate, 800u);
  EXPECT_STREQ(s1.stats_path, "s0") << "inherited";
  ASSERT_EQ(s1.control_count, 1) << "the inherited cq-level is replaced, not added";
  EXPECT_EQ(s1.controls[0].value, 12);
  // The container choice is inherited like everything else; only .ivf or
  // --webm/--ivf change it.
  EXPECT_EQ(s1.use_webm, 0);
  EXPECT_EQ(s2.use_webm, 1);
  EXPECT_EQ(s2.cfg.rc_target_bitrate, 800u);
  EXPECT_EQ(s2.controls[0].value, 12);
  EXPECT_EQ(p.left, std::vector<std::string>{"in.y4m"});
}

TEST(StreamParse, OutputNameChoosesContainer) {
  // The container starts as WebM in parse_all. A name ending in exactly ".ivf" switches it, so
  // "ivf" without the dot and "x.IVF" do not, and an explicit --webm or --ivf wins whether it
  // stands before or after -o.
  const struct {
    std::vector<std::string> args;
    int use_webm;
  } rows[] = {
      {{"-o", "x.ivf"}, 0},
      {{"-o", ".ivf"}, 0},
      {{"-o", "ivf"}, 1},
      {{"-o", "x.IVF"}, 1},
      {{"--webm", "-o", "x.ivf"}, 1},
      {{"-o", "x.ivf", "--webm"}, 1},
      {{"--ivf", "-o", "x.webm"}, 0},
      {{"-o", "x.webm"}, 1},
  };
  for (const auto& r : rows) {
    parsed p = parse_all(r.args);
    EXPECT_EQ(p.streams[0].options.use_webm, r.use_webm) << r.args[0] << " " << r.args[1];
  }
}

TEST(StreamParse, TwoPassOptionsWarnInOnePassRuns) {
  // --passes=1 is needed because the test codec defaults to two passes; the second parse leaves it
  // out and so prints no warning.
  parsed one = parse_all({"--passes=1", "--bias-pct=70", "--maxsection-pct=400", "-o", "a"});
  EXPECT_EQ(one.err,
            "Warning: option bias-pct=70 ignored in one-pass mode.\n\n"
            "Warning: option maxsection-pct=400 ignored in one-pass mode.\n\n");
  EXPECT_EQ(one.streams[0].options.cfg.rc_2pass_vbr_bias_pct, 70u) << "still stored";
  EXPECT_EQ(one.streams[0].options.cfg.rc_2pass_vbr_maxsection_pct, 400u);
  parsed two = parse_all({"--minsection-pct=5", "-o", "a"});
  EXPECT_EQ(two.err, "");
  EXPECT_EQ(two.streams[0].options.cfg.rc_2pass_vbr_minsection_pct, 5u);
}

TEST(Usage, ExactTextWithTheCodecList) {
  const std::string options = read_file(test::data_path("usage_options.txt"));
  ASSERT_FALSE(options.empty());
  // No argument, or one (which cannot name both files, whatever it is).
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"in.y4m"}, {"--good=1"}, {"-o"}}) {
    // With a single argument the usage text comes alone: "--good=1" gets no error message here,
    // although it does when an input name stands beside it.
    const test::run_result res = run_zebenc(args, codecs());
    EXPECT_EQ(res.exit_code, 1) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, options +
                           "    xr1    - Test Codec Encoder (default)\n"
                           "\n        Use --codec to switch to a non-default encoder.\n\n");
  }

  // Two encoders: only the last is the default.
  const codec_entry two[] = {{"alpha", 0, test::test_encoder_interface},
                             {"beta", 0, test::test_encoder_interface}};
  const codec_set set{two, {}};
  // Two arguments get past the check for a lone one, and the bad --good=x then brings up the usage
  // text. An error message precedes it, hence the search instead of a full comparison.
  const test::run_result r2 = run_zebenc({"--good=x", "in.y4m"}, set);
  EXPECT_NE(r2.err.find("Included encoders:\n\n"
                        "    alpha  - Test Codec Encoder \n"
                        "    beta   - Test Codec Encoder (default)\n"),
            std::string::npos)
      << r2.err;
}

TEST(Usage, ProgramWithoutArgumentsPrintsUsageAndFails) {
  // The real program: its name as invoked, the same option text, and
  // whatever encoders it has built in.
  const std::string program = std::string(ZEB_BINARY_DIR) + "/zebenc";
  const test::run_result res = test::run_program(program, {});
  EXPECT_EQ(res.exit_code, 1);
  std::string options = read_file(test::data_path("usage_options.txt"));
  // Replaces only the first "zebenc", 6 characters long, with the full path, because the usage
  // line prints the name the program was started with.
  options.replace(options.find("zebenc"), 6, program);
  ASSERT_EQ(res.err.substr(0, options.size()), options);
  const std::string tail = "\n        Use --codec to switch to a non-default encoder.\n\n";
  // Keeps the length computed below from wrapping around: the sizes are unsigned, and output
  // shorter than head plus tail would give a huge count.
  ASSERT_GE(res.err.size(), options.size() + tail.size());
  EXPECT_EQ(res.err.substr(res.err.size() - tail.size()), tail);
  const std::string encoders =
      res.err.substr(options.size(), res.err.size() - options.size() - tail.size());
  for (size_t at = 0; at < encoders.size();) {
    const size_t end = encoders.find('\n', at);
    // Must end the test, not just record a failure: npos + 1 wraps to 0, which would send the loop
    // back to the first line for ever.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(encoders.substr(at, 4), "    ") << "one line per encoder";
    EXPECT_NE(encoders.find(" - ", at), std::string::npos);
    at = end + 1;
  }
  // One argument that names no input is still not a run.
  const test::run_result one = test::run_program(program, {"-q"});
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_NE(one.err.find("Usage: " + program + " <options>"), std::string::npos) << one.err;
}

}  // namespace
}  // namespace zeb
