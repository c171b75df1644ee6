// One-pass frame roles through the frame driver: key frames, golden
// refreshes, hidden alt-refs and their overlays, the header fields of inter
// frames and frame dropping. The blocks are coded by the fakes, so only the
// frame-level decisions are under test here.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "codec_api/encoder_iface.h"
#include "codec_api/picture_buffer.h"
#include "encoder/compressor.h"
#include "support/encoder_fakes.h"

namespace zeb {
namespace {

constexpr int64_t TICK = 333333;  // 30 frames per second

struct settings {
  int end_usage = ZEB_VBR;
  unsigned lag = 25;
  unsigned auto_alt_ref = 1;
  unsigned kf_max = 9999;
  bool kf_disabled = false;
  unsigned error_resilient = 0;
  unsigned frame_parallel = 1;
  unsigned disable_tempmv = 0;
  unsigned drop = 0;
  unsigned bitrate = 256;
  unsigned resize_mode = 0, resize_den = 8, resize_kf_den = 8;
  int frames = 45;
  std::set<int> requested_keys;  // pictures pushed with the force-key flag
};

// What the driver decided for one coded frame.
struct frame_event {
  int pts;
  bool shown;
  size_t size;
  int type;
  uint8_t refresh_mask, ref_flags, alt_sign;
  int context_slot;
  uint8_t error_resilient, no_backward_update, use_previous_mvs;
  uint32_t frame_id;
  int target;
  int coded_buffer, golden_buffer;
  uint32_t frame_counter;
  bool refs_fit;  // every name of an inter frame points at a frame of its size
};

struct role_run {
  buffer_pool pool;
  compressor* cpi = nullptr;
  std::vector<frame_event> events;

  explicit role_run(const settings& s, const frame_coding_ops* ops = test::fake_coding::inter_ops()) {
    enc_config cfg{};
    default_enc_config(&xr1_encoder_interface, &cfg, 0);
    cfg.g_w = cfg.g_h = 32;
    cfg.rc_end_usage = s.end_usage;
    cfg.g_lag_in_frames = s.lag;
    cfg.kf_max_dist = s.kf_max;
    if (s.kf_disabled) cfg.kf_mode = ZEB_KF_DISABLED;
    cfg.g_error_resilient = s.error_resilient;
    cfg.rc_dropframe_thresh = s.drop;
    cfg.rc_target_bitrate = s.bitrate;
    cfg.rc_resize_mode = s.resize_mode;
    cfg.rc_resize_denominator = s.resize_den;
    cfg.rc_resize_kf_denominator = s.resize_kf_den;
    extra_config e = default_extra_config();
    e.enable_auto_alt_ref = s.auto_alt_ref;
    e.parallel_frames = s.frame_parallel;
    e.disable_tempmv = s.disable_tempmv;
    compressor_config oxcf{};
    EXPECT_EQ(map_encoder_config(cfg, e, 0, &oxcf), STATUS_OK);
    cpi = compressor_create(&oxcf, &pool, ops);
    EXPECT_NE(cpi, nullptr);
    const size_t room = 1 << 20;
    block_ptr<uint8_t[]> out(static_cast<uint8_t*>(block_alloc(room)));
    for (int i = 0; i <= s.frames; ++i) {
      const bool flush = i == s.frames;
      if (!flush) {
        image_desc img{};
        test::make_picture(&img, 32, 32, i);
        frame_buffer fb{};
        picture_as_frame_buffer(&img, &fb);
        const uint32_t flags = s.requested_keys.count(i) ? (uint32_t)SOURCE_FLAG_FORCE_KEY : 0u;
        EXPECT_EQ(run_armed(&cpi->err, [&] { return compressor_push_picture(cpi, flags, &fb, i * TICK, (i + 1) * TICK); }),
                  0);
        picture_free(&img);
      }
      coded_frame f;
      while (run_armed(&cpi->err, [&] { return compressor_encode_next(cpi, out.get(), room, flush, &f); }) == 0)
        record(f);
    }
  }
  ~role_run() {
    compressor_destroy(cpi);
    pool_destroy(&pool);
  }

