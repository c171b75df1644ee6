// Writes decoder_fuzz seeds from the test stream maker: inter streams with
// what the encoder does not code (intra-only frames, shown stored frames,
// segment maps predicted from the previous frame, transform trees and
// rectangular blocks in every frame, dual filters, vectors far beyond the
// frame, context slots, frames without backward update, 4:4:0) and frames
// that enable tools the decoder refuses. Each seed is a fuzz input of mode
// 0: a zero byte, then every frame behind a 2-byte little-endian length.
// Usage: maker_seeds corpus_dir
#include <cstdio>
#include <string>
#include <vector>

#include "entropy/block_syntax.h"
#include "support/inter_stream.h"

using namespace zeb;
using test::inter_stream_maker;
using test::moved;
using test::plain_picture;
using test::stream_frame;
using test::inter_frame;
using test::key_frame;

namespace {

// One seed: the frames of one maker, written when the maker coded them all.
struct seed_stream {
  std::string name;
  inter_stream_maker maker;
  std::vector<std::vector<uint8_t>> packets;
  bool ok = true;
  int step = 0;

  explicit seed_stream(const char* n) : name(n) {}
  void frame(const plain_picture& src, const stream_frame& f) {
    if (!ok) return;
    auto bytes = maker.frame(src, f);
    if (bytes.empty()) {
      std::fprintf(stderr, "%s: frame %d: %s\n", name.c_str(), step, maker.error());
      ok = false;
    }
    packets.push_back(std::move(bytes));
    ++step;
  }
  void show(int slot) {
    if (ok) packets.push_back(maker.show_stored(slot));
  }
  bool write(const std::string& dir) const {
    if (!ok) return false;
    const std::string path = dir + "/maker." + name + ".m0";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint8_t> out{0};
    for (const auto& p : packets) {
      if (p.size() > 0xFFFF) continue;
      out.push_back(uint8_t(p.size()));
      out.push_back(uint8_t(p.size() >> 8));
      out.insert(out.end(), p.begin(), p.end());
    }
    const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && written;
  }
};

// Random records with every mode, compound and single references, trees,
// previous vectors, fixed and switchable filters, intra blocks and skips.
void mixed_frames(seed_stream& s, const plain_picture& base, int tile_row_log2) {
  stream_frame k = key_frame();
  k.tile_row_log2 = tile_row_log2;
  s.frame(base, k);
  stream_frame a = inter_frame(0, 0x02, 2);
  a.tile_row_log2 = tile_row_log2;
  a.records.compound_percent = 50;
  s.frame(moved(base, 3, 1), a);
  stream_frame d = inter_frame(1, 0x04, 4);
  d.ref_slot[ref_last2] = 0;
  d.use_previous_mvs = true;
  d.eighth_pel_mv = false;
  d.frame_filter = 2;
  d.ref_mode = REF_COMPOUND;
  d.base_q = 120;
  s.frame(moved(base, 8, -3), d);
  stream_frame e = inter_frame(2, 0x08, 5);
  e.use_previous_mvs = true;
  e.small_tx_set = true;
  e.records.new_mv_range = 300;
  e.records.far_mv_percent = 20;
  e.records.intra_percent = 30;
  e.records.skip_percent = 30;
  e.records.split_percent = 70;
  s.frame(moved(base, 10, 0), e);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: maker_seeds corpus_dir\n");
    return 1;
  }
  const std::string dir = argv[1];
  int written = 0, failed = 0;
  const auto done = [&](const seed_stream& s) { s.write(dir) ? ++written : ++failed; };

  struct format_case {
    const char* name;
    int width, height, ss_x, ss_y, bit_depth, tile_row_log2;
  };
  const format_case formats[] = {
      {"mixed_420", 96, 64, 1, 1, 8, 0},     {"mixed_odd", 67, 45, 1, 1, 8, 0},
      {"mixed_422_10", 64, 48, 1, 0, 10, 0}, {"mixed_444", 64, 48, 0, 0, 8, 0},
      {"mixed_440_10", 48, 64, 0, 1, 10, 0}, {"mixed_420_12", 64, 48, 1, 1, 12, 0},
      {"mixed_tile_rows", 48, 160, 1, 1, 8, 2},
  };
  for (const format_case& c : formats) {
    seed_stream s(c.name);
    mixed_frames(s, test::make_test_picture(c.width, c.height, c.ss_x, c.ss_y, c.bit_depth, 21), c.tile_row_log2);
    done(s);
  }

  {
    // Hidden frames, shown stored frames, an intra-only frame, error
    // resilience, context slots, no backward update.
    seed_stream s("slots");
    const plain_picture base = test::make_test_picture(64, 48, 1, 1, 8, 51);
    s.frame(base, key_frame());
    stream_frame hidden = inter_frame(0, 0x08, 11);
    hidden.shown = false;
    s.frame(moved(base, 4, 0), hidden);
    s.show(3);
    stream_frame after = inter_frame(3, 0x01, 12);
    after.ref_slot[ref_golden] = 0;
    after.context_slot = 2;
    s.frame(moved(base, 6, 1), after);
    stream_frame io;
    io.kind = stream_frame::INTRA_ONLY;
    io.refresh_mask = 0x20;
    io.seed = 13;
    s.frame(moved(base, 1, 5), io);
    stream_frame er = inter_frame(5, 0x04, 14);
    er.error_resilient = true;
    er.ref_slot[ref_alt] = 3;
    s.frame(moved(base, 2, 6), er);
    stream_frame nb = inter_frame(2, 0x40, 15);
    nb.no_backward_update = true;
    nb.use_previous_mvs = true;
    nb.context_slot = 2;
    s.frame(moved(base, 3, 7), nb);
    stream_frame last = inter_frame(6, 0x81, 16);
    last.context_slot = 2;
    last.context_reset = 1;
    s.frame(moved(base, 5, 7), last);
    for (int slot = 0; slot < REF_SLOTS; ++slot) s.show(slot);
    done(s);
  }

