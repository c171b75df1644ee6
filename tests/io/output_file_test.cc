// Telling files apart by identity and creating outputs so that a failed run
// knows what it may remove.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "io/output_file.h"
#include "support/run_capture.h"

namespace zeb {
namespace {

using test::temp_dir;
using test::write_file;

TEST(FileIdentity, LinksAreTheSameFileDevicesAreHarmless) {
  temp_dir dir;
  const std::string a = dir.file("a.y4m"), b = dir.file("b.y4m");
  write_file(a, "picture data");
  write_file(b, "picture data");
  ASSERT_EQ(link(a.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), dir.file("soft").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("soft").c_str(), dir.file("soft2").c_str()), 0);
  const struct {
    std::string x, y;
    bool same;
  } cases[] = {
      {a, a, true},
      {a, dir.file("hard"), true},
      {a, dir.file("soft"), true},
      {dir.file("soft2"), dir.file("hard"), true},
      {dir.path + "/./a.y4m", a, true},
      {a, b, false},                        // equal content, another file
      {a, dir.file("missing"), false},      // not there yet: cannot be the input
      {"/dev/null", "/dev/null", false},     // a device keeps nothing to overwrite
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x + " / " + c.y);
    EXPECT_EQ(same_file(identify_file(c.x.c_str(), -1), identify_file(c.y.c_str(), -1)), c.same);
  }
  // An open stream, and "-" for a standard descriptor.
  FILE* f = std::fopen(dir.file("hard").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(same_file(identify_stream(f), identify_file(a.c_str(), -1)));
  EXPECT_TRUE(same_file(identify_file("-", fileno(f)), identify_file(a.c_str(), -1)));
  EXPECT_FALSE(identify_file("-", -1).known) << "without a descriptor \"-\" is a file name";
  std::fclose(f);
}

TEST(OutputFile, CreatedOnlyWhenItWasNotThere) {
  temp_dir dir;
  const std::string fresh = dir.file("new.ivf"), old = dir.file("old.ivf");
  write_file(old, "previous content");
  bool created = false;
  FILE* f = open_output_file(fresh.c_str(), &created);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(std::fputs("x", f), 1);
  EXPECT_TRUE(close_output_file(f));
  EXPECT_EQ(test::read_file(fresh), "x");

  f = open_output_file(old.c_str(), &created);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(created);
  EXPECT_TRUE(close_output_file(f));
  EXPECT_EQ(test::read_file(old), "") << "opened for writing: truncated";

  EXPECT_EQ(open_output_file(dir.file("no/such/dir").c_str(), &created), nullptr);
  EXPECT_FALSE(created);
  EXPECT_EQ(open_output_file("-", &created), stdout);
  EXPECT_FALSE(created);
}

// A write that fails in the buffer shows when the stream is closed.
TEST(OutputFile, CloseReportsBufferedWriteErrors) {
  bool created = true;
  FILE* f = open_output_file("/dev/full", &created);
  if (!f) GTEST_SKIP() << "/dev/full is not available";
  EXPECT_FALSE(created) << "a device is never the run's to remove";
  EXPECT_EQ(std::fwrite("abc", 1, 3, f), 3u) << "still in the buffer";
  EXPECT_FALSE(close_output_file(f));
}

}  // namespace
}  // namespace zeb
