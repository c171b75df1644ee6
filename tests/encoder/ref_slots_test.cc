#include "encoder/ref_slots.h"

#include <gtest/gtest.h>

#include <string>

#include "encoder/encoder.h"
#include "support/encoder_fakes.h"

namespace zeb {
namespace {

int refs_of(const compressor* cpi, int buffer) {
  std::lock_guard<std::mutex> lock(cpi->common.pool->lock);
  return cpi->common.pool->frames[buffer].ref_count;
}

int buffer_of(const compressor* cpi, int name) { return cpi->common.slots[slot_of(cpi->refs, name)].buffer; }

// Makes the next frame an inter frame of the given update type coded into
// a fresh pool buffer, and runs the slot update.
int code_inter(compressor* cpi, int type, bool shown = true, uint8_t* mask = nullptr) {
  codec_common& cm = cpi->common;
  if (cm.cur_buffer >= 0) pool_release(cm.pool, cm.cur_buffer);
  cm.cur_buffer = pool_take_free(cm.pool);
  cpi->frame_is_key = 0;
  cm.hdr.is_inter = 1;
  cm.hdr.is_shown = shown;
  set_refresh_flags(cpi, type);
  if (mask) *mask = refresh_mask(cpi);
  update_reference_slots(cpi);
  return cm.cur_buffer;
}

TEST(ReferenceSlots, KeyFrameFillsSevenSlotsAndLeavesTheSpare) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  codec_common& cm = cpi->common;
  ASSERT_GT(tc.encode(1, 0, 333333), 0u);
  // Something sits in the spare slot when the next key frame comes.
  const int spare = pool_take_free(cm.pool);
  cm.slots[cpi->refs.spare_slot].buffer = spare;
  ASSERT_GT(tc.encode(2, 333333, 666666), 0u);
  const int key = cm.cur_buffer;
  for (int name = 1; name <= 7; ++name) EXPECT_EQ(buffer_of(cpi, name), key) << name;
  EXPECT_EQ(cm.slots[7].buffer, spare);
  EXPECT_EQ(refs_of(cpi, key), 1 + 7);  // the coding reference and seven slots
  // Every name holds the same buffer: only ref_last stays usable.
  EXPECT_EQ(reference_mask(cpi), REF_FLAG_LAST);
  EXPECT_EQ(refresh_mask(cpi), 0xFF);
}

TEST(ReferenceSlots, InterFrameRotatesTheLastThree) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  ASSERT_GT(tc.encode(1, 0, 333333), 0u);
  const int key = cpi->common.cur_buffer;
  const int n1 = code_inter(cpi, UPDATE_LAST);
  EXPECT_EQ(buffer_of(cpi, 1), n1);
  EXPECT_EQ(buffer_of(cpi, 2), key);
  const int slot_written = cpi->refs.last_slots[2];
  uint8_t mask = 0;
  const int n2 = code_inter(cpi, UPDATE_LAST, true, &mask);
  EXPECT_EQ(mask, 1u << slot_written);
  EXPECT_EQ(cpi->common.slots[slot_written].buffer, n2);
  EXPECT_EQ(buffer_of(cpi, 1), n2);
  EXPECT_EQ(buffer_of(cpi, 2), n1);
  EXPECT_EQ(buffer_of(cpi, 3), key);
  EXPECT_EQ(buffer_of(cpi, 4), key);  // golden untouched
  // Golden, last3, backward and alt2 all hold the key frame, as does alt:
  // of those only alt stays.
  EXPECT_EQ(reference_mask(cpi), REF_FLAG_LAST | REF_FLAG_LAST2 | REF_FLAG_ALT);
}

TEST(ReferenceSlots, LastBipredMakesTheBackwardReferenceLast) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  ASSERT_GT(tc.encode(1, 0, 333333), 0u);
  code_inter(cpi, UPDATE_LAST);
  code_inter(cpi, UPDATE_LAST);
  const int bwd = code_inter(cpi, UPDATE_BACKWARD, false);
  EXPECT_EQ(buffer_of(cpi, 5), bwd);
  const int old_last3 = buffer_of(cpi, 3);
  const int refs_before = refs_of(cpi, old_last3);
  const int lb = code_inter(cpi, UPDATE_LAST_BIPRED);
  EXPECT_EQ(buffer_of(cpi, 1), bwd);
  EXPECT_EQ(buffer_of(cpi, 2), lb);
  // The old ref_last3 slot took the new frame, so its buffer lost a user.
  EXPECT_EQ(refs_of(cpi, old_last3), refs_before - 1);
}

