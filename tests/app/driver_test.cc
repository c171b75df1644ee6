// The encoding driver run end to end on synthetic input with the test codec.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
// GCC 12 reports a spurious maybe-uninitialized inside <regex> at -O1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "codec_api/image_desc.h"
#include "support/media_fixtures.h"
#include "support/run_capture.h"
#include "support/test_codec.h"

namespace zeb {
namespace {

using test::ivf_file;
using test::parse_ivf;
using test::read_file;
using test::run_result;
using test::split_turns;
using test::temp_dir;
using test::test_frame;
using test::write_file;

// Drives the encoder's command line from argument list to output file and checks exit code, error
// text and container contents exactly. A test writes synthetic input into the fixture's directory,
// may change the shared test codec settings to inject lag, failures or mismatches, and then calls
// run, which passes the arguments and this one codec set to run_zebenc. What comes back is read
// from the captured error text, from captured output, or from the output file through parse_ivf
// and frames_of, which unpacks what the test codec recorded in each packet. Settings have to be
// changed before the run they are meant for, and they stay in force for later runs of the same
// test.
const codec_set& xr1() {
  static const codec_set c = test::test_codecs("xr1");
  return c;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's files. dir must
// stay declared above in and out: members are initialized in declaration order, and both paths are
// made from it.
struct fixture : ::testing::Test {
  temp_dir dir;
  std::string in = dir.file("in.y4m");
  std::string out = dir.file("out.ivf");
  // The settings are reached through a reference to state that outlives a single test. Without
  // this reset, a failure or lag injected by one test would carry over into the next one run in
  // the same process.
  void SetUp() override { test::test_codec_settings() = {}; }
  run_result run(std::vector<std::string> args, const test::run_io& io = {}) {
    return test::run_zebenc(args, xr1(), io);
  }
  // Unpacks each container packet and also checks that the timestamp inside the payload equals the
  // one the container stores, so each test that calls this covers the muxed timestamps too. The
  // checks are EXPECTs, so a bad packet is reported and still takes its place in the result;
  // callers test the size before they index.
  std::vector<test_frame> frames_of(const ivf_file& f) {
    std::vector<test_frame> out_frames;
    for (const auto& fr : f.frames) {
      test_frame t;
      EXPECT_TRUE(test::parse_test_frame(fr.data.data(), fr.data.size(), &t));
      EXPECT_EQ(t.pts, fr.pts);
      out_frames.push_back(t);
    }
    return out_frames;
  }
};

// Expected packet size by frame index: 100, 113, 126, 139, 152, 165, 178, then 100 again at index
// 7. The byte counts written out in the progress tests come from this series, so a change here
// means recomputing them, for example 100 + 113 = 213 and 630 for the first five.
size_t payload_size(uint32_t index) { return 100 + 13 * (index % 7); }

TEST_F(fixture, OnePassIvfCarriesEveryPictureWithItsTimestamp) {
  // --cq-level is given twice on purpose: the later value 21 must replace 20, yet keep the place
  // of the first one, ahead of --cpu-used, in the list of controls checked at the end.
  write_file(in, test::make_y4m(64, 48, 6));
  const run_result r = run({"--passes=1", "--lag-in-frames=3", "--cq-level=20", "--cpu-used=2",
                            "--cq-level=21", "--timebase=1/1000", "-o", out, in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ivf_file f = parse_ivf(read_file(out));
  ASSERT_TRUE(f.valid);
  EXPECT_EQ(f.fourcc, "XR01");
  EXPECT_EQ(f.version, 0u);
  EXPECT_EQ(f.header_size, 32u);
  EXPECT_EQ(f.w, 64u);
  EXPECT_EQ(f.h, 48u);
  // Without --fps the Y4M rate becomes the timebase, over --timebase: 1/30.
  EXPECT_EQ(f.tb_den, 30u);
  EXPECT_EQ(f.tb_num, 1u);
  EXPECT_EQ(f.frame_count, 6u) << "rewritten at the end of the pass";
  const std::vector<test_frame> fr = frames_of(f);
  ASSERT_EQ(fr.size(), 6u) << "the flush turns drain the lookahead";
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(fr[i].index, i);
    // At 30 pictures a second and a timebase of 1/30 a picture lasts one tick, so the timestamp
    // equals the index and the duration is 1.
    EXPECT_EQ(fr[i].pts, (int64_t)i);
    EXPECT_EQ(fr[i].duration, 1u);
    EXPECT_EQ(fr[i].first_sample, test::luma_of((int)i, 8));
    EXPECT_EQ(fr[i].size, payload_size(i));
    EXPECT_EQ(fr[i].format, I420);
  }
  const std::vector<std::pair<int, int>> controls = {{CTRL_SET_CQ_LEVEL, 21},
                                                     {CTRL_SET_CPUUSED, 2}};
  EXPECT_EQ(fr[0].controls, controls) << "applied once each, in queue order";
}

// The time left is known once a frame is out and the frame count is known:
// from a regular file's size or from --limit, never from standard input alone.
TEST_F(fixture, ProgressEtaNeedsAFrameOutAndAKnownTotal) {
  const std::string clip = test::make_y4m(64, 48, 8);
  write_file(in, clip);
  const std::string short_in = dir.file("short.y4m");
  write_file(short_in, test::make_y4m(64, 48, 2));
  // With a lag of 2 the first two turns yield nothing and the third yields the first packet. The
  // expected turn numbers in the table rest on this value.
  test::test_codec_settings().max_lag = 2;
  const std::regex known(R"(\[ETA +\d+:\d\d:\d\d\] )");
  const std::string unknown = "[ETA  unknown] ";
  const struct {
    const char* what;
    // The same clip serves as file and as standard input, so the rows differ just in whether the
    // total can be known: from the file, from --limit, or not at all.
    std::vector<std::string> args;
    bool from_stdin;
    size_t known_from;  // first turn whose line shows a time; 0 = none
  } cases[] = {
      // The first packet comes out in the third turn; the next line shows it.
      {"file", {"--passes=1", "-o", out, in}, false, 3},
      {"file with limit", {"--passes=1", "--limit=5", "-o", out, in}, false, 3},
      // All read before the first frame is out: the flush turns still count.
      {"file within the lookahead", {"--passes=1", "-o", out, short_in}, false, 3},
      {"stdin", {"--passes=1", "-o", out, "-"}, true, 0},
      {"stdin with limit", {"--passes=1", "--limit=5", "-o", out, "-"}, true, 3},
  };
  for (const auto& c : cases) {
    test::run_io io;
    // A run that reads a file is left with the default, empty standard input.
    if (c.from_stdin) io.stdin_text = clip;
    const run_result r = run(c.args, io);
    ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
    std::vector<std::string> turns = split_turns(r.err);
    // Removed because the summary carries no ETA field and would fail either check below.
    turns.pop_back();  // the summary
    // With --limit no line is printed once the limit is reached.
    ASSERT_GE(turns.size(), 5u) << c.what;
    for (size_t i = 0; i < turns.size(); ++i) {
      if (c.known_from && i >= c.known_from)
        EXPECT_TRUE(std::regex_search(turns[i], known)) << c.what << ", turn " << i << ": " << turns[i];
      else
        EXPECT_NE(turns[i].find(unknown), std::string::npos) << c.what << ", turn " << i << ": " << turns[i];
    }
  }
}

// --limit counts pictures read, skipped ones included: five are read, two are dropped, and three
// reach the encoder.
TEST_F(fixture, SkipDropsPicturesButTheyStillCountForTimestamps) {
  write_file(in, test::make_y4m(64, 48, 8));
  const run_result r = run(
      {"--passes=1", "--skip=2", "--limit=5", "--timebase=1/1000", "--fps=25/1", "-o", out, in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const ivf_file f = parse_ivf(read_file(out));
  EXPECT_EQ(f.tb_den, 1000u) << "--fps keeps --timebase";
  const std::vector<test_frame> fr = frames_of(f);
  ASSERT_EQ(fr.size(), 3u);
  // One picture at 25 fps is 1000 / 25 = 40 ticks of 1/1000 s. The first one encoded is input
  // picture 2, so the timestamps run 80, 120, 160 instead of starting at 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fr[i].pts, 40 * (i + 2)) << "frame " << i + 3 << " of the input";
    EXPECT_EQ(fr[i].duration, 40u);
    EXPECT_EQ(fr[i].first_sample, test::luma_of(i + 2, 8));
  }
  const std::vector<std::string> turns = split_turns(r.err);
  ASSERT_FALSE(turns.empty());
  // rfind with position 0 can match just at the start of the text, so a result of 0 means "starts
  // with"; the same idiom is used throughout. Here 5/3 is five pictures read and three packets
  // out.
  EXPECT_EQ(turns.back().rfind("\rPass 1/1 frame    5/3       ", 0), 0u) << turns.back();
}

TEST_F(fixture, ProgressAndSummaryLines) {
  write_file(in, test::make_y4m(64, 48, 5));
  // Fixes the turn in which each packet appears: packets 0 to 2 come out in reading turns 2 to 4,
  // packets 3 and 4 in flush turns 5 and 6.
  test::test_codec_settings().max_lag = 2;
  const run_result r = run({"--passes=1", "-o", out, in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> turns = split_turns(r.err);
  // Five reading turns, two flush turns that drain the lookahead, one flush
  // turn without a packet, then the summary.
  ASSERT_EQ(turns.size(), 9u) << r.err;
  EXPECT_EQ(turns[0].rfind("\rPass 1/1 frame    1/0          0B ", 0), 0u) << turns[0];
  EXPECT_EQ(turns[0].find("F"), std::string::npos);
  // The whole shape of a progress line: a carriage return to overwrite the previous line, the
  // counts, the ETA, an optional packet size ending in F, and the escape sequence that erases the
  // rest of the line. Times and speeds vary between runs, so they are matched by pattern alone.
  const std::regex line(
      R"(\rPass 1/1 frame +\d+/\d+ +\d+B +\d+ (us|ms) \d+\.\d\d (fps|fpm) \[ETA ( unknown| ?\d+:\d\d:\d\d)\] (  +\d+F)?\x1b\[K)");
  // The bound i + 1 leaves out the last entry, the summary, which has a different layout.
  for (size_t i = 0; i + 1 < turns.size(); ++i)
    EXPECT_TRUE(std::regex_match(turns[i], line)) << i << ": " << turns[i];
  EXPECT_NE(turns[0].find("[ETA  unknown] "), std::string::npos);
  EXPECT_NE(turns[2].find("    100F"), std::string::npos) << "first packet after the lag";
  // By the start of turn 4 the packets of turns 2 and 3 are out, 100 + 113 = 213 bytes. The third
  // packet, made in this same turn, is not in the count yet.
  EXPECT_EQ(turns[4].rfind("\rPass 1/1 frame    5/2        213B ", 0), 0u)
      << "counts shown before this turn's packets: " << turns[4];
  EXPECT_NE(turns[5].find("    139F"), std::string::npos) << "first flush turn";
  EXPECT_NE(turns[6].find("    152F"), std::string::npos);
  // Looks for F directly before the escape sequence, which is where a packet size would end.
  EXPECT_EQ(turns[7].find("F\x1b"), std::string::npos) << "the last flush turn yields nothing";
  // 630 bytes over 5 frames at 30 fps.
  const std::regex summary(
      R"(\rPass 1/1 frame    5/5        630B    1008b/f   30240b/s +\d+ (us|ms) \(\d+\.\d\d fps\)\x1b\[K\n)");
  // 630 bytes are 5040 bits: 5040 / 5 = 1008 bits per frame, and 1008 x 30 = 30240 bits per
  // second.
  EXPECT_TRUE(std::regex_match(turns.back(), summary)) << turns.back();

  // -q must silence progress and summary alike, so the error text is compared with the empty
  // string.
  const run_result quiet = run({"--passes=1", "-q", "-o", out, in});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(fixture, DefaultRunIsTwoPassWithStatisticsHandedBack) {
  write_file(in, test::make_y4m(64, 48, 4));
  const run_result r = run({"-o", out, in});
  // The second pass's encoder refuses statistics that lack the closing record.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first pass writes one 16-byte record per picture and a closing one, so four pictures give
  // five packets and 5 x 16 = 80 bytes.
  EXPECT_NE(r.err.find("\rPass 1/2 frame    4/5         80B "), std::string::npos)
      << "four records and the end-of-stream record: " << r.err;
  EXPECT_NE(r.err.find("\rPass 2/2 frame    4/4 "), std::string::npos);
  EXPECT_EQ(parse_ivf(read_file(out)).frames.size(), 4u);

  // Split into separate runs through a statistics file.
  const std::string fpf = dir.file("stats.fpf");
  // --pass=1 with --passes=2 runs the first pass alone and leaves its statistics in the file,
  // where the single run above handed them over itself.
  const run_result p1 = run({"--pass=1", "--passes=2", "--fpf=" + fpf, "-o", out, in});
  ASSERT_EQ(p1.exit_code, 0) << p1.err;
  EXPECT_EQ(read_file(fpf).size(), 5u * 16);
  // A separate output name, so that the file left by the two-pass run above cannot satisfy the
  // frame count checked below.
  const std::string out2 = dir.file("out2.ivf");
  // --passes is left out to provoke the warning: --pass=2 alone has to be understood as the second
  // of two passes.
  const run_result p2 = run({"--pass=2", "--fpf=" + fpf, "-o", out2, in});
  ASSERT_EQ(p2.exit_code, 0) << p2.err;
  EXPECT_EQ(p2.err.rfind("Warning: Assuming --pass=2 implies --passes=2\n\n", 0), 0u);
  // Statistics from the file must replace the first pass, not merely add to it.
  EXPECT_EQ(p2.err.find("Pass 1/2"), std::string::npos);
  EXPECT_EQ(parse_ivf(read_file(out2)).frames.size(), 4u);

  const run_result missing = run({"--pass=2", "--fpf=" + dir.file("none"), "-o", out2, in});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Fatal: First-pass stats file does not exist!\n"), std::string::npos)
      << missing.err;
}

TEST_F(fixture, StreamChecksBeforeAnythingIsWritten) {
  write_file(in, test::make_y4m(64, 48, 2));
  const std::string a = dir.file("a.ivf"), b = dir.file("b.ivf"), s = dir.file("s.fpf");
  // None of these leaves a.ivf: the checks fail before it is opened, and a
  // run that fails before its first frame removes the output it created.
  const struct {
    // Arguments after -- belong to the next stream. In the stats row --fpf is given to stream 0
    // alone and still clashes, so stream 1 starts from stream 0's options; the rows that ask for
    // an output file show that the output name is not passed on. The null outputs /dev/null and
    // :nul are exempt from the duplicate check.
    std::vector<std::string> args;
    int exit_code;
    // Compared as a prefix, since some messages are followed by the long usage text. An empty
    // string therefore checks nothing, and those rows rest on the exit code.
    std::string err_start;
  } rows[] = {
      {{"-o", a, "--", "-o", a},
       1,
       "Fatal: Stream 1: duplicate output file (from stream 0)\n"},
      {{"-o", "/dev/null", "--", "-o", "/dev/null"}, 0, ""},
      {{"-o", ":nul", "--", "-o", ":nul"}, 0, ""},
      {{"--fpf=" + s, "-o", a, "--", "-o", b},
       1,
       "Fatal: Stream 1: duplicate stats file (from stream 0)\n"},
      {{"-w", "32"}, 1, "Fatal: Stream 0: Output file is required (specify with -o)\n"},
      {{"-o", a, "--", "-w", "32"},
       1,
       "Fatal: Stream 1: Output file is required (specify with -o)\n"},
      {{"--pass=2", "--passes=2", "-o", a},
       1,
       "Stream 0: Must specify --fpf when --pass=2 and --passes=2\n\nUsage: zebenc "},
      {{"--pass=2", "-o", a},
       1,
       "Warning: Assuming --pass=2 implies --passes=2\n\n"
       "Stream 0: Must specify --fpf when --pass=2 and --passes=2\n\nUsage: zebenc "},
      {{"--output-partitions", "--ivf", "-o", a},
       1,
       "Failed to initialize encoder: Codec does not implement requested capability\n"},
      {{"-w", "70000", "-h", "48", "-o", a},
       1,
       "Failed to initialize encoder: Invalid parameter\n    g_w out of range [1..65535]\n"},
      {{"--tile-rows=1", "-o", a},
       1,
       "Error: Tried to set control 33 = 1\nFailed to control codec: Unspecified internal error\n"},
      {{"--transfer-function=pq", "-o", a},
       1,
       "Error: Tried to set control 40 = 2\nFailed to control codec: Bitstream required feature "
       "not supported by this decoder\n"},
  };
  for (const auto& row : rows) {
    // The row's own arguments follow these, so a later --pass=2 can override --passes=1, as the
    // expected warning shows.
    std::vector<std::string> args = {"--passes=1", "-q"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(in);
    test::run_io io;
    // Any file a run creates under a relative name ends up in the temporary directory and not
    // where the tests were started.
    io.cwd = dir.path;
    // Each row must start without this file; a leftover from an earlier row would make the
    // existence check below fail for the wrong row.
    std::remove(a.c_str());
    const run_result r = run(args, io);
    EXPECT_EQ(r.exit_code, row.exit_code) << row.args[0] << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, row.err_start.size()), row.err_start) << row.args[0];
    EXPECT_FALSE(std::filesystem::exists(a)) << row.args[0];
  }
}

TEST_F(fixture, InputErrors) {
  const std::string ivf = dir.file("in.ivf"), bad = dir.file("bad.y4m"), raw = dir.file("in.yuv");
  // Just the four signature bytes matter here: the input must be recognized as IVF and refused by
  // name, not taken for raw video.
  write_file(ivf, "DKIF" + std::string(60, '\0'));
  // The signature is right but the width is zero, so the failure comes from reading the header and
  // not from failing to recognize the type.
  write_file(bad, "YUV4MPEG2 W0 H48 F30:1\n");
  // One 16x8 picture with 8x4 chroma planes. Raw video has no header to take a size from, and the
  // row that uses it leaves out -w and -h.
  write_file(raw, test::make_raw(16, 8, 8, 4, 1));
  const struct {
    std::vector<std::string> args;
    std::string err_part;
  } rows[] = {
      {{dir.file("missing.y4m")}, "Fatal: Failed to open input file\n"},
      {{ivf}, "Fatal: IVF is not supported as input.\n"},
      {{bad}, "Fatal: Unsupported Y4M stream.\n"},
      {{raw}, "Fatal: Specify stream dimensions with --width (-w)  and --height (-h)\n"},
      {{"-o"}, "Error: option o requires argument.\n"},
      {{"--usage=1", in}, "Fatal: Failed to get config: Invalid parameter\n\n"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"--passes=1", "-q", "-o", out};
    // Row arguments go last, which the "-o" row needs: nothing may follow it that could be taken
    // as its argument.
    args.insert(args.end(), row.args.begin(), row.args.end());
    const run_result r = run(args);
    EXPECT_EQ(r.exit_code, 1) << row.args[0];
    EXPECT_NE(r.err.find(row.err_part), std::string::npos) << row.args[0] << ": " << r.err;
  }
  // With no input named at all, the run prints the usage text instead of a Fatal line.
  const run_result none = run({"--passes=1", "-o", out});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err.rfind("Usage: zebenc <options>", 0), 0u) << "no input file";
}

TEST_F(fixture, RawInputSizesFromTheStreamAndPlaneOrder) {
  // 4:2:0, 17x9: chroma planes of 9x5. Raw files take their size from -w/-h.
  const std::string raw = dir.file("in.yuv");
  // Odd sizes make the rounding visible: chroma is (17 + 1) / 2 = 9 by (9 + 1) / 2 = 5, so a
  // picture takes 153 + 45 + 45 = 243 bytes. Rounding down would put each later picture at a wrong
  // offset, which the check on picture 2 would show.
  write_file(raw, test::make_raw(17, 9, 9, 5, 3));
  const run_result r = run({"--passes=1", "-q", "-w", "17", "-h", "9", "-o", out, raw});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<test_frame> fr = frames_of(parse_ivf(read_file(out)));
  ASSERT_EQ(fr.size(), 3u);
  EXPECT_EQ(fr[2].first_sample, test::luma_of(2, 8));
  EXPECT_EQ(fr[0].w, 17u);
  EXPECT_EQ(fr[0].format, I420);
  // The encoder sees U at 128 and V at 64 in I420 order; YV12 swaps them.
  image_desc* pic = picture_alloc(nullptr, I420, 17, 9, 16);
  // Builds the picture the encoder should have received. It is filled row by row because the
  // stride may be larger than the plane width, and only the visible samples are to be set.
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(pic, p); ++y)
      std::memset(pic->planes[p] + y * pic->stride[p],
                  p == 0   ? (int)test::luma_of(0, 8)
                  : p == 1 ? 128
                           : 64,
                  plane_width_of(pic, p));
  EXPECT_EQ(fr[0].checksum, test::picture_checksum(pic));
  // The same bytes read as YV12: the first chroma plane in the file, filled with 128, is now V and
  // the second, filled with 64, is U.
  const run_result yv = run({"--passes=1", "-q", "--yv12", "-w", "17", "-h", "9", "-o", out, raw});
  ASSERT_EQ(yv.exit_code, 0) << yv.err;
  const std::vector<test_frame> fy = frames_of(parse_ivf(read_file(out)));
  ASSERT_EQ(fy.size(), 3u);
  EXPECT_EQ(fy[0].format, I420) << "the planes are swapped back as they are read";
  // Starts at plane 1, since the luma written above is unchanged; only the two chroma values trade
  // places.
  for (int p = 1; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(pic, p); ++y)
      std::memset(pic->planes[p] + y * pic->stride[p], p == 1 ? 64 : 128, plane_width_of(pic, p));
  EXPECT_EQ(fy[0].checksum, test::picture_checksum(pic));
  picture_free(pic);
}

TEST_F(fixture, ScalingToTheStreamSize) {
  write_file(in, test::make_y4m(64, 48, 2));
  // Only the width is given, so the height must be derived: 48 x 32 / 64 = 24.
  const run_result r = run({"--passes=1", "-q", "-w", "32", "-o", out, in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<test_frame> fr = frames_of(parse_ivf(read_file(out)));
  ASSERT_EQ(fr.size(), 2u);
  EXPECT_EQ(fr[1].w, 32u);
  EXPECT_EQ(fr[1].h, 24u) << "height follows the aspect of the input";
  EXPECT_EQ(fr[1].format, I420);
  EXPECT_EQ(fr[1].first_sample, test::luma_of(1, 8)) << "a flat picture stays flat";

  const std::string in10 = dir.file("in10.y4m");
  write_file(in10, test::make_y4m(64, 48, 2, "420p10"));
  // The other way round at 10 bits: from the height alone the width becomes 64 x 24 / 48 = 32, and
  // the samples stay 16 bits wide.
  const run_result r10 = run({"--passes=1", "-q", "-h", "24", "-o", out, in10});
  ASSERT_EQ(r10.exit_code, 0) << r10.err;
  const std::vector<test_frame> f10 = frames_of(parse_ivf(read_file(out)));
  ASSERT_EQ(f10.size(), 2u);
  EXPECT_EQ(f10[0].w, 32u);
  EXPECT_EQ(f10[0].format, I42016);
  EXPECT_EQ(f10[0].first_sample, test::luma_of(0, 10));

  const std::string in444 = dir.file("in444.y4m");
  write_file(in444, test::make_y4m(64, 48, 1, "444"));
  const run_result bad = run({"--passes=1", "-q", "-w", "32", "-o", out, in444});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "zebenc can only scale 4:2:0 8bpp inputs\n");
  // The same 4:4:4 refusal at 10 bits has a different text, without "8bpp", so both depths are
  // checked.
  write_file(in444, test::make_y4m(64, 48, 1, "444p10"));
  const run_result bad10 = run({"--passes=1", "-q", "-w", "32", "-o", out, in444});
  EXPECT_EQ(bad10.exit_code, 1);
  EXPECT_EQ(bad10.err, "zebenc can only scale 4:2:0 inputs\n");
}

TEST_F(fixture, CodecDepthAboveInputDepthWidensWithProfileUpgrade) {
  write_file(in, test::make_y4m(64, 48, 2));
  // The input has 8 bits and the codec is asked for 10, so the samples must be widened before they
  // reach the encoder, and the profile has to rise to one that allows the depth.
  const run_result r = run({"--passes=1", "--bit-depth=10", "-o", out, in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.err.rfind("Warning: automatically upgrading to profile 2 to match input format.\n", 0), 0u)
      << r.err;
  const std::vector<test_frame> fr = frames_of(parse_ivf(read_file(out)));
  ASSERT_EQ(fr.size(), 2u);
  EXPECT_EQ(fr[0].format, I42016);
  // Widening computes 4 x v + 1, so a sample of 100 becomes 401. A plain shift would give 400 and
  // fail here.
  EXPECT_EQ(fr[1].first_sample, (test::luma_of(1, 8) << 2) + 1) << "shift 2 with offset 1";

  // A 4:4:4 input moves profile 0 to 1; -v shows it.
  write_file(in, test::make_y4m(16, 8, 1, "444"));
  // -v still prints its settings when -q silences the progress lines.
  const run_result v = run({"--passes=1", "-v", "-q", "-o", out, in});
  ASSERT_EQ(v.exit_code, 0) << v.err;
  EXPECT_NE(v.err.find("Source file: " + in + " File Type: Y4M Format: I444\n"), std::string::npos)
      << v.err;
  EXPECT_NE(v.err.find("    g_profile                    = 1\n"), std::string::npos);
}

TEST_F(fixture, VerboseSettingsDump) {
  write_file(in, test::make_y4m(64, 48, 1));
  const std::string b = dir.file("b.ivf");
  // Stream 1 changes just its output and --min-q; each other setting must come out the same as in
  // stream 0.
  const run_result r = run({"--passes=1", "-v", "-q", "-o", out, "--", "-o", b, "--min-q=9", in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string fields;
  for (const char* f : {"g_usage = 0",
                        "g_threads = 8",
                        "g_profile = 0",
                        "g_w = 64",
                        "g_h = 48",
                        "g_bit_depth = 8",
                        "g_input_bit_depth = 8",
                        "g_timebase.num = 1",
                        "g_timebase.den = 30",
                        "g_error_resilient = 0",
                        "g_pass = 0",
                        "g_lag_in_frames = 17",
                        "rc_dropframe_thresh = 0",
                        "rc_resize_mode = 0",
                        "rc_resize_denominator = 8",
                        "rc_resize_kf_denominator = 8",
                        "rc_end_usage = 0",
                        "rc_target_bitrate = 256",
                        "rc_min_quantizer = 0",
                        "rc_max_quantizer = 63",
                        "rc_undershoot_pct = 25",
                        "rc_overshoot_pct = 25",
                        "rc_buf_sz = 6000",
                        "rc_buf_initial_sz = 4000",
                        "rc_buf_optimal_sz = 5000",
                        "rc_2pass_vbr_bias_pct = 50",
                        "rc_2pass_vbr_minsection_pct = 0",
                        "rc_2pass_vbr_maxsection_pct = 2000",
                        "kf_mode = 1",
                        "kf_min_dist = 0",
                        "kf_max_dist = 9999"}) {
    const std::string s(f);
    // Splits each entry at " = " and pads the name to 28 columns, so the list above can be written
    // without alignment. For g_w that adds 25 spaces before the equals sign.
    const size_t eq = s.find(" = ");
    char line[96];
    std::snprintf(line, sizeof line, "    %-28s = %s\n", s.substr(0, eq).c_str(),
                  s.substr(eq + 3).c_str());
    fields += line;
  }
  const std::string want0 =
      "Codec: Test Codec Encoder\nSource file: " + in +
      " File Type: Y4M Format: I420\n\nStream Index: 0\nDestination file: " + out +
      "\nCoding path: LBD\nEncoder parameters:\n" + fields;
  EXPECT_EQ(r.err.rfind(want0, 0), 0u) << r.err;
  std::string fields1 = fields;
  // 32 is the length of the text being replaced: the name padded to 28 columns plus " = 0". Both
  // strings have that length, so the rest of the block keeps its place.
  fields1.replace(fields1.find("rc_min_quantizer             = 0"), 32,
                  "rc_min_quantizer             = 9");
  EXPECT_NE(r.err.find("\nStream Index: 1\nDestination file: " + b +
                       "\nCoding path: LBD\nEncoder parameters:\n" + fields1),
            std::string::npos);
}

TEST_F(fixture, SeveralStreamsShareTheLoop) {
  write_file(in, test::make_y4m(64, 48, 3));
  const std::string b = dir.file("b.ivf");
  // The second stream has its own width, so one picture read must reach one encoder at full size
  // and the other scaled to 32.
  const run_result r = run({"--passes=1", "-o", out, "--", "-o", b, "-w", "32", in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(frames_of(parse_ivf(read_file(out))).size(), 3u);
  const std::vector<test_frame> fb = frames_of(parse_ivf(read_file(b)));
  ASSERT_EQ(fb.size(), 3u);
  EXPECT_EQ(fb[0].w, 32u);
  EXPECT_EQ(r.err.rfind("\rPass 1/1 frame    1 ", 0), 0u) << "no per-stream counts";
  const size_t summary = r.err.find("\n\rPass 1/1 frame    3/3 ");
  ASSERT_NE(summary, std::string::npos) << r.err;
  // The search restarts 5 characters on, past the carriage return of the first match, so a hit has
  // to be a second summary line.
  EXPECT_NE(r.err.find("\rPass 1/1 frame    3/3 ", summary + 5), std::string::npos)
      << "one summary per stream";
}

TEST_F(fixture, StandardInputAndOutput) {
  const std::string y4m = test::make_y4m(32, 16, 3);
  test::run_io pipe_out;
  pipe_out.stdin_text = y4m;
  // A pipe cannot be rewound, so the frame count in the IVF header cannot be filled in at the end
  // and keeps its first value, 0.
  pipe_out.stdout_is_pipe = true;
  const run_result piped = run({"--passes=1", "-q", "--ivf", "-o", "-", "-"}, pipe_out);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  const ivf_file f = parse_ivf(piped.out);
  EXPECT_TRUE(f.valid);
  EXPECT_EQ(f.frames.size(), 3u);
  EXPECT_EQ(f.frame_count, 0u) << "a pipe keeps the count written first";

  test::run_io file_out;
  file_out.stdin_text = y4m;
  // The same command with standard output not a pipe: now the header can be rewritten, and the
  // count must be 3.
  const run_result seekable = run({"--passes=1", "-q", "--ivf", "-o", "-", "-"}, file_out);
  ASSERT_EQ(seekable.exit_code, 0) << seekable.err;
  EXPECT_EQ(parse_ivf(seekable.out).frame_count, 3u);

  // Without --ivf the output "-" is taken as WebM, which is refused on a pipe.
  const run_result webm = run({"--passes=1", "-q", "-o", "-", "-"}, pipe_out);
  EXPECT_EQ(webm.exit_code, 1);
  EXPECT_EQ(webm.err, "Fatal: WebM output to pipes not supported.\n");
}

TEST_F(fixture, WebmOutputIsReproducibleWithDebug) {
  write_file(in, test::make_y4m(32, 16, 3));
  const std::string w1 = dir.file("a.webm"), w2 = dir.file("b.webm");
  ASSERT_EQ(run({"--passes=1", "-q", "--debug", "-o", w1, in}).exit_code, 0);
  // Uses the short form -D, so the comparison also shows that it does the same as --debug.
  ASSERT_EQ(run({"--passes=1", "-q", "-D", "-o", w2, in}).exit_code, 0);
  const std::string a = read_file(w1);
  ASSERT_GT(a.size(), 4u);
  // These four bytes are the EBML signature with which a WebM file begins.
  EXPECT_EQ(a.substr(0, 4), "\x1a\x45\xdf\xa3");
  EXPECT_EQ(a, read_file(w2));
}

TEST_F(fixture, PsnrPerFrameAndSummary) {
  write_file(in, test::make_y4m(32, 16, 3));
  const run_result r = run({"--passes=1", "--psnr", "-o", out, in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The test codec reports sse = frame index x plane number.
  double sums[4] = {0, 0, 0, 0};
  uint64_t sse_total = 0, samples_total = 0;
  std::string per_frame;
  for (int idx = 0; idx < 3; ++idx) {
    // Sample counts in the order all planes, Y, U, V: 512 + 2 x 128 = 768, then 512, 128 and 128.
    const double n[4] = {32 * 16 + 2 * 16 * 8, 32 * 16, 16 * 8, 16 * 8};
    const double sse[4] = {6.0 * idx, 1.0 * idx, 2.0 * idx, 3.0 * idx};
    char buf[64];
    std::string line;
    for (int i = 0; i < 4; ++i) {
      // Frame 0 has no error, which would mean dividing by zero, so it counts as 100 dB; finite
      // values are capped at 100 as well.
      const double p =
          sse[i] > 0 ? std::min(100.0, 10 * std::log10(n[i] * 255 * 255 / sse[i])) : 100;
      sums[i] += p;
      std::snprintf(buf, sizeof buf, "%.3f ", p);
      line += buf;
    }
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
    sse_total += (uint64_t)sse[0];
    samples_total += (uint64_t)n[0];
  }
  char want[160];
  // Overall PSNR comes from the summed error, not from the mean of the frame values: 2304 samples
  // and an error of 0 + 6 + 12 = 18 give 69.203 dB, while the average over the frames is about
  // 78.465.
  const double overall = 10 * std::log10(samples_total * 255.0 * 255.0 / sse_total);
  std::snprintf(want, sizeof want, "Stream 0 PSNR (Overall/Avg/Y/U/V) %.3f %.3f %.3f %.3f %.3f\n",
                overall, sums[0] / 3, sums[1] / 3, sums[2] / 3, sums[3] / 3);
  EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
}

TEST_F(fixture, HistogramsAtTheEndOfTheRun) {
  write_file(in, test::make_y4m(32, 16, 6));
  // The lag fixes the number of flush turns and with it the nine quantizer samples expected below.
  test::test_codec_settings().max_lag = 2;
  const run_result r = run({"--passes=1", "-q", "--q-hist=4", "--rate-hist=3", "-o", out, in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One quantizer per encode turn: 6 pictures, 2 flushes that drain, 1 that
  // finds nothing. The test codec reports (turn x 5) mod 64.
  const size_t q = r.err.find("\nQuantizer Selection:\n");
  const size_t rate = r.err.find("\nRate (over 6000ms window):\n");
  ASSERT_NE(q, std::string::npos) << r.err;
  ASSERT_NE(rate, std::string::npos) << r.err;
  EXPECT_LT(q, rate);
  // 22 is the length of the heading with its two newlines, so the text starts at the first
  // histogram row and ends where the rate heading begins. This relies on the order checked just
  // above.
  const std::string qlines = r.err.substr(q + 22, rate - q - 22);
  const std::regex line(R"( *(\d+)(-\s*(\d+)| +): =+ *\t *(\d+) \( *[\d.]+%\)\n)");
  int hits = 0, lines = 0;
  for (std::sregex_iterator it(qlines.begin(), qlines.end(), line), end; it != end; ++it) {
    // Group 4 is the count column. The iterator steps over text that does not match, so the totals
    // below are what reveal a malformed row.
    hits += std::stoi((*it)[4]);
    ++lines;
  }
  EXPECT_EQ(lines, 4) << qlines;
  EXPECT_EQ(hits, 9);
  // The nine values 5, 10, ... 45 have to fit into four rows, so neighbours are merged into
  // ranges.
  EXPECT_EQ(qlines.substr(0, 9), "   5-10: ") << "q 5 and 10 merged first";
  // All six frames lie before the 4000 ms initial buffer: no rate samples.
  EXPECT_EQ(r.err.substr(rate), "\nRate (over 6000ms window):\n");
}

TEST_F(fixture, EncodeFailureEndsTheRunWithTheDetail) {
  write_file(in, test::make_y4m(32, 16, 4));
  // The failure comes in the third of the encode calls, after the run is under way; the error text
  // must name the stream and give the codec's own detail on an indented line.
  test::test_codec_settings().fail_encode_call = 3;
  const run_result r = run({"--passes=1", "-q", "-o", out, in});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Stream 0: Failed to encode frame: Unspecified internal error\n"
            "    injected encode failure\n");
}

TEST_F(fixture, ConfigWarningPrompt) {
  write_file(in, test::make_y4m(32, 16, 1));
  const std::string warning =
      "Warning: Bad quantizer values. Quantizer values should not be equal, and should differ by "
      "at least 8.\n";
  const std::string prompt = "1 encoder configuration warning(s). Continue? (y to continue) ";
  test::run_io no, yes;
  no.stdin_text = "n";
  yes.stdin_text = "y";
  // The quantizer limits differ by 6, below the 8 the warning asks for, which makes exactly one
  // warning.
  const std::vector<std::string> args = {"--passes=1", "-q", "--min-q=4", "--max-q=10",
                                         "-o",         out,  in};
  const run_result r_no = run(args, no);
  EXPECT_EQ(r_no.exit_code, 1);
  EXPECT_EQ(r_no.err, warning + prompt);
  // Runs with the default, empty standard input.
  const run_result r_eof = run(args);
  EXPECT_EQ(r_eof.exit_code, 1) << "end of input is not a yes";
  const run_result r_yes = run(args, yes);
  EXPECT_EQ(r_yes.exit_code, 0);
  EXPECT_EQ(r_yes.err, warning + prompt);
  std::vector<std::string> no_prompt = args;
  // -y skips the question but keeps the warning, whereas --disable-warnings below removes both.
  no_prompt.insert(no_prompt.begin(), "-y");
  const run_result r_y = run(no_prompt);
  EXPECT_EQ(r_y.exit_code, 0);
  EXPECT_EQ(r_y.err, warning);
  std::vector<std::string> off = args;
  off.insert(off.begin(), "--disable-warnings");
  EXPECT_EQ(run(off).err, "");
}

TEST_F(fixture, EncodeDecodeCheck) {
  write_file(in, test::make_y4m(96, 80, 4));
  const std::vector<std::string> base = {"--passes=1", "-q", "-o", out};
  // Works on a copy of base, so each call starts from the same arguments. The input goes last
  // because base ends with the output name.
  auto args_with = [&](std::string mode) {
    std::vector<std::string> a = base;
    a.insert(a.begin(), "--test-decode=" + mode);
    a.push_back(in);
    return a;
  };
  // The strictest mode on an undisturbed run must stay silent; otherwise the mismatch runs below
  // would prove nothing.
  const run_result clean = run(args_with("fatal"));
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.err, "");

  // These settings stay in place for both the warn and the fatal run, so the two modes are
  // compared on the same fault.
  test::test_codec_settings().mismatch_frame = 2;
  test::test_codec_settings().mismatch_plane = 1;
  test::test_codec_settings().mismatch_row = 3;
  test::test_codec_settings().mismatch_col = 5;
  // The two samples in the message differ in the lowest bit, so 100 would be paired with 101.
  // Planes without a mismatch are printed as -1.
  const uint32_t e = test::recon_sample(1, 3, 5, 1, false);
  const std::string message =
      "Stream 0: Encode/decode mismatch on frame 2 at Y[-1, -1] {-1/-1}, U[3, 5] {" +
      std::to_string(e) + "/" + std::to_string(e ^ 1) +
      "}, V[-1, -1] {-1/-1}: Unspecified internal error\n";
  const run_result warn = run(args_with("warn"));
  EXPECT_EQ(warn.exit_code, 0) << "warn never changes the exit code";
  EXPECT_EQ(warn.err, message) << "reported once, then no more checks";
  // After a mismatch in warn mode the encoding goes on: all four pictures must still be in the
  // file.
  EXPECT_EQ(parse_ivf(read_file(out)).frames.size(), 4u);
  const run_result fatal = run(args_with("fatal"));
  EXPECT_EQ(fatal.exit_code, 1);
  EXPECT_EQ(fatal.err, message);

  // Clears the mismatch first, so that the decode failure is the only fault in the next runs.
  test::test_codec_settings() = {};
  // This setting counts from 0 and the message from 1, so 2 is reported as frame 3. mismatch_frame
  // above is different: its 2 is reported as frame 2.
  test::test_codec_settings().fail_decode_frame = 2;
  const std::string decode_error =
      "Failed to decode frame 3 in stream 0: Corrupt frame detected\n    Truncated packet\n";
  const run_result dwarn = run(args_with("warn"));
  EXPECT_EQ(dwarn.exit_code, 0);
  EXPECT_EQ(dwarn.err, decode_error);
  const run_result dfatal = run(args_with("fatal"));
  EXPECT_EQ(dfatal.exit_code, 1);
  EXPECT_EQ(dfatal.err, decode_error);

  // A 16-bit reconstruction against an 8-bit decoded picture compares the
  // low bits.
  test::test_codec_settings() = {};
  test::test_codec_settings().decoder_output_8bit = 1;
  // Fatal mode is the stricter choice here: a false mismatch caused by the differing sample sizes
  // would change the exit code.
  std::vector<std::string> hbd = args_with("fatal");
  hbd.insert(hbd.begin(), "--bit-depth=10");
  const run_result mixed = run(hbd);
  EXPECT_EQ(mixed.exit_code, 0) << mixed.err;
}

}  // namespace
}  // namespace zeb
