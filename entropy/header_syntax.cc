#include "entropy/header_syntax.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/fault.h"
#include "entropy/codes.h"
#include "entropy/frame_context.h"
#include "entropy/range_coder.h"

namespace zeb {

namespace {

const int8_t default_lf_ref_deltas[LF_REF_DELTAS] = {1, 0, 0, 0, -1, 0, -1, -1};

// Records a fault (first one wins when the record is not armed).
void report(codec_common* cm, bool* failed, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));
void report(codec_common* cm, bool* failed, int code, const char* format, ...) {
  if (*failed) return;
  *failed = true;
  if (!cm->err) return;
  char text[80];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  raise_fault(cm->err, code, "%s", text);
}

bool intra_or_resilient(const frame_header& h) { return frame_is_intra(h) || h.error_resilient; }

// Key, intra-only and error-resilient frames start from the default
// loop-filter deltas and without segment features.
void reset_persistent_state(codec_common* cm) {
  std::memcpy(cm->lf_ref_deltas, default_lf_ref_deltas, sizeof cm->lf_ref_deltas);
  std::memset(cm->lf_mode_deltas, 0, sizeof cm->lf_mode_deltas);
  segmentation_params& s = cm->hdr.seg;
  std::memset(s.feature_enabled, 0, sizeof s.feature_enabled);
  std::memset(s.feature_data, 0, sizeof s.feature_data);
  s.abs_delta = 0;
  if (cm->grid_capacity > 0) {
    std::memset(cm->seg_map, 0, (size_t)cm->grid_capacity);
    std::memset(cm->prev_seg_map, 0, (size_t)cm->grid_capacity);
  }
}

// Frames ids that fell out of the window of the current id are no longer valid.
void invalidate_old_ids(codec_common* cm) {
  const frame_header& h = cm->hdr;
  if (!h.is_inter) {
    for (auto& s : cm->slots) s.id_valid = 0;
    return;
  }
  const int64_t c = h.current_frame_id;
  const int64_t w = c - (int64_t(1) << h.delta_id_bits);
  for (auto& s : cm->slots) {
    const int64_t id = s.frame_id;
    if (w < 1) {
      if (id > c && id < w + (int64_t(1) << h.frame_id_bits)) s.id_valid = 0;
    } else if (id > c || id < w) {
      s.id_valid = 0;
    }
  }
}

void refresh_slot_ids(codec_common* cm) {
  const frame_header& h = cm->hdr;
  if (!h.frame_ids_present) return;
  for (int s = 0; s < REF_SLOTS; ++s)
    if (h.refresh_mask & (1 << s)) {
      cm->slots[s].frame_id = h.current_frame_id;
      cm->slots[s].id_valid = 1;
    }
}

// Coded value, its range n and the scale of each global-motion parameter.
struct gm_param_code {
  int index;  // parameter 0..5
  int n;
};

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
  switch (i) {
    case 2:
    case 5: return (m.p[i] >> 1) - 32768;
    case 3:
    case 4: return m.p[i] >> 1;
    default: return m.p[i] >> trans_shift;
  }
}

void gm_set_value(warp_model* m, int i, int v, int trans_shift) {
  switch (i) {
    case 2:
    case 5: m->p[i] = 2 * v + 65536; break;
    case 3:
    case 4: m->p[i] = 2 * v; break;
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
    m->p[4] = -m->p[3];
    m->p[5] = m->p[2];
  }
  m->p[6] = m->p[7] = 0;
}

int clamp_coded(int v, int n) { return std::clamp(v, -(n - 1), n - 1); }

// ---- colour format and sizes ----

// Writes the colour format and leaves in h what the decoder will read back
// (the profile decides the bit depth and, outside RGB in profiles 0 and 2,
// the subsampling).
void write_color_format(bit_writer* w, frame_header& h) {
  h.bit_depth = h.profile >= 2 ? (h.bit_depth == 12 ? 12 : 10) : 8;
  if (h.profile == 0 || h.profile == 2) {
    if (h.color_space != 7) h.ss_x = h.ss_y = 1;
  } else if (h.color_space == 7) {
    h.ss_x = h.ss_y = 0;
  }
  if (h.color_space == 7) h.color_range = 1;
  if (h.profile >= 2) put_bit(w, h.bit_depth == 12);
  put_bits(w, uint32_t(h.color_space), 3);
  if (h.color_space != 7) {
    put_bit(w, h.color_range);
    if (h.profile == 1 || h.profile == 3) {
      put_bit(w, h.ss_x);
      put_bit(w, h.ss_y);
      put_bit(w, 0);
    }
  } else {
    put_bit(w, 0);
  }
}

void write_frame_size(bit_writer* w, const frame_header& h) {
  put_bits(w, uint32_t(h.width - 1), 16);
  put_bits(w, uint32_t(h.height - 1), 16);
  put_bit(w, h.display_size_differs);
  if (h.display_size_differs) {
    put_bits(w, uint32_t(h.display_width - 1), 16);
    put_bits(w, uint32_t(h.display_height - 1), 16);
  }
}