  void record(const coded_frame& f) {
    const frame_header& h = cpi->common.hdr;
    uint8_t sign[8];
    reference_sign_bias(cpi, sign);
    bool fit = true;
    for (int r = 1; r <= 7 && h.is_inter; ++r) {
      const ref_slot_info& s = cpi->common.slots[h.ref_slot[r]];
      fit &= s.buffer >= 0 && s.width == h.width && s.height == h.height;
    }
    events.push_back({(int)(f.ts_start / TICK), f.shown != 0, f.size, cpi->group.entries[0].update_type,
                      h.refresh_mask, cpi->ref_frame_flags, sign[7], h.context_slot, h.error_resilient,
                      h.no_backward_update, h.use_previous_mvs, h.current_frame_id, cpi->rc.base_frame_target,
                      cpi->common.cur_buffer, cpi->common.slots[cpi->refs.golden_slot].buffer,
                      cpi->common.frame_counter, fit});
  }

  std::vector<int> pts_of(int type) const {
    std::vector<int> v;
    for (const frame_event& e : events)
      if (e.type == type && e.size > 0) v.push_back(e.pts);
    return v;
  }
};

int bits_set(uint8_t v) { return __builtin_popcount(v); }

// Every picture is shown once, in order; every hidden frame is an alt-ref
// whose picture is shown later as its overlay, after the pictures before it.
void expect_well_formed(const std::vector<frame_event>& ev, int frames) {
  int next_shown = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    const frame_event& e = ev[i];
    if (e.shown) {
      EXPECT_EQ(e.pts, next_shown++) << "event " << i;
      EXPECT_NE(e.type, UPDATE_ALTREF) << e.pts;
      continue;
    }
    EXPECT_EQ(e.type, UPDATE_ALTREF) << "hidden frame " << e.pts;
    size_t j = i + 1;
    while (j < ev.size() && !(ev[j].shown && ev[j].pts == e.pts)) {
      EXPECT_TRUE(ev[j].shown) << "a second hidden frame inside the group of " << e.pts;
      ++j;
    }
    ASSERT_LT(j, ev.size()) << "the alt-ref of " << e.pts << " is never shown";
    EXPECT_EQ(ev[j].type, UPDATE_OVERLAY) << e.pts;
    // The overlay writes the slot that holds the alt-ref and so becomes
    // golden.
    EXPECT_EQ(ev[j].refresh_mask, e.refresh_mask) << e.pts;
    EXPECT_EQ(ev[j].golden_buffer, ev[j].coded_buffer) << e.pts;
    EXPECT_EQ(j, i + (size_t)(e.pts - ev[i - 1].pts)) << "pictures between " << ev[i - 1].pts << " and " << e.pts;
  }
  EXPECT_EQ(next_shown, frames);
}

TEST(OnePassGroups, AltRefOpensEachGroupAndItsPictureComesBackAsOverlay) {
  settings s;
  s.frames = 45;
  role_run run(s);
  const auto& ev = run.events;
  expect_well_formed(ev, s.frames);
  const rate_state& rc = run.cpi->rc;
  const int n = rc.golden_interval;  // (4 + 16) / 2 at 30 fps with a lag of 25
  ASSERT_EQ(n, 10);
  // The last group's alt-ref would lie past the end of the input.
  EXPECT_EQ(run.pts_of(UPDATE_ALTREF), (std::vector<int>{10, 20, 30, 40}));
  EXPECT_EQ(run.pts_of(UPDATE_OVERLAY), (std::vector<int>{10, 20, 30, 40}));
  EXPECT_EQ(run.pts_of(UPDATE_KEY), (std::vector<int>{0}));
  EXPECT_EQ(ev[0].refresh_mask, 0xFF);

  const int floor_bits = std::max(rc.min_frame_bits, rc.mean_frame_bits >> 5);
  for (const frame_event& e : ev) {
    switch (e.type) {
      case UPDATE_ALTREF:
        EXPECT_EQ(bits_set(e.refresh_mask), 1);
        EXPECT_EQ(e.context_slot, 1);
        EXPECT_EQ(e.alt_sign, 0) << e.pts;
        EXPECT_EQ(e.target, (int)((int64_t)rc.mean_frame_bits * n * 10 / (n + 9)));
        break;
      case UPDATE_OVERLAY:
        EXPECT_EQ(bits_set(e.refresh_mask), 1);
        EXPECT_EQ(e.context_slot, 2);
        EXPECT_EQ(e.target, floor_bits) << "an overlay costs the least a frame may";
        break;
      case UPDATE_LAST:
        EXPECT_EQ(bits_set(e.refresh_mask), 1);
        EXPECT_EQ(e.context_slot, 0);
        EXPECT_EQ(e.target, std::max((int)((int64_t)rc.mean_frame_bits * n / (n + 9)), floor_bits));
        // Inside a group the alt-ref is a future picture.
        if (e.pts < 40) {
EXPECT_EQ(e.alt_sign, 1) << e.pts;}
        break;
      default: break;
    }
  }
  // Right after the key frame every name holds it: only last is usable.
  EXPECT_EQ(ev[1].ref_flags, REF_FLAG_LAST);
  // The first picture after the alt-ref predicts from the key frame (last)
  // and the alt-ref.
  EXPECT_EQ(ev[2].ref_flags, REF_FLAG_LAST | REF_FLAG_ALT);
}

TEST(OnePassGroups, WithoutAltRefsGoldenRefreshesEveryInterval) {
  struct group_case {
    int end_usage;
    unsigned lag, auto_alt_ref;
  };
  const group_case cases[] = {{ZEB_VBR, 0, 1}, {ZEB_CBR, 0, 1}, {ZEB_VBR, 25, 0}, {ZEB_CBR, 25, 1}};
  for (const auto& c : cases) {
    settings s;
    s.end_usage = c.end_usage;
    s.lag = c.lag;
    s.auto_alt_ref = c.auto_alt_ref;
    s.frames = 35;
    role_run run(s);
    SCOPED_TRACE(testing::Message() << "usage " << c.end_usage << " lag " << c.lag << " arf " << c.auto_alt_ref);
    expect_well_formed(run.events, s.frames);
    EXPECT_TRUE(run.pts_of(UPDATE_ALTREF).empty());
    const int n = run.cpi->rc.golden_interval;
    std::vector<int> expected;
    for (int p = n; p < s.frames; p += n) expected.push_back(p);
    EXPECT_EQ(run.pts_of(UPDATE_GOLDEN), expected);
    for (const frame_event& e : run.events) {
      if (e.type == UPDATE_GOLDEN) {
        // A golden frame is also the next last frame.
        EXPECT_EQ(bits_set(e.refresh_mask), 2) << e.pts;
        EXPECT_EQ(e.golden_buffer, e.coded_buffer) << e.pts;
        EXPECT_EQ(e.context_slot, 3) << e.pts;
      }
      EXPECT_EQ(e.alt_sign, 0) << e.pts;
    }
  }
}

TEST(KeyFrames, AFrameWithoutAReferenceOfItsSizeIsAKeyFrame) {
  struct resize_case {
    unsigned mode, den, kf_den, lag;
    bool all_key;
  };
  // A random size per frame leaves an alt-ref's overlay at another size:
  // that mode runs without lag.
  const resize_case cases[] = {{1, 16, 16, 25, false}, {1, 16, 8, 25, true}, {2, 8, 8, 0, false}};
  for (const auto& c : cases) {
    settings s;
    s.lag = c.lag;
    s.resize_mode = c.mode;
    s.resize_den = c.den;
    s.resize_kf_den = c.kf_den;
    s.frames = 30;
    role_run run(s);
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.den << " " << c.kf_den);
    expect_well_formed(run.events, s.frames);
    int inter = 0;
    for (const frame_event& e : run.events) {
      EXPECT_TRUE(e.refs_fit) << e.pts;
      inter += e.type != UPDATE_KEY;
    }
    if (c.all_key) {
      EXPECT_EQ(inter, 0);
    } else {
      EXPECT_GT(inter, 0);
    }
  }
}

