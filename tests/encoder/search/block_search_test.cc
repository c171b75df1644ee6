// The block search as the encoder runs it: frames coded by the compressor
// with the real block coder, their block-info grid inspected, and the
// packed frame decoded and compared with the reconstruction. Also the
// search's building blocks that need no frame.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "codec_api/decoder_iface.h"
#include "codec_api/encoder_iface.h"
#include "encoder/compressor.h"
#include "encoder/frame_coding.h"
#include "encoder/search/frame_coder.h"
#include "encoder/search/intra_search.h"
#include "encoder/search/partition_search.h"
#include "encoder/search/residual.h"
#include "common/quant/quant_matrix.h"
#include "support/encoder_fakes.h"
#include "support/test_util.h"
#include "codec_api/picture_buffer.h"

namespace zeb {
namespace {

// Runs before the block coder on every coded frame when set (the frame
// driver resets key-frame state such as segmentation before that point).
std::function<void(compressor*)> before_blocks;

// Takes the place of the code_frame entry, so a test can change the frame's state after the driver
// has prepared it and before the first block is searched. An empty hook tests false, and the frame
// is then coded as usual.
void code_with_hook(compressor* cpi) {
  if (before_blocks) before_blocks(cpi);
  code_frame_blocks(cpi);
}

// The table is a copy of the default with one entry replaced, so packing stays the library's own.
// It is static because compressor_create gets its address, which must stay valid while the
// compressor is in use.
const frame_coding_ops* hooked_ops() {
  static frame_coding_ops ops = [] {
    frame_coding_ops o = *default_frame_coding_ops();
    o.code_frame = code_with_hook;
    return o;
  }();
  return &ops;
}

// A compressor with the library's block coder and packer.
struct real_encoder {
  buffer_pool pool;
  compressor* cpi = nullptr;
  std::vector<uint8_t> out;
  // tweak runs after the defaults and before map_encoder_config, so it can override any setting
  // made here. The output buffer is sized from w and h, not from cfg, so a tweak should leave the
  // picture size alone.
  real_encoder(unsigned w, unsigned h, int speed, const std::function<void(enc_config&, extra_config&)>& tweak = {}) {
    enc_config cfg{};
    default_enc_config(&xr1_encoder_interface, &cfg, 0);
    cfg.g_w = w;
    cfg.g_h = h;
    // No look-ahead: encode pushes one picture and asks for its frame straight away.
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = ZEB_Q;
    extra_config extra = default_extra_config();
    extra.cpu_used = speed;
    extra.cq_level = 30;
    if (tweak) tweak(cfg, extra);
    compressor_config oxcf{};
    EXPECT_EQ(map_encoder_config(cfg, extra, 0, &oxcf), STATUS_OK);
    cpi = compressor_create(&oxcf, &pool, hooked_ops());
    // Eight bytes per luma sample plus 1 MiB, so that tiny pictures have room too: 64x64 gives
    // 32768 + 1048576 = 1081344 bytes. The cast comes first so that the product is formed in
    // size_t.
    out.resize((size_t)w * h * 8 + (1 << 20));
  }
  // The hook is global and may hold references into the test that set it, so it is cleared before
  // the next encoder can run it. The compressor goes before the pool because it was created on
  // that pool.
  ~real_encoder() {
    before_blocks = nullptr;
    compressor_destroy(cpi);
    pool_destroy(&pool);
  }
  // Codes one picture; `setup` runs just before its blocks are coded.
  std::vector<uint8_t> encode(const image_desc& img, int64_t pts, const std::function<void(compressor*)>& setup = {}) {
    // Assigned on each call, so the default empty setup also removes the hook of an earlier
    // encode.
    before_blocks = setup;
    frame_buffer fb{};
    picture_as_frame_buffer(&img, &fb);
    std::vector<uint8_t> bytes;
    // A fault raised while coding comes back as a status, with its text in cpi->err.detail, so it
    // shows up as a test failure with a reason.
    const int status = run_armed(&cpi->err, [&] {
      compressor_push_picture(cpi, 0, &fb, pts, pts + 1);
      coded_frame frame;
      // When no frame comes out, bytes stays empty; the tests check for that before they look at
      // the grid.
      if (compressor_encode_next(cpi, out.data(), out.size(), 1, &frame) == 0)
        bytes.assign(out.begin(), out.begin() + (ptrdiff_t)frame.size);
      return STATUS_OK;
    });
    EXPECT_EQ(status, STATUS_OK) << cpi->err.detail;
    return bytes;
  }
  // The coded frame's block at a cell (the grids swap after a shown frame).
  const block_info* block_at(int row, int col) const {
    // row and col count cells of 4 luma samples, so a 64x64 superblock spans 16 by 16 entries. All
    // cells of one block point to the same block_info.
    const codec_common& cm = cpi->common;
    return cm.prev_grid[(ptrdiff_t)row * cm.grid_stride + col];
  }
};

// Decodes a frame and compares it with the encoder's reconstruction.
std::string decode_and_compare(const std::vector<uint8_t>& bytes, const compressor* cpi) {
  codec_handle dec{};
  dec_config dcfg{0, 0, 0, 1};
  if (decoder_open(&dec, xr1_decoder_interface(), &dcfg, 0, DECODER_ABI_VERSION) != STATUS_OK) return "no decoder";
  // Empty means equal. The plane and row loops test it as well, so the first difference in raster
  // order ends the scan and is the one reported.
  std::string result;
  if (decode_data(&dec, bytes.data(), bytes.size(), nullptr, 0) != STATUS_OK) {
    result = std::string("decode failed: ") + status_detail(&dec);
  } else {
    image_desc out{};
    control_call(&dec, CTRL_DEC_GET_NEW_FRAME_IMAGE, &out);
    const frame_buffer* rec = last_coded_frame(cpi);
    // Taken from the reconstruction and used for the decoded picture too, so both are read with
    // the same sample size.
    const bool hbd = fb_is_hbd(*rec);
    for (int p = 0; p < 3 && result.empty(); ++p) {
      // The cropped size limits the comparison to visible samples; borders and alignment padding
      // are not compared.
      const int w = fb_crop_w(*rec, p), h = fb_crop_h(*rec, p);
      for (int y = 0; y < h && result.empty(); ++y)
        for (int x = 0; x < w; ++x) {
          const int a = hbd ? samples16(fb_plane(*rec, p))[y * fb_stride(*rec, p) + x]
                            : fb_plane(*rec, p)[y * fb_stride(*rec, p) + x];
          // The image stride counts bytes, so the row offset is added before the cast to 16-bit
          // samples. The frame buffer stride above counts samples and is applied after the
          // conversion.
          const int b = hbd ? reinterpret_cast<const uint16_t*>(out.planes[p] + (size_t)y * out.stride[p])[x]
                            : out.planes[p][(size_t)y * out.stride[p] + x];
          if (a != b) {
            result = "plane " + std::to_string(p) + " differs at " + std::to_string(x) + "," + std::to_string(y);
            break;
          }
        }
    }
  }
  // Closed after the comparison, since out.planes is read through until then; a failed decode gets
  // here as well.
  codec_close(&dec);
  return result;
}

// Texture with edges in several directions, so that the search has
// reasons to split in every way.
void fill_texture(image_desc* img, int seed) {
  // A fixed seed gives the same picture on each run, so a failure can be repeated.
  test::rng rng((uint32_t)seed);
  const bool hbd = (img->format & FMT_FLAG_16BIT) != 0;
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(img, p); ++y)
      for (unsigned x = 0; x < plane_width_of(img, p); ++x) {
        // A checkerboard of 6x11 tiles gives vertical and horizontal edges. The next two lines
        // overwrite it in order: slanted lines, then two dark rows in every 17. At (0,0) the value
        // goes 60, 230, 20.
        int v = ((x / 6 + y / 11) & 1) ? 180 : 60;
        if ((x + 2 * y) % 23 < 3) v = 230;
        if (y % 17 < 2) v = 20;
        v += rng.range(-6, 6) + p * 10;
        // The sum can reach at most 230 + 6 + 20 = 256 in the last plane, which would wrap to 0 in
        // 8 bits. The 16-bit formats get the same 0 to 255 values.
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        if (hbd)
          reinterpret_cast<uint16_t*>(img->planes[p] + (size_t)y * img->stride[p])[x] = (uint16_t)v;
        else
          img->planes[p][(size_t)y * img->stride[p] + x] = (uint8_t)v;
      }
}

// Every cell of the frame is covered by a block that starts inside it.
void expect_grid_covered(const real_encoder& e) {
  // A cell that no block has claimed would be null. The callers go on to dereference these
  // entries.
  const codec_common& cm = e.cpi->common;
  for (int r = 0; r < cm.cell_rows; ++r)
    for (int c = 0; c < cm.cell_cols; ++c) ASSERT_NE(e.block_at(r, c), nullptr) << r << "," << c;
}

// One picture size and chroma format with the block shapes expected for it. A false flag means
// that nothing is checked, not that the opposite must hold.
struct shape_case {
  const char* name;
  unsigned w, h;
  int format;
  bool no_wide, no_tall;   // shapes wider than high / higher than wide never appear
  bool wide_seen, tall_seen;  // and these must appear (the rule is not vacuous)
  int max_width;          // samples; 0 = no limit
};

class PartitionShapes : public ::testing::TestWithParam<shape_case> {};

// Codes one textured key frame per case and gathers the shapes from the grid. The decode check
// comes first and ties the grid to the stream: the decoder has to rebuild the same picture from
// what was packed.
TEST_P(PartitionShapes, FollowTheFrameEdgesAndTheSubsampling) {
  const shape_case& c = GetParam();
  real_encoder e(c.w, c.h, 1, [&](enc_config& cfg, extra_config&) {
    // Profile 0 goes with 4:2:0 here and profile 1 with the other three chroma formats.
    cfg.g_profile = (c.format == I420) ? 0 : 1;
  });
  ASSERT_NE(e.cpi, nullptr);
  image_desc img{};
  ASSERT_NE(picture_alloc(&img, c.format, c.w, c.h, 16), nullptr);
  fill_texture(&img, 3);
  const std::vector<uint8_t> bytes = e.encode(img, 0);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(decode_and_compare(bytes, e.cpi), "");
  expect_grid_covered(e);
  bool wide = false, tall = false;
  const codec_common& cm = e.cpi->common;
  for (int r = 0; r < cm.cell_rows; ++r)
    for (int col = 0; col < cm.cell_cols; ++col) {
      // Visits cells, not blocks, so a large block is looked at many times. That does no harm,
      // because the flags are only ever set.
      const block_info* b = e.block_at(r, col);
      const int bw = shape_width[b->shape], bh = shape_height[b->shape];
      if (bw > bh) wide = true;
      if (bh > bw) tall = true;
      if (c.max_width) {
        ASSERT_LE(bw, c.max_width);
      }
    }
  if (c.no_wide) {
    EXPECT_FALSE(wide);
  }
  if (c.no_tall) {
    EXPECT_FALSE(tall);
  }
  if (c.wide_seen) {
    EXPECT_TRUE(wide);
  }
  if (c.tall_seen) {
    EXPECT_TRUE(tall);
  }
  picture_free(&img);
}

// 4:4:0 halves just the chroma height, so a wide 32x16 block would have 32x8 chroma; that case
// bars wide shapes and demands tall ones. 4:2:2 is the mirror image. 161x97 is no multiple of 8,
// so blocks meet the right and bottom edges. The names become test names and must be unique, using
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, PartitionShapes,
    ::testing::Values(shape_case{"eight_wide", 8, 72, I420, false, false, false, false, 8},
                      shape_case{"odd_420", 161, 97, I420, false, false, true, true, 0},
                      shape_case{"s440", 136, 72, I440, true, false, false, true, 0},
                      shape_case{"s422", 136, 72, I422, false, true, true, false, 0},
                      shape_case{"s444", 136, 72, I444, false, false, true, true, 0}),
    [](const ::testing::TestParamInfo<shape_case>& info) { return std::string(info.param.name); });

