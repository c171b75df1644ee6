#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <memory>
#include <vector>

#include "common/block_context.h"
#include "common/codec_common.h"
#include "common/inter/global_mv.h"
#include "common/inter/motion_field.h"
#include "common/inter/mv_candidates.h"

namespace zeb {

// Found by the assertions' printing through the argument's namespace.
static std::ostream& operator<<(std::ostream& o, mv v) { return o << "(" << v.row << "," << v.col << ")"; }

namespace {

// A frame's block-info grid with hand-placed neighbours; every other cell
// is "not coded".
struct grid_fixture {
  std::unique_ptr<codec_common> cm = std::make_unique<codec_common>();
  std::deque<block_info> blocks;
  block_ctx xd;
  std::vector<frame_mv_record> field;

  explicit grid_fixture(int w = 64, int h = 64) {
    cm->hdr.width = w;
    cm->hdr.height = h;
    cm->hdr.eighth_pel_mv = 1;
    set_frame_dims(cm.get());
    EXPECT_TRUE(alloc_frame_arrays(cm.get()));
    clear_block_grid(cm.get());
    xd.cm = cm.get();
    xd.tile = {0, cm->cell_rows, 0, cm->cell_cols};
    field.assign(size_t(cm->cell_rows) * cm->cell_cols, intra_mv_record());
  }
  block_info& add(block_shape s, int r, int c, int mode, int ref0, int ref1, mv v0, mv v1 = {}) {
    block_info& b = blocks.emplace_back();
    b.shape = s;
    b.mode = mode;
    b.ref[0] = int8_t(ref0);
    b.ref[1] = int8_t(ref1);
    mv_to(v0, b.mv[0]);
    mv_to(v1, b.mv[1]);
    mv_to(v0, b.predicted_mv[0]);
    mv_to(v1, b.predicted_mv[1]);
    install_block(cm.get(), &b, r, c, s);
    return b;
  }
  void set_record(int r, int c, int ref, mv v, mv predicted) {
    frame_mv_record& rec = field[size_t(r) * cm->cell_cols + c];
    rec.ref_frame[0] = int8_t(ref);
    rec.ref_frame[1] = ref_none;
    mv_to(v, rec.mv[0]);
    mv_to(predicted, rec.predicted_vector[0]);
  }
  block_mv_lists find(block_shape s, int r, int c, int type, bool with_field = false) {
    set_block_position(&xd, r, c, s, nullptr);
    block_mv_lists l{};
    find_mv_candidates(&xd, type, with_field ? field.data() : nullptr, nullptr, &l);
    return l;
  }
};

struct want_entry {
  mv v;
  int weight;
  int context;
};

void expect_stack(const block_mv_lists& l, int type, const std::vector<want_entry>& want) {
  ASSERT_EQ(l.count[type], want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(l.stack[type][i].first_mv, want[i].v) << "entry " << i;
    EXPECT_EQ(l.stack[type][i].weight, want[i].weight) << "entry " << i;
    EXPECT_EQ(l.stack[type][i].vector_context[0], want[i].context) << "entry " << i;
  }
}

constexpr uint16_t kNoTemporal = MODE_CTX_GLOBAL;

// Single-reference stacks for an 8x8 block at cell (4, 4) of a 64x64
// frame, worked out by hand from the scan rules.
TEST(MvCandidates, SingleReferenceStacks) {
  const mv a{8, -16}, b{-6, 2};
  {
    SCOPED_TRACE("no neighbours");
    grid_fixture f;
    const auto l = f.find(shape_8x8, 4, 4, ref_last);
    expect_stack(l, ref_last, {});
    EXPECT_EQ(l.mode_context[ref_last], kNoTemporal | MODE_CTX_ALL_GLOBAL);
    EXPECT_EQ(l.nearest_near[ref_last][0], mv{});
    EXPECT_EQ(l.nearest_near[ref_last][1], mv{});
    EXPECT_EQ(l.pair_mode_context[ref_last], 2);
  }
  {
    SCOPED_TRACE("one 8x8 neighbour above: weight len 2 x 2, plus the nearest bonus");
    grid_fixture f;
    f.add(shape_8x8, 2, 4, inter_nearest, ref_last, ref_none, a);
    const auto l = f.find(shape_8x8, 4, 4, ref_last);
    expect_stack(l, ref_last, {{a, 4 + 255, 2}});
    // One nearest entry, no new one: new-vector context 3, near-vector 3.
    EXPECT_EQ(l.mode_context[ref_last], 3 | 3 << 4 | kNoTemporal);
    EXPECT_EQ(l.nearest_near[ref_last][0], a);
    EXPECT_EQ(l.nearest_near[ref_last][1], mv{});
  }
  {
    SCOPED_TRACE("above and left with the same vector make one entry with both weights");
    grid_fixture f;
    f.add(shape_8x8, 2, 4, inter_nearest, ref_last, ref_none, a);
    f.add(shape_8x8, 4, 2, inter_new, ref_last, ref_none, a);
    const auto l = f.find(shape_8x8, 4, 4, ref_last);
    expect_stack(l, ref_last, {{a, 8 + 255, 2}});
    // The left block is new but found the entry already there: not counted.
    EXPECT_EQ(l.mode_context[ref_last] & MODE_CTX_NEW_MASK, 3);
  }
  {
    SCOPED_TRACE("a neighbour of another reference adds nothing to the stack");
    grid_fixture f;
    f.add(shape_8x8, 2, 4, inter_new, ref_golden, ref_none, a);
    const auto l = f.find(shape_8x8, 4, 4, ref_last);
    expect_stack(l, ref_last, {});
    EXPECT_EQ(l.mode_context[ref_last], kNoTemporal);
    // The nearest/near pair still takes it, from the legacy rules.
    EXPECT_EQ(l.nearest_near[ref_last][0], a);
  }
  {
    SCOPED_TRACE("two new neighbours, different vectors");
    grid_fixture f;
    f.add(shape_8x8, 2, 4, inter_new, ref_last, ref_none, a);
    f.add(shape_16x16, 4, 0, inter_new, ref_last, ref_none, b);
    const auto l = f.find(shape_8x8, 4, 4, ref_last);
    // Left: a 16x16 covering rows 4..7: len 2, weight min(-1 + 4 + 1, 4) = 4.
    expect_stack(l, ref_last, {{b, 8 + 255, 2}, {a, 4 + 255, 2}});
    EXPECT_EQ(l.mode_context[ref_last], 4 | 5 << 4 | kNoTemporal);
    EXPECT_EQ(l.nearest_near[ref_last][0], b);
    EXPECT_EQ(l.nearest_near[ref_last][1], a);
  }
}

// An entry found in the outer rows may outweigh a nearest one before the
// bonus; it still comes after it.
TEST(MvCandidates, NearestEntriesOutrankLaterOnes) {
  grid_fixture f;
  const mv near_v{2, 2}, far_v{-30, 12};
  f.add(shape_4x4, 7, 8, inter_nearest, ref_last, ref_none, near_v);   // above, left half
  f.add(shape_4x4, 7, 9, inter_nearest, ref_golden, ref_none, near_v);  // above, right half
  f.add(shape_32x8, 4, 8, inter_nearest, ref_last, ref_none, far_v);    // row -3
  f.add(shape_8x8, 8, 4, inter_nearest, ref_last, ref_none, far_v);     // column -3
  const auto l = f.find(shape_8x8, 8, 8, ref_last);
  expect_stack(l, ref_last, {{near_v, 2 + 255, 2}, {far_v, 8, 2}});
  EXPECT_EQ(l.mode_context[ref_last], 3 | 4 << 4 | kNoTemporal);
  EXPECT_EQ(l.nearest_near[ref_last][0], near_v);
  EXPECT_EQ(l.nearest_near[ref_last][1], far_v);
}

TEST(MvCandidates, StackStopsAtSixteenEntries) {
  grid_fixture f(128, 128);
  // A 32x32 block at (16, 8) with eight distinct 4x4 neighbours above and
  // eight on the left: sixteen nearest entries; the top-right and top-left
  // blocks and an outer row then find the stack full.
  for (int i = 0; i < 8; ++i) {
    f.add(shape_4x4, 15, 8 + i, i < 3 ? inter_new : inter_nearest, ref_last, ref_none, {int16_t(2 * i), 2});
    f.add(shape_4x4, 16 + i, 7, inter_nearest, ref_last, ref_none, {int16_t(2 * i), -2});
  }
  f.add(shape_8x8, 14, 16, inter_nearest, ref_last, ref_none, {100, 100});
  f.add(shape_4x4, 15, 7, inter_nearest, ref_last, ref_none, {102, 100});
  f.add(shape_32x8, 12, 8, inter_nearest, ref_last, ref_none, {104, 100});
  const auto l = f.find(shape_32x32, 16, 8, ref_last);
  ASSERT_EQ(l.count[ref_last], MAX_MV_CANDIDATES);
  for (int i = 0; i < MAX_MV_CANDIDATES; ++i) {
    EXPECT_LT(l.stack[ref_last][i].first_mv.row, 100) << i;
    EXPECT_EQ(l.stack[ref_last][i].weight, 2 + 255) << i;
  }
  // Equal weights keep the scan order: the row above, then the column.
  EXPECT_EQ(l.stack[ref_last][1].first_mv, (mv{2, 2}));
  EXPECT_EQ(l.stack[ref_last][8].first_mv, (mv{0, -2}));
  EXPECT_EQ(l.mode_context[ref_last], 4 | 5 << 4 | kNoTemporal);
}

// Scan geometry: positions and lengths along the rows and columns.
TEST(MvCandidates, ScanPositionsAndLengths) {
  struct neighbour {
    block_shape shape;
    int r, c;
    mv v;
  };
  struct row {
    const char* what;
    block_shape shape;
    int r, c;
    std::vector<neighbour> neighbours;
    std::vector<want_entry> want;
  };
  std::vector<neighbour> above_row;
  for (int i = 0; i < 16; ++i) above_row.push_back({shape_4x4, 15, i, {int16_t(2 * i), 0}});
  const row rows[] = {
      {"a 64-wide block steps by 4 cells along the row above, 4 x 2 each",
       shape_64x64, 16, 0, above_row,
       {{{0, 0}, 8 + 255, 2}, {{8, 0}, 8 + 255, 2}, {{16, 0}, 8 + 255, 2}, {{24, 0}, 8 + 255, 2}}},
      {"outer rows start one cell in and step by at least 2 cells",
       shape_8x8, 4, 4, {{shape_4x4, 1, 4, {6, 0}}, {shape_4x4, 1, 5, {2, 0}}, {shape_4x4, 1, 6, {4, 0}}},
       {{{2, 0}, 4, 2}}},
      {"a one-cell block at an odd position scans from its own column, one row lower",
       shape_4x4, 5, 5, {{shape_4x4, 2, 5, {8, 0}}, {shape_4x4, 3, 5, {2, 0}}, {shape_4x4, 3, 6, {4, 0}}},
       {{{2, 0}, 4, 2}}},
      {"the left column of a 64-high block steps by 4 cells",
       shape_64x64, 0, 16, {{shape_4x4, 0, 15, {2, 2}}, {shape_4x4, 2, 15, {4, 4}}, {shape_4x4, 4, 15, {6, 6}}},
       {{{2, 2}, 8 + 255, 2}, {{6, 6}, 8 + 255, 2}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    grid_fixture f(128, 128);
    for (const neighbour& n : r.neighbours) f.add(n.shape, n.r, n.c, inter_nearest, ref_last, ref_none, n.v);
    expect_stack(f.find(r.shape, r.r, r.c, ref_last), ref_last, r.want);
  }
}

// The nearest/near pair reads the previous frame's record past the
// centre of the block, and only positions inside the superblock's rows and
// columns coded so far.
TEST(MvCandidates, NearestNearFromThePreviousFieldAndTheSuperblock) {
  {
    SCOPED_TRACE("record at (5 + 2, 5 + 2) for a 16x16 at (4, 4); the stack reads (5, 5) only");
    grid_fixture f;
    f.cm->hdr.use_previous_mvs = 1;
    f.set_record(7, 7, ref_last, {12, -4}, {12, -4});
    const auto l = f.find(shape_16x16, 4, 4, ref_last, true);
    expect_stack(l, ref_last, {});
    EXPECT_EQ(l.nearest_near[ref_last][0], (mv{12, -4}));
    EXPECT_EQ(l.mode_context[ref_last], kNoTemporal);
  }
  {
    SCOPED_TRACE("a record of another reference, negated by its sign bias");
    grid_fixture f;
    f.cm->hdr.use_previous_mvs = 1;
    f.cm->hdr.ref_sign[ref_alt] = 1;
    f.set_record(7, 7, ref_alt, {12, -4}, {12, -4});
    const auto l = f.find(shape_16x16, 4, 4, ref_last, true);
    EXPECT_EQ(l.nearest_near[ref_last][0], (mv{-12, 4}));
  }
  {
    SCOPED_TRACE("below-left in the next superblock row is not used");
    grid_fixture f(128, 128);
    f.add(shape_8x8, 16, 2, inter_nearest, ref_last, ref_none, {6, 6});
    const auto l = f.find(shape_8x8, 14, 4, ref_last);
    expect_stack(l, ref_last, {});
    EXPECT_EQ(l.nearest_near[ref_last][0], mv{});
    EXPECT_EQ(l.mode_context[ref_last], kNoTemporal | MODE_CTX_ALL_GLOBAL);
    // The same neighbour below-left inside the superblock is.
    grid_fixture g(128, 128);
    g.add(shape_8x8, 6, 2, inter_nearest, ref_last, ref_none, {6, 6});
    EXPECT_EQ(g.find(shape_8x8, 4, 4, ref_last).nearest_near[ref_last][0], (mv{6, 6}));
  }
}

// Where the block above-right is coded before this one, it is tried with
// weight 2 x 2; a lone 4x4 there is the only neighbour.
TEST(MvCandidates, TopRightOnlyWhereAlreadyCoded) {
  struct row {
    block_shape shape;
    int r, c;
    bool available;
  } rows[] = {
      {shape_8x8, 2, 0, true},     {shape_8x8, 2, 2, false},   {shape_8x8, 4, 2, true},
      {shape_8x8, 4, 6, false},    {shape_8x8, 6, 2, false},   {shape_16x16, 4, 0, true},
      {shape_16x16, 4, 4, false},  {shape_4x8, 2, 2, true},    // first half of a vertical split
      {shape_16x8, 2, 0, false},   // second half of a horizontal split
      {shape_16x8, 4, 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "shape " << int(r.shape) << " at " << r.r << "," << r.c);
    grid_fixture f;
    f.add(shape_4x4, r.r - 1, r.c + shape_width_cells[r.shape], inter_nearest, ref_last, ref_none, {6, 6});
    const auto l = f.find(r.shape, r.r, r.c, ref_last);
    if (r.available)
      expect_stack(l, ref_last, {{{6, 6}, 4 + 255, 2}});
    else
      expect_stack(l, ref_last, {});
  }
}

// Tile edges hide neighbours; the frame edges clamp the nearest/near pair
// (stack entries of single references keep their vectors).
TEST(MvCandidates, TileAndFrameEdges) {
  {
    SCOPED_TRACE("neighbours in the tiles above and left");
    grid_fixture f;
    f.add(shape_8x8, 6, 8, inter_nearest, ref_last, ref_none, {4, 4});
    f.add(shape_8x8, 8, 6, inter_nearest, ref_last, ref_none, {4, 4});
    f.add(shape_8x8, 6, 6, inter_nearest, ref_last, ref_none, {4, 4});
    f.xd.tile = {8, 16, 8, 16};
    const auto l = f.find(shape_8x8, 8, 8, ref_last);
    expect_stack(l, ref_last, {});
    EXPECT_EQ(l.mode_context[ref_last], kNoTemporal | MODE_CTX_ALL_GLOBAL);
    EXPECT_EQ(l.pair_mode_context[ref_last], 2);
  }
  {
    SCOPED_TRACE("top row of the frame, vector far up and left");
    grid_fixture f;
    const mv far{-5000, -2000};
    f.add(shape_8x8, 0, 0, inter_new, ref_last, ref_none, far);
    const auto l = f.find(shape_8x8, 0, 2, ref_last);
    expect_stack(l, ref_last, {{far, 4 + 255, 2}});
    // 8x8 block 8 samples from the left edge: column >= -64 - (64 + 64).
    EXPECT_EQ(l.nearest_near[ref_last][0], (mv{-128, -192}));
  }
  {
    SCOPED_TRACE("bottom-right block, vector far down and right");
    grid_fixture f;
    const mv far{3000, 4000};
    f.add(shape_8x8, 14, 12, inter_new, ref_last, ref_none, far);
    const auto l = f.find(shape_8x8, 14, 14, ref_last);
    EXPECT_EQ(l.nearest_near[ref_last][0], (mv{128, 128}));
  }
}

TEST(MvCandidates, TemporalCandidatesFromThePreviousField) {
  const mv v{6, -2};
  {
    SCOPED_TRACE("co-located record of the same reference");
    grid_fixture f;
    f.cm->hdr.use_previous_mvs = 1;
    f.set_record(5, 5, ref_last, v, {20, -2});  // predicted 14 away: context 1
    const auto l = f.find(shape_8x8, 4, 4, ref_last, true);
    expect_stack(l, ref_last, {{v, 4, 1}});
    EXPECT_EQ(l.mode_context[ref_last], 1 | 1 << 4);
    EXPECT_EQ(l.nearest_near[ref_last][0], v);
  }
  {
    SCOPED_TRACE("a large temporal vector sets the global-vector bit");
    grid_fixture f;
    f.cm->hdr.use_previous_mvs = 1;
    f.set_record(5, 5, ref_last, {40, 0}, {40, 0});
    const auto l = f.find(shape_8x8, 4, 4, ref_last, true);
    expect_stack(l, ref_last, {{{40, 0}, 4, 2}});
    EXPECT_EQ(l.mode_context[ref_last], 1 | 1 << 4 | MODE_CTX_GLOBAL);
  }
  {
    SCOPED_TRACE("a temporal vector equal to a spatial one adds 4");
    grid_fixture f;
    f.cm->hdr.use_previous_mvs = 1;
    f.add(shape_8x8, 2, 4, inter_nearest, ref_last, ref_none, v);
    f.set_record(5, 5, ref_last, v, v);
    const auto l = f.find(shape_8x8, 4, 4, ref_last, true);
    expect_stack(l, ref_last, {{v, 4 + 255 + 4, 2}});
  }
  {
    SCOPED_TRACE("a 32x32 block reads every 4 cells from (1, 1): (1,1), (1,5), (5,1), (5,5)");
    grid_fixture f;
    f.cm->hdr.use_previous_mvs = 1;
    f.set_record(1, 5, ref_last, {2, 2}, {2, 2});
    f.set_record(5, 1, ref_last, {4, 4}, {4, 4});
    f.set_record(5, 5, ref_last, {2, 2}, {2, 2});
    f.set_record(3, 3, ref_last, {8, 8}, {8, 8});  // between the steps: not read
    const auto l = f.find(shape_32x32, 0, 0, ref_last, true);
    expect_stack(l, ref_last, {{{2, 2}, 8, 2}, {{4, 4}, 4, 2}});
  }
  {
    SCOPED_TRACE("ignored without use_previous_mvs and for pairs");
    grid_fixture f;
    f.set_record(5, 5, ref_last, v, v);
    auto l = f.find(shape_8x8, 4, 4, ref_last, true);
    expect_stack(l, ref_last, {});
    EXPECT_EQ(l.mode_context[ref_last], kNoTemporal | MODE_CTX_ALL_GLOBAL);
    f.cm->hdr.use_previous_mvs = 1;
    const int pair = ref_pair_index(ref_last, ref_alt);
    l = f.find(shape_8x8, 4, 4, pair, true);
    expect_stack(l, pair, {});
    EXPECT_EQ(l.mode_context[pair], kNoTemporal | MODE_CTX_ALL_GLOBAL);
  }
}

// The frame-parallel wait comes before the previous field is read, for the
// last cell row the block reads, and only when the field is used.
TEST(MvCandidates, WaitsForThePreviousFrameRowsItReads) {
  struct calls {
    std::vector<int> rows;
    static void wait(void* d, int row) { static_cast<calls*>(d)->rows.push_back(row); }
  };
  grid_fixture f;
  f.cm->hdr.use_previous_mvs = 1;
  calls c;
  const mv_sync sync{calls::wait, &c};
  block_mv_lists l{};
  set_block_position(&f.xd, 4, 4, shape_16x16, nullptr);
  find_mv_candidates(&f.xd, ref_last, f.field.data(), &sync, &l);
  set_block_position(&f.xd, 12, 0, shape_32x32, nullptr);  // rows 13 .. 20, cut at the tile's last row
  find_mv_candidates(&f.xd, ref_golden, f.field.data(), &sync, &l);
  find_mv_candidates(&f.xd, ref_pair_index(ref_last, ref_alt), f.field.data(), &sync, &l);
  f.cm->hdr.use_previous_mvs = 0;
  find_mv_candidates(&f.xd, ref_last, f.field.data(), &sync, &l);
  EXPECT_EQ(c.rows, (std::vector<int>{8, 15}));
}

TEST(MvCandidates, PairStacks) {
  grid_fixture f;
  const int type = ref_pair_index(ref_last, ref_alt);
  const mv p0{4, 4}, p1{-8, 3000}, q0{10, 10};
  f.add(shape_8x8, 2, 4, comp_new_new, ref_last, ref_alt, p0, p1);
  f.add(shape_8x8, 4, 2, inter_nearest, ref_last, ref_none, q0);          // single: not a pair candidate
  f.add(shape_8x8, 2, 2, comp_nearest_nearest, ref_alt, ref_last, q0, q0);  // order reversed: no
  f.add(shape_16x8, 0, 4, comp_near_near, ref_last, ref_alt, p0, p1);      // row -3: same pair, adds weight
  const auto l = f.find(shape_8x8, 4, 4, type);
  ASSERT_EQ(l.count[type], 1);
  const mv_candidate& e = l.stack[type][0];
  EXPECT_EQ(e.first_mv, p0);
  // Pairs are clamped in place: the block's right edge lies 40 samples
  // (320 eighths) from the frame's, so columns stop at 320 + 8 x 8 + 64.
  EXPECT_EQ(e.second_mv, (mv{-8, 448}));
  EXPECT_EQ(e.vector_context[0], 2);
  EXPECT_EQ(e.vector_context[1], 2);
  // Above contributes 2 x 2 (+255), row -3 len 2 x weight 2.
  EXPECT_EQ(e.weight, 4 + 255 + 4);
  EXPECT_EQ(l.mode_context[type], 2 | 3 << 4 | kNoTemporal);
  // Compound context: left single nearest counts 0, above comp_new_new 1.
  EXPECT_EQ(l.pair_mode_context[type], 3);
}

TEST(MvCandidates, CompoundModeContextFromNeighbourModes) {
  struct row {
    int left_mode, above_mode;  // -1: no neighbour
    int want;
  } rows[] = {
      {-1, -1, 2},
      {intra_dc, -1, 5},
      {intra_dc, intra_v, 6},
      {inter_global, -1, 1},
      {inter_global, comp_global_global, 0},
      {inter_new, comp_new_near, 4},
      {inter_new, comp_near_near, 3},
      {intra_dc, comp_nearest_new, 5},
      {intra_dc, inter_global, 5},
      {inter_global, inter_new, 3},
  };
  for (const row& r : rows) {
    grid_fixture f;
    if (r.left_mode >= 0)
      f.add(shape_8x8, 4, 2, r.left_mode, is_intra_mode(r.left_mode) ? ref_intra : ref_golden, ref_none, {});
    if (r.above_mode >= 0)
      f.add(shape_8x8, 2, 4, r.above_mode, is_intra_mode(r.above_mode) ? ref_intra : ref_golden,
            is_compound_mode(r.above_mode) ? ref_alt : ref_none, {});
    const auto l = f.find(shape_8x8, 4, 4, ref_last);
    EXPECT_EQ(l.pair_mode_context[ref_last], r.want) << r.left_mode << " " << r.above_mode;
  }
}

// Vectors of other references reach the nearest/near pair, negated when
// their sign bias differs; the stack stays empty.
TEST(MvCandidates, LegacyPairTakesOtherReferencesWithTheirSign) {
  for (int bias : {0, 1}) {
    grid_fixture f;
    f.cm->hdr.ref_sign[ref_golden] = uint8_t(bias);
    f.add(shape_8x8, 2, 4, inter_new, ref_golden, ref_none, {10, 20});
    const auto l = f.find(shape_8x8, 4, 4, ref_last);
    expect_stack(l, ref_last, {});
    const mv want = bias ? mv{-10, -20} : mv{10, 20};
    EXPECT_EQ(l.nearest_near[ref_last][0], want) << bias;
    EXPECT_EQ(l.nearest_near[ref_last][1], mv{}) << bias;
    EXPECT_EQ(l.mode_context[ref_last], kNoTemporal) << bias;
  }
}

TEST(MvCandidates, GlobalMotionCandidates) {
  {
    SCOPED_TRACE("every candidate equals the global vector: bit 8");
    grid_fixture f;
    warp_model& m = f.cm->hdr.global_motion[ref_last];
    m = identity_warp();
    m.type = WARP_TRANSLATION;
    m.p[0] = 8192 * 4;
    m.p[1] = 8192 * -2;
    const mv g{4, -2};
    f.add(shape_8x8, 2, 4, inter_nearest, ref_last, ref_none, g);
    const auto l = f.find(shape_8x8, 4, 4, ref_last);
    expect_stack(l, ref_last, {{g, 4 + 255, 2}});
    EXPECT_EQ(l.nearest_near[ref_last][1], g);  // the filler
    EXPECT_EQ(l.mode_context[ref_last], 3 | 3 << 4 | kNoTemporal | MODE_CTX_ALL_GLOBAL);
  }
  {
    SCOPED_TRACE("a global-mode neighbour under a rotation-zoom model offers this block's global vector");
    grid_fixture f;
    warp_model& m = f.cm->hdr.global_motion[ref_last];
    m = identity_warp();
    m.type = WARP_ROTZOOM;
    m.p[0] = 8192 * 5;
    m.p[1] = 8192 * -3;
    m.p[2] = 65536 + 64;
    m.p[3] = -128;
    m.p[4] = 128;
    m.p[5] = 65536 + 64;
    const mv g = global_motion_vector(m, true, shape_8x8, 4, 4);
    f.add(shape_8x8, 2, 4, inter_global, ref_last, ref_none, {30, 30});
    f.add(shape_4x8, 4, 3, inter_global, ref_last, ref_none, {-30, -30});  // too small: keeps its own
    const auto l = f.find(shape_8x8, 4, 4, ref_last);
    ASSERT_EQ(l.count[ref_last], 2);
    EXPECT_EQ(l.stack[ref_last][0].first_mv, g);
    EXPECT_EQ(l.stack[ref_last][0].vector_context[0], 1);  // far from its stored (30, 30)
    EXPECT_EQ(l.stack[ref_last][1].first_mv, (mv{-30, -30}));
  }
}

// The block centre (x = 4 col + w/2 - 1, y = 4 row + h/2 - 1) moved by the
// model, in 1/8 sample; translations take the row from p0.
TEST(MvCandidates, GlobalMotionVectorOfABlock) {
  warp_model t = identity_warp();
  t.type = WARP_TRANSLATION;
  t.p[0] = 8192 * 3;
  EXPECT_EQ(global_motion_vector(t, true, shape_16x16, 5, 7), (mv{3, 0}));
  EXPECT_EQ(global_motion_vector(t, false, shape_16x16, 5, 7), (mv{2, 0}));
  EXPECT_EQ(global_motion_vector(identity_warp(), true, shape_8x8, 3, 3), mv{});

  warp_model z = identity_warp();
  z.type = WARP_ROTZOOM;
  z.p[2] = 65536 + 655;  // 1% zoom
  z.p[3] = -1311;        // small rotation
  z.p[4] = 1311;
  z.p[5] = 65536 + 655;
  z.p[0] = 20000;
  z.p[1] = -7000;
  // Block 16x16 at cell (4, 8): centre x = 32 + 7 = 39, y = 16 + 7 = 23.
  // column: 655 * 39 - 1311 * 23 + 20000 = 15392 -> 15392 / 8192 = 1.88 -> 2
  // row: 1311 * 39 + 655 * 23 - 7000 = 59194 -> 7.23 -> 7
  EXPECT_EQ(global_motion_vector(z, true, shape_16x16, 4, 8), (mv{7, 2}));
  // Quarter precision: 59194 / 16384 = 3.61 -> 4 -> 8; 15392 / 16384 -> 1 -> 2.
  EXPECT_EQ(global_motion_vector(z, false, shape_16x16, 4, 8), (mv{8, 2}));
}

TEST(MvCandidates, NoOddComponentWithoutHighPrecision) {
  grid_fixture f;
  f.cm->hdr.eighth_pel_mv = 0;
  f.cm->hdr.use_previous_mvs = 1;
  f.add(shape_8x8, 2, 4, inter_new, ref_last, ref_none, {3, -5});
  f.add(shape_8x8, 4, 2, inter_new, ref_last, ref_none, {-7, 9});
  f.add(shape_8x8, 2, 2, inter_new, ref_golden, ref_none, {11, -13});
  f.set_record(5, 5, ref_last, {1, -1}, {1, -1});
  auto l = f.find(shape_8x8, 4, 4, ref_last, true);
  ASSERT_EQ(l.count[ref_last], 3);
  EXPECT_EQ(l.stack[ref_last][0].first_mv, (mv{2, -4}));
  EXPECT_EQ(l.stack[ref_last][1].first_mv, (mv{-6, 8}));
  EXPECT_EQ(l.stack[ref_last][2].first_mv, (mv{0, 0}));
  mv nearest, near;
  select_nearest_near(false, l.nearest_near[ref_last], &nearest, &near);
  EXPECT_EQ(nearest, (mv{2, -4}));
  EXPECT_EQ(near, (mv{-6, 8}));
  // Only the golden neighbour: its odd vector reaches the pair through the
  // legacy rules and loses its odd components on selection.
  l = f.find(shape_8x8, 4, 4, ref_bwd, false);
  select_nearest_near(false, l.nearest_near[ref_bwd], &nearest, &near);
  for (mv v : {nearest, near}) EXPECT_TRUE(v.row % 2 == 0 && v.col % 2 == 0) << v;
}

TEST(MvCandidates, IndexAndVectorContexts) {
  mv_candidate s[3] = {};
  s[0].weight = 300;
  s[0].vector_context[0] = 1;
  s[1].weight = 256;
  s[2].weight = 20;
  s[2].vector_context[0] = 2;
  EXPECT_EQ(candidate_index_context(s, 3, 1), 0);  // both nearest
  EXPECT_EQ(candidate_index_context(s, 3, 2), 2);  // nearest then later
  s[1].weight = 30;
  EXPECT_EQ(candidate_index_context(s, 3, 2), 3);  // both later
  EXPECT_EQ(new_vector_context(s, 3, 0, 0), 1);
  EXPECT_EQ(new_vector_context(s, 3, 2, 0), 0);  // not a nearest entry
  EXPECT_EQ(new_vector_context(s, 0, 0, 0), 0);  // empty list
}

TEST(MvCandidates, ReferencePairsOfTheTypes) {
  for (int r0 = ref_last; r0 <= ref_alt; ++r0)
    for (int r1 = ref_none; r1 <= ref_alt; ++r1) {
      const int t = ref_pair_index(r0, r1 <= ref_intra ? ref_none : r1);
      if (t < 0) continue;
      int a, b;
      ASSERT_TRUE(ref_pair_of(t, &a, &b)) << t;
      EXPECT_EQ(a, r0) << t;
      EXPECT_EQ(b, r1 <= ref_intra ? ref_none : r1) << t;
    }
  int a, b;
  EXPECT_FALSE(ref_pair_of(0, &a, &b));
  EXPECT_FALSE(ref_pair_of(REF_PAIR_TYPES, &a, &b));
}

TEST(MotionField, BlocksFillTheirAreaAndSmallOnesTheirWhole8x8) {
  const int rows = 6, cols = 8;
  std::vector<frame_mv_record> field(rows * cols);
  block_info inter{};
  inter.ref[0] = ref_last;
  inter.ref[1] = ref_alt;
  mv_to({5, -7}, inter.mv[0]);
  mv_to({1, 2}, inter.mv[1]);
  mv_to({4, -4}, inter.predicted_mv[0]);
  // A 4x4 at the odd cell (3, 3) writes the 8x8 area at (2, 2).
  store_block_motion(field.data(), rows, cols, inter, 3, 3, 1, 1);
  // A 16x16 at (4, 4) is clipped to the field's last two rows.
  block_info intra{};
  intra.ref[0] = ref_intra;
  intra.ref[1] = ref_none;
  intra.mv[0][0] = 99;
  store_block_motion(field.data(), rows, cols, intra, 4, 4, 4, 4);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const frame_mv_record& rec = field[r * cols + c];
      const bool in_small = r >= 2 && r < 4 && c >= 2 && c < 4, in_big = r >= 4 && c >= 4;
      SCOPED_TRACE(testing::Message() << r << "," << c);
      if (in_small) {
        EXPECT_EQ(rec.ref_frame[0], ref_last);
        EXPECT_EQ(rec.ref_frame[1], ref_alt);
        EXPECT_EQ(mv_from(rec.mv[0]), (mv{5, -7}));
        EXPECT_EQ(mv_from(rec.mv[1]), (mv{1, 2}));
        EXPECT_EQ(mv_from(rec.predicted_vector[0]), (mv{4, -4}));
      } else if (in_big) {
        EXPECT_EQ(rec.ref_frame[0], ref_intra);
        EXPECT_EQ(rec.ref_frame[1], ref_none);
        EXPECT_EQ(rec.mv[0][0], 0);
      } else {
        EXPECT_EQ(rec.ref_frame[0], 0);  // untouched
        EXPECT_EQ(rec.ref_frame[1], 0);
      }
    }
}

}  // namespace
}  // namespace zeb
