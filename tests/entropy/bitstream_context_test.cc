// Frame context: defaults, adaptation, tile averaging, compressed-header
// updates and the life cycle of the stored contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "entropy/frame_context.h"
#include "entropy/prob_adapt.h"
#include "entropy/range_coder.h"
#include "support/codec_pair.h"
#include "support/test_util.h"

namespace zeb {
namespace {

// Each call returns a separate copy owned by the caller, so a test can change one and compare it
// with a fresh one.
std::unique_ptr<frame_context> defaults() {
  auto fc = std::make_unique<frame_context>();
  load_default_context(fc.get());
  return fc;
}

// Calls fn(cdf, n) for the CDFs of fc (the ones with fixed alphabets and
// those whose alphabet depends on the index).
template <class Fn>
void for_some_cdfs(frame_context* fc, Fn&& fn) {
  for (auto& c : fc->partition) fn(c, 4);
  for (auto& c : fc->kf_y_mode[3]) fn(c, 13);
  for (auto& c : fc->uv_mode) fn(c, 13);
  fn(fc->seg_id, 8);
  // The alphabet grows by one every two contexts: contexts 0 and 1 have 2 symbols, 2 and 3 have 3.
  for (int i = 0; i < TX_SIZE_CONTEXTS; ++i) fn(fc->tx_size[i], i / 2 + 2);
  for (int n = 0; n < PALETTE_SIZES; ++n) fn(fc->palette_y_color[n][2], n + 2);
  // Band 0 has one symbol more than band 3, as a block's first token can also say that the block
  // is empty.
  for (auto& c : fc->coef_head[2][1][0][0]) fn(c, 6);
  for (auto& c : fc->coef_head[2][1][0][3]) fn(c, 5);
  for (auto& c : fc->coef_tail[0][0][1][5]) fn(c, 9);
  for (auto& c : fc->intra_tx_type[2][1]) fn(c, 7);
  for (auto& c : fc->inter_tx_type[3]) fn(c, 16);
  fn(fc->mv[1].comps[0].classes, 11);
  for (auto& c : fc->compound_mode) fn(c, 8);
}

TEST(DefaultContext, EveryCdfIsValidAndNotFlat) {
  auto fc = defaults();
  EXPECT_EQ(fc->initialized, 1u);
  int flat = 0, total = 0;
  for_some_cdfs(fc.get(), [&](uint16_t* c, int n) {
    for (int i = 0; i < n; ++i) {
      // CDFs are stored falling from 32768: c[i] is the probability mass left after symbol i, so
      // symbol i has the previous entry minus c[i]. With c = {24576, 0}, symbol 0 has 8192 and
      // symbol 1 has 24576. Each symbol must keep at least 32.
      const int hi = i == 0 ? 32768 : c[i - 1];
      ASSERT_GE(hi - c[i], 32) << "symbol " << i << " of " << n;
    }
    EXPECT_EQ(c[n - 1], 0);
    EXPECT_EQ(c[n], 0);  // counter
    ++total;
    bool uniform = true;
    // A flat CDF of 4 symbols would hold 24576, 16384 and 8192; a table counts as flat when each
    // entry is within 64 of such values.
    for (int i = 0; i < n - 1; ++i) uniform &= std::abs(int(c[i]) - 32768 * (n - 1 - i) / n) < 64;
    flat += uniform;
  });
  // A few flat tables are tolerated, but fewer than a tenth of those visited.
  EXPECT_LT(flat, total / 10);
  // The fixed 8-bit tables.
  EXPECT_EQ(fc->skip[0], 192);
  EXPECT_EQ(fc->skip[2], 64);
  EXPECT_EQ(fc->newmv[3], 32);
  EXPECT_EQ(fc->nearmv[3], 244);
  EXPECT_EQ(fc->comp_inter[4], 22);
  EXPECT_EQ(fc->partition_tree[0][0], 199);
  EXPECT_EQ(fc->partition_tree[2][1], 133);
  EXPECT_EQ(fc->partition_tree[15][2], 6);
}

// Adaptation takes the context from before the header's updates, the updated one and the symbol
// counts, and writes its result into the updated one.
TEST(Adaptation, EightBitProbabilitiesFollowTheirCounts) {
  auto pre = defaults();
  auto fc = defaults();
  fc->skip[1] = 100;  // updated by the compressed header
  auto counts = std::make_unique<frame_counts>();
  std::memset(counts.get(), 0, sizeof(frame_counts));
  counts->skip[0][0] = 38;
  counts->skip[0][1] = 2;
  // A split takes the second branch at each tree node, so these 50 counts reach the nodes as the
  // pair 0, 50.
  counts->partition[4][split_quad] = 50;
  counts->newmv[0][1] = 40;  // an inter group: not adapted on intra frames
  frame_header h{};
  h.tx_mode = policy_4x4;
  adapt_probs(fc.get(), pre.get(), counts.get(), h);
  EXPECT_EQ(fc->skip[0], adapt_prob(192, 192, 38, 2));
  EXPECT_NE(fc->skip[0], 192);
  // With no counts the value set by the header stays at 100 and does not fall back to the one in
  // pre.
  EXPECT_EQ(fc->skip[1], 100);  // no counts: unchanged
  // Partition nodes: none vs rest, horizontal vs rest, vertical vs split.
  EXPECT_EQ(fc->partition_tree[4][0], adapt_prob(pre->partition_tree[4][0], pre->partition_tree[4][0], 0, 50));
  EXPECT_EQ(fc->partition_tree[4][2], adapt_prob(pre->partition_tree[4][2], pre->partition_tree[4][2], 0, 50));
  EXPECT_EQ(fc->newmv[0], pre->newmv[0]);
  h.is_inter = 1;
  // The intra pass left newmv at its default, so the change seen now comes from is_inter alone.
  adapt_probs(fc.get(), pre.get(), counts.get(), h);
  // The stored probability is that of branch 0, so 40 counts on branch 1 pull it down.
  EXPECT_LT(fc->newmv[0], pre->newmv[0]);
}

TEST(Adaptation, TileAveragingMergesCdfsAndClearsCounters) {
  auto fc = defaults();
  auto a = defaults(), b = defaults();
  test::rng rng(8);
  for (int i = 0; i < 50; ++i) {
    update_cdf(a->partition[3], rng.range(0, 3), 4);
    update_cdf(b->partition[3], rng.range(0, 3), 4);
    update_cdf(a->motion_mode[7], 2, 3);
  }
  // Averaging a single tile amounts to copying its CDF, with the counter cleared in the result.
  const frame_context* one[1] = {a.get()};
  average_tile_cdfs(fc.get(), one, 1, true);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fc->partition[3][i], a->partition[3][i]);
  EXPECT_EQ(fc->partition[3][4], 0);
  // The tile's own context is left as it was; its counter stops at 32 although 50 updates were
  // made.
  EXPECT_EQ(a->partition[3][4], 32);  // saturated counter
  const frame_context* two[2] = {a.get(), b.get()};
  average_tile_cdfs(fc.get(), two, 2, true);
  // The average is taken on the complements, which settles the rounding: 20001 and 20000 give
  // 32768 - (12767 + 12768) / 2 = 20001, where averaging them directly would give 20000. The
  // earlier contents of fc play no part.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fc->partition[3][i], 32768 - ((32768 - a->partition[3][i]) + (32768 - b->partition[3][i])) / 2);
  // The motion-mode CDF keeps the value the frame started with.
  auto start = defaults();
  EXPECT_EQ(0, std::memcmp(fc->motion_mode, start->motion_mode, sizeof fc->motion_mode));
  // Inter CDFs are left alone on intra frames.
  update_cdf(a->compound_mode[0], 3, 8);
  average_tile_cdfs(fc.get(), one, 1, false);
  EXPECT_EQ(0, std::memcmp(fc->compound_mode, start->compound_mode, sizeof fc->compound_mode));
}

TEST(CompressedHeader, UpdatesTravelWithTheirOrderAndGroups) {
  struct frame_kind {
    bool inter;
    int tx_mode, ref_mode;
    bool interintra, eighth;
  };
  // The four kinds vary the header fields that decide which groups of probabilities are sent.
  const frame_kind kinds[] = {
      {false, policy_select, REF_SINGLE, false, false},
      {true, policy_32x32, REF_SELECT, true, true},
      {true, policy_select, REF_COMPOUND, false, true},
      {true, policy_8x8, REF_SINGLE, true, false},
  };
  test::rng rng(6);
  for (const frame_kind& k : kinds) {
    frame_header h{};
    h.is_inter = k.inter;
    h.tx_mode = k.tx_mode;
    h.ref_mode = k.ref_mode;
    h.interintra_enabled = k.interintra;
    h.eighth_pel_mv = k.eighth;
    auto counts = std::make_unique<frame_counts>();
    uint32_t* v = reinterpret_cast<uint32_t*>(counts.get());
    // Fills the counts through a flat view of 32-bit words; large random counts make updates worth
    // their cost.
    for (size_t i = 0; i < sizeof(frame_counts) / 4; ++i) v[i] = uint32_t(rng.range(0, 2000));
    auto enc = defaults(), dec = defaults();
    std::vector<uint8_t> buf(4096);
    symbol_writer w;
    open_symbol_writer(&w, buf.data());
    // The writer applies each update to enc as it sends it, and the reader applies what it reads
    // to dec. Both start from the defaults, so a difference in order or in the choice of groups
    // would leave them unequal.
    write_prob_updates(&w, enc.get(), counts.get(), h, 1);
    close_symbol_writer(&w);
    symbol_reader r;
    open_symbol_reader(&r, buf.data(), w.size);
    read_prob_updates(&r, dec.get(), h);
    EXPECT_EQ(0, std::memcmp(enc.get(), dec.get(), sizeof(frame_context)));
    auto start = defaults();
    // Guards against an empty success: if no update had been sent, enc and dec would match as
    // well.
    EXPECT_NE(0, std::memcmp(enc->skip, start->skip, sizeof enc->skip));
    if (!k.inter) {
      EXPECT_EQ(0, std::memcmp(enc->intra_inter, start->intra_inter, sizeof enc->intra_inter));
    }
    // The tx_split group is sent only when the transform size is selected per block, so otherwise
    // it must keep its defaults.
    if (k.tx_mode != policy_select) {
      EXPECT_EQ(0, std::memcmp(enc->tx_split, start->tx_split, sizeof enc->tx_split));
    }
  }
  // Without counts nothing pays for an update: one flag each, a byte or so.
  frame_header h{};
  auto none = std::make_unique<frame_counts>();
  std::memset(none.get(), 0, sizeof(frame_counts));
  auto fc = defaults();
  std::vector<uint8_t> buf(64);
  symbol_writer w;
  open_symbol_writer(&w, buf.data());
  write_prob_updates(&w, fc.get(), none.get(), h, 3);
  close_symbol_writer(&w);
  EXPECT_LE(w.size, 1u);
  auto start = defaults();
  EXPECT_EQ(0, std::memcmp(fc.get(), start.get(), sizeof(frame_context)));
}

// Runs setup_frame_context and finish_frame_context on a real codec_common and watches which
// stored slots change.
struct life_cycle : ::testing::Test {
  test::codec_side side;
  // Points into side, so it must be declared after it: members are initialised in declaration
  // order.
  codec_common* cm = side.cm.get();