// The skip feature must override the search: the left half has the same kind of texture as the
// right, yet has to end up as a single skipped 64x64 block.
TEST(BlockSearch, SegmentWithSkipFeatureCodesOneSkippedBlock) {
  real_encoder e(128, 64, 2);
  image_desc img{};
  ASSERT_NE(picture_alloc(&img, I420, 128, 64, 16), nullptr);
  fill_texture(&img, 5);
  const std::vector<uint8_t> bytes = e.encode(img, 0, [](compressor* cpi) {
    codec_common& cm = cpi->common;
    segmentation_params& s = cm.hdr.seg;
    // Starts from a cleared state so that nothing but the settings below is active. Map and data
    // are both marked as updated because the decoder sees this frame first and has no earlier
    // segmentation to fall back on.
    s = segmentation_params{};
    s.enabled = s.update_map = s.update_data = 1;
    s.feature_enabled[3][SEG_SKIP] = 1;
    // The left superblock is segment 3, the right one segment 0.
    const int cols = cm.cell_cols;
    // The map is packed with cell_cols entries per row, unlike the block grid, which has its own
    // stride. Column 16 is luma sample 64, the superblock boundary.
    for (int r = 0; r < cm.cell_rows; ++r)
      for (int c = 0; c < cols; ++c) cpi->segmentation_map[(size_t)r * cols + c] = c < 16 ? 3 : 0;
  });
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(decode_and_compare(bytes, e.cpi), "");
  const block_info* b = e.block_at(0, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->shape, shape_64x64);
  EXPECT_EQ(b->skip, 1);
  EXPECT_EQ(b->segment_id, 3);
  // Compares pointers, not contents: 256 cells sharing one block_info prove that a single block
  // covers the superblock.
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) ASSERT_EQ(e.block_at(r, c), b);
  // The textured right superblock is coded normally.
  bool coded = false;
  // One unskipped block is enough. This guards against the skip feature leaking into segment 0 and
  // emptying the whole frame.
  for (int r = 0; r < 16; ++r)
    for (int c = 16; c < 32; ++c) coded |= e.block_at(r, c)->skip == 0;
  EXPECT_TRUE(coded);
  picture_free(&img);
}

