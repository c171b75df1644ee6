// Frame headers, tile layout and tile groups, frame index, probability
// updates and the life cycle of the frame contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "entropy/frame_context.h"
#include "entropy/frame_packing.h"
#include "entropy/header_syntax.h"
#include "entropy/range_coder.h"
#include "support/codec_pair.h"
#include "support/test_util.h"

namespace zeb {
namespace {

using test::codec_side;

// One row of the round-trip table. The setup callback edits a 200x120 key-frame template, so a row
// states only what differs from it. Other tests pass a null setup, which works because encode
// reads only the tile sizes and the pack options from this structure.
struct frame_case {
  const char* name;
  std::function<void(frame_header&)> setup;
  // Entries repeat when the layout has more tiles than the list: with {500, 1500, 200, 3000} and
  // 16 tiles, tile 5 takes entry 5 % 4 = 1 and gets 1500 bytes.
  std::vector<uint32_t> tile_sizes;  // empty: one tile of 100 bytes per tile of the layout
  pack_options opt;
  // Compared only when positive. The row packed under an MTU gives -1, since its group count
  // depends on how the tiles fit the limit.
  int expect_groups;
};

// Keeps a copy of each payload next to the bitstream, so that a test can compare the spans the
// decoder finds with what went in.
struct coded {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> tiles;
  int groups = 0;
};

// Random decision counts so that the compressed header carries updates.
std::unique_ptr<frame_counts> random_counts(test::rng& rng) {
  // The structure is filled as a flat array of 32-bit counters, which holds only while
  // frame_counts has no member of another width. A counter gets a value of up to 4000 only when
  // the first draw is 0, so about one in four is set and some probabilities see evidence while
  // others see none.
  auto c = std::make_unique<frame_counts>();
  uint32_t* v = reinterpret_cast<uint32_t*>(c.get());
  for (size_t i = 0; i < sizeof(frame_counts) / 4; ++i) v[i] = rng.range(0, 3) ? 0 : uint32_t(rng.range(0, 4000));
  return c;
}

// Codes one frame on the encoder's current state: the header goes into cm->hdr,
// write_frame_headers turns it into bytes there, and pack_frame joins those bytes with random tile
// payloads. It does not finish the frame, so a caller that codes another frame afterwards has to
// call finish_frame on both sides first.
coded encode(codec_side& enc, const frame_header& hdr, const frame_case& fc, const frame_counts* counts,
             test::rng& rng) {
  coded out;
  enc.cm->hdr = hdr;
  frame_headers headers;
  // With an MTU the number of groups is known only once pack_frame has placed the tiles, so the
  // headers are written for a single group.
  const int groups = fc.opt.mtu_size ? 1 : fc.opt.num_tile_groups;
  EXPECT_EQ(test::armed(enc, [&] { return write_frame_headers(enc.cm.get(), counts, groups, &headers); }), STATUS_OK)
      << enc.err.detail;
  // The tile count comes from the header as the writer left it, not from hdr. A request beyond the
  // frame's limit is reduced there: col_log2 5 on a 96-sample-wide frame ends as 0, hence one
  // column, and counting from the request would supply payloads for tiles that do not exist.
  const int tiles = enc.cm->hdr.tiles.cols * enc.cm->hdr.tiles.rows;
  std::vector<tile_payload> payloads(tiles);
  out.tiles.resize(tiles);
  for (int t = 0; t < tiles; ++t) {
    const uint32_t size = fc.tile_sizes.empty() ? 100 : fc.tile_sizes[t % fc.tile_sizes.size()];
    out.tiles[t].resize(size);
    for (auto& b : out.tiles[t]) b = uint8_t(rng.range(0, 255));
    // The payload holds a raw pointer into out.tiles[t]. That vector already has its final size,
    // and the outer vector was sized before the loop, so the pointer still holds when pack_frame
    // reads it.
    payloads[t] = {out.tiles[t].data(), size};
  }
  // The packer needs a destination with a known capacity, so it gets 1 MiB and the vector is cut
  // to the returned length. Tests that count back from the end of the frame depend on that cut.
  out.bytes.resize(1 << 20);
  uint32_t largest = 0;
  const uint32_t n = pack_frame(headers, payloads.data(), tiles, fc.opt, out.bytes.data(), uint32_t(out.bytes.size()),
                                &largest, &out.groups);
  EXPECT_GT(n, 0u);
  out.bytes.resize(n);
  return out;
}

// Runs the decoder's header stages in their dependent order: the frame header gives the position
// and size of the compressed header, the context setup supplies the probabilities which that
// header updates, and the tile layout is read last. The frame is left unfinished, so the tests can
// inspect the decoder's state as it stands after parsing.
int decode(codec_side& dec, const std::vector<uint8_t>& bytes, tile_layout* tiles) {
  return test::armed(dec, [&] {
    header_layout l;
    const int csize = read_frame_header(dec.cm.get(), bytes.data(), uint32_t(bytes.size()), &l);
    // The callback reports only success or a general error. The particular statuses expected by
    // the error table therefore have to come from what test::armed returns for the recorded
    // failure.
    if (csize < 0) return STATUS_ERROR;
    // A frame that only shows a stored one ends here, before any context is set up and before a
    // compressed header or tiles are looked for.
    if (dec.cm->hdr.show_stored_frame) return STATUS_OK;
    if (setup_frame_context(dec.cm.get())) return STATUS_ERROR;
    if (read_coded_header(dec.cm.get(), bytes.data() + l.header_bytes, l.compressed_size)) return STATUS_ERROR;
    if (read_tile_layout(dec.cm.get(), bytes.data(), uint32_t(bytes.size()), l, tiles)) return STATUS_ERROR;
    return STATUS_OK;
  });
}

void set_inter(frame_header& h) {
  h.is_inter = 1;
  h.refresh_mask = 0x01;
  // The references wrap over four slots: 1, 2 and 3 use the slots of the same number, 4 uses slot
  // 0, and 5 starts again at slot 1. The error cases rely on this when they damage slot 2 or 3 and
  // expect a reference to notice.
  for (int r = 1; r < REF_FRAMES; ++r) h.ref_slot[r] = r % 4;
  h.ref_sign[5] = h.ref_sign[6] = h.ref_sign[7] = 1;
  h.frame_filter = 1;
  h.ref_mode = REF_SINGLE;
}

// Fields that only key and intra-only frames code persist into inter frames.
void carry_sequence_fields(const frame_header& prev, frame_header* h) {
  h->profile = prev.profile;
  h->bit_depth = prev.bit_depth;
  h->color_space = prev.color_space;
  h->color_range = prev.color_range;
  h->ss_x = prev.ss_x;
  h->ss_y = prev.ss_y;
  h->palette_allowed = prev.palette_allowed;
  h->frame_ids_present = prev.frame_ids_present;
  h->frame_id_bits = prev.frame_id_bits;
  h->delta_id_bits = prev.delta_id_bits;
  // An id still at 0 counts as not chosen and becomes the successor of the previous frame's, so a
  // frame that follows id 1001 gets 1002. An id given by the setup is kept.
  if (h->frame_ids_present && !h->current_frame_id) h->current_frame_id = prev.current_frame_id + 1;
}

TEST(FrameHeader, SequenceOfFrameKindsRoundTrips) {
  // The order of the rows matters. All of them run through one encoder and one decoder, so the
  // inter frames refer to what earlier rows stored, and a later row meets the segmentation,
  // loop-filter and motion state left behind by those before it.
  std::vector<frame_case> cases = {
      {"key 4:2:0 one tile with frame ids",
       [](frame_header& h) {
         h.frame_ids_present = 1;
         // Ids are 15 bits wide and wrap at 32768, while a reference's distance is coded in 14
         // bits.
         h.frame_id_bits = 15;
         h.delta_id_bits = 14;
         h.current_frame_id = 1000;
         h.palette_allowed = 1;
         h.cdef.index_bits = 0;
       },
       {57}, {}, 1},
      {"inter with references, global motion, deltas and tiles",
       [](frame_header& h) {
         set_inter(h);
         h.frame_ids_present = 1;
         h.frame_id_bits = 15;
         h.delta_id_bits = 14;
         h.current_frame_id = 1001;
         // Replaces the mask from set_inter: bits 1 and 2 are set, so this frame refreshes slots 1
         // and 2 rather than slot 0.
         h.refresh_mask = 0x06;
         h.eighth_pel_mv = 1;
         h.frame_filter = FILTER_SWITCHABLE;
         h.use_previous_mvs = 1;
         h.context_reset = 1;
         h.context_slot = 3;
         h.ref_mode = REF_SELECT;
         h.interintra_enabled = 1;
         h.masked_compound_enabled = 1;
         h.lf.level = 20;
         h.lf.deltas_enabled = 1;
         h.lf.ref_deltas[2] = -5;
         h.lf.mode_deltas[1] = 7;
         // The three models cover the parameter sets of growing size: translation gives p[0] and
         // p[1], rotation with zoom adds p[2] and p[3], and the affine one also gives p[4] and
         // p[5]. On the diagonal 65536 stands for 1, so 65536 + 300 is a scale of about 1.0046.
         h.global_motion[1].type = WARP_TRANSLATION;
         h.global_motion[1].p[0] = 3 << 13;
         h.global_motion[1].p[1] = -(5 << 13);
         h.global_motion[2].type = WARP_ROTZOOM;
         h.global_motion[2].p[2] = 65536 + 300;
         h.global_motion[2].p[3] = -120;
         h.global_motion[2].p[0] = 7 << 10;
         h.global_motion[3].type = WARP_AFFINE;
         h.global_motion[3].p[2] = 65536 - 200;
         h.global_motion[3].p[3] = 50;
         h.global_motion[3].p[4] = -80;
         h.global_motion[3].p[5] = 65536 + 100;
         h.tiles.col_log2 = 1;
       },
       {30, 70}, {}, 1},
      {"inter frame changing size, error resilient",
       [](frame_header& h) {
         set_inter(h);
         // The size goes from 200x120 to 300x180, so this frame has to code its own dimensions,
         // and its global motion is coded without leaning on the models of the previous frame.
         h.error_resilient = 1;
         h.width = 300;
         h.height = 180;
         h.display_width = 300;
         h.display_height = 180;
         h.global_motion[4].type = WARP_ROTZOOM;
         h.global_motion[4].p[2] = 65536 + 64;
         h.global_motion[4].p[3] = 32;
       },
       {}, {}, 1},
      {"intra-only 10-bit key of a new sequence part with segmentation and block deltas",
       [](frame_header& h) {
         h.profile = 2;
         h.bit_depth = 10;
         // An intra-only frame is coded as a non-key frame with intra_only set, so both flags are
         // needed. It still counts as intra for frame_is_intra, which is why it may bring its own
         // profile and bit depth instead of having them carried over.
         h.is_inter = 1;
         h.is_shown = 0;
         h.intra_only = 1;
         h.refresh_mask = 0x30;
         h.context_reset = 2;
         h.width = 300;
         h.height = 180;
         // Without this flag the display size follows the coded size, and 320x200 would be lost in
         // favour of 300x180.
         h.display_size_differs = 1;
         h.display_width = 320;
         h.display_height = 200;
         h.seg.enabled = 1;
         h.seg.update_data = 1;
         h.seg.feature_enabled[2][SEG_ALT_LF] = 1;
         h.seg.feature_data[2][SEG_ALT_LF] = -30;
         h.seg.feature_enabled[5][SEG_REF] = 1;
         h.seg.feature_data[5][SEG_REF] = 2;
         // The skip feature has no value to set, unlike the loop-filter and reference features
         // above.
         h.seg.feature_enabled[7][SEG_SKIP] = 1;
         // Block-level quantizer deltas are allowed here because none of the segment features
         // above touches the quantizer. Adding SEG_ALT_Q to this row would make the writer clear
         // q_present.
         h.delta.q_present = 1;
         h.delta.q_res_log2 = 2;
         h.delta.lf_present = 1;
         h.delta.lf_res_log2 = 1;
         h.quant.dc_y_delta = -10;
         h.quant.ac_uv_delta = 63;
         h.quant.qm_enabled = 1;
         h.quant.qm_min = 3;
         h.quant.qm_max = 11;
       },
       {}, {}, 1},
      {"key 4:4:4 profile 1 with restoration and 8 CDEF presets, 4 tiles in 2 groups",
       [](frame_header& h) {
         h.profile = 1;
         // Profile 1 refuses 4:2:0, so the subsampling has to change together with the profile.
         h.ss_x = h.ss_y = 0;
         h.width = 640;
         h.height = 256;
         h.display_width = 640;
         h.display_height = 256;
         h.cdef.damping = 5;
         h.cdef.index_bits = 3;
         // Three index bits address 1 << 3 = 8 presets, and each gets its own pair: luma runs 3,
         // 13, up to 73 and chroma 127 down to 120, so a swapped or dropped preset shows up in the
         // header comparison.
         for (int i = 0; i < 8; ++i) h.cdef.luma_strength[i] = 10 * i + 3, h.cdef.chroma_strength[i] = 127 - i;
         h.lr.type[0] = RESTORE_SWITCHABLE;
         h.lr.type[1] = RESTORE_WIENER;
         h.lr.type[2] = RESTORE_SGRPROJ;
         h.lr.unit_size[0] = 64;
         h.tiles.col_log2 = 1;
         h.tiles.row_log2 = 1;
         h.seg.enabled = 1;
         h.seg.update_data = 1;
         h.seg.abs_delta = 1;
         h.seg.feature_enabled[1][SEG_ALT_Q] = 1;
         // The feature is enabled with a value of 0, so the enabled flag has to survive by itself
         // and cannot be derived from a non-zero value.
         h.seg.feature_data[1][SEG_ALT_Q] = 0;
         h.quant.base_q = 0;
       },
       {40, 9, 300, 21}, {2, 0}, 2},
      {"key profile 3 12-bit 4:2:2, lossless, 16 tiles with an MTU",
       [](frame_header& h) {
         h.profile = 3;
         h.bit_depth = 12;
         h.ss_x = 1;
         h.ss_y = 0;
         h.width = 1920;
         h.height = 1080;
         h.display_width = 1920;
         h.display_height = 1080;
         h.quant.base_q = 0;
         // Four columns by four rows make 16 tiles, with the four payload sizes used four times
         // each. The 3000-byte tiles are larger than the 2500-byte MTU by themselves, so the
         // packer also meets tiles that cannot be made to fit the limit.
         h.tiles.col_log2 = 2;
         h.tiles.row_log2 = 2;
         h.lr.type[0] = RESTORE_WIENER;
         h.lr.type[2] = RESTORE_WIENER;
         h.lr.unit_size[0] = 128;
       },
       {500, 1500, 200, 3000}, {1, 2500}, -1},
      {"4:2:0 key with luma-only restoration, 16 tiles in 3 groups", [](frame_header& h) {
         h.width = 1920;
         h.height = 1080;
         h.display_width = 1920;
         h.display_height = 1080;
         // Sixteen tiles do not divide evenly into three groups, so the groups have to differ in
         // length.
         h.tiles.col_log2 = 2;
         h.tiles.row_log2 = 2;
         h.lr.type[0] = RESTORE_SGRPROJ;
         h.lr.unit_size[0] = 128;
         // The chroma planes are not restored here and their unit size is not coded, so the header
         // is set to half the luma unit by hand.
         h.lr.unit_size[1] = h.lr.unit_size[2] = 64;
       }, {}, {3, 0}, 3},
  };
  // One pair of codecs serves the whole table, because the persistent state is part of what is
  // tested.
  codec_side enc, dec;
  test::rng rng(3);
  for (const frame_case& c : cases) {
    SCOPED_TRACE(c.name);
    frame_header h = test::key_frame_header(200, 120);
    c.setup(h);
    // This has to come before encode, which overwrites enc.cm->hdr: at this point it still holds
    // the previous frame's header, the source of the fields an inter frame does not code.
    if (!frame_is_intra(h)) carry_sequence_fields(enc.cm->hdr, &h);
    auto counts = random_counts(rng);
    const coded f = encode(enc, h, c, counts.get(), rng);
    tile_layout tiles;
    ASSERT_EQ(decode(dec, f.bytes, &tiles), STATUS_OK) << dec.err.detail;
    // The comparison uses the header as the encoder left it, after its own corrections, and not
    // the requested h.
    EXPECT_TRUE(test::same_header(enc.cm->hdr, dec.cm->hdr));
    // Equal contexts show that the updates chosen from the random counts were applied alike by the
    // writer and the reader, byte for byte.
    EXPECT_EQ(0, std::memcmp(enc.cm->fc.get(), dec.cm->fc.get(), sizeof(frame_context)));
    // A wrong count has to stop the test, since the loop below indexes f.tiles with the decoder's
    // tile numbers.
    ASSERT_EQ(tiles.tile_count, int(f.tiles.size()));
    for (int t = 0; t < tiles.tile_count; ++t) {
      ASSERT_EQ(tiles.tiles[t].size, f.tiles[t].size());
      EXPECT_EQ(0, std::memcmp(tiles.tiles[t].data, f.tiles[t].data(), f.tiles[t].size()));
    }
    if (c.expect_groups > 0) {
      EXPECT_EQ(f.groups, c.expect_groups);
    }
    // Both sides finish only after the comparisons, and before the next row, whose references are
    // the slots that this frame refreshes.
    test::finish_frame(enc.cm.get());
    test::finish_frame(dec.cm.get());
  }
  // The error-resilient frame coded its global motion against identity and
  // the frames since keep the decoded models as references.
  EXPECT_EQ(0, std::memcmp(enc.cm->last_global_motion, dec.cm->last_global_motion, sizeof(enc.cm->last_global_motion)));
}

// Gives the encoder a header with values that the syntax or the frame kind does not admit. The
// writer has to store the corrected values in cm->hdr; if it corrected only the coded bits, the
// encoder would go on with a header that the decoder never saw.
TEST(FrameHeader, WrittenFieldsAreThoseTheDecoderSees) {
  codec_side enc, dec;
  test::rng rng(9);
  frame_header h = test::key_frame_header(96, 64);
  h.seg.enabled = 1;
  h.seg.update_data = 1;
  h.seg.feature_enabled[3][SEG_ALT_Q] = 1;
  h.seg.feature_data[3][SEG_ALT_Q] = -300;  // beyond its range
  h.delta.q_present = 1;                    // not allowed with a quantizer feature
  h.global_motion[1].type = WARP_AFFINE;    // key frames carry none
  h.tiles.col_log2 = 5;                     // beyond the frame's limit
  h.display_width = 1;                      // display follows the coded size
  const coded f = encode(enc, h, {"", nullptr, {}, {}, 0}, nullptr, rng);
  tile_layout tiles;
  ASSERT_EQ(decode(dec, f.bytes, &tiles), STATUS_OK) << dec.err.detail;
  // The local h still holds the values asked for, so the corrected ones have to be read from the
  // encoder: -300 has become -255, and the 96-sample width has reduced col_log2 from 5 to 0.
  const frame_header& e = enc.cm->hdr;
  EXPECT_TRUE(test::same_header(e, dec.cm->hdr));
  EXPECT_EQ(e.seg.feature_data[3][SEG_ALT_Q], -255);
  EXPECT_EQ(e.delta.q_present, 0);
  EXPECT_EQ(e.global_motion[1].type, WARP_IDENTITY);
  EXPECT_EQ(e.tiles.col_log2, 0);
  EXPECT_EQ(e.display_width, 96);
  EXPECT_EQ(e.refresh_mask, 0xFF);
}

// What earlier frames left (segment maps, loop-filter deltas) is reset by a
// key frame on both sides alike.
TEST(FrameHeader, KeyFramesResetThePersistentStateOnBothSides) {
  codec_side enc, dec;
  test::rng rng(6);
  const frame_header h = test::key_frame_header(96, 64);
  // Both sides start from the same non-zero leftovers, so that a reset missing on either of them
  // is visible afterwards.
  for (codec_side* s : {&enc, &dec}) {
    codec_common* cm = s->cm.get();
    cm->hdr = h;
    // The dimensions must be in place before the allocation, which sizes the segment maps from
    // them; grid_capacity is used only after that.
    set_frame_dims(cm);
    ASSERT_TRUE(alloc_frame_arrays(cm));
    std::memset(cm->seg_map, 5, (size_t)cm->grid_capacity);
    std::memset(cm->prev_seg_map, 3, (size_t)cm->grid_capacity);
    cm->lf_ref_deltas[2] = 9;
    cm->lf_mode_deltas[1] = -4;
  }
  // Only headers and random payloads are coded, no blocks, so the zeros expected below have to
  // come from the header handling alone.
  const coded f = encode(enc, h, {"", nullptr, {}, {}, 0}, nullptr, rng);
  tile_layout tiles;
  ASSERT_EQ(decode(dec, f.bytes, &tiles), STATUS_OK) << dec.err.detail;
  for (codec_side* s : {&enc, &dec}) {
    const codec_common* cm = s->cm.get();
    // The whole capacity is compared, including cells that lie outside the visible frame.
    const std::vector<uint8_t> zeros((size_t)cm->grid_capacity, 0);
    EXPECT_EQ(0, std::memcmp(cm->seg_map, zeros.data(), zeros.size()));
    EXPECT_EQ(0, std::memcmp(cm->prev_seg_map, zeros.data(), zeros.size()));
    EXPECT_EQ(cm->lf_ref_deltas[2], 0);
    EXPECT_EQ(cm->lf_mode_deltas[1], 0);
  }
}

TEST(FrameHeader, EdgeCasesOfTheLayout) {
  codec_side enc;
  test::rng rng(2);
  // One tile: no tile-group bits and no size field.
  frame_header h = test::key_frame_header(64, 64);
  // The single payload of 77 bytes makes the sum below exact: with one tile, the frame is the two
  // headers followed by 77 bytes and nothing else.
  coded one = encode(enc, h, {"", nullptr, {77}, {}, 0}, nullptr, rng);
  header_layout l;
  codec_side dec;
  ASSERT_GT(test::armed(dec, [&] { return read_frame_header(dec.cm.get(), one.bytes.data(), uint32_t(one.bytes.size()), &l); }), 0);
  EXPECT_EQ(l.group_bits, 0);
  EXPECT_EQ(one.bytes.size(), l.header_bytes + l.compressed_size + 77);

  // Profile 3 is 110 after the marker.
  h.profile = 3;
  h.bit_depth = 10;
  // Clearing one subsampling flag moves the format away from 4:2:0, which profile 3 does not
  // accept.
  h.ss_x = 0;
  coded p3 = encode(enc, h, {"", nullptr, {10}, {}, 0}, nullptr, rng);
  // The shift drops the two lowest bits of the first byte and leaves 101100 in binary, which is
  // 0x2C.
  EXPECT_EQ(p3.bytes[0] >> 2, 0x2Cu);  // 10, 110, show_stored 0

  // Luma-only restoration in 4:2:0 codes no chroma unit bit; with chroma one more.
  frame_header a = test::key_frame_header(64, 64);
  a.lr.type[0] = RESTORE_WIENER;
  frame_header b = a;
  b.lr.type[1] = RESTORE_WIENER;
  b.lr.unit_size[1] = b.lr.unit_size[2] = 256;
  uint8_t buf[256];
  // Both writers may share one buffer because only their bit offsets are compared; the second
  // header simply overwrites the first.
  bit_writer wa{buf, 0}, wb{buf, 0};
  enc.cm->hdr = a;
  write_frame_header(enc.cm.get(), &wa);
  enc.cm->hdr = b;
  write_frame_header(enc.cm.get(), &wb);
  // One more bit for U's type and one for the chroma unit size: luma-only
  // restoration has no unit bit for chroma.
  EXPECT_EQ(wb.bit_offset, wa.bit_offset + 2);
}

}  // namespace
}  // namespace zeb