TEST(ReferenceSlots, OverlayKeepsTheAltRefAsGolden) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  ASSERT_GT(tc.encode(1, 0, 333333), 0u);
  const int arf = code_inter(cpi, UPDATE_ALTREF, false);
  EXPECT_EQ(buffer_of(cpi, 7), arf);
  const int alt_slot = cpi->refs.alt_slot, golden_slot = cpi->refs.golden_slot;
  // The overlay's golden refresh writes the alt-ref's slot ...
  codec_common& cm = cpi->common;
  pool_release(cm.pool, cm.cur_buffer);
  cm.cur_buffer = pool_take_free(cm.pool);
  cpi->frame_is_key = 0;
  cm.hdr.is_shown = 1;
  set_refresh_flags(cpi, UPDATE_OVERLAY);
  EXPECT_EQ(refresh_mask(cpi), 1u << alt_slot);
  update_reference_slots(cpi);
  // ... and the slots swap: the alt-ref picture becomes golden.
  EXPECT_EQ(cpi->refs.golden_slot, alt_slot);
  EXPECT_EQ(cpi->refs.alt_slot, golden_slot);
  EXPECT_EQ(buffer_of(cpi, 4), cm.cur_buffer);
  EXPECT_EQ(cpi->refs.alt_ref_slots[0], golden_slot);
}

TEST(ReferenceSlots, UpdateTypesSetTheirRefreshFlags) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  struct expect_case {
    int type;
    refresh_flags flags;
    int overlay;
  };
  const expect_case cases[] = {
      {UPDATE_KEY, {1, 1, 1, 1, 1}, 0},      {UPDATE_LAST, {1, 0, 0, 0, 0}, 0},
      {UPDATE_GOLDEN, {1, 1, 0, 0, 0}, 0},   {UPDATE_ALTREF, {0, 0, 0, 0, 1}, 0},
      {UPDATE_OVERLAY, {0, 1, 0, 0, 0}, 1},  {UPDATE_BACKWARD, {0, 0, 1, 0, 0}, 0},
      {UPDATE_INNER_ALTREF, {0, 0, 0, 1, 0}, 0}, {UPDATE_INNER_OVERLAY, {1, 0, 0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    set_refresh_flags(cpi, c.type);
    const refresh_flags& r = cpi->refresh;
    EXPECT_EQ(r.last, c.flags.last) << c.type;
    EXPECT_EQ(r.golden, c.flags.golden) << c.type;
    EXPECT_EQ(r.backward, c.flags.backward) << c.type;
    EXPECT_EQ(r.alt2, c.flags.alt2) << c.type;
    EXPECT_EQ(r.alt, c.flags.alt) << c.type;
    EXPECT_EQ(cpi->rc.is_overlay, c.overlay) << c.type;
  }
}

}  // namespace
}  // namespace zeb

namespace zeb {
namespace {

// Puts buffer ids straight into the slots behind the seven names.
void hold(compressor* cpi, const int (&buffers)[7]) {
  for (int name = 1; name <= 7; ++name) cpi->common.slots[slot_of(cpi->refs, name)].buffer = buffers[name - 1];
}

TEST(ReferenceMask, DuplicatesAndUnusableNamesDrop) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  struct mask_case {
    int buffers[7];  // last, last2, last3, golden, bwd, alt2, alt
    uint8_t use;
    int frames_to_golden;
    uint8_t expected;
  };
  const mask_case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7}, REF_FLAG_ALL, 5, REF_FLAG_ALL},
      {{1, 1, 1, 1, 1, 1, 1}, REF_FLAG_ALL, 5, REF_FLAG_LAST},
      // Golden as alt, last2 as alt, last3 as last2, bwd as golden, alt2 as bwd.
      {{1, 7, 7, 7, 7, 7, 7}, REF_FLAG_ALL, 5, REF_FLAG_LAST | REF_FLAG_ALT},
      {{1, 2, 2, 4, 4, 5, 7}, REF_FLAG_ALL, 5,
       REF_FLAG_LAST | REF_FLAG_LAST2 | REF_FLAG_GOLDEN | REF_FLAG_ALT2 | REF_FLAG_ALT},
      // Golden as last3: only the later name goes.
      {{1, 2, 3, 3, 5, 6, 7}, REF_FLAG_ALL, 5, REF_FLAG_ALL & ~REF_FLAG_GOLDEN},
      // No golden group planned: golden is not used.
      {{1, 2, 3, 4, 5, 6, 7}, REF_FLAG_ALL, INT32_MAX, REF_FLAG_ALL & ~REF_FLAG_GOLDEN},
      // The caller's mask comes first.
      {{1, 2, 3, 4, 5, 6, 7}, REF_FLAG_LAST | REF_FLAG_ALT, 5, REF_FLAG_LAST | REF_FLAG_ALT},
      {{1, 2, 3, 4, 5, 6, 7}, 0, 5, 0},
  };
  for (const auto& c : cases) {
    hold(cpi, c.buffers);
    cpi->ref_use_mask = c.use;
    cpi->rc.frames_to_golden_update = c.frames_to_golden;
    EXPECT_EQ(reference_mask(cpi), c.expected)
        << c.buffers[0] << c.buffers[1] << c.buffers[2] << c.buffers[3] << c.buffers[4] << c.buffers[5]
        << c.buffers[6] << " use " << (int)c.use;
  }
  for (ref_slot_info& s : cpi->common.slots) s.buffer = -1;
}