TEST(KeyFrames, IntervalRequestsAndDisabling) {
  struct key_case {
    const char* name;
    unsigned kf_max;
    bool disabled;
    unsigned lag;
    std::set<int> requested;
    std::vector<int> keys;
  };
  std::vector<int> every;
  for (int i = 0; i < 30; ++i) every.push_back(i);
  const key_case cases[] = {
      {"interval 7", 7, false, 0, {}, {0, 7, 14, 21, 28}},
      {"interval 7 with alt-refs", 7, false, 25, {}, {0, 7, 14, 21, 28}},
      {"interval 0: every frame", 0, false, 25, {}, every},
      {"requests", 9999, false, 25, {5, 13}, {0, 5, 13}},
      {"disabled", 5, true, 25, {}, {0}},
      {"disabled but requested", 5, true, 0, {12}, {0, 12}},
  };
  for (const auto& c : cases) {
    settings s;
    s.kf_max = c.kf_max;
    s.kf_disabled = c.disabled;
    s.lag = c.lag;
    s.requested_keys = c.requested;
    s.frames = 30;
    role_run run(s);
    SCOPED_TRACE(c.name);
    expect_well_formed(run.events, s.frames);
    EXPECT_EQ(run.pts_of(UPDATE_KEY), c.keys);
    // A block coder without inter frames codes every frame as a key frame.
    role_run intra(s, test::fake_coding::ops());
    EXPECT_EQ(intra.pts_of(UPDATE_KEY), every);
    for (const frame_event& e : run.events)
      if (e.type == UPDATE_KEY) {
EXPECT_EQ(e.refresh_mask, 0xFF);}
  }
}