TEST(BlockSearch, TwoValuedBlockGetsATwoColourPalette) {
  real_encoder e(64, 64, 3, [](enc_config&, extra_config& x) { x.content = 1; });
  image_desc img{};
  ASSERT_NE(picture_alloc(&img, I420, 64, 64, 16), nullptr);
  test::rng rng(9);
  // Luma: text-like strokes of two values; chroma flat.
  for (unsigned y = 0; y < 64; ++y)
    for (unsigned x = 0; x < 64; ++x) img.planes[0][y * img.stride[0] + x] = ((x * 7 + y * 3) % 13 < 4) ? 200 : 30;
  // Chroma is 32x32 in 4:2:0 and constant, which leaves the luma strokes as the only detail to
  // code.
  for (int p = 1; p < 3; ++p)
    for (unsigned y = 0; y < 32; ++y) std::memset(img.planes[p] + y * img.stride[p], 128, 32);
  const std::vector<uint8_t> bytes = e.encode(img, 0);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(decode_and_compare(bytes, e.cpi), "");
  // Checked apart from the blocks, so a frame that disallows palettes can be told from a search
  // that does not pick them.
  EXPECT_EQ(e.cpi->common.hdr.palette_allowed, 1);
  int palettes = 0;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      const block_info* b = e.block_at(r, c);
      if (b->palette_size[0] == 0) continue;
      ++palettes;
      ASSERT_EQ(b->palette_size[0], 2);
      // A set, so the order in which the two colours are stored does not matter.
      const std::set<int> colors{b->palette_colors[0][0], b->palette_colors[0][1]};
      EXPECT_EQ(colors, (std::set<int>{30, 200}));
    }
  // Counts cells rather than blocks, so a 16x16 palette block adds 16. Without this check the loop
  // would pass with no palette at all.
  EXPECT_GT(palettes, 0);
  picture_free(&img);
}

