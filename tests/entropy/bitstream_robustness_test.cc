// The readers on arbitrary bytes: random data, truncations and bit flips of
// valid frames must end in a clean failure or a decode, never in a crash, a
// hang or a read outside the data (run under the sanitizer build). Both with
// the fault record armed (faults leave through the armed entry) and unarmed
// (every reader returns on its own after recording a fault).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "entropy/coef_syntax.h"
#include "entropy/frame_context.h"
#include "entropy/frame_packing.h"
#include "entropy/header_syntax.h"
#include "entropy/range_coder.h"
#include "entropy/superblock_syntax.h"
#include "support/codec_pair.h"
#include "support/test_util.h"

namespace zeb {
namespace {

using test::codec_side;

struct decoder {
  codec_side side;
  std::unique_ptr<superblock_scratch> scratch = std::make_unique<superblock_scratch>();
  std::vector<frame_context> tile_fc;
  int blocks = 0;

  decoder() { std::memset(scratch->coeffs, 0, sizeof scratch->coeffs); }

  static bool count(void* user, block_ctx*, const decoded_block& b) {
    auto* d = static_cast<decoder*>(user);
    ++d->blocks;
    // The coefficients handed out are bounded as documented.
    for (int p = 0; p < 3; ++p)
      for (int i = 0; i < b.tx_count[p]; ++i)
        for (int k = 0; k < tsize_coeffs[b.tx[p][i].size]; ++k)
          if (std::abs(b.tx[p][i].coeffs[k]) > max_dequantized(12)) return false;
    return true;
  }

  // The whole frame path of the decoder; returns a status.
  int decode(const uint8_t* data, uint32_t size) {
    codec_common* cm = side.cm.get();
    header_layout l;
    const int csize = read_frame_header(cm, data, size, &l);
    if (csize < 0) return STATUS_ERROR;
    if (cm->hdr.show_stored_frame) return STATUS_OK;
    if (setup_frame_context(cm)) return STATUS_ERROR;
    if (read_coded_header(cm, data + l.header_bytes, l.compressed_size)) return STATUS_ERROR;
    auto layout = std::make_unique<tile_layout>();
    if (read_tile_layout(cm, data, size, l, layout.get())) return STATUS_ERROR;
    set_dequantizers(cm);
    clear_block_grid(cm);
    tile_fc.resize(layout->tile_count);
    std::vector<const frame_context*> ptrs;
    const tile_params& t = cm->hdr.tiles;
    for (int i = 0; i < layout->tile_count; ++i) {
      block_ctx xd;
      start_tile(&xd, cm, tile_bounds_of(t, i / t.cols, i % t.cols, cm->cell_cols, cm->cell_rows));
      tile_fc[i] = *cm->fc;
      xd.fc = &tile_fc[i];
      xd.counts = cm->counts.get();
      symbol_reader r;
      if (open_symbol_reader(&r, layout->tiles[i].data, layout->tiles[i].size)) return STATUS_ERROR;
      if (read_tile(&r, &xd, scratch.get(), count, this)) return STATUS_ERROR;
      ptrs.push_back(&tile_fc[i]);
    }
    finish_frame_context(cm, ptrs.data(), layout->tile_count, nullptr);
    return STATUS_OK;
  }