  // Every stored context gets a distinct mark so that copies can be traced.
  void mark_stored() {
    for (int i = 0; i < FRAME_CONTEXTS; ++i) {
      load_default_context(&cm->frame_contexts[i]);
      // Slot 5 gets 15, for example, while a reset slot shows the default 192, so one value tells
      // where a context came from.
      cm->frame_contexts[i].skip[0] = uint8_t(10 + i);
    }
  }
};

TEST_F(life_cycle, KeyFrameResetsAllAndUsesContextZero) {
  mark_stored();
  cm->hdr = test::key_frame_header(64, 64);
  // A nonzero slot is requested to show that a key frame overrides it with 0.
  cm->hdr.context_slot = 5;
  ASSERT_EQ(setup_frame_context(cm), 0);
  EXPECT_EQ(cm->hdr.context_slot, 0);
  for (int i = 0; i < FRAME_CONTEXTS; ++i) EXPECT_EQ(cm->frame_contexts[i].skip[0], 192);
}

TEST_F(life_cycle, IntraOnlyContextResetOneResetsOnlyItsSlot) {
  mark_stored();
  cm->hdr = test::key_frame_header(64, 64);
  cm->hdr.is_inter = 1;
  cm->hdr.intra_only = 1;
  // Reset mode 1 restores just the slot named in the header. It must act before context_slot is
  // forced to 0, or slot 0 would be reset in place of slot 5.
  cm->hdr.context_reset = 1;
  cm->hdr.context_slot = 5;
  ASSERT_EQ(setup_frame_context(cm), 0);
  EXPECT_EQ(cm->frame_contexts[5].skip[0], 192);
  EXPECT_EQ(cm->frame_contexts[4].skip[0], 14);
  // context_slot is forced to 0: the frame codes with stored context 0 as it was.
  EXPECT_EQ(cm->fc->skip[0], 10);
  cm->hdr.context_reset = 2;
  // The previous setup changed both the header's slot and the stored contexts, so both are set
  // again before mode 2, which resets all slots.
  cm->hdr.context_slot = 3;
  mark_stored();
  ASSERT_EQ(setup_frame_context(cm), 0);
  for (int i = 0; i < FRAME_CONTEXTS; ++i) EXPECT_EQ(cm->frame_contexts[i].skip[0], 192);
}

TEST_F(life_cycle, InterFrameStoresItsAdaptedContextUnlessTold) {
  struct variant {
    bool no_backward_update, error_resilient;
  };
  for (variant v : {variant{false, false}, variant{true, false}, variant{false, true}}) {
    mark_stored();
    cm->hdr = test::key_frame_header(64, 64);
    cm->hdr.is_inter = 1;
    cm->hdr.context_slot = 2;
    cm->hdr.no_backward_update = v.no_backward_update;
    cm->hdr.error_resilient = v.error_resilient;
    ASSERT_EQ(setup_frame_context(cm), 0);
    cm->fc->skip[1] = 77;  // as if the compressed header had changed it
    // Taken after the change to skip[1], so it holds what the frame has before any adaptation from
    // its symbols.
    auto after_header = std::make_unique<frame_context>(*cm->fc);
    auto tile = std::make_unique<frame_context>(*cm->fc);
    // Gives the tile a partition CDF unlike the frame's, so that a merge of the tile's result can
    // be seen in the stored context.
    for (int i = 0; i < 20; ++i) update_cdf(tile->partition[0], 3, 4);
    cm->counts->skip[2][1] = 20;
    const frame_context* tiles[1] = {tile.get()};
    finish_frame_context(cm, tiles, 1, nullptr);
    // An error resilient frame is moved to slot 0 by setup; the others write back to the slot they
    // asked for.
    const frame_context& stored = cm->frame_contexts[v.error_resilient ? 0 : 2];
    if (v.error_resilient) {
      // Nothing is stored back: the contexts stay as the reset left them.
      for (int i = 0; i < FRAME_CONTEXTS; ++i) EXPECT_EQ(cm->frame_contexts[i].skip[0], 192);
      // The 77 was set in the working context only, so the stored one still shows the default 128.
      EXPECT_EQ(stored.skip[1], 128);
    } else if (v.no_backward_update) {
      // Without the backward update the stored context is the one after the header: neither the
      // tile's partition CDF nor the skip count reaches it.
      EXPECT_EQ(0, std::memcmp(&stored, after_header.get(), sizeof(frame_context)));
    } else {
      // All three sources meet here: skip[1] has no counts and keeps the header's 77, skip[2]
      // moves with its 20 counts, and the partition CDF comes from the single tile with its
      // counter cleared.
      EXPECT_EQ(stored.skip[1], 77);
      EXPECT_NE(stored.skip[2], after_header->skip[2]);
      EXPECT_EQ(stored.partition[0][0], tile->partition[0][0]);
      EXPECT_EQ(stored.partition[0][4], 0);
    }
  }
}

}  // namespace
}  // namespace zeb
