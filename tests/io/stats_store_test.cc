/*
 * Checks that a stats store gives back in pass 1 the bytes appended in pass 0, for a memory buffer
 * and for a file. A store is opened with a pass number and closed with the number of the last
 * pass. The memory store must be the same object in both passes because it holds the bytes, while
 * a file store can be opened afresh from its path. The failure tests look at the returned status,
 * the error text and the dropped file handle.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "io/stats_store.h"

namespace zeb {
namespace {

// Byte k is i * 31 + k cut to 8 bits, so record 1 starts 31, 32, 33. Neighbouring records differ,
// which makes a lost or swapped one show up in the comparison.
std::vector<uint8_t> record(int i, size_t n = 184) {
  std::vector<uint8_t> r(n);
  for (size_t k = 0; k < n; ++k) r[k] = (uint8_t)(i * 31 + k);
  return r;
}

std::vector<uint8_t> contents(const stats_store& s) {
  const stats_bytes b = store_contents(&s);
  return std::vector<uint8_t>(b.data, b.data + b.size);
}

// Two passes of a memory store: the buffer grows one step at a time while
// records arrive, survives the first pass and is released after the second.
TEST(StatsStore, MemoryStoreGrowsInStepsAndSpansTwoPasses) {
  stats_store s{};
  ASSERT_EQ(store_open_memory(&s, 0), STORE_OK);
  EXPECT_EQ(s.capacity, 65536u);
  std::vector<uint8_t> all;
  for (int i = 0; i < 400; ++i) {
    const auto r = record(i);
    ASSERT_EQ(store_append(&s, r.data(), r.size()), STORE_OK);
    all.insert(all.end(), r.begin(), r.end());
    // 356 records fit in 65536 bytes, the 357th needs the second step.
    EXPECT_EQ(s.capacity, i < 356 ? 65536u : 131072u) << i;
  }
  EXPECT_EQ(contents(s), all);
  // Closing pass 0 with last pass 1 must keep the buffer, since pass 1 reads it from the same
  // object.
  store_close(&s, 1);
  ASSERT_EQ(store_open_memory(&s, 1), STORE_OK);
  EXPECT_EQ(contents(s), all);
  store_close(&s, 1);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.size, 0u);
}

// 200000 bytes pass three steps (196608), so one append must reach four (262144). The next 70000
// make 270000, which needs a fifth.
TEST(StatsStore, LargeAppendTakesAsManyStepsAsNeeded) {
  stats_store s{};
  ASSERT_EQ(store_open_memory(&s, 0), STORE_OK);
  const auto big = record(1, 200000), more = record(2, 70000);
  ASSERT_EQ(store_append(&s, big.data(), big.size()), STORE_OK);
  EXPECT_EQ(s.capacity, 4 * 65536u);
  ASSERT_EQ(store_append(&s, more.data(), more.size()), STORE_OK);
  EXPECT_EQ(s.capacity, 5 * 65536u);
  std::vector<uint8_t> all = big;
  all.insert(all.end(), more.begin(), more.end());
  EXPECT_EQ(contents(s), all);
  store_close(&s, 0);  // one pass: released at once
  EXPECT_EQ(s.data, nullptr);
}

TEST(StatsStore, FileStoreWritesThenReadsWhole) {
  const std::string path = testing::TempDir() + "stats_store_test.fpf";
  stats_store s{};
  ASSERT_EQ(store_open_file(&s, path.c_str(), 0), STORE_OK);
  std::vector<uint8_t> all;
  for (int i = 0; i < 3; ++i) {
    const auto r = record(i);
    ASSERT_EQ(store_append(&s, r.data(), r.size()), STORE_OK);
    all.insert(all.end(), r.begin(), r.end());
  }
  store_close(&s, 1);
  EXPECT_EQ(s.file, nullptr);

  // A fresh store knows nothing of the writes, so its bytes must come from the file.
  stats_store second{};
  ASSERT_EQ(store_open_file(&second, path.c_str(), 1), STORE_OK);
  EXPECT_EQ(contents(second), all);
  store_close(&second, 1);
  EXPECT_EQ(second.data, nullptr);
  std::remove(path.c_str());
}

TEST(StatsStore, FileStoreFailures) {
  stats_store s{};
  EXPECT_EQ(store_open_file(&s, "/nonexistent-dir/stats.fpf", 0), STORE_FAILED);
  EXPECT_EQ(store_open_file(&s, "/nonexistent-dir/stats.fpf", 1), STORE_FATAL);
  EXPECT_STREQ(s.error, "First-pass stats file does not exist!");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
  stats_store p{};
  EXPECT_EQ(store_open_file(&p, pipe_path.c_str(), 1), STORE_FATAL);
  EXPECT_STREQ(p.error, "First-pass stats file must be seekable!");
  EXPECT_EQ(p.file, nullptr);
  close(fds[0]);
  close(fds[1]);
}

// The records of a first pass that do not reach the file fail the store,
// whether the write or the closing flush meets the error.
TEST(StatsStore, FileWriteErrorsAreFatal) {
  stats_store s{};
  if (store_open_file(&s, "/dev/full", 0) != STORE_OK) GTEST_SKIP() << "/dev/full is not available";
  // /dev/full refuses writes, but these 184 bytes stay in the stdio buffer, so the error first
  // shows at the flush in store_close.
  const auto r = record(1);
  ASSERT_EQ(store_append(&s, r.data(), r.size()), STORE_OK) << "buffered";
  EXPECT_EQ(store_close(&s, 1), STORE_FATAL);
  EXPECT_STREQ(s.error, "Failed to write first-pass stats file");
  EXPECT_EQ(s.file, nullptr);

  stats_store u{};
  ASSERT_EQ(store_open_file(&u, "/dev/full", 0), STORE_OK);
  // Without buffering the append itself meets the device error. setvbuf has to come before any
  // other operation on the stream.
  std::setvbuf(u.file, nullptr, _IONBF, 0);
  EXPECT_EQ(store_append(&u, r.data(), r.size()), STORE_FATAL);
  EXPECT_STREQ(u.error, "Failed to write first-pass stats file");
  store_close(&u, 1);
}

}  // namespace
}  // namespace zeb