TEST(ReferenceMask, TheSearchSkipsEmptyAndOtherSizedReferences) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  ASSERT_GT(tc.encode(1, 0, 333333), 0u);
  code_inter(cpi, UPDATE_LAST);
  code_inter(cpi, UPDATE_ALTREF, false);
  cpi->frame_is_key = 0;
  cpi->rc.frames_to_golden_update = 3;
  ASSERT_EQ(reference_mask(cpi), REF_FLAG_LAST | REF_FLAG_LAST2 | REF_FLAG_ALT);
  EXPECT_EQ(frame_reference_flags(cpi), REF_FLAG_LAST | REF_FLAG_LAST2 | REF_FLAG_ALT);
  // A reference coded at another size cannot be predicted from here.
  cpi->common.slots[slot_of(cpi->refs, 7)].width = 16;
  EXPECT_EQ(frame_reference_flags(cpi), REF_FLAG_LAST | REF_FLAG_LAST2);
  cpi->frame_is_key = 1;
  EXPECT_EQ(frame_reference_flags(cpi), 0);
  EXPECT_EQ(reference_buffer(cpi, 1), &cpi->common.pool->frames[buffer_of(cpi, 1)].buf);
}

TEST(ReferenceSlots, InnerOverlayRedisplayMakesTheInnerAltRefLast) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  ASSERT_GT(tc.encode(1, 0, 333333), 0u);
  code_inter(cpi, UPDATE_LAST);
  const int inner = code_inter(cpi, UPDATE_INNER_ALTREF, false);
  EXPECT_EQ(buffer_of(cpi, 6), inner);
  const reference_map before = cpi->refs;
  cpi->refs.filter_stats[6][1] = 9;
  // The re-display of the inner alt-ref picture refreshes nothing.
  codec_common& cm = cpi->common;
  cm.hdr.show_stored_frame = 1;
  cm.hdr.is_shown = 1;
  cpi->group.entries[cpi->group.index].arf_ref_idx = 1;
  set_refresh_flags(cpi, UPDATE_INNER_OVERLAY);
  cpi->refresh = refresh_flags{};
  update_reference_slots(cpi);
  cm.hdr.show_stored_frame = 0;
  EXPECT_EQ(cpi->refs.last_slots[0], before.alt2_slot);
  EXPECT_EQ(cpi->refs.last_slots[1], before.last_slots[0]);
  EXPECT_EQ(cpi->refs.last_slots[2], before.last_slots[1]);
  EXPECT_EQ(cpi->refs.alt2_slot, before.last_slots[2]);
  EXPECT_EQ(cpi->refs.alt_ref_slots[1], before.last_slots[2]);
  EXPECT_EQ(buffer_of(cpi, 1), inner);
  EXPECT_EQ(cpi->refs.filter_stats[1][1], 9u);
}

TEST(SignBias, FutureReferencesWhileAnAltRefIsActive) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  struct bias_case {
    int active;
    int type;
    uint8_t future;
  };
  const bias_case cases[] = {
      {0, UPDATE_LAST, 0}, {1, UPDATE_LAST, 1}, {1, UPDATE_ALTREF, 0}, {1, UPDATE_OVERLAY, 1}, {1, UPDATE_INNER_ALTREF, 1},
  };
  for (const auto& c : cases) {
    cpi->rc.alt_ref_active = c.active;
    cpi->group.entries[cpi->group.index].update_type = (uint8_t)c.type;
    set_refresh_flags(cpi, c.type);
    uint8_t sign[8];
    reference_sign_bias(cpi, sign);
    for (int name = 1; name <= 7; ++name) {
      const bool later = name == 5 || name == 6 || name == 7;
      EXPECT_EQ(sign[name], later ? c.future : 0) << c.active << " " << c.type << " " << name;
    }
  }
}

}  // namespace
}  // namespace zeb