namespace zeb {
namespace {

// A decoder that has seen the key frame `key` (all slots filled) and the
// bytes of the frame that follows it.
struct error_setup {
  codec_side enc, dec;
  // The fixed seed gives each error case the same payload bytes, as each one builds its own
  // error_setup.
  test::rng rng{21};
  std::vector<uint8_t> next;

  // Codes and decodes the key frame and finishes it on both sides, so the two codecs agree on
  // their slots, ids and contexts before a case disturbs one of them.
  explicit error_setup(frame_header key) {
    const coded k = encode(enc, key, {"", nullptr, {}, {}, 0}, nullptr, rng);
    tile_layout t;
    EXPECT_EQ(decode(dec, k.bytes, &t), STATUS_OK) << dec.err.detail;
    test::finish_frame(enc.cm.get());
    test::finish_frame(dec.cm.get());
  }
  // Encodes the following inter frame into next and leaves the decoder untouched. A case calls
  // this first and then alters s.dec, so the bytes remain a well-formed frame and the failure
  // comes from the decoder's changed state.
  void code_next(const std::function<void(frame_header&)>& setup, const frame_case& fc = {"", nullptr, {}, {}, 0}) {
    // Starting from the encoder's last header keeps the sequence fields that inter frames do not
    // code, so carry_sequence_fields is not needed here.
    frame_header h = enc.cm->hdr;
    h.error_resilient = 0;
    h.refresh_mask = 0;
    set_inter(h);
    h.current_frame_id = enc.cm->hdr.current_frame_id + 1;
    // The setup runs last, so a case can replace even the id that was just advanced.
    setup(h);
    next = encode(enc, h, fc, nullptr, rng).bytes;
  }
};

// The id 1000 is relied on elsewhere: cases that jump or shift ids calculate from it.
frame_header key_with_ids() {
  frame_header h = test::key_frame_header(200, 120);
  h.frame_ids_present = 1;
  h.frame_id_bits = 15;
  h.delta_id_bits = 14;
  h.current_frame_id = 1000;
  return h;
}

// Bytes of a header written bit by bit.
std::vector<uint8_t> bits(std::initializer_list<std::pair<uint32_t, int>> fields) {
  // The 64 bytes start as zeros, so whatever follows the listed fields reads as zero bits, and the
  // reader reaches the wrong field before it runs out of data.
  std::vector<uint8_t> out(64, 0);
  bit_writer w{out.data(), 0};
  for (auto [v, n] : fields) put_bits(&w, v, n);
  return out;
}

// The message is both the trace label and the exact text expected from the decoder. The make
// callback may also change s.dec before it returns the bytes.
struct error_case {
  const char* message;
  int status;
  std::function<std::vector<uint8_t>(error_setup&)> make;
};

TEST(FrameHeaderErrors, EveryDecoderFailureHasItsMessageAndStatus) {
  const error_case cases[] = {
      {"Invalid frame marker", STATUS_BITSTREAM_UNSUPPORTED, [](error_setup&) { return bits({{1, 2}}); }},
      {"Unsupported bitstream profile", STATUS_BITSTREAM_UNSUPPORTED,
       [](error_setup&) { return bits({{2, 2}, {1, 1}, {1, 1}, {1, 1}}); }},
      {"4:4:4 color not supported in profile 0 or 2", STATUS_BITSTREAM_UNSUPPORTED,
       [](error_setup& s) {
         frame_header h = test::key_frame_header(64, 64);
         // Colour space 7 makes the reader refuse the profile with the 4:4:4 message. The encoder
         // writes the combination without complaint, so the check is the decoder's.
         h.color_space = 7;
         return encode(s.enc, h, {"", nullptr, {}, {}, 0}, nullptr, s.rng).bytes;
       }},
      {"4:2:0 color not supported in profile 1 or 3", STATUS_BITSTREAM_UNSUPPORTED,
       [](error_setup& s) {
         frame_header h = test::key_frame_header(64, 64);
         h.profile = 1;
         return encode(s.enc, h, {"", nullptr, {}, {}, 0}, nullptr, s.rng).bytes;
       }},
      {"Reserved bit set", STATUS_BITSTREAM_UNSUPPORTED,
       [](error_setup&) {
         // marker, profile 1, not stored, key, shown, not resilient, no ids,
         // colour space 0, range 0, 4:4:4, reserved 1
         return bits({{2, 2}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 3}, {0, 1}, {0, 2}, {1, 1}});
       }},
      {"Reference buffer frame ID mismatch", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         s.enc.cm->hdr.stored_frame_index = 2;
         std::vector<uint8_t> b(16);
         b.resize(write_shown_stored_frame(s.enc.cm.get(), b.data()));
         // Moving the decoder's id after the bytes are written makes the coded id and the stored
         // one differ by one.
         s.dec.cm->slots[2].frame_id += 1;
         return b;
       }},
      {"Reference buffer frame ID mismatch", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         s.code_next([](frame_header&) {});
         s.dec.cm->slots[3].id_valid = 0;  // a reference's id fell out of the window
         return s.next;
       }},
      {"Buffer 3 does not contain a decoded frame", STATUS_BITSTREAM_UNSUPPORTED,
       [](error_setup& s) {
         s.enc.cm->hdr.stored_frame_index = 3;
         std::vector<uint8_t> b(16);
         b.resize(write_shown_stored_frame(s.enc.cm.get(), b.data()));
         // A buffer of -1 marks an empty slot.
         s.dec.cm->slots[3].buffer = -1;
         return b;
       }},
      {"Invalid value of current_frame_id", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         // The jump from 1000 is exactly 16384, half of the 15-bit id range, which the decoder no
         // longer accepts as a step forward. The encoder can still code it, since the distance
         // minus one, 16383, fits in 14 bits.
         s.code_next([](frame_header& h) { h.current_frame_id = 1000 + (1 << 14); });
         return s.next;
       }},
      {"Inter frame requests nonexistent reference", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         s.code_next([](frame_header&) {});
         s.dec.cm->slots[2].buffer = -1;
         return s.next;
       }},
      {"Keyframe / intra-only frame required to reset decoder state", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         s.code_next([](frame_header&) {});
         s.dec.cm->need_resync = 1;
         return s.next;
       }},
      {"Frame wrongly requests previous frame MVs", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         s.code_next([](frame_header& h) { h.use_previous_mvs = 1; });
         // Previous vectors may be used only when the frame size is unchanged, and this frame is
         // 200 samples wide.
         s.dec.cm->last_width = 100;  // the previous frame had another size
         return s.next;
       }},
      {"Invalid number of tile columns", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         // 65536 samples wide allows 8 by its superblock count; 7 is refused.
         frame_header h = test::key_frame_header(65536, 64);
         // The writer stops at 6, below the limit of 8, and so has to write a terminating 0. That
         // bit is the one flipped below to make the reader count to 7.
         h.tiles.col_log2 = 6;
         uint8_t buf[256] = {};
         bit_writer w{buf, 0};
         s.enc.cm->hdr = h;
         write_frame_header(s.enc.cm.get(), &w);
         // The column bits end with a 0 that precedes the row bit and the
         // loop-filter-across-tiles bit.
         const uint32_t stop = w.bit_offset - 3;
         // Bits are numbered from the top of each byte, so bit 203, for example, would be byte 25
         // with mask 0x80 >> 3 = 0x10.
         buf[stop >> 3] |= uint8_t(0x80 >> (stop & 7));
         // Eight more zero bytes follow the header, so that the reader meets the bad column count
         // and not the end of the data.
         return std::vector<uint8_t>(buf, buf + written_bytes(&w) + 8);
       }},
      {"Tile group extends past last tile in frame", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         frame_header h = test::key_frame_header(640, 256);
         h.tiles.col_log2 = 1;
         h.tiles.row_log2 = 1;
         coded c = encode(s.enc, h, {"", nullptr, {}, {}, 0}, nullptr, s.rng);
         // A separate decoder reads the header just to find the bit position, so that s.dec stays
         // as the key frame left it.
         codec_side probe;
         header_layout l;
         read_frame_header(probe.cm.get(), c.bytes.data(), uint32_t(c.bytes.size()), &l);
         bit_writer w{c.bytes.data(), l.group_bit_pos};
         // The layout has four tiles, numbered 0 to 3. The group is made to start at tile 3 and
         // the count field, stored minus one, says two tiles, so it would reach tile 4. The second
         // patch continues where the first stopped.
         patch_bits(&w, 3, l.group_bits);  // first tile 3
         patch_bits(&w, 1, l.group_bits);  // two tiles
         return c.bytes;
       }},
      {"Invalid header size", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         coded c = encode(s.enc, test::key_frame_header(64, 64), {"", nullptr, {}, {}, 0}, nullptr, s.rng);
         codec_side probe;
         header_layout l;
         read_frame_header(probe.cm.get(), c.bytes.data(), uint32_t(c.bytes.size()), &l);
         bit_writer w{c.bytes.data(), l.compressed_size_bit_pos};
         patch_bits(&w, 0, 16);
         return c.bytes;
       }},
      {"Truncated packet or corrupt header length", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         coded c = encode(s.enc, test::key_frame_header(64, 64), {"", nullptr, {}, {}, 0}, nullptr, s.rng);
         codec_side probe;
         header_layout l;
         read_frame_header(probe.cm.get(), c.bytes.data(), uint32_t(c.bytes.size()), &l);
         // The packet ends one byte before the compressed header does, so its size no longer fits
         // the remaining data.
         c.bytes.resize(l.header_bytes + l.compressed_size - 1);
         return c.bytes;
       }},
      {"Decode failed. Frame data header is corrupted.", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         // A header size of one byte leaves most probability updates to be
         // decoded from beyond the header's bytes.
         const auto counts = random_counts(s.rng);
         coded c = encode(s.enc, test::key_frame_header(64, 64), {"", nullptr, {}, {}, 0}, counts.get(), s.rng);
         codec_side probe;
         header_layout l;
         read_frame_header(probe.cm.get(), c.bytes.data(), uint32_t(c.bytes.size()), &l);
         bit_writer w{c.bytes.data(), l.compressed_size_bit_pos};
         patch_bits(&w, 1, 16);
         return c.bytes;
       }},
      {"Uninitialized entropy context.", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         // An intra-only frame resetting only stored context 5 then codes
         // with context 0, which a fresh decoder never set.
         frame_header h = test::key_frame_header(64, 64);
         h.is_inter = 1;
         h.is_shown = 0;
         h.intra_only = 1;
         h.refresh_mask = 1;
         h.context_reset = 1;
         h.context_slot = 5;
         // Context 0 is filled on the encoder so that it can code the frame; the decoder created
         // below has no such contents.
         s.enc.cm->frame_contexts[0] = *s.enc.cm->fc;
         const coded c = encode(s.enc, h, {"", nullptr, {}, {}, 0}, nullptr, s.rng);
         s.dec.cm = std::make_unique<codec_common>();
         // The new object replaces the one that codec_side had set up, so its error pointer has to
         // be connected again before decode can record a message.
         s.dec.cm->err = &s.dec.err;
         alloc_frame_contexts(s.dec.cm.get());
         return c.bytes;
       }},
      {"Referenced frame has invalid size", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         s.code_next([](frame_header& h) {
           h.width = 90;  // every reference (200x120) is more than twice as large
           h.display_width = 90;
         });
         return s.next;
       }},
      {"Referenced frame has incompatible color format", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         s.code_next([](frame_header&) {});
         // The frame is 8-bit and references 3 and 7 use slot 3, so those references no longer
         // match its format.
         s.dec.cm->slots[3].bit_depth = 10;
         return s.next;
       }},
      {"Invalid frame size", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         s.code_next([](frame_header&) {});  // the size comes from reference 1
         s.dec.cm->slots[s.enc.cm->hdr.ref_slot[1]].width = 0;
         return s.next;
       }},
      {"Invalid shear parameters for global motion.", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         // The model is syntactically valid and reads back in full; it is refused only afterwards,
         // for the shear that its parameters imply.
         s.code_next([](frame_header& h) {
           h.global_motion[2].type = WARP_AFFINE;
           h.global_motion[2].p[2] = 65536 + 8000;
           h.global_motion[2].p[3] = 8000;
           h.global_motion[2].p[4] = 0;
           h.global_motion[2].p[5] = 65536;
         });
         return s.next;
       }},
      {"Truncated packet or corrupt tile length", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         // A single tile has no size field and takes all the remaining bytes, which are none here.
         return encode(s.enc, test::key_frame_header(64, 64), {"", nullptr, {0}, {}, 0}, nullptr, s.rng).bytes;
       }},
      {"Truncated packet or corrupt tile length", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         frame_header h = test::key_frame_header(640, 256);
         h.tiles.col_log2 = 1;
         coded c = encode(s.enc, h, {"", nullptr, {300, 300}, {}, 0}, nullptr, s.rng);
         // The tile data is 2 + 300 + 300 = 602 bytes, since the last tile has no size field.
         // Removing 601 leaves one byte of the first size.
         c.bytes.resize(c.bytes.size() - 300 - 2 - 299);  // ends inside the first tile's 2-byte size
         return c.bytes;
       }},
      {"Truncated packet or corrupt tile size", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         frame_header h = test::key_frame_header(640, 256);
         h.tiles.col_log2 = 1;
         coded c = encode(s.enc, h, {"", nullptr, {300, 300}, {}, 0}, nullptr, s.rng);
         // These two bytes are the first tile's size field. All ones there claim about 65535 bytes
         // where only 600 follow.
         c.bytes[c.bytes.size() - 602] = 0xFF;  // the first tile's size becomes 0x..FF + more
         c.bytes[c.bytes.size() - 601] = 0xFF;
         return c.bytes;
       }},
      {"Data ended before all tiles were read.", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         frame_header h = test::key_frame_header(640, 256);
         h.tiles.col_log2 = 1;
         h.tiles.row_log2 = 1;
         coded c = encode(s.enc, h, {"", nullptr, {10}, {2, 0}, 2}, nullptr, s.rng);
         // Two groups of two tiles: cut right after the first group.
         codec_side probe;
         header_layout l;
         read_frame_header(probe.cm.get(), c.bytes.data(), uint32_t(c.bytes.size()), &l);
         c.bytes.resize(l.header_bytes + l.compressed_size + 4 + 10 + 4 + 10 + 3);
         return c.bytes;
       }},
      {"Truncated packet", STATUS_FRAME_CORRUPT,
       [](error_setup& s) {
         coded c = encode(s.enc, test::key_frame_header(64, 64), {"", nullptr, {}, {}, 0}, nullptr, s.rng);
         c.bytes.resize(4);
         return c.bytes;
       }},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case gets a fresh pair, because many of them leave the decoder damaged on purpose.
    error_setup s(key_with_ids());
    const std::vector<uint8_t> bytes = c.make(s);
    tile_layout t;
    EXPECT_EQ(decode(s.dec, bytes, &t), c.status);
    EXPECT_STREQ(s.dec.err.detail, c.message);
  }

  // The compressed header's reader refuses only a null span.
  codec_side d;
  EXPECT_EQ(test::armed(d, [&] { return read_coded_header(d.cm.get(), nullptr, 4); }), STATUS_NO_MEMORY);
  EXPECT_STREQ(d.err.detail, "Failed to allocate bool decoder 0");
}