TEST(InterHeader, ResilienceParallelDecodingAndTemporalVectors) {
  struct header_case {
    const char* name;
    unsigned error_resilient, frame_parallel, disable_tempmv;
    uint8_t er, no_backward, prev_mvs;
  };
  const header_case cases[] = {
      {"defaults", 0, 1, 0, 0, 1, 1},
      {"backward adaptation", 0, 0, 0, 0, 0, 1},
      {"error resilient", 1, 0, 0, 1, 1, 0},
      {"no temporal vectors", 0, 0, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    settings s;
    s.lag = 0;
    s.error_resilient = c.error_resilient;
    s.frame_parallel = c.frame_parallel;
    s.disable_tempmv = c.disable_tempmv;
    s.frames = 12;
    role_run run(s);
    SCOPED_TRACE(c.name);
    const auto& ev = run.events;
    ASSERT_EQ(ev.size(), 12u);
    for (size_t i = 1; i < ev.size(); ++i) {
      EXPECT_EQ(ev[i].error_resilient, c.er);
      EXPECT_EQ(ev[i].no_backward_update, c.no_backward);
      EXPECT_EQ(ev[i].use_previous_mvs, c.prev_mvs);
      if (c.er) {
EXPECT_EQ(ev[i].context_slot, 0);}
      EXPECT_EQ(ev[i].frame_id, (ev[i - 1].frame_id + 1) & 0x7FFF);
    }
    EXPECT_EQ(ev[0].error_resilient, c.er);
  }
  // A frame after a hidden one cannot take the previous frame's vectors.
  settings lag;
  lag.frame_parallel = 0;
  lag.frames = 15;
  role_run run(lag);
  for (size_t i = 1; i < run.events.size(); ++i)
    EXPECT_EQ(run.events[i].use_previous_mvs, run.events[i - 1].shown ? 1 : 0) << run.events[i].pts;
}

TEST(FrameDropping, CbrDropsInterFramesWhileTheBufferIsLow) {
  // Frames far above the rate empty the buffer.
  test::scoped_scale scale(1 << 22);
  settings s;
  s.end_usage = ZEB_CBR;
  s.lag = 0;
  s.bitrate = 100;
  s.frames = 40;
  s.drop = 30;
  role_run run(s);
  int dropped = 0;
  uint32_t last_id = 0;
  for (size_t i = 0; i < run.events.size(); ++i) {
    const frame_event& e = run.events[i];
    EXPECT_EQ(e.frame_counter, i + 1) << "dropped frames count as coded";
    if (e.size == 0) {
      ++dropped;
      EXPECT_NE(e.type, UPDATE_KEY);
      continue;
    }
    // Frame ids run on over the dropped frames, which the stream never sees.
    if (i > 0) {
EXPECT_EQ(e.frame_id, (last_id + 1) & 0x7FFF);}
    last_id = e.frame_id;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, s.frames);

  s.drop = 0;
  role_run kept(s);
  for (const frame_event& e : kept.events) EXPECT_GT(e.size, 0u);
}

}  // namespace
}  // namespace zeb