  int decode_armed(const std::vector<uint8_t>& b) {
    return test::armed(side, [&] { return decode(b.data(), uint32_t(b.size())); });
  }
};

// A valid header for a frame of w x h with random tile payloads.
std::vector<uint8_t> frame_with_random_tiles(test::rng& rng, const frame_header& h) {
  static codec_side enc;
  enc.cm->hdr = h;
  auto headers = std::make_unique<frame_headers>();
  EXPECT_EQ(write_frame_headers(enc.cm.get(), nullptr, 1, headers.get()), STATUS_OK);
  const int tiles = enc.cm->hdr.tiles.cols * enc.cm->hdr.tiles.rows;
  std::vector<std::vector<uint8_t>> data(tiles);
  std::vector<tile_payload> payloads(tiles);
  for (int t = 0; t < tiles; ++t) {
    data[t].resize(rng.range(1, 600));
    for (auto& b : data[t]) b = uint8_t(rng.bits(8));
    payloads[t] = {data[t].data(), uint32_t(data[t].size())};
  }
  std::vector<uint8_t> out(1 << 16);
  uint32_t largest;
  int groups;
  out.resize(pack_frame(*headers, payloads.data(), tiles, {}, out.data(), uint32_t(out.size()), &largest, &groups));
  return out;
}

std::vector<frame_header> header_kinds() {
  std::vector<frame_header> v;
  frame_header a = test::key_frame_header(200, 136);
  a.palette_allowed = 1;
  v.push_back(a);
  frame_header b = test::key_frame_header(99, 57);
  b.profile = 3;
  b.bit_depth = 12;
  b.ss_x = 1;
  b.ss_y = 0;
  b.palette_allowed = 1;
  b.delta.q_present = 1;
  b.delta.lf_present = 1;
  b.lr.type[0] = RESTORE_SWITCHABLE;
  b.lr.type[2] = RESTORE_SGRPROJ;
  b.lr.unit_size[0] = 64;
  b.cdef.index_bits = 3;
  v.push_back(b);
  frame_header c = test::key_frame_header(640, 256);
  c.profile = 1;
  c.ss_x = c.ss_y = 0;
  c.tiles.col_log2 = 1;
  c.tiles.row_log2 = 1;
  c.seg.enabled = 1;
  c.seg.update_data = 1;
  c.seg.feature_enabled[3][SEG_SKIP] = 1;
  c.seg.feature_enabled[5][SEG_ALT_Q] = 1;
  c.seg.feature_data[5][SEG_ALT_Q] = -100;
  v.push_back(c);
  return v;
}

TEST(ReaderRobustness, RandomTileDataDecodesOrFailsCleanly) {
  test::rng rng(31);
  decoder d;  // reused: state left by earlier frames must not matter either
  for (const frame_header& h : header_kinds())
    for (int i = 0; i < 40; ++i) {
      const std::vector<uint8_t> f = frame_with_random_tiles(rng, h);
      const int status = d.decode_armed(f);
      EXPECT_TRUE(status == STATUS_OK || status == STATUS_FRAME_CORRUPT) << status << " " << d.side.err.detail;
    }
}

TEST(ReaderRobustness, TruncatedAndFlippedFramesAndRandomBytes) {
  test::rng rng(32);
  int decoded = 0, failed = 0;
  decoder d, u;
  for (const frame_header& h : header_kinds()) {
    const std::vector<uint8_t> f = frame_with_random_tiles(rng, h);
    for (uint32_t n = 0; n < std::min<uint32_t>(uint32_t(f.size()), 64); ++n) {
      (d.decode_armed(std::vector<uint8_t>(f.begin(), f.begin() + n)) == STATUS_OK ? decoded : failed)++;
    }
    for (int i = 0; i < 150; ++i) {
      std::vector<uint8_t> g = f;
      const int flips = rng.range(1, 4);
      for (int k = 0; k < flips; ++k) {
        const int bit = rng.range(0, std::min(int(g.size()) * 8, 400) - 1);
        g[bit >> 3] ^= uint8_t(0x80 >> (bit & 7));
      }
      (d.decode_armed(g) == STATUS_OK ? decoded : failed)++;
      // Unarmed: every reader has to stop by itself after a fault.
      u.decode(g.data(), uint32_t(g.size()));
    }
  }
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> g(rng.range(0, 80));
    for (auto& b : g) b = uint8_t(rng.bits(8));
    if (!g.empty() && rng.range(0, 1)) g[0] = 0x80 | (g[0] & 0x3F);  // a plausible frame marker
    (d.decode_armed(g) == STATUS_OK ? decoded : failed)++;
    u.decode(g.data(), uint32_t(g.size()));
  }
  // Both outcomes occur: the readers neither refuse everything nor accept everything.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace zeb