void write_global_motion(bit_writer* w, codec_common* cm) {
  frame_header& h = cm->hdr;
  for (int r = 1; r < REF_FRAMES; ++r) {
    warp_model& m = h.global_motion[r];
    if (m.type > WARP_AFFINE) m.type = WARP_AFFINE;
    quantize_global_motion(&m, h.eighth_pel_mv);
    switch (m.type) {
      case WARP_IDENTITY: put_bit(w, 0); break;
      case WARP_ROTZOOM: put_bits(w, 3, 2); break;
      case WARP_TRANSLATION: put_bits(w, 5, 3); break;
      default: put_bits(w, 4, 3); break;
    }
    if (m.type == WARP_IDENTITY) continue;
    const warp_model ref = h.error_resilient ? identity_warp() : cm->last_global_motion[r];
    gm_param_code codes[6];
    int shift;
    const int k = gm_params_of(m.type, h.eighth_pel_mv, codes, &shift);
    for (int i = 0; i < k; ++i) {
      const int n = codes[i].n;
      const int v = gm_coded_value(m, codes[i].index, shift);
      const int rv = clamp_coded(gm_coded_value(ref, codes[i].index, shift), n);
      bit_write_coder c(w);
      signed_subexp_ref(c, n, 3, rv, v);
    }
  }
}

}  // namespace

void quantize_global_motion(warp_model* m, bool eighth_pel_mv) {
  if (m->type == WARP_IDENTITY || m->type > WARP_AFFINE) {
    const int t = m->type;
    if (t == WARP_IDENTITY) {
      *m = identity_warp();
      return;
    }
    m->type = WARP_AFFINE;
  }
  gm_param_code codes[6];
  int shift;
  const int k = gm_params_of(m->type, eighth_pel_mv, codes, &shift);
  for (int i = 0; i < k; ++i)
    gm_set_value(m, codes[i].index, clamp_coded(gm_coded_value(*m, codes[i].index, shift), codes[i].n), shift);
  gm_complete(m);
  m->invalid = !get_shear_params(m);
}

// ---------------------------------------------------------------- encoder