TEST(BlockSearch, LargeBlocksNeverUse4x4Transforms) {
  real_encoder e(64, 64, 0);
  image_desc img{};
  ASSERT_NE(picture_alloc(&img, I420, 64, 64, 16), nullptr);
  fill_texture(&img, 8);
  const std::vector<uint8_t> bytes = e.encode(img, 0);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(decode_and_compare(bytes, e.cpi), "");
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      const block_info* b = e.block_at(r, c);
      // Both sides must reach 32, so a shape such as 64x16 is not examined.
      if (shape_width[b->shape] >= 32 && shape_height[b->shape] >= 32) {
        EXPECT_NE(b->tx_size, tsize_4x4);
      }
    }
  picture_free(&img);
}

TEST(BlockSearch, LosslessCodesThePictureExactly) {
  real_encoder e(72, 40, 1, [](enc_config&, extra_config& x) { x.lossless = 1; });
  image_desc img{};
  ASSERT_NE(picture_alloc(&img, I420, 72, 40, 16), nullptr);
  fill_texture(&img, 4);
  const std::vector<uint8_t> bytes = e.encode(img, 0);
  ASSERT_FALSE(bytes.empty());
  // The decoded picture equals the reconstruction here, and the reconstruction equals the source
  // below; together they show that the decoder returns the source exactly, although cq_level is
  // still 30.
  EXPECT_EQ(decode_and_compare(bytes, e.cpi), "");
  const frame_buffer* rec = last_coded_frame(e.cpi);
  for (int p = 0; p < 3; ++p)
    for (unsigned y = 0; y < plane_height_of(&img, p); ++y)
      ASSERT_EQ(std::memcmp(fb_plane(*rec, p) + (size_t)y * fb_stride(*rec, p), img.planes[p] + y * img.stride[p],
                            plane_width_of(&img, p)),
                0)
          << "plane " << p << " row " << y;
  // Lossless coding must also leave one fixed transform choice in the grid: 4x4 size and vdct_hdct
  // in each block.
  const codec_common& cm = e.cpi->common;
  for (int r = 0; r < cm.cell_rows; ++r)
    for (int c = 0; c < cm.cell_cols; ++c) {
      ASSERT_EQ(e.block_at(r, c)->tx_size, tsize_4x4);
      ASSERT_EQ(e.block_at(r, c)->tx_kind, vdct_hdct);
    }
  picture_free(&img);
}

