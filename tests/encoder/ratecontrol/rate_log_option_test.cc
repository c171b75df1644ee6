// zebenc --rate-log: one line per coded or dropped frame with the fields
// scripts/rc_report.py reads, matching the stream written, and the stream
// itself the same as without the option.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/codec_list.h"
#include "support/run_capture.h"
#include "support/test_util.h"

namespace zeb {
namespace {

std::vector<std::map<std::string, std::string>> rate_lines(const std::string& err) {
  std::vector<std::map<std::string, std::string>> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("rate ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    std::map<std::string, std::string> rec;
    std::string f;
    while (fields >> f) {
      const size_t eq = f.find('=');
      if (eq != std::string::npos) rec[f.substr(0, eq)] = f.substr(eq + 1);
    }
    lines.push_back(rec);
  }
  return lines;
}

TEST(RateLogOption, OneLinePerFrameMatchingTheStream) {
  test::temp_dir dir;
  const std::string in = test::data_path("odd_161x97_8.y4m");
  // A target this low empties the buffer on the key frame: frames are dropped.
  const std::vector<std::string> common = {"-q", "--ivf", "--passes=1", "--end-usage=cbr", "--target-bitrate=20",
                                           "--drop-frame=60", "--cpu-used=8", "--lag-in-frames=0"};
  std::vector<std::string> with = common, without = common;
  with.insert(with.end(), {"--rate-log", "-o", dir.file("a.ivf"), in});
  without.insert(without.end(), {"-o", dir.file("b.ivf"), in});
  const test::run_result a = test::run_zebenc(with, builtin_codecs());
  const test::run_result b = test::run_zebenc(without, builtin_codecs());
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.err.find("rate "), std::string::npos);
  const std::string stream = test::read_file(dir.file("a.ivf"));
  EXPECT_EQ(stream, test::read_file(dir.file("b.ivf")));

  const auto lines = rate_lines(a.err);
  ASSERT_EQ(lines.size(), 8u) << a.err;
  int64_t bits = 0;
  int dropped = 0;
  SCOPED_TRACE(a.err);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto r = lines[i];
    for (const char* k : {"stream", "frame", "type", "shown", "q", "floor", "ceiling", "recodes", "target", "size",
                          "bandwidth", "buffer", "optimal", "max"})
      EXPECT_EQ(r.count(k), 1u) << k;
    EXPECT_EQ(std::stoi(r["frame"]), (int)i);
    EXPECT_EQ(r["type"], i == 0 ? "key" : r["type"] == "dropped" ? "dropped" : "inter");
    if (r["type"] == "dropped") {
      ++dropped;
      EXPECT_EQ(r["size"], "0");
    } else {
      EXPECT_LE(std::stoi(r["floor"]), std::stoi(r["q"]));
      EXPECT_LE(std::stoi(r["q"]), std::stoi(r["ceiling"]));
    }
    bits += std::stoll(r["size"]);
  }
  EXPECT_GT(dropped, 0);
  // IVF: a 32-byte file header and 12 bytes in front of every frame.
  const size_t frames_written = lines.size() - dropped;
  EXPECT_EQ((int64_t)(stream.size() - 32 - 12 * frames_written) * 8, bits);
}

}  // namespace
}  // namespace zeb
