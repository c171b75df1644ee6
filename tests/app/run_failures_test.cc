// The built programs under hostile or careless use: every failure ends with
// exit code 1 and a message, no input is overwritten, and what is left on
// disk is either complete or gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/media_fixtures.h"
#include "support/run_capture.h"
#include "support/test_codec.h"
#include "support/test_util.h"

namespace zeb {
namespace {

using test::read_file;
using test::run_io;
using test::run_result;
using test::temp_dir;
using test::write_file;

const std::string zebenc = std::string(ZEB_BINARY_DIR) + "/zebenc";
const std::string zebdec = std::string(ZEB_BINARY_DIR) + "/zebdec";

// Asks for write access as well as existence, so an unusable device is noticed before a case runs.
// Writes to /dev/full fail with "no space left", which makes a write error repeatable.
bool have_device(const char* path) { return access(path, W_OK) == 0; }

// Replaces every "{in}" and "{out}" in the arguments.
std::vector<std::string> expand(std::vector<std::string> args, const std::string& in,
                                const std::string& out) {
  // Each search starts again from the front until no placeholder is left, so one argument may hold
  // several. The paths themselves must not contain "{in}" or "{out}", or the loop would not end.
  for (std::string& a : args) {
    for (size_t at; (at = a.find("{in}")) != std::string::npos;) a.replace(at, 4, in);
    for (size_t at; (at = a.find("{out}")) != std::string::npos;) a.replace(at, 5, out);
  }
  return args;
}

// What a run must leave at the output path.
enum output_after { NOT_CHECKED, ABSENT, PRESENT, COMPLETE_IVF };

// Gives each test its own directory with a fresh copy of the clip, and keeps the clip's bytes in
// memory to prove later that the input was left alone. dir must stay the first member: the paths
// below are built from it during construction, and it is destroyed after them.
struct fixture : ::testing::Test {
  temp_dir dir;
  std::string clip = read_file(test::data_path("odd_161x97_8.y4m"));  // 8 frames, 161x97
  std::string in = dir.file("in.y4m");
  std::string out = dir.file("out.ivf");
  void SetUp() override {
    ASSERT_FALSE(clip.empty());
    write_file(in, clip);
  }
  // The clip's bytes up to the start of frame n (0-based).
  std::string clip_frames(int n) const {
    // The Y4M header is one text line, and its newline belongs to it.
    const size_t header = clip.find('\n') + 1;
    // A frame is the 6 bytes of "FRAME\n", 161 * 97 luma samples and two chroma planes of 81 * 49,
    // the odd sizes halved and rounded up: 23561 bytes in all. n = 0 gives the bare header.
    const size_t frame = 6 + 161 * 97 + 2 * 81 * 49;
    return clip.substr(0, header + (size_t)n * frame);
  }
  // A complete IVF file holding frames frames that zebdec decodes.
  void expect_complete_ivf(const std::string& path, size_t frames) {
    const test::ivf_file f = test::parse_ivf(read_file(path));
    // A fatal assertion leaves this helper but not the test that called it, so the remaining cases
    // of a table still run.
    ASSERT_TRUE(f.valid) << path;
    EXPECT_EQ(f.frames.size(), frames);
    EXPECT_EQ(f.frame_count, frames) << "header patched with the count";
    // Parsing proves the framing alone. Running the decoder also catches a file whose frames are
    // well framed but do not decode, and anything it prints on standard error counts as a failure.
    const run_result d = test::run_program(zebdec, {"-q", "--md5", path});
    EXPECT_EQ(d.exit_code, 0) << d.err;
    EXPECT_EQ(d.err, "");
  }
  // Checks what the run left behind. frames matters for COMPLETE_IVF alone, and NOT_CHECKED does
  // nothing, for cases whose output is a device, standard output or the input itself.
  void expect_output(output_after what, const std::string& path, size_t frames) {
    if (what == ABSENT) {
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
    } else if (what == PRESENT) {
      EXPECT_TRUE(std::filesystem::exists(path)) << path;
    } else if (what == COMPLETE_IVF) {
      expect_complete_ivf(path, frames);
    }
  }
};

// zebenc's outputs: failed writes, outputs or statistics that name the
// input, and runs failing before their first frame.
TEST_F(fixture, EncoderOutputErrors) {
  // Each row is one command line with its expected exit code, its exact standard error and the
  // state of the output path. In the two-stream row the bad output belongs to stream 1, yet the
  // output of stream 0 must be absent as well: the names have to be checked before any output is
  // left behind.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void(fixture&)> prepare;  // links or files the case needs
    const char* device;                     // needed to run the case
    // Redirects or closes standard output for the run. The rows that need this build the value in
    // a lambda called on the spot.
    run_io io;
    int exit_code;
    std::string err;
    output_after output;
    size_t frames;
  } cases[] = {
      {"control: a plain run", {"--ivf", "-o", "{out}", "{in}"}, nullptr, nullptr, {}, 0, "",
       COMPLETE_IVF, 2},
      {"IVF to a full device", {"--ivf", "-o", "/dev/full", "{in}"}, nullptr, "/dev/full", {}, 1,
       "Fatal: Failed to write output file\n", NOT_CHECKED, 0},
      {"WebM to a full device", {"--webm", "-o", "/dev/full", "{in}"}, nullptr, "/dev/full", {}, 1,
       "Fatal: Failed to write output file\n", NOT_CHECKED, 0},
      {"standard output on a full device", {"--ivf", "-o", "-", "{in}"}, nullptr, "/dev/full",
       [] { run_io io; io.stdout_path = "/dev/full"; return io; }(), 1,
       "Fatal: Failed to write output file\n", NOT_CHECKED, 0},
      {"closed standard output", {"--ivf", "-o", "-", "{in}"}, nullptr, nullptr,
       [] { run_io io; io.stdout_closed = true; return io; }(), 1,
       "Fatal: Failed to open output file\n", NOT_CHECKED, 0},
      {"output is the input by name", {"-o", "{in}", "{in}"}, nullptr, nullptr, {}, 1,
       "Fatal: Stream 0: Output file is the input file\n", NOT_CHECKED, 0},
      {"output is a hard link to the input", {"--ivf", "-o", "{out}", "{in}"},
       [](fixture& f) { ASSERT_EQ(link(f.in.c_str(), f.out.c_str()), 0); }, nullptr, {}, 1,
       "Fatal: Stream 0: Output file is the input file\n", NOT_CHECKED, 0},
      {"output is a symbolic link to the input", {"--ivf", "-o", "{out}", "{in}"},
       [](fixture& f) { ASSERT_EQ(symlink(f.in.c_str(), f.out.c_str()), 0); }, nullptr, {}, 1,
       "Fatal: Stream 0: Output file is the input file\n", NOT_CHECKED, 0},
      {"second stream's output is the input", {"--ivf", "-o", "{out}", "--", "-o", "{in}", "{in}"},
       nullptr, nullptr, {}, 1, "Fatal: Stream 1: Output file is the input file\n", ABSENT, 0},
      {"statistics file is the input", {"--fpf={in}", "--ivf", "-o", "{out}", "{in}"}, nullptr,
       nullptr, {}, 1, "Fatal: Stream 0: Stats file is the input file\n", ABSENT, 0},
      {"statistics file is the output", {"--fpf={out}", "--ivf", "-o", "{out}", "{in}"}, nullptr,
       nullptr, {}, 1, "Fatal: Stream 0: Stats file is the output file of stream 0\n", ABSENT, 0},
      {"the null device may take statistics and output alike",
       {"--fpf=/dev/null", "-o", "/dev/null", "{in}"}, nullptr, nullptr, {},
       0, "", ABSENT, 0},
      {"failure before the first frame removes the new output",
       {"--output-partitions", "--ivf", "-o", "{out}", "{in}"}, nullptr, nullptr, {}, 1,
       "Failed to initialize encoder: Codec does not implement requested capability\n", ABSENT, 0},
      {"an output that was there before is not removed",
       {"--output-partitions", "--ivf", "-o", "{out}", "{in}"},
       [](fixture& f) { write_file(f.out, "older content"); }, nullptr, {}, 1,
       "Failed to initialize encoder: Codec does not implement requested capability\n", PRESENT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.device && !have_device(c.device)) {
      // A missing device fails the test instead of passing unnoticed, and the loop goes on with
      // the other cases.
      ADD_FAILURE() << c.device << " is missing";
      continue;
    }
    // Must come before prepare, because creating a link fails when the name exists. If an earlier
    // case left a link to the input here, this removes the link and not the input.
    std::filesystem::remove(out);
    if (c.prepare) c.prepare(*this);
    // Options common to all cases come first, since a case's own arguments end with the input file
    // and may open a second stream with "--". The limit of 2 is where the expected frame count
    // comes from, and -q keeps progress text out of the exact comparison of standard error.
    std::vector<std::string> args = {"--passes=1", "--limit=2", "--cpu-used=8", "-q"};
    const std::vector<std::string> rest = expand(c.args, in, out);
    args.insert(args.end(), rest.begin(), rest.end());
    const run_result r = test::run_program(zebenc, args, c.io);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
    // Compares with the bytes read before the run, which covers the cases where the output reached
    // the input through a link. EXPECT_TRUE keeps nearly 200 KB of picture data out of a failure
    // message.
    EXPECT_TRUE(read_file(in) == clip) << "the input is intact";
    expect_output(c.output, out, c.frames);
  }
}

// zebenc's inputs: a damaged picture or an impossible sample ends the run
// with exit 1 once the pictures before it are encoded and the output is
// complete (and removed when no picture came before).
TEST_F(fixture, InputErrors) {
  // Prefixes of the clip with two and three whole frames. Damage placed after the first prefix
  // hits frame 3, so exactly two good frames come before it.
  const std::string two = clip_frames(2), three = clip_frames(3);
  std::string ten = test::make_y4m(32, 16, 3, "420p10");
  // Samples above 8 bits take two bytes, so a 32x16 picture is 2 * (512 + 2 * 128) = 1536 bytes
  // plus the 6 of its marker.
  const size_t ten_frame = 6 + 2 * (32 * 16 + 2 * 16 * 8);
  const size_t ten_header = ten.find('\n') + 1;
  std::string ten_bad = ten;
  // Samples are little-endian, so the + 1 selects the high byte of luma sample 100. A high byte of
  // 4 means at least 4 * 256 = 1024, the first value that does not fit 10 bits.
  ten_bad[ten_header + ten_frame + 6 + 2 * 100 + 1] = 0x04;  // frame 2, luma 100: 1024 + low byte
  std::string twelve_clean = ten;
  // Both tags are 7 characters long, so the offsets computed for the 10-bit clip hold here as
  // well. Samples that fit 10 bits also fit 12, which leaves this copy valid until a byte is
  // changed.
  twelve_clean.replace(twelve_clean.find("C420p10"), 7, "C420p12");
  std::string twelve = twelve_clean;
  // The very last sample of the file is chosen so that a range check which stops early or covers
  // luma alone would miss it. 0x10 * 256 is 4096, one above the 12-bit maximum.
  twelve[twelve.size() - 1] = 0x10;  // frame 3, high byte of the last V sample: 4096 and more
  std::string twelve_first = twelve_clean;
  // Bad from the first sample, so no picture precedes it and the output must disappear. The same
  // bytes with --skip=1 must encode cleanly, leaving two frames.
  twelve_first[ten_header + 6 + 1] = 0x10;  // frame 1, first luma sample
  // Raw input has neither header nor markers: 512 luma and 256 chroma bytes make the 768 that the
  // short-read message names.
  const std::string raw_frame = std::string(32 * 16, '\x50') + std::string(2 * 16 * 8, '\x80');
  std::string raw10 = std::string((32 * 16 + 2 * 16 * 8) * 2, '\0');
  // High byte of luma sample 7. The other samples are zero, so this one alone exceeds 1023.
  raw10[2 * 7 + 1] = 0x04;  // 1024 in frame 1

  // The messages count frames from 1, so an error in frame n goes with n - 1 encoded frames. With
  // n = 1 nothing was encoded and the expected state is ABSENT.
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    std::string err;
    output_after output;
    size_t frames;
  } cases[] = {
      {"framing lost at frame 3", two + "FRAMX\n" + three.substr(two.size() + 6), {},
       "Loss of framing in Y4M input data\nFatal: Failed to read input frame 3\n", COMPLETE_IVF, 2},
      {"last frame cut short", three.substr(0, three.size() - 100), {},
       "Error reading Y4M frame data.\nFatal: Failed to read input frame 3\n", COMPLETE_IVF, 2},
      {"last frame marker cut short", two + "FRA", {},
       "Error reading Y4M frame data.\nFatal: Failed to read input frame 3\n", COMPLETE_IVF, 2},
      {"framing lost before any frame", clip_frames(0) + "GARBAGE\n", {},
       "Loss of framing in Y4M input data\nFatal: Failed to read input frame 1\n", ABSENT, 0},
      {"10-bit sample above 1023", ten_bad, {},
       "Fatal: Sample value above the 10-bit range in frame 2\n", COMPLETE_IVF, 1},
      {"12-bit sample above 4095", twelve, {},
       "Fatal: Sample value above the 12-bit range in frame 3\n", COMPLETE_IVF, 2},
      {"12-bit sample above 4095 in the first frame", twelve_first, {},
       "Fatal: Sample value above the 12-bit range in frame 1\n", ABSENT, 0},
      {"skipped frames are not checked", twelve_first, {"--skip=1"}, "", COMPLETE_IVF, 2},
      {"raw last frame cut short", raw_frame + raw_frame + "1234567", {"-w", "32", "-h", "16"},
       "Error reading raw frame data: 7 of 768 bytes read.\nFatal: Failed to read input frame 3\n",
       COMPLETE_IVF, 2},
      {"raw 10-bit sample above 1023", raw10, {"-w", "32", "-h", "16", "--input-bit-depth=10"},
       "Fatal: Sample value above the 10-bit range in frame 1\n", ABSENT, 0},
      {"raw YV12", raw_frame + raw_frame, {"--yv12", "-w", "32", "-h", "16"}, "", COMPLETE_IVF, 2},
  };
  // All cases reuse this path, which has no extension, so the name tells zebenc nothing about the
  // format.
  const std::string input = dir.file("input");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(input, c.input);
    // An output left by the previous case would otherwise pass for this one's, or make an expected
    // removal look as if it had failed.
    std::filesystem::remove(out);
    std::vector<std::string> args = {"--passes=1", "--cpu-used=8", "-q", "--ivf", "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(input);
    const run_result r = test::run_program(zebenc, args);
    // The expected exit code follows from the message: an empty one means success, any other means
    // 1.
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(read_file(input) == c.input);
    expect_output(c.output, out, c.frames);
  }
}

