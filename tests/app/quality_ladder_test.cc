// In fixed-quality mode a higher --cq-level must give a smaller stream and a
// lower PSNR, at every speed: a quantizer mapping, rd multiplier or rate
// table that runs the wrong way breaks this long before it shows as a
// mismatch.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace zeb {
namespace {

struct rung {
  long bytes = -1;
  double psnr = -1;
};

rung encode_at(int speed, int cq_level) {
  const std::string out = "ladder_s" + std::to_string(speed) + "_q" + std::to_string(cq_level) + ".ivf";
  const std::string cmd = std::string(ZEB_BINARY_DIR) + "/zebenc --passes=1 --end-usage=q --psnr --limit=2" +
                          " --cpu-used=" + std::to_string(speed) + " --cq-level=" + std::to_string(cq_level) +
                          " -o " + out + " " + test::data_path("odd_161x97_8.y4m") + " 2>&1";
  rung r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  const std::string key = "Stream 0 PSNR (Overall/Avg/Y/U/V) ";
  const size_t at = text.rfind(key);
  if (at != std::string::npos) r.psnr = std::stod(text.substr(at + key.size()));
  if (FILE* f = std::fopen(out.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    r.bytes = std::ftell(f);
    std::fclose(f);
  }
  return r;
}

class QualityLadder : public ::testing::TestWithParam<int> {};

TEST_P(QualityLadder, SizeAndPsnrFallAsTheLevelRises) {
  const int speed = GetParam();
  const std::vector<int> levels = {4, 20, 36, 52, 63};
  rung prev;
  for (size_t i = 0; i < levels.size(); ++i) {
    const rung r = encode_at(speed, levels[i]);
    ASSERT_GT(r.bytes, 0) << "cq-level " << levels[i];
    ASSERT_GT(r.psnr, 0) << "cq-level " << levels[i];
    if (i > 0) {
      EXPECT_LT(r.bytes, prev.bytes) << "cq-level " << levels[i - 1] << " -> " << levels[i];
      EXPECT_LT(r.psnr, prev.psnr) << "cq-level " << levels[i - 1] << " -> " << levels[i];
    }
    prev = r;
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, QualityLadder, ::testing::Values(4, 8));

}  // namespace
}  // namespace zeb
