// zebdec as a process: IVF and WebM input, Y4M / raw / MD5 output, the
// frame window options, and damaged input ending with a message and exit
// code 1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/container_config.h"
#include "io/ivf_writer.h"
#include "io/md5.h"
#include "io/webm_writer.h"
#include "support/synthetic_stream.h"

namespace zeb {
namespace {

using test::frame_options;
using test::plain_picture;
using test::synthetic_encoder;

// ZEB_BINARY_DIR is a macro that must expand to a string literal, normally set by the build. The
// path is pasted into a shell command without quotes, so it has to be a single shell word.
const std::string zebdec = std::string(ZEB_BINARY_DIR) + "/zebdec";

// The exit code starts at -1, a value no test accepts, so a command that could not be started
// fails the checks for 0 and 1.
struct run_result {
  int exit_code = -1;
  std::string out, err;
};

// Opens in binary mode so that sample bytes come back unchanged. A file that cannot be opened
// gives an empty string, which then fails the caller's comparison.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// File names of their own per test: ctest runs the tests side by side in
// one directory.
std::string scratch(const std::string& name) {
  // Needs a running test, because current_test_info() is null outside one. In RawAndY4mOutput the
  // name "stderr.txt" becomes "zebdec_test_RawAndY4mOutput_stderr.txt".
  return std::string("zebdec_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name;
}

// The command goes through the shell, so args may hold redirections such as "- < file". popen
// hands back one stream only, so standard output comes through the pipe and standard error takes a
// detour through a scratch file.
run_result run(const std::string& args) {
  const std::string err_path = scratch("stderr.txt");
  const std::string cmd = zebdec + " " + args + " 2>" + err_path;
  run_result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  // The pipe is drained to its end before pclose. Raw video is larger than a pipe buffer can be
  // relied on to hold, and a child with a full pipe would block while the parent waited for it to
  // exit.
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  // A crash cannot pass for the expected exit code 1: death by signal gives -1 here, or 128 plus
  // the signal number when the shell reports it as its own exit status.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after pclose has waited for the process, when the message file is complete.
  r.err = read_file(err_path);
  std::remove(err_path.c_str());
  return r;
}

// ASSERT_NE needs a function returning void, and its failure leaves only this helper; the calling
// test carries on.
void write_ivf(const std::string& path, const std::vector<std::vector<uint8_t>>& frames, unsigned w, unsigned h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The last two values are the time base, 1/25 second per tick. With one tick per packet this is
  // the rate that RawAndY4mOutput expects back as F25:1.
  const container_config cfg{w, h, 1, 25};
  ivf_put_file_header(f, cfg, 0x31305258, (uint32_t)frames.size());
  // Timestamps count packets rather than shown pictures, so a hidden frame takes a tick as well.
  int64_t pts = 0;
  for (const auto& fr : frames) {
    // The header carries the payload length and must directly precede the payload; the cut-file
    // case below depends on that length no longer being met.
    ivf_put_frame_header(f, pts++, fr.size());
    std::fwrite(fr.data(), 1, fr.size(), f);
  }
  std::fclose(f);
}

void write_webm(const std::string& path, const std::vector<std::vector<uint8_t>>& frames, unsigned w, unsigned h) {
  const container_config cfg{w, h, 1, 25};
  webm_state st;
  st.debug = 1;
  st.file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(st.file, nullptr);
  ASSERT_EQ(webm_begin(&st, cfg, 0, 0, 0, 0, "test"), 0);
  for (size_t i = 0; i < frames.size(); ++i)
    webm_add_frame(&st, cfg, frames[i].data(), frames[i].size(), (int64_t)i, i == 0);
  // Has to run while the file is still open. It leaves the closing to the caller, which is why
  // fclose follows.
  webm_finish(&st);
  std::fclose(st.file);
}

// A picture in output form: 8-bit samples as bytes, deeper ones as 2 bytes.
std::string raw_bytes(const plain_picture& p) {
  std::string out;
  // Planes follow one another in order 0, 1, 2 without padding, the layout that both the raw
  // output and the body of a Y4M frame are compared with.
  for (int c = 0; c < 3; ++c)
    for (uint16_t v : p.planes[c]) {
      // Low byte first: the 10-bit sample 0x2A5 is written as A5 02, while an 8-bit sample gives a
      // single byte.
      out.push_back((char)(v & 0xFF));
      if (p.bit_depth > 8) out.push_back((char)(v >> 8));
    }
  return out;
}

std::string md5_hex_of(const std::string& bytes) {
  md5_state s;
  md5_init(&s);
  md5_update(&s, bytes.data(), bytes.size());
  uint8_t d[16];
  // 32 hex digits and the terminating zero for a digest of 16 bytes. Returning the array builds a
  // std::string, so nothing points to the local buffer afterwards.
  char hex[33];
  md5_final(&s, d);
  md5_hex(d, hex);
  return hex;
}

// Four packets showing three pictures: key frame, hidden intra-only frame,
// the intra-only frame shown from its slot, a second key frame.
struct sample_stream {
  std::vector<std::vector<uint8_t>> packets;
  // Expected output, taken from the encoder's own reconstructions instead of the source pictures,
  // so coding loss does not matter and the tests can compare bit for bit.
  std::vector<plain_picture> shown;
  int width, height;
};

sample_stream make_stream(int bit_depth) {
  sample_stream s;
  s.width = 72;
  s.height = 40;
  synthetic_encoder enc;
  frame_options key;
  key.base_q = 50;
  s.packets.push_back(enc.encode(test::make_test_picture(72, 40, 1, 1, bit_depth, 1), key));
  s.shown.push_back(enc.last_recon());
  // Copied before key.seed changes below, so the intra-only frame shares the quantizer and the
  // seed of the first key frame.
  frame_options io = key;
  io.kind = frame_options::INTRA_ONLY;
  // Bit 2 alone is set (1 << 2 = 4), so the frame is stored in slot 2, the slot that show_stored
  // and slot_picture name below. These numbers must change together.
  io.refresh_mask = 0x04;
  s.packets.push_back(enc.encode(test::make_test_picture(72, 40, 1, 1, bit_depth, 2), io));
  s.packets.push_back(enc.show_stored(2));
  s.shown.push_back(enc.slot_picture(2));
  key.seed = 3;
  s.packets.push_back(enc.encode(test::make_test_picture(72, 40, 1, 1, bit_depth, 3), key));
  s.shown.push_back(enc.last_recon());
  for (const auto& p : s.packets) EXPECT_FALSE(p.empty());
  return s;
}

TEST(Zebdec, Md5OfIvfAndWebmInput) {
  const sample_stream s = make_stream(8);
  write_ivf(scratch("zebdec_test.ivf"), s.packets, 72, 40);
  write_webm(scratch("zebdec_test.webm"), s.packets, 72, 40);
  // The digest covers the shown pictures joined in output order, so a missing, extra or swapped
  // picture changes it.
  std::string all;
  for (const auto& p : s.shown) all += raw_bytes(p);
  const std::string expect = md5_hex_of(all);
  const std::string ivf = scratch("zebdec_test.ivf"), webm = scratch("zebdec_test.webm");
  for (const std::string& input : {ivf, webm}) {
    SCOPED_TRACE(input);
    const run_result r = run("--md5 --quiet " + input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The line holds the digest, two spaces, the input name exactly as given on the command line,
    // and a newline.
    EXPECT_EQ(r.out, expect + "  " + input + "\n");
    EXPECT_EQ(r.err, "");
  }
  // Reading standard input works for both containers.
  const run_result piped = run("--md5 --quiet - < " + webm);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  // Only the 32 digits are compared, leaving open which name is printed for standard input.
  EXPECT_EQ(piped.out.substr(0, 32), expect);
  // --skip and --limit pick the middle picture.
  const run_result window = run("--md5 --quiet --skip=1 --limit=1 " + ivf);
  // The window counts shown pictures: shown[1] comes from the third packet, since the second one
  // shows nothing.
  EXPECT_EQ(window.out.substr(0, 32), md5_hex_of(raw_bytes(s.shown[1])));
  // The progress line counts frames on standard error.
  const run_result progress = run("--md5 " + ivf);
  EXPECT_NE(progress.err.find("Decoded 4 frames, 3 pictures"), std::string::npos) << progress.err;
  EXPECT_NE(progress.err.find("fps"), std::string::npos);
  std::remove(ivf.c_str());
  std::remove(webm.c_str());
}

TEST(Zebdec, RawAndY4mOutput) {
  const sample_stream s = make_stream(10);
  const std::string ivf = scratch("zebdec_test10.ivf"), y4m_path = scratch("zebdec_test.y4m");
  write_ivf(ivf, s.packets, 72, 40);
  std::string all;
  for (const auto& p : s.shown) all += raw_bytes(p);

  // Raw planes to standard output; the MD5 then goes to standard error.
  const run_result raw = run("--rawvideo -o - --md5 --quiet " + ivf);
  EXPECT_EQ(raw.exit_code, 0) << raw.err;
  // With 4:2:0 a picture has 72 * 40 + 2 * 36 * 20 = 4320 samples, at 2 bytes each 8640 bytes, so
  // three pictures make 25920.
  EXPECT_EQ(raw.out.size(), all.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the binary data of both strings.
  EXPECT_TRUE(raw.out == all);
  EXPECT_EQ(raw.err.substr(0, 32), md5_hex_of(all));

  // Y4M: header with the size, the IVF frame rate and the 10-bit tag, then
  // one FRAME per picture.
  const run_result y4m = run("-o " + y4m_path + " --quiet " + ivf);
  EXPECT_EQ(y4m.exit_code, 0) << y4m.err;
  const std::string file = read_file(y4m_path);
  const std::string header = "YUV4MPEG2 W72 H40 F25:1 Ip A0:0 C420p10\n";
  // Checked on its own first, so that a wrong header shows up as readable text before the whole
  // file is compared.
  ASSERT_EQ(file.substr(0, header.size()), header);
  std::string expect = header;
  for (const auto& p : s.shown) expect += "FRAME\n" + raw_bytes(p);
  EXPECT_TRUE(file == expect);
  std::remove(y4m_path.c_str());
  std::remove(ivf.c_str());
}

TEST(Zebdec, DamagedInputEndsWithTheDecoderMessage) {
  sample_stream s = make_stream(8);
  synthetic_encoder enc;
  // The packet is dropped; the call only gives this encoder a coded frame to build the inter frame
  // on. The decoder gets s.packets[0] as its key frame instead.
  enc.encode(test::make_test_picture(72, 40, 1, 1, 8, 1), frame_options{});
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    const char* message;
  } cases[] = {
      {"inter frame", {s.packets[0], enc.inter_frame(20)},
       "Failed to decode frame 2: Bitstream required feature not supported by this decoder: Inter-intra"},
      {"bad frame marker", {{0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
       "Failed to decode frame 1: Bitstream not supported by this decoder"},
      {"truncated header", {s.packets[0], std::vector<uint8_t>(s.packets[3].begin(), s.packets[3].begin() + 5)},
       "Failed to decode frame 2: Corrupt frame detected: Truncated packet"},
  };
  // The cases share one path, and each write replaces the previous contents.
  const std::string bad = scratch("zebdec_bad.ivf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_ivf(bad, c.packets, 72, 40);
    const run_result r = run("--md5 --quiet " + bad);
    EXPECT_EQ(r.exit_code, 1);
    // Frame numbers in the messages start at 1, so damage in the packet after a good key frame is
    // reported as frame 2.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }

  // A file cut inside a frame, and one that is not a container at all.
  write_ivf(bad, s.packets, 72, 40);
  std::string bytes = read_file(bad);
  // Dropping the last 7 bytes leaves the final frame header promising more data than the file
  // holds. The temporary stream closes at the end of the statement, so the file is complete before
  // zebdec opens it.
  std::ofstream(bad, std::ios::binary) << bytes.substr(0, bytes.size() - 7);
  run_result r = run("--quiet -o /dev/null " + bad);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Truncated IVF frame"), std::string::npos) << r.err;
  std::ofstream(bad, std::ios::binary) << "definitely not a video";
  r = run("--quiet " + bad);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Unrecognized input file type"), std::string::npos) << r.err;
  r = run("--quiet does_not_exist.ivf");
  EXPECT_EQ(r.exit_code, 1);
  r = run("--frobnicate x.ivf");
  EXPECT_EQ(r.exit_code, 1);
  // x.ivf is never created, so the usage text shows that the option itself was rejected, not the
  // missing file.
  EXPECT_NE(r.err.find("Usage: zebdec"), std::string::npos);
  std::remove(bad.c_str());
}

}  // namespace
}  // namespace zeb