// ---- pieces ----

TEST(FixedPartition, TilesTheSuperblockAndShrinksAtTheEdges) {
  real_encoder e(100, 72, 8);
  image_desc img{};
  ASSERT_NE(test::make_picture(&img, 100, 72, 1), nullptr);
  // Coding a frame first gives the compressor its sizes and grid; the partition is then laid by
  // hand. The checks use grid_at, the current grid, and not block_at, which reads the previous
  // one.
  ASSERT_FALSE(e.encode(img, 0).empty());
  // The width of 100 rounds up to 104 samples, and 104 / 4 = 26 cells; 72 / 4 = 18 rows.
  codec_common* cm = &e.cpi->common;  // 26 x 18 cells
  clear_block_grid(cm);
  // Positions are superblock origins in cells. Four calls cover the frame: the right column has 10
  // of 16 cells and the bottom row 2 of 16, so three of the requests cannot be met in full.
  fill_fixed_partition(e.cpi, 0, 0, shape_64x64);
  fill_fixed_partition(e.cpi, 0, 16, shape_64x64);
  fill_fixed_partition(e.cpi, 16, 0, shape_16x16);
  fill_fixed_partition(e.cpi, 16, 16, shape_64x64);
  EXPECT_EQ((*grid_at(cm, 0, 0))->shape, shape_64x64);
  // Columns 16 to 25 leave 10 cells. A 64x64 needs 16, a 32x32 needs 8, and the two columns left
  // over from 24 take 8x8 blocks.
  EXPECT_EQ((*grid_at(cm, 0, 16))->shape, shape_32x32);  // 8 cells fit before column 26
  EXPECT_EQ((*grid_at(cm, 0, 24))->shape, shape_8x8);
  EXPECT_EQ((*grid_at(cm, 8, 24))->shape, shape_8x8);
  // Two rows are 8 samples, so 8x8 is used whether 16x16 or 64x64 was asked for.
  EXPECT_EQ((*grid_at(cm, 16, 0))->shape, shape_8x8);  // two rows left
  EXPECT_EQ((*grid_at(cm, 16, 14))->shape, shape_8x8);
  EXPECT_EQ((*grid_at(cm, 16, 24))->shape, shape_8x8);
  for (int r = 0; r < cm->cell_rows; ++r)
    for (int c = 0; c < cm->cell_cols; ++c) ASSERT_NE(*grid_at(cm, r, c), nullptr) << r << "," << c;
  picture_free(&img);
}

