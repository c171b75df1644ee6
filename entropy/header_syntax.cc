/*
 * Codes and parses the uncompressed frame header through one set of templates, so writer and
 * reader cannot drift apart in field order. Each field passes its current value to the coder C and
 * stores what comes back: the value written or the value read. frame_header_syntax drives the
 * field groups in coding order, and later groups depend on values settled by earlier ones, such as
 * the frame type, size, quantizer and segmentation. Both directions also update the state that
 * outlives a frame (loop-filter deltas, segment features and maps, slot ids) at the same points,
 * so the two sides must start from equal state. read_coded_header is the separate second step,
 * which applies the compressed header's updates to cm->fc.
 */
#include "entropy/header_syntax.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/fault.h"
#include "entropy/codes.h"
#include "entropy/coder.h"
#include "entropy/frame_context.h"
#include "entropy/range_coder.h"

namespace zeb {

namespace {

// Starting point after reset_persistent_state. Later headers send only departures from the values
// in force, so changing an entry here breaks agreement with existing streams.
const int8_t default_lf_ref_deltas[LF_REF_DELTAS] = {1, 0, 0, 0, -1, 0, -1, -1};

// These frames may not lean on earlier state: they trigger reset_persistent_state and get an
// implied segment map update.
bool intra_or_resilient(const frame_header& h) { return frame_is_intra(h) || h.error_resilient; }

// Frames ids that fell out of the window of the current id are no longer valid.
void invalidate_old_ids(codec_common* cm) {
  // Runs once current_frame_id is known and before the references are read, so that their id_valid
  // checks see the pruned flags.
  const frame_header& h = cm->hdr;
  if (!h.is_inter) {
    for (auto& s : cm->slots) s.id_valid = 0;
    return;
  }
  const int64_t c = h.current_frame_id;
  // w is the oldest id still in the window. Signed 64-bit arithmetic lets it go below zero when
  // the ids have wrapped.
  const int64_t w = c - (int64_t(1) << h.delta_id_bits);
  for (auto& s : cm->slots) {
    const int64_t id = s.frame_id;
    if (w < 1) {
      // Wrapped window: the ids between c and w + 2^frame_id_bits are the stale ones. With 8 id
      // bits, 4 delta bits and c = 5, w is -11, so 6..244 are dropped while 0..5 and 245..255
      // stay. With c = 100 the other branch keeps 84..100.
      if (id > c && id < w + (int64_t(1) << h.frame_id_bits)) s.id_valid = 0;
    } else if (id > c || id < w) {
      s.id_valid = 0;
    }
  }
}

// Called last in the header, because the references must first be checked against the ids the
// slots held before this frame.
void refresh_slot_ids(codec_common* cm) {
  const frame_header& h = cm->hdr;
  if (!h.frame_ids_present) return;
  for (int s = 0; s < REF_SLOTS; ++s)
    if (h.refresh_mask & (1 << s)) {
      cm->slots[s].frame_id = h.current_frame_id;
      cm->slots[s].id_valid = 1;
    }
}

void release_all_slots(codec_common* cm) {
  // The buffer goes back to the pool before the slot is overwritten, since the slot's index is
  // what identifies it.
  for (auto& s : cm->slots) {
    if (s.buffer >= 0 && cm->pool) pool_release(cm->pool, s.buffer);
    s = ref_slot_info{};
  }
}

// ---- global-motion parameters ----

// Coded value, its range n and the scale of each global-motion parameter.
struct gm_param_code {
  int index;  // parameter 0..5
  // Coded values lie in -(n - 1)..n - 1, so 4097 means -4096..4096.
  int n;
};

// Lists the parameters in coding order, matrix entries before the translation pair, and returns
// their number: 2 for translation, 4 for rotation-zoom, 6 for affine. `out` must have room for 6.
// The >= test relies on the enum placing translation below rotation-zoom.
int gm_params_of(int type, bool eighth_pel, gm_param_code* out, int* trans_shift) {
  int k = 0;
  if (type >= WARP_ROTZOOM) {
    out[k++] = {2, 4097};
    out[k++] = {3, 4097};
    if (type == WARP_AFFINE) {
      out[k++] = {4, 4097};
      out[k++] = {5, 4097};
    }
  }
  int tn, ts;
  // Each case reaches the same extreme of 2^22 with a different step: 512 << 13, 256 << 14 and,
  // for the richer types, 4096 << 10. A change to a range therefore needs a matching change to its
  // shift.
  if (type == WARP_TRANSLATION) {
    tn = eighth_pel ? (1 << 9) + 1 : (1 << 8) + 1;
    ts = eighth_pel ? 13 : 14;
  } else {
    tn = (1 << 12) + 1;
    ts = 10;
  }
  out[k++] = {0, tn};
  out[k++] = {1, tn};
  *trans_shift = ts;
  return k;
}

// Parameter i of a model as the value the header codes.
int gm_coded_value(const warp_model& m, int i, int trans_shift) {
  // Entries 2 and 5 are 65536 in an identity model, so they are coded as half their distance from
  // it: 65600 gives 32800 - 32768 = 32. The right shifts drop low bits, so 65601 gives 32 as well.
  switch (i) {
    case 2:
    case 5: return (m.p[i] >> 1) - 32768;
    case 3:
    case 4: return m.p[i] >> 1;
    default: return m.p[i] >> trans_shift;
  }
}

// Inverse of gm_coded_value apart from the dropped low bits: 32 for entry 2 becomes 2 * 32 + 65536
// = 65600.
void gm_set_value(warp_model* m, int i, int v, int trans_shift) {
  switch (i) {
    case 2:
    case 5: m->p[i] = 2 * v + 65536; break;
    case 3:
    case 4: m->p[i] = 2 * v; break;
    // Shifting as unsigned avoids a left shift of a negative value, which is undefined before
    // C++20.
    default: m->p[i] = int32_t(uint32_t(v) << trans_shift); break;
  }
}

// Fills the parameters a type does not carry.
void gm_complete(warp_model* m) {
  if (m->type == WARP_IDENTITY) {
    *m = identity_warp();
    return;
  }
  if (m->type == WARP_TRANSLATION) {
    m->p[2] = m->p[5] = 65536;
    m->p[3] = m->p[4] = 0;
  } else if (m->type == WARP_ROTZOOM) {
    // A rotation-zoom matrix is fixed by entries 2 and 3, which is why gm_params_of lists only
    // those two for it.
    m->p[4] = -m->p[3];
    m->p[5] = m->p[2];
  }
  // No type codes entries 6 and 7, so they are cleared rather than left with whatever the model
  // held.
  m->p[6] = m->p[7] = 0;
}

int clamp_coded(int v, int n) { return std::clamp(v, -(n - 1), n - 1); }

// ---- the uncompressed header, once for every coder ----

// Colour format of key and intra-only frames. The profile decides the bit
// depth and, outside RGB in profiles 0 and 2, the subsampling.
template <class C>
void color_format(C& c, frame_header& h) {
  // Only profiles 2 and up spend a bit here, choosing between 10 and 12; the others are 8-bit
  // without signalling.
  h.bit_depth = h.profile >= 2 ? (c.bit(h.bit_depth == 12) ? 12 : 10) : 8;
  h.color_space = int(c.bits(uint32_t(h.color_space), 3));
  const bool sub_sampled_profile = h.profile == 0 || h.profile == 2;
  if (h.color_space != 7) {
    h.color_range = c.bit(h.color_range);
    if (sub_sampled_profile) {
      // Subsampling is implied in both directions, and this path ends without the reserved bit
      // that the other paths carry.
      h.ss_x = h.ss_y = 1;
      return;
    }
    h.ss_x = c.bit(h.ss_x);
    h.ss_y = c.bit(h.ss_y);
    c.check(!(h.ss_x && h.ss_y), STATUS_BITSTREAM_UNSUPPORTED, "4:2:0 color not supported in profile 1 or 3");
  } else {
    // The range is implied for this colour space and takes no bit.
    h.color_range = 1;
    // Refused before anything else is read.
    c.check(!sub_sampled_profile, STATUS_BITSTREAM_UNSUPPORTED, "4:4:4 color not supported in profile 0 or 2");
    if (!sub_sampled_profile) h.ss_x = h.ss_y = 0;
  }
  // Written as 0; a stream with the bit set is refused.
  c.check(!c.bit(0), STATUS_BITSTREAM_UNSUPPORTED, "Reserved bit set");
}

template <class C>
void frame_size(C& c, frame_header& h) {
  // Sizes are coded minus one in 16 bits, giving 1..65536, so a zero size cannot be expressed. A
  // writer must have a width and height of at least 1.
  h.width = int(c.bits(uint32_t(h.width - 1), 16)) + 1;
  h.height = int(c.bits(uint32_t(h.height - 1), 16)) + 1;
  h.display_size_differs = uint8_t(c.bit(h.display_size_differs));
  if (h.display_size_differs) {
    h.display_width = int(c.bits(uint32_t(h.display_width - 1), 16)) + 1;
    h.display_height = int(c.bits(uint32_t(h.display_height - 1), 16)) + 1;
  } else {
    h.display_width = h.width;
    h.display_height = h.height;
  }
}

// References, size and motion-vector fields of an inter frame. False when a
// writer's reference id does not fit delta_id_bits.
template <class C>
bool inter_frame_fields(C& c, codec_common* cm) {
  frame_header& h = cm->hdr;
  // An error-resilient frame implies 2 and sends nothing. Otherwise 0 is sent as 0, 1 as 10 and 2
  // as 11.
  h.context_reset = h.error_resilient ? 2 : c.bit(h.context_reset != 0) ? (c.bit(h.context_reset == 2) ? 2 : 1) : 0;
  h.refresh_mask = uint8_t(c.bits(h.refresh_mask, 8));
  c.keep(h.ref_slot[0], -1);
  const uint32_t id_mask = (1u << h.frame_id_bits) - 1;
  for (int ref = 1; ref < REF_FRAMES; ++ref) {
    h.ref_slot[ref] = int(c.bits(uint32_t(h.ref_slot[ref] & 7), 3));
    h.ref_sign[ref] = uint8_t(c.bit(h.ref_sign[ref]));
    const ref_slot_info& s = cm->slots[h.ref_slot[ref]];
    if (h.frame_ids_present) {
      // Ids wrap, so the distance is taken modulo 2^frame_id_bits. With 8 bits, current id 3 and
      // slot id 250, delta is (3 - 250 - 1) & 255 = 8, and the reader recovers 256 + 3 - 8 - 1 =
      // 250.
      const uint32_t delta = (h.current_frame_id - s.frame_id - 1) & id_mask;
      // With 4 delta bits, 15 is the largest delta that can be sent. The writer gives up here with
      // part of the header already written, so its output must be discarded.
      if (!c.fits(delta < (1u << h.delta_id_bits))) return false;
      h.delta_frame_id_minus1[ref] = c.bits(delta, h.delta_id_bits);
    }
    c.check(s.buffer >= 0, STATUS_FRAME_CORRUPT, "Inter frame requests nonexistent reference");
    if (h.frame_ids_present) {
      const uint32_t expected = ((1u << h.frame_id_bits) + h.current_frame_id - h.delta_frame_id_minus1[ref] - 1) & id_mask;
      c.check(s.id_valid && s.frame_id == expected, STATUS_FRAME_CORRUPT, "Reference buffer frame ID mismatch");
    }
  }

  // The size of the first reference whose coded and display sizes are the
  // frame's, else the size itself.
  int from = 0;
  for (int ref = 1; ref < REF_FRAMES && !from; ++ref) {
    const ref_slot_info& s = cm->slots[h.ref_slot[ref]];
    if (s.width == h.width && s.height == h.height && s.display_width == h.display_width &&
        s.display_height == h.display_height)
      from = ref;
  }
  h.size_from_ref = 0;
  for (int ref = 1; ref < REF_FRAMES; ++ref) {
    // One bit per reference until the first 1: a match on the third reference is sent as 001. All
    // zeros means an explicit size follows. In a reader `from` was computed from a stale size, and
    // only the bit read counts.
    if (!c.bit(from == ref)) continue;
    const ref_slot_info& s = cm->slots[h.ref_slot[ref]];
    h.size_from_ref = ref;
    h.width = s.width;
    h.height = s.height;
    h.display_width = s.display_width;
    h.display_height = s.display_height;
    // Derived because this path does not code the flag; left stale, it would mislead the
    // display-size defaulting of a later header.
    h.display_size_differs = h.display_width != h.width || h.display_height != h.height;
    break;
  }
  if (!h.size_from_ref) frame_size(c, h);
  c.check(h.width > 0 && h.height > 0, STATUS_FRAME_CORRUPT, "Invalid frame size");
  bool any_valid = false, formats_agree = true;
  for (int ref = 1; ref < REF_FRAMES; ++ref) {
    const ref_slot_info& s = cm->slots[h.ref_slot[ref]];
    // One reference of usable scale is enough, but below all of them must share the frame's bit
    // depth and subsampling.
    any_valid |= valid_ref_scale(s.width, s.height, h.width, h.height);
    formats_agree &= s.bit_depth == h.bit_depth && s.ss_x == h.ss_x && s.ss_y == h.ss_y;
  }
  c.check(any_valid, STATUS_FRAME_CORRUPT, "Referenced frame has invalid size");
  c.check(formats_agree, STATUS_FRAME_CORRUPT, "Referenced frame has incompatible color format");

  h.eighth_pel_mv = uint8_t(c.bit(h.eighth_pel_mv));
  h.frame_filter = c.bit(h.frame_filter == FILTER_SWITCHABLE) ? int(FILTER_SWITCHABLE)
                                                               : int(c.bits(uint32_t(h.frame_filter & 3), 2));
  h.use_previous_mvs = h.error_resilient ? 0 : uint8_t(c.bit(h.use_previous_mvs));
  // The previous motion vectors fit only a frame of the same size, so this test has to follow the
  // size fields. It also demands that the last frame was shown and was not intra-only.
  c.check(!h.use_previous_mvs || (cm->prev_frame_valid && cm->last_shown && !cm->last_intra_only &&
                                  cm->last_width == h.width && cm->last_height == h.height),
          STATUS_FRAME_CORRUPT, "Frame wrongly requests previous frame MVs");
  return true;
}

// Only the deltas that differ from what earlier headers set are sent.
template <class C>
void loop_filter_fields(C& c, codec_common* cm) {
  loop_filter_params& lf = cm->hdr.lf;
  lf.level = int(c.bits(uint32_t(lf.level), 6));
  lf.sharpness = int(c.bits(uint32_t(lf.sharpness), 3));
  lf.deltas_enabled = uint8_t(c.bit(lf.deltas_enabled));
  lf.deltas_update = 0;
  if (lf.deltas_enabled) {
    bool changed = false;
    // Compared with the values in force rather than with the previous header, so a writer sends
    // nothing when they already agree.
    for (int i = 0; i < LF_REF_DELTAS; ++i) changed |= lf.ref_deltas[i] != cm->lf_ref_deltas[i];
    for (int i = 0; i < LF_MODE_DELTAS; ++i) changed |= lf.mode_deltas[i] != cm->lf_mode_deltas[i];
    lf.deltas_update = uint8_t(c.bit(changed));
    if (lf.deltas_update) {
      for (int i = 0; i < LF_REF_DELTAS; ++i)
        if (c.bit(lf.ref_deltas[i] != cm->lf_ref_deltas[i]))
          cm->lf_ref_deltas[i] = int8_t(c.signed_bits(lf.ref_deltas[i], 6));
      for (int i = 0; i < LF_MODE_DELTAS; ++i)
        if (c.bit(lf.mode_deltas[i] != cm->lf_mode_deltas[i]))
          cm->lf_mode_deltas[i] = int8_t(c.signed_bits(lf.mode_deltas[i], 6));
    }
  }
  // The header ends up with the full set in force, including deltas that were not sent. With
  // deltas disabled, a writer's own requests are replaced too, which keeps it equal to the reader.
  std::memcpy(lf.ref_deltas, cm->lf_ref_deltas, sizeof lf.ref_deltas);
  std::memcpy(lf.mode_deltas, cm->lf_mode_deltas, sizeof lf.mode_deltas);
}

template <class C>
void quantizer_fields(C& c, quant_params& q) {
  q.base_q = int(c.bits(uint32_t(q.base_q), 8));
  for (int* d : {&q.dc_y_delta, &q.dc_uv_delta, &q.ac_uv_delta}) {
    // A writer's delta is limited to the codable range, so 70 is sent, and stored back, as 63.
    // Zero costs a single bit.
    const int want = std::clamp(*d, -64, 63);
    *d = c.bit(want != 0) ? c.signed_bits(want, 6) : 0;
  }
  q.qm_enabled = uint8_t(c.bit(q.qm_enabled));
  if (q.qm_enabled) {
    q.qm_min = int(c.bits(uint32_t(q.qm_min), 4));
    q.qm_max = int(c.bits(uint32_t(q.qm_max), 4));
  } else {
    q.qm_min = q.qm_max = 0;
  }
}

// `given` holds what a writer was asked to code: the persistent features
// may have been reset since.
template <class C>
void segmentation_fields(C& c, frame_header& h, const segmentation_params& given) {
  segmentation_params& seg = h.seg;
  seg.enabled = uint8_t(c.bit(seg.enabled));
  if (!seg.enabled) {
    seg.update_map = seg.temporal_update = seg.update_data = 0;
    return;
  }
  // The stored maps were just cleared for these frames, so the map is always sent and never
  // predicted from the previous one.
  const bool implied_map = intra_or_resilient(h);
  seg.update_map = implied_map ? 1 : uint8_t(c.bit(seg.update_map));
  seg.temporal_update = seg.update_map && !implied_map ? uint8_t(c.bit(seg.temporal_update)) : 0;
  seg.update_data = uint8_t(c.bit(seg.update_data));
  // Leaving here keeps the features set by earlier headers in force.
  if (!seg.update_data) return;
  seg.abs_delta = uint8_t(c.bit(given.abs_delta));
  // Features not enabled become 0.
  std::memset(seg.feature_enabled, 0, sizeof seg.feature_enabled);
  std::memset(seg.feature_data, 0, sizeof seg.feature_data);
  for (int s = 0; s < MAX_SEGMENTS; ++s)
    for (int f = 0; f < SEG_FEATURES; ++f) {
      seg.feature_enabled[s][f] = uint8_t(c.bit(given.feature_enabled[s][f]));
      if (!seg.feature_enabled[s][f]) continue;
      const int v = given.feature_data[s][f];
      // The inner limit bounds what a writer sends, the outer one what a reader accepts, so both
      // store a magnitude within the feature's maximum.
      const int mag = std::min(int(c.bits(uint32_t(std::min(std::abs(v), seg_feature_max[f])), seg_feature_bits[f])),
                               seg_feature_max[f]);
      // The short circuit matters: unsigned features have no sign bit in the stream.
      const bool negative = seg_feature_signed[f] && c.bit(v < 0);
      seg.feature_data[s][f] = int16_t(negative ? -mag : mag);
    }
}

template <class C>
void block_delta_fields(C& c, frame_header& h) {
  // The request is copied first because h.delta is cleared, so that each early return leaves the
  // features off.
  const block_delta_params given = h.delta;
  h.delta = {};
  bool seg_alt_q = false;
  for (int s = 0; s < MAX_SEGMENTS; ++s) seg_alt_q |= seg_feature_active(h.seg, s, SEG_ALT_Q);
  // Nothing is sent in these cases. The reader reaches the same decision because quantizer and
  // segmentation come earlier in the header.
  if (seg_alt_q || h.quant.base_q == 0) return;
  h.delta.q_present = uint8_t(c.bit(given.q_present));
  if (!h.delta.q_present) return;
  h.delta.q_res_log2 = int(c.bits(uint32_t(given.q_res_log2), 2));
  // Loop-filter deltas are nested inside the quantizer deltas and cannot be enabled alone.
  h.delta.lf_present = uint8_t(c.bit(given.lf_present));
  if (h.delta.lf_present) h.delta.lf_res_log2 = int(c.bits(uint32_t(given.lf_res_log2), 2));
}

template <class C>
void cdef_fields(C& c, frame_header& h) {
  cdef_params& cd = h.cdef;
  // Depends on derive_lossless having run for this header. A lossless frame sends no CDEF fields;
  // damping gets 3, the lowest codable value, which keeps damping - 3 valid for a later writer.
  if (h.all_lossless) {
    cd = {};
    cd.damping = 3;
    return;
  }
  // Two bits cover damping 3..6; a writer's value outside that range does not fit the field.
  cd.damping = int(c.bits(uint32_t(cd.damping - 3), 2)) + 3;
  cd.index_bits = int(c.bits(uint32_t(cd.index_bits), 2));
  // index_bits of 0..3 gives 1, 2, 4 or 8 presets.
  const int presets = 1 << cd.index_bits;
  for (int i = 0; i < presets; ++i) {
    cd.luma_strength[i] = int(c.bits(uint32_t(cd.luma_strength[i]), 7));
    // Chroma strengths are sent only when both directions are subsampled alike, so 4:2:2 gets 0.
    cd.chroma_strength[i] = h.ss_x == h.ss_y ? int(c.bits(uint32_t(cd.chroma_strength[i]), 7)) : 0;
  }
  for (int i = presets; i < CDEF_MAX_PRESETS; ++i) {
    c.keep(cd.luma_strength[i], 0);
    c.keep(cd.chroma_strength[i], 0);
  }
}

// Luma types: 00 none, 10 Wiener, 11 self-guided, 01 chosen per unit;
// chroma: 0 none, 10 Wiener, 11 self-guided.
template <class C>
void restoration_fields(C& c, frame_header& h) {
  restoration_params& lr = h.lr;
  const int luma = lr.type[0] & 3;
  const int a = c.bit(luma == RESTORE_WIENER || luma == RESTORE_SGRPROJ);
  const int b = c.bit(luma == RESTORE_SGRPROJ || luma == RESTORE_SWITCHABLE);
  lr.type[0] = a ? (b ? RESTORE_SGRPROJ : RESTORE_WIENER) : (b ? RESTORE_SWITCHABLE : RESTORE_NONE);
  for (int p = 1; p < 3; ++p) {
    // Chroma has no per-unit choice in the syntax, so a writer's switchable request falls back to
    // Wiener.
    const int t = lr.type[p] == RESTORE_SWITCHABLE ? int(RESTORE_WIENER) : lr.type[p];
    lr.type[p] = c.bit(t != RESTORE_NONE) ? (c.bit(t == RESTORE_SGRPROJ) ? RESTORE_SGRPROJ : RESTORE_WIENER)
                                          : RESTORE_NONE;
  }
  if (!lr.type[0] && !lr.type[1] && !lr.type[2]) {
    lr.unit_size[0] = lr.unit_size[1] = lr.unit_size[2] = 256;
    return;
  }
  const int given = lr.unit_size[0];
  int unit = 256;
  // Size 256 is sent as 0, 128 as 10 and 64 as 11.
  if (c.bit(given < 256)) {
    unit = 128;
    if (c.bit(given < 128)) unit = 64;
  }
  lr.unit_size[0] = unit;
  int chroma = unit;
  // Only 4:2:0 frames that restore some chroma plane send this bit, which halves the chroma unit:
  // 128 with the bit set gives 64. Otherwise chroma uses the luma size.
  if (h.ss_x && h.ss_y && (lr.type[1] || lr.type[2])) chroma = unit >> c.bit(lr.unit_size[1] < unit);
  lr.unit_size[1] = lr.unit_size[2] = chroma;
}

// Types: 0 identity, 11 rotation-zoom, 101 translation, 100 affine; the
// parameters against the previous frame's model (identity when error
// resilient). Writers code the model quantised to the coded precision.
template <class C>
void global_motion_fields(C& c, codec_common* cm) {
  frame_header& h = cm->hdr;
  for (int r = 1; r < REF_FRAMES; ++r) {
    warp_model m{};
    if constexpr (!C::reading) {
      m = h.global_motion[r];
      // Quantised before the type bit, so that the model stored at the end is exactly the one a
      // reader rebuilds.
      quantize_global_motion(&m, h.eighth_pel_mv);
    }
    if (!c.bit(m.type != WARP_IDENTITY)) {
      h.global_motion[r] = identity_warp();
      continue;
    }
    if (c.bit(m.type == WARP_ROTZOOM))
      m.type = WARP_ROTZOOM;
    else
      m.type = c.bit(m.type == WARP_TRANSLATION) ? WARP_TRANSLATION : WARP_AFFINE;
    // Both sides need the same last_global_motion here, since a mismatch would decode to different
    // parameters without any error.
    const warp_model ref = h.error_resilient ? identity_warp() : cm->last_global_motion[r];
    gm_param_code codes[6];
    int shift;
    const int k = gm_params_of(m.type, h.eighth_pel_mv, codes, &shift);
    for (int i = 0; i < k; ++i) {
      const int n = codes[i].n;
      // The reference may be of another type, so it is converted with this model's shift: an entry
      // 0 of 20000 at shift 13 predicts 2. The clamp keeps the predictor inside the range of n.
      const int rv = clamp_coded(gm_coded_value(ref, codes[i].index, shift), n);
      const int v = signed_subexp_ref(c, n, 3, rv, gm_coded_value(m, codes[i].index, shift));
      gm_set_value(&m, codes[i].index, v, shift);
    }
    // Must precede get_shear_params, because a rotation-zoom model has no valid entries 4 and 5
    // until they are filled in.
    gm_complete(&m);
    m.invalid = !get_shear_params(&m);
    c.check(!m.invalid, STATUS_FRAME_CORRUPT, "Invalid shear parameters for global motion.");
    h.global_motion[r] = m;
  }
}

// Tile columns grow by one per 1 bit from the frame's minimum while below
// its maximum; rows take one or two bits.
template <class C>
void tile_fields(C& c, codec_common* cm) {
  tile_params& t = cm->hdr.tiles;
  // Needs the cell_cols that set_frame_dims has just derived from this header's size.
  tile_limits(cm->cell_cols, &t.min_col_log2, &t.max_col_log2);
  // The inner max keeps the clamp's bounds ordered, as std::clamp requires.
  const int cols = std::min(std::clamp(t.col_log2, t.min_col_log2, std::max(t.min_col_log2, t.max_col_log2)),
                            int(MAX_TILE_COLS_LOG2));
  // With minimum 0 and maximum 3, a log2 of 2 is sent as 110 and 3 as 111: at the maximum there is
  // no closing 0.
  t.col_log2 = t.min_col_log2;
  while (t.col_log2 < t.max_col_log2 && c.bit(t.col_log2 < cols)) ++t.col_log2;
  // The loop is bounded only by the frame's own maximum, so the codec's limit is tested separately
  // before the layout is computed.
  c.check(t.col_log2 <= MAX_TILE_COLS_LOG2, STATUS_FRAME_CORRUPT, "Invalid number of tile columns");
  const int rows = std::clamp(t.row_log2, 0, int(MAX_TILE_ROWS_LOG2));
  // A row log2 of 0 is sent as 0, 1 as 10 and 2 as 11.
  t.row_log2 = c.bit(rows > 0);
  if (t.row_log2) t.row_log2 += c.bit(rows > 1);
  compute_tile_layout(&t, cm->cell_cols, cm->cell_rows);
  t.lf_across_tiles = uint8_t(c.bit(t.lf_across_tiles));
}

// The fields that locate the compressed header and the tiles. A writer
// codes placeholders (4-byte tile sizes, the whole frame in one group, no
// compressed header) that the packer patches in place later.
template <class C>
void layout_fields(C& c, codec_common* cm, header_layout* layout, uint32_t size) {
  tile_params& t = cm->hdr.tiles;
  layout->len_bytes_bit_pos = c.position();
  // Two bits hold the width minus one, so the placeholder 3 stands for 4 bytes.
  c.keep(t.len_bytes, int(c.bits(3, 2)) + 1);
  layout->group_bit_pos = c.position();
  // Wide enough for any tile number: 4 columns by 2 rows take 2 + 1 = 3 bits for the first tile
  // and 3 for the count minus one. A single-tile frame spends none.
  layout->group_bits = t.col_log2 + t.row_log2;
  layout->group_first_tile = int(c.bits(0, layout->group_bits));
  const int group_tiles = int(c.bits(0, layout->group_bits)) + 1;
  // A writer records the real tile count although the field holds a placeholder 0.
  layout->group_tile_count = C::reading ? group_tiles : t.cols * t.rows;
  layout->compressed_size_bit_pos = c.position();
  layout->compressed_size = c.bits(0, 16);
  c.check(layout->group_first_tile + layout->group_tile_count <= t.cols * t.rows, STATUS_FRAME_CORRUPT,
          "Tile group extends past last tile in frame");
  // Rounds up to whole bytes, since the compressed header starts on a byte boundary: 85 bits take
  // 11 bytes.
  layout->header_bytes = (c.position() + 7) >> 3;
  // A writer arrives with its placeholder 0, so check must stay without effect for writers, or no
  // header could be written.
  c.check(layout->compressed_size > 0, STATUS_FRAME_CORRUPT, "Invalid header size");
  c.check(uint64_t(layout->header_bytes) + layout->compressed_size <= size, STATUS_FRAME_CORRUPT,
          "Truncated packet or corrupt header length");
}

// Everything the frame header carries, in coding order, into / from cm->hdr,
// with the persistent state in cm updated alike on both sides. A reader is
// armed: every refusal leaves through its record. With a null layout a
// writer stops before the layout fields. False only when a writer's
// reference id does not fit.
template <class C>
bool frame_header_syntax(C& c, codec_common* cm, header_layout* layout, uint32_t size) {
  frame_header& h = cm->hdr;
  // The marker is the constant 2 in two bits, tested before anything in cm changes.
  c.check(c.bits(2, 2) == 2, STATUS_BITSTREAM_UNSUPPORTED, "Invalid frame marker");
  // The low bit goes first, so profile 2 is sent as 0 then 1. Profile 3 carries one more bit,
  // which must be 0; set, it yields 4 and is refused.
  int profile = c.bit(h.profile & 1);
  profile += 2 * c.bit((h.profile >> 1) & 1);
  if (profile == 3) profile += c.bit(0);
  c.check(profile <= 3, STATUS_BITSTREAM_UNSUPPORTED, "Unsupported bitstream profile");
  h.profile = profile;

  h.show_stored_frame = uint8_t(c.bit(h.show_stored_frame));
  if (h.show_stored_frame) {
    c.check(!cm->need_resync, STATUS_FRAME_CORRUPT, "Keyframe / intra-only frame required to reset decoder state");
    h.stored_frame_index = int(c.bits(uint32_t(h.stored_frame_index & 7), 3));
    const ref_slot_info& s = cm->slots[h.stored_frame_index];
    // The id width comes from the last intra header, as this short form does not repeat it.
    if (h.frame_ids_present) h.shown_frame_id = c.bits(s.frame_id, h.frame_id_bits);
    c.check(s.buffer >= 0, STATUS_BITSTREAM_UNSUPPORTED, "Buffer %d does not contain a decoded frame",
            h.stored_frame_index);
    c.check(!h.frame_ids_present || (s.id_valid && s.frame_id == h.shown_frame_id), STATUS_FRAME_CORRUPT,
            "Reference buffer frame ID mismatch");
    // Zero padding after the id, which the decoder skips with the zero bytes
    // after a frame.
    if (h.frame_ids_present && !C::reading) c.bits(0, 8);
    // Nothing is decoded, so no filtering is requested and no slot changes. The return below also
    // skips refresh_slot_ids.
    h.lf.level = 0;
    h.refresh_mask = 0;
    if (layout) layout->header_bytes = (c.position() + 7) >> 3;
    return true;
  }

  // A writer's segment features may be reset below before they are coded.
  const segmentation_params given_seg = h.seg;
  h.is_inter = uint8_t(c.bit(h.is_inter));
  h.is_shown = uint8_t(c.bit(h.is_shown));
  // Only a hidden inter frame can be intra-only; a shown one has the flag cleared without a bit.
  h.intra_only = h.is_inter && !h.is_shown ? uint8_t(c.bit(h.intra_only)) : 0;
  h.error_resilient = uint8_t(c.bit(h.error_resilient));
  const bool intra = frame_is_intra(h);
  // While need_resync is set, inter frames are refused until an intra frame clears it below.
  c.check(intra || !cm->need_resync, STATUS_FRAME_CORRUPT,
          "Keyframe / intra-only frame required to reset decoder state");
  // Inter frames inherit these id settings from the last intra header.
  if (intra) {
    h.frame_ids_present = uint8_t(c.bit(h.frame_ids_present));
    if (h.frame_ids_present) {
      h.frame_id_bits = int(c.bits(uint32_t(h.frame_id_bits - 7), 4)) + 7;
      h.delta_id_bits = int(c.bits(uint32_t(h.delta_id_bits - 2), 4)) + 2;
    }
  }
  if (h.frame_ids_present) {
    h.current_frame_id = c.bits(h.current_frame_id, h.frame_id_bits);
    // Distance from the last id, modulo the id range. With 8 bits and last id 250, an id of 4 is
    // 10 ahead and accepted, while 240 gives 246, not below 128, and is refused. Key frames may
    // take any id.
    const uint32_t diff = (h.current_frame_id - cm->last_frame_id) & ((1u << h.frame_id_bits) - 1);
    c.check(!h.is_inter || (diff != 0 && diff < (1u << (h.frame_id_bits - 1))), STATUS_FRAME_CORRUPT,
            "Invalid value of current_frame_id");
    invalidate_old_ids(cm);
  }
  // Must come before the loop-filter and segmentation fields, which are coded relative to the
  // state it resets.
  if (intra_or_resilient(h)) reset_persistent_state(cm);
  if (intra && cm->need_resync) {
    release_all_slots(cm);
    cm->need_resync = 0;
  }

  h.size_from_ref = 0;
  // Gives the display size its default before inter_frame_fields compares it with the references.
  if (!h.display_size_differs) {
    h.display_width = h.width;
    h.display_height = h.height;
  }
  if (!h.is_inter) {
    color_format(c, h);
    frame_size(c, h);
    h.palette_allowed = uint8_t(c.bit(h.palette_allowed));
    h.refresh_mask = 0xFF;
    for (int i = 0; i < REF_FRAMES; ++i) c.keep(h.ref_slot[i], -1);
    h.use_previous_mvs = 0;
    h.context_reset = 0;
  } else if (h.intra_only) {
    h.palette_allowed = uint8_t(c.bit(h.palette_allowed));
    // Intra-only frames always reset contexts: one bit selects between 1 and 2, and 0 cannot be
    // expressed.
    h.context_reset = h.error_resilient ? 2 : (c.bit(h.context_reset == 2) ? 2 : 1);
    color_format(c, h);
    h.refresh_mask = uint8_t(c.bits(h.refresh_mask, 8));
    frame_size(c, h);
    for (int i = 0; i < REF_FRAMES; ++i) c.keep(h.ref_slot[i], -1);
    h.use_previous_mvs = 0;
  } else if (!inter_frame_fields(c, cm)) {
    return false;
  }
  h.no_backward_update = h.error_resilient ? 1 : uint8_t(c.bit(h.no_backward_update));
  h.context_slot = int(c.bits(uint32_t(h.context_slot & 7), 3));

  loop_filter_fields(c, cm);
  quantizer_fields(c, h.quant);
  segmentation_fields(c, h, given_seg);
  block_delta_fields(c, h);
  // Needs the quantizer and segmentation fields, and has to precede CDEF and the transform mode,
  // which are skipped for lossless frames.
  derive_lossless(&h);
  cdef_fields(c, h);
  restoration_fields(c, h);
  h.tx_mode = h.all_lossless ? int(policy_4x4)
                             : c.bit(h.tx_mode == policy_select) ? int(policy_select)
                                                                  : int(c.bits(uint32_t(h.tx_mode & 3), 2));
  h.ref_mode = intra ? int(REF_SINGLE) : c.bit(h.ref_mode == REF_SELECT) ? int(REF_SELECT)
                                                                          : c.bit(h.ref_mode == REF_COMPOUND);
  // Not sent when every block is compound; masked compound below is likewise left out when every
  // block has a single reference.
  h.interintra_enabled = !intra && h.ref_mode != REF_COMPOUND ? uint8_t(c.bit(h.interintra_enabled)) : 0;
  h.masked_compound_enabled = !intra && h.ref_mode != REF_SINGLE ? uint8_t(c.bit(h.masked_compound_enabled)) : 0;
  h.small_tx_set = uint8_t(c.bit(h.small_tx_set));
  if (!intra)
    global_motion_fields(c, cm);
  else
    for (auto& m : h.global_motion) m = identity_warp();

  // The size is final here, and tile_fields reads the cell counts this sets.
  set_frame_dims(cm);
  tile_fields(c, cm);
  if (layout) layout_fields(c, cm, layout, size);
  refresh_slot_ids(cm);
  return true;
}

void on_truncated(void* record) {
  raise_fault(static_cast<fault_record*>(record), STATUS_FRAME_CORRUPT, "Truncated packet");
}

// Runs a reader with rec armed: faults leave through it whether or not the
// caller armed it; -1 when one did.
template <class Body>
int run_reader(fault_record* rec, Body&& body) {
  // If the caller armed the record, a fault unwinds straight to the caller and this function does
  // not return. Otherwise the record is armed here, and a fault skips the assignment, leaving
  // result at -1.
  if (rec->armed) return body();
  int result = -1;
  run_armed(rec, [&] {
    result = body();
    return STATUS_OK;
  });
  return result;
}

int write_header(codec_common* cm, bit_writer* w, header_layout* layout) {
  bit_write_coder c(w);
  // A writer has no packet size to respect, so the largest value is passed as the limit.
  if (frame_header_syntax(c, cm, layout, UINT32_MAX)) return STATUS_OK;
  if (cm->err) raise_fault(cm->err, STATUS_ERROR, "Invalid delta_frame_id_minus1");
  return STATUS_ERROR;
}

}  // namespace

void reset_persistent_state(codec_common* cm) {
  std::memcpy(cm->lf_ref_deltas, default_lf_ref_deltas, sizeof cm->lf_ref_deltas);
  std::memset(cm->lf_mode_deltas, 0, sizeof cm->lf_mode_deltas);
  segmentation_params& s = cm->hdr.seg;
  std::memset(s.feature_enabled, 0, sizeof s.feature_enabled);
  std::memset(s.feature_data, 0, sizeof s.feature_data);
  s.abs_delta = 0;
  // The first header is parsed before alloc_frame_arrays has run, so there may be no maps to clear
  // yet.
  if (cm->grid_capacity > 0) {
    std::memset(cm->seg_map, 0, (size_t)cm->grid_capacity);
    std::memset(cm->prev_seg_map, 0, (size_t)cm->grid_capacity);
  }
}

// Rounds a model to what the header can carry by coding and decoding each parameter: an entry 3 of
// 101 becomes 50 and then 100. A second pass changes nothing more.
void quantize_global_motion(warp_model* m, bool eighth_pel_mv) {
  if (m->type == WARP_IDENTITY) {
    *m = identity_warp();
    return;
  }
  // Larger types have no code in the header, so they are reduced to affine.
  if (m->type > WARP_AFFINE) m->type = WARP_AFFINE;
  gm_param_code codes[6];
  int shift;
  const int k = gm_params_of(m->type, eighth_pel_mv, codes, &shift);
  for (int i = 0; i < k; ++i)
    gm_set_value(m, codes[i].index, clamp_coded(gm_coded_value(*m, codes[i].index, shift), codes[i].n), shift);
  gm_complete(m);
  m->invalid = !get_shear_params(m);
}

int write_frame_header(codec_common* cm, bit_writer* w) {
  cm->hdr.show_stored_frame = 0;
  return write_header(cm, w, nullptr);
}

int write_frame_header(codec_common* cm, bit_writer* w, header_layout* layout) {
  cm->hdr.show_stored_frame = 0;
  *layout = header_layout{};
  return write_header(cm, w, layout);
}

uint32_t write_shown_stored_frame_header(codec_common* cm, bit_writer* w) {
  cm->hdr.show_stored_frame = 1;
  // The status can be dropped: this form returns before the reference ids, the one place where
  // writing fails.
  write_header(cm, w, nullptr);
  return written_bytes(w);
}

// Returns the compressed header's size, 0 for a shown stored frame, or -1 after a fault. A fault
// can strike midway, so cm may already hold part of the refused header.
int read_frame_header(codec_common* cm, const uint8_t* data, uint32_t size, header_layout* layout) {
  fault_record local{};
  fault_record* rec = cm->err ? cm->err : &local;
  return run_reader(rec, [&] {
    *layout = header_layout{};
    bit_reader br;
    init_bit_reader(&br, data, size, on_truncated, rec);
    bit_read_coder c(&br, rec);
    frame_header_syntax(c, cm, layout, size);
    if (cm->hdr.show_stored_frame) return 0;
    // Sizes are known only after parsing, and later decoding steps need the arrays.
    if (!alloc_frame_arrays(cm)) raise_fault(rec, STATUS_NO_MEMORY, "Failed to allocate context buffers");
    return int(layout->compressed_size);
  });
}

int read_coded_header(codec_common* cm, const uint8_t* data, uint32_t size) {
  fault_record local{};
  fault_record* rec = cm->err ? cm->err : &local;
  symbol_reader r;
  if (open_symbol_reader(&r, data, size)) {
    raise_fault(rec, STATUS_NO_MEMORY, "Failed to allocate bool decoder 0");
    // Reached when rec is not armed, in which case raise_fault comes back.
    return -1;
  }
  // cm->fc must already hold this frame's starting context. The updates go straight into it and
  // are checked only afterwards, so after -1 its contents must not be used.
  read_prob_updates(&r, cm->fc.get(), cm->hdr);
  // Updates decoded from beyond the header's bytes were never written.
  if (symbol_reader_failed(&r) || symbol_reader_overran(&r)) {
    raise_fault(rec, STATUS_FRAME_CORRUPT, "Decode failed. Frame data header is corrupted.");
    return -1;
  }
  return 0;
}

}  // namespace zeb