  {
    // Segment ids coded, predicted from the previous map and kept, with
    // reference, skip, lossless and quantizer segments.
    seed_stream s("segments");
    const plain_picture base = test::make_test_picture(64, 64, 1, 1, 8, 61);
    stream_frame k = key_frame();
    k.seg.enabled = 1;
    k.seg.update_data = 1;
    k.seg.feature_enabled[2][SEG_ALT_Q] = 1;
    k.seg.feature_data[2][SEG_ALT_Q] = -40;
    s.frame(base, k);
    stream_frame f = inter_frame(0, 0x01, 21);
    f.seg.enabled = f.seg.update_map = f.seg.temporal_update = f.seg.update_data = 1;
    f.seg.feature_enabled[1][SEG_REF] = 1;
    f.seg.feature_data[1][SEG_REF] = ref_last2;
    f.seg.feature_enabled[3][SEG_SKIP] = 1;
    f.seg.feature_enabled[4][SEG_REF] = 1;
    f.seg.feature_data[4][SEG_REF] = ref_intra;
    f.seg.feature_enabled[5][SEG_ALT_Q] = 1;
    f.seg.feature_data[5][SEG_ALT_Q] = -60;
    f.seg.feature_enabled[6][SEG_ALT_LF] = 1;
    f.seg.feature_data[6][SEG_ALT_LF] = 20;
    s.frame(moved(base, 2, 1), f);
    stream_frame kept = inter_frame(0, 0x01, 22);
    kept.seg.enabled = 1;
    s.frame(moved(base, 4, 2), kept);
    stream_frame again = inter_frame(0, 0x01, 23);
    again.seg.enabled = again.seg.update_map = again.seg.temporal_update = 1;
    s.frame(moved(base, 6, 3), again);
    done(s);
  }

  {
    // Lossless inter frames (the transforms are the lossless ones).
    seed_stream s("lossless");
    const plain_picture base = test::make_test_picture(48, 40, 1, 1, 8, 31);
    stream_frame k = key_frame();
    k.base_q = 0;
    s.frame(base, k);
    stream_frame f = inter_frame(0, 0x01, 32);
    f.base_q = 0;
    s.frame(moved(base, 2, 3), f);
    done(s);
  }

  // Frames that enable a tool the decoder refuses (the header, or the first
  // block that uses it), each after a key frame and followed by a frame
  // that must wait for the next key frame.
  const auto force_motion = [](int mode) {
    return [mode](block_ctx* xd, block_mv_cache*, block_info* bi) {
      if (bi->ref[0] <= ref_intra || !motion_mode_coded(xd, *bi)) return;
      if (mode == 2 && (!has_warp_samples(xd, bi->ref[0]) || reference_is_scaled(*xd->cm, bi->ref[0]))) return;
      bi->motion_mode = mode;
      if (mode == 2) bi->interp_filter[0] = bi->interp_filter[1] = 0;
    };
  };
  struct tool_case {
    const char* name;
    void (*setup)(stream_frame&);
    int motion_mode;
  };
  const tool_case tools[] = {
      {"refused_interintra", [](stream_frame& f) {
         f.ref_mode = REF_SINGLE;
         f.interintra_enabled = true;
         f.records.interintra = false;
       }, 0},
      {"refused_masked", [](stream_frame& f) {
         f.masked_compound_enabled = true;
         f.records.masked_compound = false;
       }, 0},
      {"refused_global", [](stream_frame& f) {
         f.global_motion[ref_last2].type = WARP_TRANSLATION;
         f.global_motion[ref_last2].p[0] = 8192 * 6;
       }, 0},
      {"refused_obmc", [](stream_frame& f) { f.ref_mode = REF_SINGLE; }, 1},
      {"refused_warp", [](stream_frame& f) { f.ref_mode = REF_SINGLE; }, 2},
  };
  for (const tool_case& c : tools) {
    seed_stream s(c.name);
    const plain_picture base = test::make_test_picture(64, 64, 1, 1, 8, 71);
    s.frame(base, key_frame());
    stream_frame f = inter_frame(0, 0x01, 81);
    c.setup(f);
    if (c.motion_mode) {
      f.records.intra_percent = 0;
      f.choose = force_motion(c.motion_mode);
      f.tolerate_unbuilt = true;
    }
    s.frame(moved(base, 2, 2), f);
    s.frame(moved(base, 3, 3), inter_frame(0, 0x01, 82));
    s.frame(base, key_frame());
    done(s);
  }

  std::printf("%d maker seeds in %s\n", written, dir.c_str());
  return failed ? 1 : 0;
}