TEST(PartitionRules, BreakoutNeedsPositiveThresholds) {
  // Both comparisons are strict, so a value equal to its limit goes on searching. For 32x32 the
  // distortion limit is (1 << 22) >> 2 = 1048576: that value does not stop, 1048575 does. A rate
  // of 1200 against 100 * 12 does not stop either. The shape is the last input here but the third
  // argument of the call.
  struct { int64_t dist; int rate; int64_t stop_dist; int stop_rate; block_shape s; bool stop; } cases[] = {
      {0, 0, 0, 0, shape_64x64, false},        // speed 0 and 1: never
      {0, 0, 1 << 21, 0, shape_16x16, false},  // rate threshold 0: never
      {100, 10, 1 << 22, 100, shape_64x64, true},
      {(1 << 22) - 1, 10, 1 << 22, 100, shape_64x64, true},
      {1 << 22, 10, 1 << 22, 100, shape_64x64, false},
      {(1 << 22) >> 2, 10, 1 << 22, 100, shape_32x32, false},  // 32x32: distortion limit / 4
      {((1 << 22) >> 2) - 1, 10, 1 << 22, 100, shape_32x32, true},
      {100, 100 * 12, 1 << 22, 100, shape_64x64, false},  // rate < stop_rate * 12
  };
  for (const auto& c : cases)
    EXPECT_EQ(partition_breakout(c.dist, c.rate, c.s, c.stop_dist, c.stop_rate), c.stop)
        << c.dist << " " << c.rate << " " << int(c.s);
}

// The range widens around a known shape: 16x16 allows 8x8 to 32x32, while 4x4 has nothing smaller
// to go to. The largest inner square follows the shorter side, so 16x64 gives 16x16.
TEST(PartitionRules, RelaxedRangeTables) {
  EXPECT_EQ(relaxed_min_shape[shape_4x4], shape_4x4);
  EXPECT_EQ(relaxed_max_shape[shape_4x4], shape_8x8);
  EXPECT_EQ(relaxed_min_shape[shape_16x16], shape_8x8);
  EXPECT_EQ(relaxed_max_shape[shape_16x16], shape_32x32);
  EXPECT_EQ(relaxed_min_shape[shape_64x64], shape_16x16);
  EXPECT_EQ(relaxed_max_shape[shape_8x32], shape_32x32);
  EXPECT_EQ(largest_square_inside[shape_32x64], shape_32x32);
  EXPECT_EQ(largest_square_inside[shape_4x16], shape_4x4);
  EXPECT_EQ(largest_square_inside[shape_16x64], shape_16x16);
}