// In a two-pass run the second pass stops before the frame the first could
// not read: the same frames in both passes, one message.
TEST_F(fixture, InputErrorInTheFirstOfTwoPasses) {
  // The settings are shared by the tests in this process, so they are reset before the test codec
  // is used.
  test::test_codec_settings() = {};
  const codec_set codecs = test::test_codecs("xr1");
  const std::string y4m = test::make_y4m(32, 16, 4);
  const size_t frame = 6 + 32 * 16 + 2 * 16 * 8;
  // Cutting two of the four frames leaves the header and two whole frames, and the broken marker
  // then stands where frame 3 would begin.
  write_file(in, y4m.substr(0, y4m.size() - 2 * frame) + "FRAMX\n");
  const run_result r = test::run_zebenc({"-q", "--ivf", "-o", out, in}, codecs);
  EXPECT_EQ(r.exit_code, 1);
  // The exact text also proves that the message appears once: a second pass that ran into the same
  // marker would print it again.
  EXPECT_EQ(r.err, "Loss of framing in Y4M input data\nFatal: Failed to read input frame 3\n");
  const test::ivf_file f = test::parse_ivf(read_file(out));
  ASSERT_TRUE(f.valid);
  // The error exit must still leave a finished file, with both frames written and the count in its
  // header.
  EXPECT_EQ(f.frames.size(), 2u);
  EXPECT_EQ(f.frame_count, 2u);
}