namespace zeb {
namespace {

// Update types of a group as letters: K key, L last, G golden, A alt-ref,
// O overlay, B backward, l last bi-predicted, b bi-predicted, o inner
// overlay, a inner alt-ref.
std::string layout_of(const golden_group& g, int entries) {
  static const char letters[] = "KLGAOBlboa";
  std::string s;
  for (int i = 0; i < entries; ++i) s += letters[g.entries[i].update_type];
  return s;
}

TEST(GroupLayout, AltRefsBackwardReferencesAndInnerOverlays) {
  test::test_compressor tc(32, 32);
  compressor* cpi = tc.cpi;
  struct layout_case {
    int interval, alt, extra;
    bool backward, key, alt_active;
    const char* types;
  };
  const layout_case cases[] = {
      {4, 0, 0, false, false, false, "GLLLLG"},
      {5, 1, 0, false, false, true, "OALLLLO"},
      // One run of a backward reference and its bi-predicted frame: a second
      // would reach past the group.
      {5, 1, 0, true, true, false, "KABlLLO"},
      {7, 1, 0, true, false, false, "GABlBlLLO"},
      // Two inner alt-refs, each closing its subgroup with its overlay.
      {16, 1, 2, true, false, true, "OAaBlLLoaBlLLoBlBlLO"},
  };
  for (const auto& c : cases) {
    cpi->rc.golden_interval = c.interval;
    cpi->rc.alt_ref_pending = c.alt;
    cpi->rc.alt_ref_active = c.alt_active;
    cpi->group = golden_group{};
    cpi->group.extra_altrefs = c.extra;
    cpi->group.backward_allowed = c.backward;
    cpi->frame_is_key = c.key;
    if (c.key) cpi->group.entries[0].update_type = UPDATE_KEY;
    build_group_layout(cpi);
    const std::string want = c.types;
    EXPECT_EQ(layout_of(cpi->group, (int)want.size()), want) << c.interval << " " << c.extra;
  }
  // The last case in detail: where each hidden frame's picture lies and
  // which alt-ref level each frame belongs to.
  const golden_group& g = cpi->group;
  EXPECT_EQ(g.entries[1].arf_src_offset, 15);
  EXPECT_EQ(g.entries[2].arf_src_offset, 4);  // 16 / 3 - 1
  EXPECT_EQ(g.entries[2].arf_update_idx, 2);
  EXPECT_EQ(g.entries[8].arf_update_idx, 1);
  EXPECT_EQ(g.entries[3].brf_src_offset, 1);
  EXPECT_EQ(g.entries[7].arf_ref_idx, 2);   // the inner overlay of level 2
  EXPECT_EQ(g.entries[13].arf_ref_idx, 1);  // and of level 1
  EXPECT_EQ(g.overlay_pos[0], 19);
  EXPECT_EQ(g.overlay_pos[1], 13);
  EXPECT_EQ(g.overlay_pos[2], 7);
  EXPECT_EQ(g.arf_pos_in_group[1], 8);
  EXPECT_EQ(g.arf_pos_in_group[2], 2);
  EXPECT_EQ(g.entries[2].rate_level, LEVEL_BOOST_LOW);
  EXPECT_EQ(g.entries[1].rate_level, LEVEL_BOOST);
  EXPECT_EQ(g.entries[7].rate_level, LEVEL_INTER);
}

}  // namespace
}  // namespace zeb

namespace zeb {
namespace {

TEST(ReferenceMask, SlotsOutsideTheFrameIdWindowAreNotNamed) {
  test::test_compressor tc(32, 32, ZEB_VBR, 0, true);
  compressor* cpi = tc.cpi;
  codec_common& cm = cpi->common;
  for (int i = 0; i < 3; ++i) ASSERT_GT(tc.encode(i, i * 333333, (i + 1) * 333333), 0u);
  // Frame ids as the header writer leaves them: every slot valid, the
  // alt-ref's last refreshed a whole window of 2^14 frames ago.
  for (ref_slot_info& s : cm.slots) {
    s.id_valid = 1;
    s.frame_id = cpi->frame_id;
  }
  const int alt_slot = cpi->refs.alt_slot;
  // The next frame's id is one up: 2^14 frames between the two.
  cm.slots[alt_slot].frame_id = (cpi->frame_id - (1u << 14)) & 0x7FFF;
  ASSERT_GT(tc.encode(3, 3 * 333333, 4 * 333333), 0u);
  const frame_header& h = cm.hdr;
  EXPECT_EQ(h.ref_slot[7], h.ref_slot[1]);
  EXPECT_EQ(cpi->ref_frame_flags, REF_FLAG_LAST | REF_FLAG_LAST2);
  // One frame younger it can still be named.
  cm.slots[alt_slot].frame_id = (cpi->frame_id + 1 - (1u << 14)) & 0x7FFF;
  for (ref_slot_info& s : cm.slots)
    if (&s != &cm.slots[alt_slot]) s.frame_id = cpi->frame_id;
  ASSERT_GT(tc.encode(4, 4 * 333333, 5 * 333333), 0u);
  EXPECT_EQ(h.ref_slot[7], alt_slot);
  EXPECT_EQ(cpi->ref_frame_flags, REF_FLAG_LAST | REF_FLAG_LAST2 | REF_FLAG_LAST3 | REF_FLAG_ALT);
}

}  // namespace
}  // namespace zeb