namespace zeb {
namespace {

// Sizes that fall with the quantizer step as the size model assumes, key
// frames half as dear again: the shape rate control regulates, at a scale
// it has to learn.
size_t stepped_pack(compressor* cpi, uint8_t* dest, size_t room) {
  const frame_header& h = cpi->common.hdr;
  const double step = q_value(h.quant.base_q, 8);
  size_t n = h.show_stored_frame ? 2 : (size_t)(2000000.0 * (h.is_inter ? 1.0 : 1.5) / (step * step + 40 * step));
  n = std::clamp<size_t>(n, 1, room);
  for (size_t i = 0; i < n; ++i) dest[i] = (uint8_t)i;
  return n;
}

TEST(RateLanding, InterFramesMeetTheTargetsOfTheirRoles) {
  struct landing_case {
    int end_usage;
    unsigned lag;
  };
  const landing_case cases[] = {{ZEB_VBR, 0}, {ZEB_VBR, 25}, {ZEB_CBR, 0}, {ZEB_CBR, 25}, {ZEB_CQ, 25}};
  const frame_coding_ops ops = {test::fake_coding::inter_ops()->code_frame, stepped_pack, nullptr, nullptr, 1};
  for (const auto& c : cases) {
    settings s;
    s.end_usage = c.end_usage;
    s.lag = c.lag;
    s.frames = 150;
    s.bitrate = 20;  // about half a bit per sample
    role_run run(s, &ops);
    SCOPED_TRACE(testing::Message() << "usage " << c.end_usage << " lag " << c.lag);
    int roles = 0;
    for (const frame_event& e : run.events) {
      if (e.pts < 20) continue;  // the size model learns during the first groups
      const double ratio = e.size * 8.0 / e.target;
      switch (e.type) {
        case UPDATE_LAST:
        case UPDATE_GOLDEN:
          EXPECT_NEAR(ratio, 1.0, 0.1) << e.pts << " type " << e.type;
          break;
        case UPDATE_ALTREF:
          EXPECT_NEAR(ratio, 1.0, 0.25) << e.pts;
          break;
        case UPDATE_OVERLAY:
          EXPECT_LE(ratio, 1.0) << e.pts;
          break;
        default: ADD_FAILURE() << "type " << e.type << " at " << e.pts;
      }
      roles |= 1 << e.type;
    }
    const int boosted = c.end_usage == ZEB_CBR || c.lag == 0 ? 1 << UPDATE_GOLDEN : 1 << UPDATE_ALTREF | 1 << UPDATE_OVERLAY;
    EXPECT_EQ(roles, 1 << UPDATE_LAST | boosted);
  }
}

}  // namespace
}  // namespace zeb