// A first pass whose statistics cannot be written fails (the test codec
// runs first passes).
TEST_F(fixture, StatisticsWriteFailure) {
  // Without the device there is nothing to test here, so the test is skipped, unlike the encoder
  // cases above, which report a failure.
  if (!have_device("/dev/full")) GTEST_SKIP() << "/dev/full is missing";
  test::test_codec_settings() = {};
  write_file(in, test::make_y4m(32, 16, 3));
  // A lone first pass writes its statistics to the --fpf file, here the full device. No message
  // about the output file may appear besides the one expected.
  const run_result r = test::run_zebenc(
      {"-q", "--pass=1", "--passes=2", "--fpf=/dev/full", "-o", out, in}, test::test_codecs("xr1"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Fatal: Failed to write first-pass stats file\n");
}

// zebdec: its output never overwrites its input, every write is checked,
// its options are ranged like zebenc's, and odd but valid files decode.
TEST_F(fixture, DecoderErrors) {
  const std::string ivf = dir.file("clip.ivf"), webm = dir.file("clip.webm"),
                    empty = dir.file("empty.webm"), y4m = dir.file("out.y4m");
  // No container option is passed, so the container follows from the file name. --skip=8 passes
  // over all eight frames of the clip and gives a WebM file with no frame in it.
  for (const auto& [path, opts] : std::vector<std::pair<std::string, std::string>>{
           {ivf, "--limit=2"}, {webm, "--limit=2"}, {empty, "--skip=8"}}) {
    const run_result e =
        test::run_program(zebenc, {"--passes=1", "--cpu-used=8", "-q", opts, "-o", path, in});
    // The cases below are built from these files, so a failure here ends the test.
    ASSERT_EQ(e.exit_code, 0) << e.err;
  }
  const run_result reference = test::run_program(zebdec, {"--quiet", "--md5", ivf});
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  // The digest is the first 32 characters, before the file name. It covers the pictures and not
  // their times, so the file with reversed time stamps must give the same value.
  const std::string md5 = reference.out.substr(0, 32);

  // Time stamps at the ends of the 64-bit range, in both orders.
  const std::string ivf_bytes = read_file(ivf);
  auto with_pts = [&](int64_t first, int64_t second) {
    std::string b = ivf_bytes;
    // An IVF file has a 32-byte header, then for each frame 12 bytes holding a 4-byte size and an
    // 8-byte time stamp. The second frame starts after the first one's header and data. Two bytes
    // of the size are read, so the first frame must be smaller than 65536 bytes. The casts stop a
    // negative char from spoiling the sum.
    const size_t f1 = 32, f2 = f1 + 12 + (uint8_t)b[f1] + ((uint8_t)b[f1 + 1] << 8);
    // The bytes are copied in host order, which matches the file's little-endian fields on a
    // little-endian host.
    std::memcpy(&b[f1 + 4], &first, 8);
    std::memcpy(&b[f2 + 4], &second, 8);
    return b;
  };
  write_file(dir.file("min_max.ivf"), with_pts(INT64_MIN, INT64_MAX));
  write_file(dir.file("max_min.ivf"), with_pts(INT64_MAX, INT64_MIN));
  // A first frame that does not decode.
  std::string bad = ivf_bytes.substr(0, 32 + 12) + std::string(40, '\x40');
  // The size field must match the 40 filler bytes, so that the file reads without error and the
  // failure comes from the decoder. The old time stamp is kept.
  bad[32] = 40;
  bad[33] = bad[34] = bad[35] = 0;
  write_file(dir.file("bad.ivf"), bad);
  // Another codec's IVF file, and a WebM file that lost its last bytes.
  std::string other = ivf_bytes;
  // Bytes 8 to 11 of the header name the codec. The frames stay valid XR1 data, so the refusal can
  // come from this field alone.
  other.replace(8, 4, "VP90");
  write_file(dir.file("other.ivf"), other);
  const std::string webm_bytes = read_file(webm);
  // One missing byte at the end leaves both frames whole, so the damage is met when looking for a
  // third, and the error names frame 3.
  write_file(dir.file("cut.webm"), webm_bytes.substr(0, webm_bytes.size() - 1));

  // The start of the usage text that follows an option error. Rows using it set err_is_prefix, so
  // changes to the option list do not break them.
  const std::string usage = "\nUsage: zebdec [options] input_file\n";
  // Rows differ from the encoder's in also fixing standard output, which carries the digest line.
  // A failing run must leave it empty.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void(fixture&)> prepare;
    run_io io;
    int exit_code;
    std::string err;
    bool err_is_prefix;  // the usage text or the decoder's detail follows
    std::string out;
    output_after output;
  } cases[] = {
      {"output is the input by name", {"-o", ivf, ivf}, nullptr, {}, 1,
       "Fatal: Output file is the input file: " + ivf + "\n", false, "", NOT_CHECKED},
      {"output is a hard link to the input", {"-o", y4m, ivf},
       [&](fixture&) { ASSERT_EQ(link(ivf.c_str(), y4m.c_str()), 0); }, {}, 1,
       "Fatal: Output file is the input file: " + y4m + "\n", false, "", NOT_CHECKED},
      {"output is a symbolic link to the input", {"-o", y4m, webm},
       [&](fixture&) { ASSERT_EQ(symlink(webm.c_str(), y4m.c_str()), 0); }, {}, 1,
       "Fatal: Output file is the input file: " + y4m + "\n", false, "", NOT_CHECKED},
      {"output on a full device", {"-q", "-o", "/dev/full", ivf}, nullptr, {}, 1,
       "Fatal: Failed to write output file\n", false, "", NOT_CHECKED},
      {"--md5 to a full standard output", {"-q", "--md5", ivf}, nullptr,
       [] { run_io io; io.stdout_path = "/dev/full"; return io; }(), 1,
       "Fatal: Failed to write output file\n", false, "", NOT_CHECKED},
      {"raw pictures to a full standard output", {"-q", "--rawvideo", "-o", "-", ivf}, nullptr,
       [] { run_io io; io.stdout_path = "/dev/full"; return io; }(), 1,
       "Fatal: Failed to write output file\n", false, "", NOT_CHECKED},
      {"closed standard output", {"-q", "-o", "-", ivf}, nullptr,
       [] { run_io io; io.stdout_closed = true; return io; }(), 1,
       "Fatal: Failed to open output file: -\n", false, "", NOT_CHECKED},
      {"--skip beyond 64 bits", {"--skip=99999999999999999999", ivf}, nullptr, {}, 1,
       "Option skip=99999999999999999999: Value '99999999999999999999' out of range\n" + usage, true, "", NOT_CHECKED},
      {"--skip beyond 32 bits", {"--skip=4294967296", ivf}, nullptr, {}, 1,
       "Option skip=4294967296: Value '4294967296' out of range\n" + usage, true, "", NOT_CHECKED},
      {"negative --limit", {"--limit=-1", ivf}, nullptr, {}, 1,
       "Option limit=-1: Value '-1' out of range\n" + usage, true, "", NOT_CHECKED},
      {"--limit with a stray character", {"--limit", "12a", ivf}, nullptr, {}, 1,
       "Option limit: Invalid character 'a'\n" + usage, true, "", NOT_CHECKED},
      {"-q is --quiet", {"-q", "--md5", ivf}, nullptr, {}, 0, "", false, md5 + "  " + ivf + "\n",
       NOT_CHECKED},
      {"largest --skip", {"-q", "--md5", "--skip=4294967295", ivf}, nullptr, {}, 0, "", false,
       "d41d8cd98f00b204e9800998ecf8427e  " + ivf + "\n", NOT_CHECKED},
      {"zero-frame WebM from zebenc", {"-q", "--md5", "-o", y4m, empty}, nullptr, {}, 0, "", false,
       "d41d8cd98f00b204e9800998ecf8427e  " + empty + "\n", PRESENT},
      {"time stamps INT64_MIN then INT64_MAX", {"-q", "-o", y4m, dir.file("min_max.ivf")}, nullptr,
       {}, 0, "", false, "", PRESENT},
      {"time stamps INT64_MAX then INT64_MIN", {"-q", "--md5", dir.file("max_min.ivf")}, nullptr,
       {}, 0, "", false, md5 + "  " + dir.file("max_min.ivf") + "\n", NOT_CHECKED},
      {"failure before the first picture removes the new output", {"-q", "-o", y4m, dir.file("bad.ivf")},
       nullptr, {}, 1, "Fatal: Failed to decode frame 1: ", true, "", ABSENT},
      {"IVF of another codec", {"-q", "--md5", dir.file("other.ivf")}, nullptr, {}, 1,
       "Fatal: Failed to read input: The IVF stream is not XR1\n", false, "", NOT_CHECKED},
      {"WebM cut short after its frames", {"-q", "--md5", dir.file("cut.webm")}, nullptr, {}, 1,
       "Fatal: Failed to read frame 3: Truncated WebM file\n", false, "", NOT_CHECKED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As in the encoder test, this clears the way for link and symlink, and drops a link from an
    // earlier case without touching its target.
    std::filesystem::remove(y4m);
    if (c.prepare) c.prepare(*this);
    // Read again for each case and before the run, so that a damaged input is blamed on the case
    // that caused it.
    const std::string ivf_before = read_file(ivf), webm_before = read_file(webm);
    const run_result r = test::run_program(zebdec, c.args, c.io);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // With a prefix, just that many characters are compared. Output shorter than the prefix still
    // fails, because the strings then differ.
    EXPECT_EQ(c.err_is_prefix ? r.err.substr(0, c.err.size()) : r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(read_file(ivf) == ivf_before && read_file(webm) == webm_before) << "inputs intact";
    // No row here expects COMPLETE_IVF, so the frame count of 0 is not used.
    expect_output(c.output, y4m, 0);
  }
  // With time stamps that far apart the frame rate is the IVF timebase's.
  ASSERT_EQ(test::run_program(zebdec, {"-q", "-o", y4m, dir.file("min_max.ivf")}).exit_code, 0);
  const std::string decoded = read_file(y4m);
  // The distance from INT64_MIN to INT64_MAX does not fit a signed 64-bit number, so no frame rate
  // can be taken from the time stamps. The header must then show 30:1 and the true odd size of
  // 161x97.
  EXPECT_EQ(decoded.substr(0, decoded.find('\n')), "YUV4MPEG2 W161 H97 F30:1 Ip A0:0 C420jpeg");
}

}  // namespace
}  // namespace zeb