int write_frame_header(codec_common* cm, bit_writer* w) {
  frame_header& h = cm->hdr;
  bool failed = false;
  h.show_stored_frame = 0;
  put_bits(w, 2, 2);
  put_bit(w, h.profile & 1);
  put_bit(w, (h.profile >> 1) & 1);
  if (h.profile == 3) put_bit(w, 0);
  put_bit(w, 0);  // show_stored_frame
  put_bit(w, h.is_inter);
  put_bit(w, h.is_shown);
  if (!(h.is_inter && !h.is_shown)) h.intra_only = 0;
  if (h.is_inter && !h.is_shown) put_bit(w, h.intra_only);
  put_bit(w, h.error_resilient);
  const bool intra = frame_is_intra(h);
  if (intra) {
    put_bit(w, h.frame_ids_present);
    if (h.frame_ids_present) {
      put_bits(w, uint32_t(h.frame_id_bits - 7), 4);
      put_bits(w, uint32_t(h.delta_id_bits - 2), 4);
    }
  }
  if (h.frame_ids_present) {
    h.current_frame_id &= (1u << h.frame_id_bits) - 1;
    put_bits(w, h.current_frame_id, h.frame_id_bits);
    invalidate_old_ids(cm);
  }
  if (intra_or_resilient(h)) {
    std::memcpy(cm->lf_ref_deltas, default_lf_ref_deltas, sizeof cm->lf_ref_deltas);
    std::memset(cm->lf_mode_deltas, 0, sizeof cm->lf_mode_deltas);
    // Without new feature data the decoder starts these frames featureless.
    if (!(h.seg.enabled && h.seg.update_data)) {
      std::memset(h.seg.feature_enabled, 0, sizeof h.seg.feature_enabled);
      std::memset(h.seg.feature_data, 0, sizeof h.seg.feature_data);
      h.seg.abs_delta = 0;
    }
  }
  h.size_from_ref = 0;
  if (!h.display_size_differs) {
    h.display_width = h.width;
    h.display_height = h.height;
  }
  if (!h.is_inter) {
    write_color_format(w, h);
    write_frame_size(w, h);
    put_bit(w, h.palette_allowed);
    h.refresh_mask = 0xFF;
    h.use_previous_mvs = 0;
    h.context_reset = 0;
  } else if (h.intra_only) {
    put_bit(w, h.palette_allowed);
    if (h.error_resilient) {
      h.context_reset = 2;
    } else {
      if (h.context_reset == 0) h.context_reset = 1;
      put_bit(w, h.context_reset == 2);
    }
    write_color_format(w, h);
    put_bits(w, h.refresh_mask, 8);
    write_frame_size(w, h);
    h.use_previous_mvs = 0;
  } else {
    if (h.error_resilient) {
      h.context_reset = 2;
    } else {
      put_bit(w, h.context_reset != 0);
      if (h.context_reset) put_bit(w, h.context_reset == 2);
    }
    put_bits(w, h.refresh_mask, 8);
    for (int r = 1; r < REF_FRAMES; ++r) {
      put_bits(w, uint32_t(h.ref_slot[r] & 7), 3);
      put_bit(w, h.ref_sign[r]);
      if (h.frame_ids_present) {
        const uint32_t mask = (1u << h.frame_id_bits) - 1;
        const uint32_t delta = (h.current_frame_id - cm->slots[h.ref_slot[r] & 7].frame_id - 1) & mask;
        if (delta >= (1u << h.delta_id_bits)) {
          report(cm, &failed, STATUS_ERROR, "Invalid delta_frame_id_minus1");
          return STATUS_ERROR;
        }
        h.delta_frame_id_minus1[r] = delta;
        put_bits(w, delta, h.delta_id_bits);
      }
    }
    for (int r = 1; r < REF_FRAMES; ++r) {
      const ref_slot_info& s = cm->slots[h.ref_slot[r] & 7];
      if (s.width == h.width && s.height == h.height && s.display_width == h.display_width &&
          s.display_height == h.display_height) {
        h.size_from_ref = r;
        break;
      }
    }
    for (int r = 1; r < REF_FRAMES; ++r) {
      put_bit(w, h.size_from_ref == r);
      if (h.size_from_ref == r) break;
    }
    if (!h.size_from_ref) write_frame_size(w, h);
    h.display_size_differs = h.display_width != h.width || h.display_height != h.height;
    put_bit(w, h.eighth_pel_mv);
    put_bit(w, h.frame_filter == FILTER_SWITCHABLE);
    if (h.frame_filter != FILTER_SWITCHABLE) put_bits(w, uint32_t(h.frame_filter & 3), 2);
    if (h.error_resilient)
      h.use_previous_mvs = 0;
    else
      put_bit(w, h.use_previous_mvs);
  }
  if (h.error_resilient)
    h.no_backward_update = 1;
  else
    put_bit(w, h.no_backward_update);
  put_bits(w, uint32_t(h.context_slot & 7), 3);

  // Loop filter: only deltas that differ from what earlier headers set.
  put_bits(w, uint32_t(h.lf.level), 6);
  put_bits(w, uint32_t(h.lf.sharpness), 3);
  put_bit(w, h.lf.deltas_enabled);
  if (h.lf.deltas_enabled) {
    bool changed = false;
    for (int i = 0; i < LF_REF_DELTAS; ++i) changed |= h.lf.ref_deltas[i] != cm->lf_ref_deltas[i];
    for (int i = 0; i < LF_MODE_DELTAS; ++i) changed |= h.lf.mode_deltas[i] != cm->lf_mode_deltas[i];
    h.lf.deltas_update = changed;
    put_bit(w, changed);
    if (changed) {
      for (int i = 0; i < LF_REF_DELTAS; ++i) {
        const bool upd = h.lf.ref_deltas[i] != cm->lf_ref_deltas[i];
        put_bit(w, upd);
        if (upd) put_signed_bits(w, h.lf.ref_deltas[i], 6);
      }
      for (int i = 0; i < LF_MODE_DELTAS; ++i) {
        const bool upd = h.lf.mode_deltas[i] != cm->lf_mode_deltas[i];
        put_bit(w, upd);
        if (upd) put_signed_bits(w, h.lf.mode_deltas[i], 6);
      }
      std::memcpy(cm->lf_ref_deltas, h.lf.ref_deltas, sizeof cm->lf_ref_deltas);
      std::memcpy(cm->lf_mode_deltas, h.lf.mode_deltas, sizeof cm->lf_mode_deltas);
    }
  } else {
    h.lf.deltas_update = 0;
  }
  std::memcpy(h.lf.ref_deltas, cm->lf_ref_deltas, sizeof h.lf.ref_deltas);
  std::memcpy(h.lf.mode_deltas, cm->lf_mode_deltas, sizeof h.lf.mode_deltas);

  put_bits(w, uint32_t(h.quant.base_q), 8);
  for (int* d : {&h.quant.dc_y_delta, &h.quant.dc_uv_delta, &h.quant.ac_uv_delta}) {
    *d = std::clamp(*d, -64, 63);
    put_bit(w, *d != 0);
    if (*d) put_signed_bits(w, *d, 6);
  }
  put_bit(w, h.quant.qm_enabled);
  if (h.quant.qm_enabled) {
    put_bits(w, uint32_t(h.quant.qm_min), 4);
    put_bits(w, uint32_t(h.quant.qm_max), 4);
  } else {
    h.quant.qm_min = h.quant.qm_max = 0;
  }

  segmentation_params& seg = h.seg;
  put_bit(w, seg.enabled);
  if (seg.enabled) {
    if (intra_or_resilient(h))
      seg.update_map = 1;
    else
      put_bit(w, seg.update_map);
    if (seg.update_map && !intra_or_resilient(h))
      put_bit(w, seg.temporal_update);
    else
      seg.temporal_update = 0;
    put_bit(w, seg.update_data);
    if (seg.update_data) {
      put_bit(w, seg.abs_delta);
      for (int s = 0; s < MAX_SEGMENTS; ++s)
        for (int f = 0; f < SEG_FEATURES; ++f) {
          put_bit(w, seg.feature_enabled[s][f]);
          if (!seg.feature_enabled[s][f]) {
            seg.feature_data[s][f] = 0;
            continue;
          }
          int v = seg.feature_data[s][f];
          const int mag = std::min(std::abs(v), seg_feature_max[f]);
          if (!seg_feature_signed[f]) v = mag;
          put_bits(w, uint32_t(mag), seg_feature_bits[f]);
          if (seg_feature_signed[f]) put_bit(w, v < 0);
          seg.feature_data[s][f] = int16_t(v < 0 ? -mag : mag);
        }
    }
  } else {
    seg.update_map = seg.temporal_update = seg.update_data = 0;
  }

  bool seg_alt_q = false;
  for (int s = 0; s < MAX_SEGMENTS; ++s) seg_alt_q |= seg_feature_active(seg, s, SEG_ALT_Q);
  if (!seg_alt_q && h.quant.base_q > 0) {
    put_bit(w, h.delta.q_present);
    if (h.delta.q_present) {
      put_bits(w, uint32_t(h.delta.q_res_log2), 2);
      put_bit(w, h.delta.lf_present);
      if (h.delta.lf_present) put_bits(w, uint32_t(h.delta.lf_res_log2), 2);
      else h.delta.lf_res_log2 = 0;
    } else {
      h.delta = {};
    }
  } else {
    h.delta = {};
  }
  derive_lossless(&h);

  if (!h.all_lossless) {
    put_bits(w, uint32_t(h.cdef.damping - 3), 2);
    put_bits(w, uint32_t(h.cdef.index_bits), 2);
    for (int i = 0; i < (1 << h.cdef.index_bits); ++i) {
      put_bits(w, uint32_t(h.cdef.luma_strength[i]), 7);
      if (h.ss_x == h.ss_y)
        put_bits(w, uint32_t(h.cdef.chroma_strength[i]), 7);
      else
        h.cdef.chroma_strength[i] = 0;
    }
  } else {
    h.cdef = {};
    h.cdef.damping = 3;
  }

  static const uint8_t luma_code[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  put_bit(w, luma_code[h.lr.type[0] & 3][0]);
  put_bit(w, luma_code[h.lr.type[0] & 3][1]);
  for (int p = 1; p < 3; ++p) {
    if (h.lr.type[p] == RESTORE_SWITCHABLE) h.lr.type[p] = RESTORE_WIENER;
    put_bit(w, h.lr.type[p] != 0);
    if (h.lr.type[p]) put_bit(w, h.lr.type[p] == RESTORE_SGRPROJ);
  }
  if (h.lr.type[0] || h.lr.type[1] || h.lr.type[2]) {
    const int luma = h.lr.unit_size[0] <= 64 ? 64 : h.lr.unit_size[0] <= 128 ? 128 : 256;
    put_bit(w, luma < 256);
    if (luma < 256) put_bit(w, luma < 128);
    h.lr.unit_size[0] = luma;
    if (h.ss_x && h.ss_y && (h.lr.type[1] || h.lr.type[2])) {
      const int shift = h.lr.unit_size[1] < luma ? 1 : 0;
      put_bit(w, shift);
      h.lr.unit_size[1] = h.lr.unit_size[2] = luma >> shift;
    } else {
      h.lr.unit_size[1] = h.lr.unit_size[2] = luma;
    }
  } else {
    h.lr.unit_size[0] = h.lr.unit_size[1] = h.lr.unit_size[2] = 256;
  }

  if (h.all_lossless) {
    h.tx_mode = policy_4x4;
  } else {
    put_bit(w, h.tx_mode == policy_select);
    if (h.tx_mode != policy_select) put_bits(w, uint32_t(h.tx_mode & 3), 2);
  }
  if (intra) {
    h.ref_mode = REF_SINGLE;
  } else {
    put_bit(w, h.ref_mode == REF_SELECT);
    if (h.ref_mode != REF_SELECT) put_bit(w, h.ref_mode == REF_COMPOUND);
  }
  if (!intra && h.ref_mode != REF_COMPOUND)
    put_bit(w, h.interintra_enabled);
  else
    h.interintra_enabled = 0;
  if (!intra && h.ref_mode != REF_SINGLE)
    put_bit(w, h.masked_compound_enabled);
  else
    h.masked_compound_enabled = 0;
  put_bit(w, h.small_tx_set);
  if (!intra)
    write_global_motion(w, cm);
  else
    for (auto& m : h.global_motion) m = identity_warp();

  set_frame_dims(cm);
  tile_params& t = h.tiles;
  tile_limits(cm->cell_cols, &t.min_col_log2, &t.max_col_log2);
  t.col_log2 = std::clamp(t.col_log2, t.min_col_log2, std::max(t.min_col_log2, t.max_col_log2));
  t.col_log2 = std::min(t.col_log2, int(MAX_TILE_COLS_LOG2));
  for (int k = t.min_col_log2; k < t.col_log2; ++k) put_bit(w, 1);
  if (t.col_log2 < t.max_col_log2) put_bit(w, 0);
  t.row_log2 = std::clamp(t.row_log2, 0, int(MAX_TILE_ROWS_LOG2));
  put_bit(w, t.row_log2 > 0);
  if (t.row_log2 > 0) put_bit(w, t.row_log2 > 1);
  compute_tile_layout(&t, cm->cell_cols, cm->cell_rows);
  put_bit(w, t.lf_across_tiles);

  refresh_slot_ids(cm);
  return failed ? STATUS_ERROR : STATUS_OK;
}

uint32_t write_shown_stored_frame_header(codec_common* cm, bit_writer* w) {
  frame_header& h = cm->hdr;
  h.show_stored_frame = 1;
  put_bits(w, 2, 2);
  put_bit(w, h.profile & 1);
  put_bit(w, (h.profile >> 1) & 1);
  if (h.profile == 3) put_bit(w, 0);
  put_bit(w, 1);
  put_bits(w, uint32_t(h.stored_frame_index & 7), 3);
  if (h.frame_ids_present) {
    h.shown_frame_id = cm->slots[h.stored_frame_index & 7].frame_id;
    put_bits(w, h.shown_frame_id, h.frame_id_bits);
    put_bits(w, 0, 8);
  }
  h.lf.level = 0;
  h.refresh_mask = 0;
  return written_bytes(w);
}

// ---------------------------------------------------------------- decoder

namespace {

struct header_reader {
  codec_common* cm;
  bit_reader br;
  bool failed = false;

  uint32_t bits(int n) { return get_bits(&br, n); }
  int bit() { return get_bit(&br); }
  int sbits(int n) { return get_signed_bits(&br, n); }
  void fail(int code, const char* text) { report(cm, &failed, code, "%s", text); }
};

void on_truncated(void* user) {
  auto* r = static_cast<header_reader*>(user);
  r->fail(STATUS_FRAME_CORRUPT, "Truncated packet");
}

void read_color_format(header_reader& r) {
  frame_header& h = r.cm->hdr;
  h.bit_depth = h.profile >= 2 ? (r.bit() ? 12 : 10) : 8;
  h.color_space = int(r.bits(3));
  if (h.color_space != 7) {
    h.color_range = r.bit();
    if (h.profile == 1 || h.profile == 3) {
      h.ss_x = r.bit();
      h.ss_y = r.bit();
      if (h.ss_x && h.ss_y) r.fail(STATUS_BITSTREAM_UNSUPPORTED, "4:2:0 color not supported in profile 1 or 3");
      if (r.bit()) r.fail(STATUS_BITSTREAM_UNSUPPORTED, "Reserved bit set");
    } else {
      h.ss_x = h.ss_y = 1;
    }
  } else {
    h.color_range = 1;
    if (h.profile == 0 || h.profile == 2) {
      r.fail(STATUS_BITSTREAM_UNSUPPORTED, "4:4:4 color not supported in profile 0 or 2");
    } else {
      h.ss_x = h.ss_y = 0;
      if (r.bit()) r.fail(STATUS_BITSTREAM_UNSUPPORTED, "Reserved bit set");
    }
  }
}

void read_frame_size(header_reader& r) {
  frame_header& h = r.cm->hdr;
  h.width = int(r.bits(16)) + 1;
  h.height = int(r.bits(16)) + 1;
  h.display_size_differs = uint8_t(r.bit());
  if (h.display_size_differs) {
    h.display_width = int(r.bits(16)) + 1;
    h.display_height = int(r.bits(16)) + 1;
  } else {
    h.display_width = h.width;
    h.display_height = h.height;
  }
}

void read_global_motion(header_reader& r) {
  codec_common* cm = r.cm;
  frame_header& h = cm->hdr;
  for (int ref = 1; ref < REF_FRAMES; ++ref) {
    warp_model m{};
    if (!r.bit())
      m.type = WARP_IDENTITY;
    else if (r.bit())
      m.type = WARP_ROTZOOM;
    else
      m.type = r.bit() ? WARP_TRANSLATION : WARP_AFFINE;
    if (m.type == WARP_IDENTITY) {
      h.global_motion[ref] = identity_warp();
      continue;
    }
    const warp_model prev = h.error_resilient ? identity_warp() : cm->last_global_motion[ref];
    gm_param_code codes[6];
    int shift;
    const int k = gm_params_of(m.type, h.eighth_pel_mv, codes, &shift);
    for (int i = 0; i < k; ++i) {
      const int n = codes[i].n;
      const int rv = clamp_coded(gm_coded_value(prev, codes[i].index, shift), n);
      bit_read_coder c(&r.br, nullptr);
      gm_set_value(&m, codes[i].index, signed_subexp_ref(c, n, 3, rv, 0), shift);
    }
    gm_complete(&m);
    m.invalid = !get_shear_params(&m);
    if (m.invalid) r.fail(STATUS_FRAME_CORRUPT, "Invalid shear parameters for global motion.");
    h.global_motion[ref] = m;
  }
}

void release_all_slots(codec_common* cm) {
  for (auto& s : cm->slots) {
    if (s.buffer >= 0 && cm->pool) pool_release(cm->pool, s.buffer);
    s = ref_slot_info{};
  }
}

}  // namespace

#define CHECK_FAILED() \
  do {                 \
    if (r.failed) return -1; \
  } while (0)

int read_frame_header(codec_common* cm, const uint8_t* data, uint32_t size, header_layout* layout) {
  header_reader r{cm, {}};
  init_bit_reader(&r.br, data, size, on_truncated, &r);
  frame_header& h = cm->hdr;
  *layout = header_layout{};

  if (r.bits(2) != 2) r.fail(STATUS_BITSTREAM_UNSUPPORTED, "Invalid frame marker");
  CHECK_FAILED();
  int profile = r.bit();
  profile += 2 * r.bit();
  if (profile == 3) profile += r.bit();
  if (profile > 3) r.fail(STATUS_BITSTREAM_UNSUPPORTED, "Unsupported bitstream profile");
  CHECK_FAILED();
  h.profile = profile;

  h.show_stored_frame = uint8_t(r.bit());
  if (h.show_stored_frame) {
    if (cm->need_resync) r.fail(STATUS_FRAME_CORRUPT, "Keyframe / intra-only frame required to reset decoder state");
    CHECK_FAILED();
    h.stored_frame_index = int(r.bits(3));
    if (h.frame_ids_present) h.shown_frame_id = r.bits(h.frame_id_bits);
    CHECK_FAILED();
    const ref_slot_info& s = cm->slots[h.stored_frame_index];
    if (s.buffer < 0) {
      report(cm, &r.failed, STATUS_BITSTREAM_UNSUPPORTED, "Buffer %d does not contain a decoded frame",
             h.stored_frame_index);
      return -1;
    }
    if (h.frame_ids_present && (!s.id_valid || s.frame_id != h.shown_frame_id))
      r.fail(STATUS_FRAME_CORRUPT, "Reference buffer frame ID mismatch");
    CHECK_FAILED();
    h.lf.level = 0;
    h.refresh_mask = 0;
    layout->header_bytes = consumed_bytes(&r.br);
    return 0;
  }

  h.is_inter = uint8_t(r.bit());
  h.is_shown = uint8_t(r.bit());
  h.intra_only = h.is_inter && !h.is_shown ? uint8_t(r.bit()) : 0;
  h.error_resilient = uint8_t(r.bit());
  CHECK_FAILED();
  const bool intra = frame_is_intra(h);
  if (cm->need_resync && !intra) r.fail(STATUS_FRAME_CORRUPT, "Keyframe / intra-only frame required to reset decoder state");
  CHECK_FAILED();
  if (intra) {
    h.frame_ids_present = uint8_t(r.bit());
    if (h.frame_ids_present) {
      h.frame_id_bits = int(r.bits(4)) + 7;
      h.delta_id_bits = int(r.bits(4)) + 2;
    }
  }
  if (h.frame_ids_present) {
    h.current_frame_id = r.bits(h.frame_id_bits);
    CHECK_FAILED();
    if (h.is_inter) {
      const uint32_t mask = (1u << h.frame_id_bits) - 1;
      const uint32_t diff = (h.current_frame_id - cm->last_frame_id) & mask;
      if (diff == 0 || diff >= (1u << (h.frame_id_bits - 1)))
        r.fail(STATUS_FRAME_CORRUPT, "Invalid value of current_frame_id");
      CHECK_FAILED();
    }
    invalidate_old_ids(cm);
  }
  if (intra_or_resilient(h)) reset_persistent_state(cm);
  if (intra && cm->need_resync) {
    release_all_slots(cm);
    cm->need_resync = 0;
  }

  h.size_from_ref = 0;
  if (!h.is_inter) {
    read_color_format(r);
    CHECK_FAILED();
    read_frame_size(r);
    h.palette_allowed = uint8_t(r.bit());
    h.refresh_mask = 0xFF;
    for (int i = 0; i < REF_FRAMES; ++i) h.ref_slot[i] = -1;
    h.use_previous_mvs = 0;
    h.context_reset = 0;
  } else if (h.intra_only) {
    h.palette_allowed = uint8_t(r.bit());
    h.context_reset = h.error_resilient ? 2 : (r.bit() ? 2 : 1);
    read_color_format(r);
    CHECK_FAILED();
    h.refresh_mask = uint8_t(r.bits(8));
    read_frame_size(r);
    for (int i = 0; i < REF_FRAMES; ++i) h.ref_slot[i] = -1;
    h.use_previous_mvs = 0;
  } else {
    if (h.error_resilient)
      h.context_reset = 2;
    else
      h.context_reset = r.bit() ? (r.bit() ? 2 : 1) : 0;
    h.refresh_mask = uint8_t(r.bits(8));
    h.ref_slot[0] = -1;
    for (int ref = 1; ref < REF_FRAMES; ++ref) {
      h.ref_slot[ref] = int(r.bits(3));
      h.ref_sign[ref] = uint8_t(r.bit());
      if (h.frame_ids_present) h.delta_frame_id_minus1[ref] = r.bits(h.delta_id_bits);
      CHECK_FAILED();
      const ref_slot_info& s = cm->slots[h.ref_slot[ref]];
      if (s.buffer < 0) r.fail(STATUS_FRAME_CORRUPT, "Inter frame requests nonexistent reference");
      CHECK_FAILED();
      if (h.frame_ids_present) {
        const uint32_t mask = (1u << h.frame_id_bits) - 1;
        const uint32_t expected = ((1u << h.frame_id_bits) + h.current_frame_id - h.delta_frame_id_minus1[ref] - 1) & mask;
        if (!s.id_valid || s.frame_id != expected) r.fail(STATUS_FRAME_CORRUPT, "Reference buffer frame ID mismatch");
        CHECK_FAILED();
      }
    }
    for (int ref = 1; ref < REF_FRAMES; ++ref) {
      if (r.bit()) {
        const ref_slot_info& s = cm->slots[h.ref_slot[ref]];
        h.size_from_ref = ref;
        h.width = s.width;
        h.height = s.height;
        h.display_width = s.display_width;
        h.display_height = s.display_height;
        h.display_size_differs = h.display_width != h.width || h.display_height != h.height;
        break;
      }
    }
    if (!h.size_from_ref) read_frame_size(r);
    CHECK_FAILED();
    if (h.width <= 0 || h.height <= 0) r.fail(STATUS_FRAME_CORRUPT, "Invalid frame size");
    CHECK_FAILED();
    bool any_valid = false;
    for (int ref = 1; ref < REF_FRAMES; ++ref) {
      const ref_slot_info& s = cm->slots[h.ref_slot[ref]];
      any_valid |= valid_ref_scale(s.width, s.height, h.width, h.height);
    }
    if (!any_valid) r.fail(STATUS_FRAME_CORRUPT, "Referenced frame has invalid size");
    CHECK_FAILED();
    for (int ref = 1; ref < REF_FRAMES; ++ref) {
      const ref_slot_info& s = cm->slots[h.ref_slot[ref]];
      if (s.bit_depth != h.bit_depth || s.ss_x != h.ss_x || s.ss_y != h.ss_y)
        r.fail(STATUS_FRAME_CORRUPT, "Referenced frame has incompatible color format");
    }
    CHECK_FAILED();
    h.eighth_pel_mv = uint8_t(r.bit());
    h.frame_filter = r.bit() ? int(FILTER_SWITCHABLE) : int(r.bits(2));
    h.use_previous_mvs = h.error_resilient ? 0 : uint8_t(r.bit());
    CHECK_FAILED();
    if (h.use_previous_mvs &&
        (!cm->prev_frame_valid || !cm->last_shown || cm->last_intra_only || cm->last_width != h.width ||
         cm->last_height != h.height))
      r.fail(STATUS_FRAME_CORRUPT, "Frame wrongly requests previous frame MVs");
    CHECK_FAILED();
  }
  CHECK_FAILED();
  if (h.width <= 0 || h.height <= 0) r.fail(STATUS_FRAME_CORRUPT, "Invalid frame size");
  h.no_backward_update = h.error_resilient ? 1 : uint8_t(r.bit());
  h.context_slot = int(r.bits(3));

  h.lf.level = int(r.bits(6));
  h.lf.sharpness = int(r.bits(3));
  h.lf.deltas_enabled = uint8_t(r.bit());
  h.lf.deltas_update = 0;
  if (h.lf.deltas_enabled) {
    h.lf.deltas_update = uint8_t(r.bit());
    if (h.lf.deltas_update) {
      for (int i = 0; i < LF_REF_DELTAS; ++i)
        if (r.bit()) cm->lf_ref_deltas[i] = int8_t(r.sbits(6));
      for (int i = 0; i < LF_MODE_DELTAS; ++i)
        if (r.bit()) cm->lf_mode_deltas[i] = int8_t(r.sbits(6));
    }
  }
  std::memcpy(h.lf.ref_deltas, cm->lf_ref_deltas, sizeof h.lf.ref_deltas);
  std::memcpy(h.lf.mode_deltas, cm->lf_mode_deltas, sizeof h.lf.mode_deltas);

  h.quant.base_q = int(r.bits(8));
  h.quant.dc_y_delta = r.bit() ? r.sbits(6) : 0;
  h.quant.dc_uv_delta = r.bit() ? r.sbits(6) : 0;
  h.quant.ac_uv_delta = r.bit() ? r.sbits(6) : 0;
  h.quant.qm_enabled = uint8_t(r.bit());
  if (h.quant.qm_enabled) {
    h.quant.qm_min = int(r.bits(4));
    h.quant.qm_max = int(r.bits(4));
  } else {
    h.quant.qm_min = h.quant.qm_max = 0;
  }

  segmentation_params& seg = h.seg;
  seg.enabled = uint8_t(r.bit());
  if (seg.enabled) {
    seg.update_map = intra_or_resilient(h) ? 1 : uint8_t(r.bit());
    seg.temporal_update = seg.update_map && !intra_or_resilient(h) ? uint8_t(r.bit()) : 0;
    seg.update_data = uint8_t(r.bit());
    if (seg.update_data) {
      seg.abs_delta = uint8_t(r.bit());
      std::memset(seg.feature_enabled, 0, sizeof seg.feature_enabled);
      std::memset(seg.feature_data, 0, sizeof seg.feature_data);
      for (int s = 0; s < MAX_SEGMENTS; ++s)
        for (int f = 0; f < SEG_FEATURES; ++f) {
          seg.feature_enabled[s][f] = uint8_t(r.bit());
          if (!seg.feature_enabled[s][f]) continue;
          int mag = int(r.bits(seg_feature_bits[f]));
          const bool neg = seg_feature_signed[f] && r.bit();
          mag = std::min(mag, seg_feature_max[f]);
          seg.feature_data[s][f] = int16_t(neg ? -mag : mag);
        }
    }
  } else {
    seg.update_map = seg.temporal_update = seg.update_data = 0;
  }

  bool seg_alt_q = false;
  for (int s = 0; s < MAX_SEGMENTS; ++s) seg_alt_q |= seg_feature_active(seg, s, SEG_ALT_Q);
  h.delta = {};
  if (!seg_alt_q && h.quant.base_q > 0) {
    h.delta.q_present = uint8_t(r.bit());
    if (h.delta.q_present) {
      h.delta.q_res_log2 = int(r.bits(2));
      h.delta.lf_present = uint8_t(r.bit());
      if (h.delta.lf_present) h.delta.lf_res_log2 = int(r.bits(2));
    }
  }
  derive_lossless(&h);

  h.cdef = {};
  h.cdef.damping = 3;
  if (!h.all_lossless) {
    h.cdef.damping = int(r.bits(2)) + 3;
    h.cdef.index_bits = int(r.bits(2));
    for (int i = 0; i < (1 << h.cdef.index_bits); ++i) {
      h.cdef.luma_strength[i] = int(r.bits(7));
      h.cdef.chroma_strength[i] = h.ss_x == h.ss_y ? int(r.bits(7)) : 0;
    }
  }

  {
    const int a = r.bit(), b = r.bit();
    h.lr.type[0] = a ? (b ? RESTORE_SGRPROJ : RESTORE_WIENER) : (b ? RESTORE_SWITCHABLE : RESTORE_NONE);
    for (int p = 1; p < 3; ++p) h.lr.type[p] = r.bit() ? (r.bit() ? RESTORE_SGRPROJ : RESTORE_WIENER) : RESTORE_NONE;
    int luma = 256;
    if (h.lr.type[0] || h.lr.type[1] || h.lr.type[2]) {
      if (r.bit()) {
        luma = 128;
        if (r.bit()) luma = 64;
      }
    }
    h.lr.unit_size[0] = luma;
    int chroma = luma;
    if (h.ss_x && h.ss_y && (h.lr.type[1] || h.lr.type[2])) chroma = luma >> r.bit();
    h.lr.unit_size[1] = h.lr.unit_size[2] = chroma;
  }

  h.tx_mode = h.all_lossless ? int(policy_4x4) : (r.bit() ? int(policy_select) : int(r.bits(2)));
  h.ref_mode = intra ? int(REF_SINGLE) : (r.bit() ? int(REF_SELECT) : r.bit());
  h.interintra_enabled = !intra && h.ref_mode != REF_COMPOUND ? uint8_t(r.bit()) : 0;
  h.masked_compound_enabled = !intra && h.ref_mode != REF_SINGLE ? uint8_t(r.bit()) : 0;
  h.small_tx_set = uint8_t(r.bit());
  CHECK_FAILED();
  if (!intra)
    read_global_motion(r);
  else
    for (auto& m : h.global_motion) m = identity_warp();
  CHECK_FAILED();

  set_frame_dims(cm);
  tile_params& t = h.tiles;
  tile_limits(cm->cell_cols, &t.min_col_log2, &t.max_col_log2);
  t.col_log2 = t.min_col_log2;
  while (t.col_log2 < t.max_col_log2 && r.bit()) ++t.col_log2;
  if (t.col_log2 > MAX_TILE_COLS_LOG2) r.fail(STATUS_FRAME_CORRUPT, "Invalid number of tile columns");
  CHECK_FAILED();
  t.row_log2 = r.bit();
  if (t.row_log2) t.row_log2 += r.bit();
  compute_tile_layout(&t, cm->cell_cols, cm->cell_rows);
  t.lf_across_tiles = uint8_t(r.bit());
  layout->len_bytes_bit_pos = r.br.bit_offset;
  t.len_bytes = int(r.bits(2)) + 1;
  layout->group_bit_pos = r.br.bit_offset;
  layout->group_bits = t.col_log2 + t.row_log2;
  layout->group_first_tile = int(r.bits(layout->group_bits));
  layout->group_tile_count = int(r.bits(layout->group_bits)) + 1;
  layout->compressed_size_bit_pos = r.br.bit_offset;
  layout->compressed_size = r.bits(16);
  CHECK_FAILED();
  if (layout->group_first_tile + layout->group_tile_count > t.cols * t.rows)
    r.fail(STATUS_FRAME_CORRUPT, "Tile group extends past last tile in frame");
  CHECK_FAILED();
  layout->header_bytes = consumed_bytes(&r.br);
  if (layout->compressed_size == 0) r.fail(STATUS_FRAME_CORRUPT, "Invalid header size");
  CHECK_FAILED();
  if (uint64_t(layout->header_bytes) + layout->compressed_size > size)
    r.fail(STATUS_FRAME_CORRUPT, "Truncated packet or corrupt header length");
  CHECK_FAILED();

  refresh_slot_ids(cm);
  if (!alloc_frame_arrays(cm)) {
    report(cm, &r.failed, STATUS_NO_MEMORY, "Failed to allocate context buffers");
    return -1;
  }
  return int(layout->compressed_size);
}

#undef CHECK_FAILED

int read_coded_header(codec_common* cm, const uint8_t* data, uint32_t size) {
  bool failed = false;
  symbol_reader r;
  if (open_symbol_reader(&r, data, size)) {
    report(cm, &failed, STATUS_NO_MEMORY, "Failed to allocate bool decoder 0");
    return -1;
  }
  read_prob_updates(&r, cm->fc.get(), cm->hdr);
  if (symbol_reader_failed(&r)) {
    report(cm, &failed, STATUS_FRAME_CORRUPT, "Decode failed. Frame data header is corrupted.");
    return -1;
  }
  return 0;
}

}  // namespace zeb