TEST(FrameHeaderErrors, EncoderRefusesAReferenceIdOutsideTheDelta) {
  error_setup s(key_with_ids());
  // The masked id is 13768. From there to 1001 the distance modulo 32768 is 20001, and 14 bits of
  // distance minus one reach only 16384.
  s.enc.cm->slots[1].frame_id = (1000 - 20000) & 0x7FFF;  // reference 1 uses slot 1
  frame_header h = s.enc.cm->hdr;
  set_inter(h);
  h.current_frame_id = 1001;
  // The header is installed directly, because the encode helper expects the writer to succeed.
  s.enc.cm->hdr = h;
  uint8_t buf[256];
  bit_writer w{buf, 0};
  EXPECT_EQ(test::armed(s.enc, [&] { return write_frame_header(s.enc.cm.get(), &w); }), STATUS_ERROR);
  EXPECT_STREQ(s.enc.err.detail, "Invalid delta_frame_id_minus1");
}

// For each frame count, the three scales let sizes need one, two or three bytes, since 70000
// exceeds 65535. Each packet must parse back to the same sizes, and damaged versions of it must
// return -1.
TEST(FrameIndex, BuildAndParse) {
  test::rng rng(4);
  for (int count = 1; count <= MAX_FRAMES_PER_PACKET; ++count)
    for (uint32_t scale : {10u, 300u, 70000u}) {
      std::vector<uint32_t> sizes(count);
      for (auto& s : sizes) s = 1 + uint32_t(rng.range(0, int(scale)));
      std::vector<uint8_t> packet(frame_index_size(sizes.data(), count));
      ASSERT_EQ(write_frame_index(sizes.data(), count, packet.data()), packet.size());
      for (uint32_t s : sizes)
        for (uint32_t i = 0; i < s; ++i) packet.push_back(0x80 | uint8_t(i));
      tile_span frames[MAX_FRAMES_PER_PACKET];
      ASSERT_EQ(parse_frame_index(packet.data(), uint32_t(packet.size()), frames), count);
      for (int i = 0; i < count; ++i) EXPECT_EQ(frames[i].size, sizes[i]);
      if (count > 1) {
        EXPECT_EQ(frames[0].data, packet.data() + frame_index_size(sizes.data(), count));
        // Closing marker differs / packet shorter than the index / sizes past the end.
        std::vector<uint8_t> bad = packet;
        // The last byte of the index repeats its marker, so changing one bit there breaks the
        // match between the two ends.
        bad[frame_index_size(sizes.data(), count) - 1] ^= 1;
        EXPECT_EQ(parse_frame_index(bad.data(), uint32_t(bad.size()), frames), -1);
        EXPECT_EQ(parse_frame_index(packet.data(), frame_index_size(sizes.data(), count) - 1, frames), -1);
        // Only the first frame's bytes are left after the index, so the sizes of the others run
        // past the end.
        EXPECT_EQ(parse_frame_index(packet.data(), frame_index_size(sizes.data(), count) + sizes[0], frames), -1);
      }
    }
  // A plain frame starts with the frame marker, never with an index marker.
  const uint8_t frame[3] = {0x80, 1, 2};
  tile_span one[MAX_FRAMES_PER_PACKET];
  ASSERT_EQ(parse_frame_index(frame, 3, one), 1);
  EXPECT_EQ(one[0].size, 3u);
}

}  // namespace
}  // namespace zeb
