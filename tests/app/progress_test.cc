// The time estimate of the progress line.
#include <gtest/gtest.h>

#include "app/progress.h"
#include "support/run_capture.h"

namespace zeb {
namespace {

TEST(Progress, FramesInAFileFromItsSizeAndTheFirstRecord) {
  const struct {
    int64_t length, data_start, first_end, frames;
  } cases[] = {
      {40 + 3 * 1006, 40, 40 + 1006, 3},  // Y4M: stream header, then "FRAME\n" + samples
      {40 + 3 * 1006 + 500, 40, 1046, 3}, // a picture cut short does not count
      {4 * 1000, 0, 1000, 4},             // raw: records from the start
      {1000, 0, 1000, 1},
      {0, 0, 1000, -1},                   // no size known
      {500, 0, 1000, -1},                 // smaller than the picture read from it
      {2000, 1000, 1000, -1},             // no record
      {2000, -1, 1000, -1},               // not a regular file
  };
  for (const auto& c : cases)
    EXPECT_EQ(frames_in_file(c.length, c.data_start, c.first_end), c.frames)
        << c.length << " " << c.data_start << " " << c.first_end;
}

TEST(Progress, FramesToEncodeFromTheInputAndTheLimit) {
  const struct {
    unsigned limit, skip;
    int64_t input, frames;
  } cases[] = {
      {0, 0, 10, 10}, {5, 0, 10, 5},  {20, 0, 10, 10}, {0, 3, 10, 7},
      {5, 2, 10, 3},  {5, 0, -1, 5},  {5, 2, -1, 3},   {0, 0, -1, -1},
      {2, 5, 10, 0},  {0, 12, 10, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frames_to_encode(c.limit, c.skip, c.input), c.frames)
        << "limit " << c.limit << " skip " << c.skip << " input " << c.input;
}

TEST(Progress, EtaFromTheRateAfterTheFirstFramesOut) {
  eta_state s;
  update_eta(&s, 100, 0, 900000);
  EXPECT_EQ(s.eta, -1) << "nothing out yet: the lookahead is filling";
  // The first two frames took 1 s with the lookahead: 0.5 s each for 98.
  update_eta(&s, 100, 2, 1000000);
  EXPECT_EQ(s.eta, 49);
  // Ten more in 1 s: 0.1 s each from now on, whatever the start cost.
  update_eta(&s, 100, 12, 2000000);
  EXPECT_EQ(s.eta, 9) << "88 x 0.1 s, rounded";
  update_eta(&s, 100, 100, 10000000);
  EXPECT_EQ(s.eta, 0);
  update_eta(&s, 100, 101, 10100000);
  EXPECT_EQ(s.eta, 0) << "a first pass's closing record is no frame more to wait for";

  eta_state unknown_total;
  update_eta(&unknown_total, -1, 5, 1000000);
  EXPECT_EQ(unknown_total.eta, -1);
  // Long runs: 2 h per frame for 10^6 frames does not overflow.
  eta_state big;
  update_eta(&big, 1000001, 1, 7200000000ull);
  update_eta(&big, 1000001, 2, 14400000000ull);
  EXPECT_EQ(big.eta, 7200 * 999999ll);
}

TEST(Progress, TimeField) {
  EXPECT_EQ(test::capture_stderr([] { print_time("ETA", -1); }), "[ETA  unknown] ");
  EXPECT_EQ(test::capture_stderr([] { print_time("ETA", 3723); }), "[ETA  1:02:03] ");
  EXPECT_EQ(test::capture_stderr([] { print_time("ETA", 0); }), "[ETA  0:00:00] ");
  EXPECT_EQ(test::capture_stderr([] { print_time("ETA", 100 * 3600 + 59); }), "[ETA 100:00:59] ");
}

}  // namespace
}  // namespace zeb