TEST(ScreenContent, FewValuedBlocksDecide) {
  std::vector<uint8_t> plane(64 * 64);
  // Two values in 3x5 tiles, so a 16x16 block holds both and nothing else.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) plane[y * 64 + x] = ((x / 3 + y / 5) & 1) ? 10 : 240;
  EXPECT_TRUE(screen_content_likely(plane.data(), 64, 64, 64, false));
  // A ramp whose maximum is 63 * 3 + 63 = 252, so the cast never wraps. A 16x16 block spans 61
  // different values, far from the few that mark screen content.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) plane[y * 64 + x] = (uint8_t)(x * 3 + y);
  EXPECT_FALSE(screen_content_likely(plane.data(), 64, 64, 64, false));
  // One flat 16x16 block (a single value) does not count.
  std::fill(plane.begin(), plane.end(), 77);
  EXPECT_FALSE(screen_content_likely(plane.data(), 64, 64, 64, false));
}

TEST(DirectionHistogram, FlatBlocksSkipNothingAndEdgesKeepTheirDirection) {
  // Not initialised, so the function has to write each entry. A flag of 1 rules a direction out; 0
  // keeps it in the search.
  uint8_t flags[INTRA_MODES];
  std::vector<uint8_t> block(16 * 16, 90);
  direction_histogram_test(block.data(), 16, 16, 16, false, flags);
  for (int m = 0; m < INTRA_MODES; ++m) EXPECT_EQ(flags[m], 0) << m;
  // Vertical stripes: only horizontal differences, the vertical direction.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) block[y * 16 + x] = (uint8_t)((x & 2) ? 200 : 20);
  direction_histogram_test(block.data(), 16, 16, 16, false, flags);
  EXPECT_EQ(flags[intra_v], 0);
  EXPECT_EQ(flags[intra_h], 1);
  EXPECT_EQ(flags[intra_d45], 1);
  // The same on 16-bit samples.
  std::vector<uint16_t> b16(16 * 16);
  // Scaling by 4 takes 20 and 200 to 80 and 800. The pattern is the same, so the flags must match
  // the 8-bit result byte for byte.
  for (int i = 0; i < 256; ++i) b16[i] = (uint16_t)(block[i] * 4);
  uint8_t flags16[INTRA_MODES];
  direction_histogram_test(stored16(b16.data()), 16, 16, 16, true, flags16);
  EXPECT_EQ(std::memcmp(flags, flags16, INTRA_MODES), 0);
}

TEST(Kmeans, SeparatesClustersAndBreaksTiesLow) {
  std::vector<float> data;
  // Odd entries are 10 to 12 and even ones 198 or 200, so the cluster means are 10.95 and 199.
  for (int i = 0; i < 40; ++i) data.push_back(i % 2 ? 10.0f + (float)(i % 3) : 200.0f - (float)(i % 4));
  // Both starting centroids lie between the clusters, but their midpoint of 55 already separates
  // the data, so the first update moves each to its own cluster.
  float cent[2] = {50, 60};
  std::vector<uint8_t> idx(data.size()), tmp(data.size());
  palette_kmeans(data.data(), (int)data.size(), 1, cent, 2, idx.data(), tmp.data(), 50);
  // Which centroid ends up low is not assumed; the index check below compares through cent for the
  // same reason.
  const float lo = std::min(cent[0], cent[1]), hi = std::max(cent[0], cent[1]);
  EXPECT_NEAR(lo, 11, 1);
  EXPECT_NEAR(hi, 198.5, 1);
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(cent[idx[i]] == lo, data[i] < 100) << i;
  // A point half way between two centroids takes the lower index.
  const float mid[1] = {5}, two[2] = {0, 10};
  // 9 is no valid index for two centroids, so reading 0 afterwards proves that the function wrote
  // it.
  uint8_t one = 9;
  palette_assign(mid, 1, 1, two, 2, &one);
  EXPECT_EQ(one, 0);
  // Two dimensions.
  const float pts[8] = {0, 0, 1, 1, 100, 100, 101, 99};
  float c2[4] = {10, 10, 90, 90};
  uint8_t i2[4], t2[4];
  palette_kmeans(pts, 4, 2, c2, 2, i2, t2, 50);
  EXPECT_EQ(i2[0], i2[1]);
  EXPECT_EQ(i2[2], i2[3]);
  EXPECT_NE(i2[0], i2[2]);
}

}  // namespace
}  // namespace zeb

