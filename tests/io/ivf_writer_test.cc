/*
 * Pins the IVF writer's output byte for byte. write_stream makes one fixed series of calls, into a
 * regular file and then into a pipe, and the result is compared with bytes spelled out by hand.
 * The expected-byte helpers take as parameters the two fields that depend on seeking back: the
 * frame count and the last frame's size. A last test calls the writers directly on a device that
 * fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "io/ivf_writer.h"

namespace zeb {
namespace {

const uint32_t XR01 = 'X' | ('R' << 8) | ('0' << 16) | ((uint32_t)'1' << 24);
// The last two values appear in the header in reverse order: 30 first, then 1.
const container_config CFG = {320, 240, 1, 30};

// Three frames, the last in three partitions (the middle one a fragment).
void write_stream(FILE* f, int* rewritten) {
  ivf_frame_state st;
  ivf_put_file_header(f, CFG, XR01, 0);
  ivf_write_frame(f, &st, "abc", 3, 0, -1, false);
  ivf_write_frame(f, &st, "defgh", 5, 1, -1, false);
  // The timestamp needs more than 32 bits, so both halves of the 8-byte field are checked.
  ivf_write_frame(f, &st, "ij", 2, 0x0102030405LL, 0, false);
  ivf_write_frame(f, &st, "klm", 3, 0x0102030405LL, 1, true);
  ivf_write_frame(f, &st, "n", 1, 0x0102030405LL, 2, false);
  *rewritten = ivf_rewrite_file_header(f, CFG, XR01, 3);
}

std::vector<uint8_t> header_bytes(uint8_t frame_count) {
  return {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'X', 'R', '0', '1', 0x40, 0x01, 0xF0, 0x00,
          30,  0,   0,   0,   1, 0, 0,  0, frame_count, 0, 0, 0, 0, 0, 0, 0};
}

// The size is 6 (2 + 3 + 1) once patched, or 2, the first partition alone, when it cannot be.
std::vector<uint8_t> frames_bytes(uint8_t last_frame_size) {
  return {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c',
          5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'd', 'e', 'f', 'g', 'h',
          last_frame_size, 0, 0, 0, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0,
          'i', 'j', 'k', 'l', 'm', 'n'};
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> slurp(FILE* f) {
  std::vector<uint8_t> out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back((uint8_t)c);
  return out;
}

TEST(IvfWriter, ExactBytesOfAShortStream) {
  const std::string path = testing::TempDir() + "ivf_writer_exact.ivf";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  int rewritten = 0;
  write_stream(f, &rewritten);
  std::fclose(f);
  EXPECT_EQ(rewritten, 1);
  f = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(slurp(f), concat(header_bytes(3), frames_bytes(6)));
  std::fclose(f);
  std::remove(path.c_str());
}

// Through a pipe nothing can be patched: the frame count stays 0, the
// partitioned frame keeps its first size, and no byte lands out of place.
TEST(IvfWriter, PipeKeepsCountsAndData) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* w = fdopen(fds[1], "wb");
  FILE* r = fdopen(fds[0], "rb");
  ASSERT_TRUE(w && r);
  int rewritten = 1;
  write_stream(w, &rewritten);
  // Closing the write end lets slurp reach end of file. The 82 bytes fit in the pipe's buffer, so
  // writing needs no concurrent reader.
  std::fclose(w);
  EXPECT_EQ(rewritten, 0);
  EXPECT_EQ(slurp(r), concat(header_bytes(0), frames_bytes(2)));
  std::fclose(r);
}

// A full device refuses every write; each writer says so.
TEST(IvfWriter, WriteErrorsAreReported) {
  FILE* f = std::fopen("/dev/full", "wb");
  if (!f) GTEST_SKIP() << "/dev/full is not available";
  // Unbuffered, so a failure shows in the call itself and not at fclose.
  std::setvbuf(f, nullptr, _IONBF, 0);
  ivf_frame_state st;
  EXPECT_FALSE(ivf_put_file_header(f, CFG, XR01, 0));
  EXPECT_FALSE(ivf_put_frame_header(f, 0, 3));
  EXPECT_FALSE(ivf_write_frame(f, &st, "abc", 3, 0, -1, false));
  // -1 is a failed write, distinct from the 0 a pipe gives.
  EXPECT_EQ(ivf_rewrite_file_header(f, CFG, XR01, 1), -1);
  std::fclose(f);
}

}  // namespace
}  // namespace zeb
