/*
 * Checks a queue that holds copies of input pictures until the encoder takes them. The tests
 * create a queue, push frame buffers with queue_push_picture, peek with queue_look_ahead, remove
 * the oldest entry with queue_take_next and finally destroy the queue. One slot is always held
 * back, so the entry popped last can still be read at index -1. Without draining, a pop succeeds
 * only when all the other slots are filled.
 */
#include "encoder/lookahead.h"

#include <gtest/gtest.h>

#include "support/encoder_fakes.h"
#include "codec_api/picture_buffer.h"

namespace zeb {
namespace {

struct picture {
  image_desc img{};
  frame_buffer fb{};
  // The order matters: fb is filled from img, so img has to be made first. The destructor frees
  // img alone.
  picture(unsigned w, unsigned h, int seed) {
    test::make_picture(&img, w, h, seed);
    picture_as_frame_buffer(&img, &fb);
  }
  ~picture() { picture_free(&img); }
};

TEST(Lookahead, NoLagKeepsTwoSlotsAndPopsAtOnce) {
  lookahead_queue* q = queue_create(32, 32, 1, 1, false, 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->max_size, 2);
  picture p(32, 32, 1);
  EXPECT_EQ(queue_take_next(q, false), nullptr);
  ASSERT_EQ(queue_push_picture(q, &p.fb, 0, 10, false, 0), 0);
  EXPECT_EQ(queue_push_picture(q, &p.fb, 10, 20, false, 0), 1);  // one slot stays back
  lookahead_entry* e = queue_take_next(q, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ts_start, 0);
  EXPECT_EQ(queue_look_ahead(q, -1), e);  // the entry popped last stays readable
  queue_destroy(q);
}

TEST(Lookahead, WaitsUntilFullUnlessDraining) {
  lookahead_queue* q = queue_create(32, 32, 1, 1, false, 3);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->max_size, 4);
  picture p(32, 32, 2);
  // Only the second picture carries flag 1, which proves below that index 1 is the second oldest
  // waiting entry. Two pictures are one short of the three this queue waits for.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(queue_push_picture(q, &p.fb, i, i + 1, false, i == 1 ? 1u : 0u), 0);
  EXPECT_EQ(queue_take_next(q, false), nullptr);
  EXPECT_EQ(queue_look_ahead(q, 1)->flags, 1u);
  EXPECT_EQ(queue_look_ahead(q, 2), nullptr);
  EXPECT_EQ(queue_look_ahead(q, -2), nullptr);
  ASSERT_EQ(queue_push_picture(q, &p.fb, 2, 3, false, 0), 0);
  EXPECT_EQ(queue_push_picture(q, &p.fb, 3, 4, false, 0), 1);
  EXPECT_EQ(queue_count(q), 3);
  EXPECT_EQ(queue_take_next(q, false)->ts_start, 0);
  EXPECT_EQ(queue_take_next(q, false), nullptr);  // no longer full
  EXPECT_EQ(queue_take_next(q, true)->ts_start, 1);
  EXPECT_EQ(queue_take_next(q, true)->ts_start, 2);
  EXPECT_EQ(queue_take_next(q, true), nullptr);
  // Wrapping: the write position has gone round the four slots.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queue_push_picture(q, &p.fb, 10 + i, 11 + i, false, 0), 0);
  // Counting the first push as slot 0, these three pictures went into slots 3, 0 and 1. Slot 2 was
  // the one held back, so timestamp 2 is still readable at -1.
  EXPECT_EQ(queue_look_ahead(q, 0)->ts_start, 10);
  EXPECT_EQ(queue_look_ahead(q, -1)->ts_start, 2);
  EXPECT_EQ(queue_take_next(q, false)->ts_start, 10);
  queue_destroy(q);
}

TEST(Lookahead, CopiesSamplesAndGrowsForLargerPictures) {
  lookahead_queue* q = queue_create(16, 16, 1, 1, false, 1);
  ASSERT_NE(q, nullptr);
  // The queue was created for 16x16, so this push has to enlarge the entry before copying.
  picture big(40, 24, 3);
  ASSERT_EQ(queue_push_picture(q, &big.fb, 0, 1, false, 0), 0);
  lookahead_entry* e = queue_take_next(q, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->img.fb.luma_crop_w, 40);
  EXPECT_EQ(e->img.fb.luma_crop_h, 24);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < fb_crop_h(e->img.fb, p); ++y)
      for (int x = 0; x < fb_crop_w(e->img.fb, p); ++x)
        ASSERT_EQ(fb_plane(e->img.fb, p)[y * fb_stride(e->img.fb, p) + x],
                  big.img.planes[p][y * big.img.stride[p] + x]);
  // Borders are filled from the edge samples.
  EXPECT_EQ(e->img.fb.plane_y[-1], e->img.fb.plane_y[0]);
  queue_destroy(q);
}

TEST(Lookahead, WidensEightBitPicturesForSixteenBitQueues) {
  lookahead_queue* q = queue_create(16, 16, 1, 1, true, 0);
  ASSERT_NE(q, nullptr);
  picture p(16, 16, 4);
  ASSERT_EQ(queue_push_picture(q, &p.fb, 0, 1, true, 0), 0);
  lookahead_entry* e = queue_take_next(q, false);
  ASSERT_NE(e, nullptr);
  // Widening keeps the sample value; it is not scaled up to the larger type.
  EXPECT_EQ(samples16(e->img.fb.plane_y)[5], p.img.planes[0][5]);
  queue_destroy(q);
}

}  // namespace
}  // namespace zeb