namespace zeb {
namespace {

// Pixel-domain distortion of a transform block that reaches past the
// picture counts only the visible samples.
TEST(ResidualPipeline, PartlyVisibleBlockMeasuresTheVisibleSamplesOnly) {
  // A width of 161 puts just one luma column into the last 4x4 block. The encode supplies the
  // quantizer tables and a reconstruction for the block state set up by hand below.
  real_encoder e(161, 40, 4);
  image_desc img{};
  ASSERT_NE(test::make_picture(&img, 161, 40, 2), nullptr);
  ASSERT_FALSE(e.encode(img, 0).empty());
  compressor* cpi = e.cpi;
  owned_frame_buffer src;
  ASSERT_EQ(fb_allocate(&src.fb, 161, 40, 1, 1, 0, 32, 32), 0);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < fb_crop_h(src.fb, p); ++y)
      std::memset(fb_plane(src.fb, p) + y * fb_stride(src.fb, p), 100, (size_t)fb_crop_w(src.fb, p) + 8);
  block_state& x = cpi->td.mb;
  x.src = &src.fb;
  x.rec = const_cast<frame_buffer*>(last_coded_frame(cpi));
  x.lossless = 0;
  x.seg_skip = 0;
  x.segment_id = 0;
  // Zero selects distortion measured on samples, the path under test, instead of on transform
  // coefficients.
  x.transform_domain_dist = 0;
  x.dist_8x8 = 0;
  x.rd_multiplier = 1000;
  set_block_quantizer(&x.bq[0], *cpi->quant, 0, 100, QM_FLAT_LEVEL, false);
  // The 4x4 at luma column 160: one visible column, three beyond the picture.
  set_block_position(&x.xd, 4, 40, shape_4x4, x.rec);
  // Each call sets up a fresh plane block and tally, so the sums do not add up across calls. The
  // INT64_MAX limit keeps the cost from ending the measurement early.
  const auto measure = [&]() {
    plane_block pb;
    setup_plane_block(x, 0, &pb);
    tx_block_pos pos{0, 0, tsize_4x4, 1, 1};
    tx_tally t;
    rate_tx_block(cpi, &x, &pb, pos, tsize_4x4, vdct_hdct, intra_choice{intra_dc, 0, nullptr}, INT64_MAX, &t);
    return t.sse;
  };
  uint8_t* row0 = fb_plane(src.fb, 0) + 16 * fb_stride(src.fb, 0) + 160;
  const int64_t base = measure();
  // Columns 161 to 163 change from 100 to 255. If they were counted, the sum would move away from
  // base.
  for (int k = 1; k < 4; ++k) row0[k] = 255;  // past the picture
  EXPECT_EQ(measure(), base);
  // Column 160 is inside the picture, so the sum must react; this shows that the equality above is
  // not due to the source being ignored.
  row0[0] = 0;  // the visible sample
  EXPECT_NE(measure(), base);
  picture_free(&img);
}

}  // namespace
}  // namespace zeb
