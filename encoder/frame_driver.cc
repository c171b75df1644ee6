#include "encoder/frame_driver.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include <libyuv/scale.h>

#include "encoder/compressor.h"
#include "encoder/filter/filter_frame.h"
#include "entropy/frame_context.h"

namespace zeb {

namespace {

constexpr int64_t TICKS_PER_SECOND = 10000000;
constexpr int FRAME_ID_BITS = 15, DELTA_ID_BITS = 14;
// A safety net: the bracket [q_lo, q_hi] shrinks with every changed q, but a
// size that is not monotonic in q could otherwise keep the loop alive.
constexpr int MAX_RECODE_LOOPS = 64;

recode_stats& stats_of(compressor* cpi) { return cpi->recode; }

bool is_one_pass_cbr(const compressor* cpi) {
  return cpi->oxcf.pass == ZEB_RC_ONE_PASS && cpi->oxcf.rc_mode == ZEB_CBR;
}

// Scales one plane between buffers of the same sample size.
void scale_plane(const frame_buffer& s, frame_buffer& d, int p) {
  const int sw = fb_crop_w(s, p), sh = fb_crop_h(s, p), dw = fb_crop_w(d, p), dh = fb_crop_h(d, p);
  if (fb_is_hbd(s)) {
    libyuv::ScalePlane_16(samples16(fb_plane(s, p)), fb_stride(s, p), sw, sh, samples16(fb_plane(d, p)),
                          fb_stride(d, p), dw, dh, libyuv::kFilterBox);
  } else {
    libyuv::ScalePlane(fb_plane(s, p), fb_stride(s, p), sw, sh, fb_plane(d, p), fb_stride(d, p), dw, dh,
                       libyuv::kFilterBox);
  }
}

// The source at the coded size: the original when the sizes agree.
const frame_buffer* scaled_source(compressor* cpi, const frame_buffer* src, owned_frame_buffer& dst) {
  if (src->luma_crop_w == cpi->coded_width && src->luma_crop_h == cpi->coded_height) return src;
  frame_buffer& d = dst.fb;
  if (fb_resize(&d, cpi->coded_width, cpi->coded_height, src->ss_x, src->ss_y, fb_is_hbd(*src), 160, 32,
                nullptr, nullptr, nullptr))
    raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate scaled source buffer");
  for (int p = 0; p < 3; ++p) scale_plane(*src, d, p);
  fb_extend(&d);
  return &d;
}

void set_quantizer(compressor* cpi, int q) {
  frame_header& h = cpi->common.hdr;
  cpi->base_qindex = q;
  h.quant.base_q = q;
  h.quant.dc_y_delta = h.quant.dc_uv_delta = h.quant.ac_uv_delta = 0;
  h.quant.qm_enabled = (uint8_t)(cpi->oxcf.enable_qm != 0);
  h.quant.qm_min = h.quant.qm_enabled ? cpi->oxcf.qm_min : 0;
  h.quant.qm_max = h.quant.qm_enabled ? cpi->oxcf.qm_max : 0;
  derive_lossless(&h);
  set_dequantizers(&cpi->common);
}

// Frame-context index of an inter frame by its role.
int context_index_of(const compressor* cpi) {
  if (cpi->group.entries[cpi->group.index].update_type == UPDATE_INNER_ALTREF &&
      cpi->oxcf.pass == ZEB_RC_LAST_PASS)
    return 5;
  if (cpi->refresh.alt) return 1;
  if (cpi->rc.is_overlay) return 2;
  if (cpi->refresh.golden) return 3;
  if (cpi->refresh.backward) return 4;
  return 0;
}

// Header fields every coded frame carries, from the compressor state.
void fill_frame_header(compressor* cpi) {
  codec_common* cm = &cpi->common;
  frame_header& h = cm->hdr;
  const compressor_config& c = cpi->oxcf;
  h.is_inter = cpi->frame_is_key ? 0 : 1;
  h.intra_only = (uint8_t)cpi->intra_only;
  h.error_resilient = (uint8_t)(c.error_resilient_mode != 0);
  h.frame_ids_present = 1;
  h.frame_id_bits = FRAME_ID_BITS;
  h.delta_id_bits = DELTA_ID_BITS;
  h.current_frame_id = cpi->frame_id;
  h.bit_depth = cpi->oxcf.bit_depth;
  h.color_space = cpi->oxcf.color_space;
  h.color_range = cpi->oxcf.color_range;
  h.refresh_mask = refresh_mask(cpi);
  uint8_t sign[8];
  reference_sign_bias(cpi, sign);
  // delta_frame_id_minus1 is derived (and checked) by the header writer.
  // Names the frame cannot use point at a slot it can, the last frame's
  // when that one serves, and are not predicted from: a slot not refreshed
  // for a whole id window (in one pass the backward and second alt-ref
  // slots, between key frames) can no longer be named, and a frame of
  // another size would need scaled prediction. Frame ids count once a
  // header has been written (the header writer keeps them).
  const uint32_t id_mask = (1u << FRAME_ID_BITS) - 1;
  const bool ids = cm->slots[slot_of(cpi->refs, 1)].id_valid != 0;
  auto serves = [&](int slot) {
    const ref_slot_info& s = cm->slots[slot];
    if (s.buffer < 0 || s.width != h.width || s.height != h.height) return false;
    return !ids || (s.id_valid && ((h.current_frame_id - s.frame_id - 1) & id_mask) < (1u << DELTA_ID_BITS));
  };
  int substitute = -1;
  for (int r = 1; r <= INTER_REFS && substitute < 0; ++r)
    if (serves(slot_of(cpi->refs, r))) substitute = slot_of(cpi->refs, r);
  uint8_t stale = 0;
  for (int r = 1; r <= INTER_REFS; ++r) {
    const int slot = slot_of(cpi->refs, r);
    const bool replaced = !cpi->frame_is_key && substitute >= 0 && !serves(slot);
    if (replaced) stale |= (uint8_t)(1u << (r - 1));
    h.ref_slot[r] = replaced ? substitute : slot;
    h.ref_sign[r] = sign[r];
  }
  h.context_slot = cpi->frame_context_index;
  h.no_backward_update = (uint8_t)!cpi->refresh_frame_context;
  if (!frame_is_intra(h)) {
    // Finer vectors pay off only where the residual is coded finely.
    h.eighth_pel_mv = (uint8_t)(h.quant.base_q < 200);
    // The previous frame's motion field serves as candidates when the
    // decoder is sure to hold it as this encoder does.
    h.use_previous_mvs = (uint8_t)(!c.disable_tempmv && !h.error_resilient && cm->prev_frame_valid &&
                                   cm->last_shown && !cm->last_intra_only && cm->last_width == h.width &&
                                   cm->last_height == h.height);
  } else {
    h.eighth_pel_mv = 0;
    h.use_previous_mvs = 0;
  }
  cpi->ref_frame_flags = frame_reference_flags(cpi) & (uint8_t)~stale;
  // palette_allowed and tx_mode are the block coder's (screen-content
  // decision, transform mode), the filter fields the filter stage's: the
  // final header fill keeps them.
  h.delta.q_present = (uint8_t)(cpi->oxcf.deltaq_mode != 0 && h.quant.base_q > 0);
  h.delta.lf_present = (uint8_t)(cpi->oxcf.deltaq_mode == 2 && h.delta.q_present);
}

// Key, intra-only and error-resilient frames start from the defaults; other
// frames from the stored context of their role.
void frame_setup(compressor* cpi) {
  codec_common* cm = &cpi->common;
  frame_header& h = cm->hdr;
  // The frame's type first: the context set-up below reads it.
  h.is_inter = cpi->frame_is_key ? 0 : 1;
  h.intra_only = (uint8_t)cpi->intra_only;
  h.error_resilient = (uint8_t)(cpi->oxcf.error_resilient_mode != 0);
  cpi->frame_context_index = frame_is_intra(h) || h.error_resilient ? 0 : context_index_of(cpi);
  h.context_slot = cpi->frame_context_index;
  if (cpi->frame_is_key) {
    cpi->refresh.golden = cpi->refresh.alt = 1;
    std::memset(cpi->refs.filter_stats, 0, sizeof cpi->refs.filter_stats);
  }
  // Frame-level tools start plain: single references, the speed
  // features' filter, identity global motion, no inter-intra or masked
  // compounds. The block coder enables what it codes.
  for (auto& m : h.global_motion) m = identity_warp();
  cpi->global_motion_searched = 0;
  std::memset(cpi->global_motion_cost, 0, sizeof cpi->global_motion_cost);
  h.ref_mode = REF_SINGLE;
  h.frame_filter = cpi->sf.default_interp_filter;
  h.interintra_enabled = h.masked_compound_enabled = 0;
  if (cpi->ops->setup_context) cpi->ops->setup_context(cpi);
}

void save_context(compressor* cpi) {
  coding_context& s = cpi->snapshot;
  codec_common* cm = &cpi->common;
  std::memcpy(s.lf_ref_deltas, cm->lf_ref_deltas, sizeof s.lf_ref_deltas);
  std::memcpy(s.lf_mode_deltas, cm->lf_mode_deltas, sizeof s.lf_mode_deltas);
  std::copy(std::begin(cm->slots), std::end(cm->slots), s.slots);
  if (s.fc_copy && cm->fc) *s.fc_copy = *cm->fc;
  s.stored_index = cm->hdr.context_slot & 7;
  if (s.stored_copy && cm->frame_contexts) *s.stored_copy = cm->frame_contexts[s.stored_index];
}

void restore_context(compressor* cpi) {
  coding_context& s = cpi->snapshot;
  codec_common* cm = &cpi->common;
  std::memcpy(cm->lf_ref_deltas, s.lf_ref_deltas, sizeof s.lf_ref_deltas);
  std::memcpy(cm->lf_mode_deltas, s.lf_mode_deltas, sizeof s.lf_mode_deltas);
  std::copy(std::begin(s.slots), std::end(s.slots), cm->slots);
  if (s.fc_copy && cm->fc) *cm->fc = *s.fc_copy;
  if (s.stored_copy && cm->frame_contexts) cm->frame_contexts[s.stored_index] = *s.stored_copy;
}

// Steps shared by both encode paths: speed features, coded size, quantizer
// range.
int prepare_frame(compressor* cpi, int* q_floor, int* q_ceiling) {
  apply_speed_settings(cpi);
  int w, h;
  choose_coded_size(cpi, &w, &h);
  apply_coded_size(cpi, w, h);
  cpi->src = scaled_source(cpi, &cpi->source->img.fb, cpi->scaled_source);
  cpi->td.mb.src = cpi->src;
  return choose_frame_q(cpi, cpi->coded_width, cpi->coded_height, q_floor, q_ceiling);
}

// The active map through segment 7: inactive cells are skipped and not
// filtered. Key and intra-only frames switch the map off (the caller sets it
// again for the frames that follow).
void apply_active_map(compressor* cpi) {
  codec_common* cm = &cpi->common;
  frame_header& h = cm->hdr;
  active_map& am = cpi->amap;
  const size_t cells = (size_t)cm->cell_rows * cm->cell_cols;
  uint8_t* seg = cpi->segmentation_map.get();
  if (am.enabled || am.update)
    for (size_t i = 0; i < cells; ++i)
      if (seg[i] == INACTIVE_SEGMENT) seg[i] = 0;
  if (cpi->frame_is_key || cpi->intra_only) {
    am.enabled = 0;
    am.update = 1;
    return;
  }
  if (!am.update) return;
  if (am.enabled) {
    for (size_t i = 0; i < cells; ++i)
      if (seg[i] == 0) seg[i] = am.map[i];
    h.seg.enabled = 1;
    h.seg.update_map = 1;
    h.seg.update_data = 1;
    h.seg.feature_enabled[INACTIVE_SEGMENT][SEG_SKIP] = 1;
    h.seg.feature_enabled[INACTIVE_SEGMENT][SEG_ALT_LF] = 1;
    h.seg.feature_data[INACTIVE_SEGMENT][SEG_ALT_LF] = -63;
  } else {
    h.seg.feature_enabled[INACTIVE_SEGMENT][SEG_SKIP] = 0;
    h.seg.feature_enabled[INACTIVE_SEGMENT][SEG_ALT_LF] = 0;
    h.seg.feature_data[INACTIVE_SEGMENT][SEG_ALT_LF] = 0;
    if (h.seg.enabled) h.seg.update_map = h.seg.update_data = 1;
  }
  am.update = 0;
}

void code_blocks(compressor* cpi) {
  fill_frame_header(cpi);
  set_filters_off(cpi);
  clear_block_grid(&cpi->common);
  // Each trial counts the cells coded with each global-motion model afresh.
  std::memset(cpi->global_motion_uses, 0, sizeof cpi->global_motion_uses);
  cpi->ops->code_frame(cpi);
}

// Returns whether the reconstruction left is filtered already.
bool encode_without_recode(compressor* cpi) {
  int q_floor, q_ceiling;
  const int q = prepare_frame(cpi, &q_floor, &q_ceiling);
  set_quantizer(cpi, q);
  frame_setup(cpi);
  apply_active_map(cpi);
  code_blocks(cpi);
  stats_of(cpi) = recode_stats{0, q, q, q_floor, q_ceiling};
  return false;
}

// A global-motion model that too few blocks use costs more in the header
// than it saves: back to the identity. True when one was dropped.
bool drop_unpaid_global_motion(compressor* cpi) {
  frame_header& h = cpi->common.hdr;
  if (frame_is_intra(h)) return false;
  bool dropped = false;
  for (int r = 1; r < REF_FRAMES; ++r) {
    if (h.global_motion[r].type == WARP_IDENTITY) continue;
    if ((int64_t)cpi->global_motion_uses[r] * 192 < cpi->global_motion_cost[r]) {
      h.global_motion[r] = identity_warp();
      cpi->global_motion_cost[r] = 0;
      dropped = true;
    }
  }
  return dropped;
}

bool recode_applies(const compressor* cpi, int projected) {
  const rate_state& rc = cpi->rc;
  if (projected >= rc.max_frame_bits) return true;
  if (cpi->sf.recode_loop == RECODE_ALL) return true;
  if (cpi->sf.recode_loop == RECODE_KEY_GOLDEN_ALT)
    return cpi->frame_is_key || cpi->intra_only || cpi->refresh.alt ||
           (cpi->refresh.golden && !rc.is_overlay);
  return false;
}

// Returns whether the reconstruction left is filtered already.
bool encode_with_recode(compressor* cpi, uint8_t* dest, size_t room) {
  rate_state& rc = cpi->rc;
  int q_floor, q_ceiling;
  int q = prepare_frame(cpi, &q_floor, &q_ceiling);
  recode_stats& st = stats_of(cpi);
  st = recode_stats{0, q, q, q_floor, q_ceiling};
  int loop_count = 0, loop_at_size = 0;
  bool overshoot_seen = false, undershoot_seen = false;
  int q_lo = q_floor, q_hi = q_ceiling, under = 0, over = INT_MAX;
  const bool cq_mode = cpi->oxcf.rc_mode == ZEB_CQ;
  bool recode, filtered;
  do {
    if (loop_count == 0) {
      q_lo = q_floor;
      q_hi = q_ceiling;
      frame_size_bounds(cpi, rc.frame_target_bits, &under, &over);
    } else if (cpi->src != &cpi->source->img.fb) {
      // Models estimated on a scaled source are estimated again.
      cpi->global_motion_searched = 0;
    }
    set_quantizer(cpi, q);
    if (loop_count == 0) {
      frame_setup(cpi);
      apply_active_map(cpi);
    }
    save_context(cpi);
    code_blocks(cpi);

    int projected = 0;
    filtered = false;
    if (cpi->sf.recode_loop >= RECODE_KEY_GOLDEN_ALT) {
      restore_context(cpi);
      // The filters are chosen before the trial pack, so that the projected
      // size counts their header fields and the CDEF and restoration
      // symbols, and the frame is measured as it will be shown.
      filter_frame(cpi);
      filtered = true;
      const size_t bytes = cpi->ops->pack_frame(cpi, dest, room);
      projected = (int)std::min<uint64_t>((uint64_t)bytes * 8, INT_MAX);
      restore_context(cpi);
      if (over == 0) over = 1;
    }
    rc.coded_frame_bits = projected;

    recode = false;
    const int last_q = q;
    if (cpi->oxcf.rc_mode != ZEB_Q) {
      if (rc.key_forced_now && cpi->frame_is_key && projected < rc.max_frame_bits) {
        const int64_t high = cpi->ambient_error, low = high / 2;
        const int64_t err = std::max<int64_t>(
            1, luma_sse(*cpi->src, *cur_frame(&cpi->common), cpi->coded_width, cpi->coded_height));
        if ((err > high && projected <= over) || (err > low && projected <= under)) {
          q_hi = std::max(q - 1, q_lo);
          q = (int)std::min<int64_t>((int64_t)q * high / err, (q_hi + q_lo) >> 1);
        } else if (err < low && projected >= under) {
          q_lo = std::min(q + 1, q_hi);
          q = (int)std::min<int64_t>((int64_t)q * low / err, (q_hi + q_lo + 1) >> 1);
        }
        q = std::clamp(q, q_lo, q_hi);
        recode = q != last_q;
      } else if (recode_applies(cpi, projected) &&
                 ((projected > over && q < std::max(q_hi, q_ceiling)) ||
                  (projected < under && q > q_floor) ||
                  (cq_mode && q > cpi->oxcf.cq_level && projected < (int64_t)rc.frame_target_bits * 7 / 8))) {
        const int target = rc.frame_target_bits;
        if (projected > target) {
          if (projected >= rc.max_frame_bits) q_hi = rc.q_worst;
          q_lo = std::min(q + 1, q_hi);
          update_rate_factors(cpi, cpi->coded_width, cpi->coded_height);
          if (undershoot_seen || loop_at_size > 1) {
            q = (q_hi + q_lo + 1) / 2;
          } else {
            q = q_for_target(cpi, target, q_floor, std::max(q_hi, q_ceiling), cpi->coded_width,
                             cpi->coded_height);
            for (int retries = 0; q < q_lo && retries < 10; ++retries) {
              update_rate_factors(cpi, cpi->coded_width, cpi->coded_height);
              q = q_for_target(cpi, target, q_floor, std::max(q_hi, q_ceiling), cpi->coded_width,
                               cpi->coded_height);
            }
          }
          overshoot_seen = true;
        } else {
          q_hi = std::max(q - 1, q_lo);
          update_rate_factors(cpi, cpi->coded_width, cpi->coded_height);
          if (overshoot_seen || loop_at_size > 1) {
            q = (q_hi + q_lo) / 2;
          } else {
            q = q_for_target(cpi, target, q_floor, q_ceiling, cpi->coded_width, cpi->coded_height);
            if (cq_mode && q < q_lo) q_lo = q;
            for (int retries = 0; q > q_hi && retries < 10; ++retries) {
              update_rate_factors(cpi, cpi->coded_width, cpi->coded_height);
              q = q_for_target(cpi, target, q_floor, q_ceiling, cpi->coded_width, cpi->coded_height);
            }
          }
          undershoot_seen = true;
        }
        q = std::clamp(q, q_lo, q_hi);
        recode = q != last_q;
      }
    }
    if (rc.is_overlay && projected < rc.max_frame_bits) recode = false;
    if (drop_unpaid_global_motion(cpi)) recode = true;
    if (recode) {
      ++loop_count;
      ++loop_at_size;
      if (loop_count >= MAX_RECODE_LOOPS) recode = false;
    }
  } while (recode);
  st.loops = loop_count;
  st.q_final = q;
  return filtered;
}

// PSNR of the shown frame against its source over the visible area.
void measure_psnr(compressor* cpi, const frame_buffer& src, const frame_buffer& rec, coded_frame* out) {
  frame_psnr& result = out->psnr;
  out->has_psnr = 1;
  const int in_bd = cpi->oxcf.input_bit_depth;
  const int shift = fb_is_hbd(rec) && cpi->oxcf.bit_depth > in_bd ? cpi->oxcf.bit_depth - in_bd : 0;
  const double peak = (double)((1 << in_bd) - 1);
  auto psnr_of = [&](uint64_t samples, uint64_t sse) {
    if (sse == 0) return 100.0;
    return std::min(100.0, 10.0 * std::log10((double)samples * peak * peak / (double)sse));
  };
  uint64_t total_samples = 0, total_sse = 0;
  for (int p = 0; p < 3; ++p) {
    const int w = fb_crop_w(rec, p), h = fb_crop_h(rec, p);
    uint64_t sse = 0;
    for (int y = 0; y < h; ++y) {
      if (fb_is_hbd(rec)) {
        const uint16_t* a = samples16(fb_plane(src, p)) + (ptrdiff_t)y * fb_stride(src, p);
        const uint16_t* b = samples16(fb_plane(rec, p)) + (ptrdiff_t)y * fb_stride(rec, p);
        for (int x = 0; x < w; ++x) {
          const int64_t d = (int64_t)(a[x] >> shift) - (b[x] >> shift);
          sse += (uint64_t)(d * d);
        }
      } else {
        const uint8_t* a = fb_plane(src, p) + (ptrdiff_t)y * fb_stride(src, p);
        const uint8_t* b = fb_plane(rec, p) + (ptrdiff_t)y * fb_stride(rec, p);
        for (int x = 0; x < w; ++x) {
          const int d = a[x] - b[x];
          sse += (uint64_t)(d * d);
        }
      }
    }
    const uint64_t n = (uint64_t)w * h;
    result.samples[p + 1] = (uint32_t)n;
    result.sse[p + 1] = sse;
    result.psnr[p + 1] = psnr_of(n, sse);
    total_samples += n;
    total_sse += sse;
  }
  result.samples[0] = (uint32_t)total_samples;
  result.sse[0] = total_sse;
  result.psnr[0] = psnr_of(total_samples, total_sse);
}

uint32_t frame_id_from_source(const frame_buffer& src) {
  uint32_t lo, hi;
  if (fb_is_hbd(src)) {
    const uint16_t* y = samples16(src.plane_y);
    lo = y[0] & 0xFF;
    hi = src.luma_crop_w > 1 ? y[1] & 0xFF : 0;
  } else {
    lo = src.plane_y[0];
    hi = src.luma_crop_w > 1 ? src.plane_y[1] : 0;
  }
  return (lo | (hi << 8)) % (1u << FRAME_ID_BITS);
}

// The picture a pending alt-ref is coded from: the one at the end of the
// golden group, frames_to_golden_update ahead, as it is (no temporal
// filtering). None when the lookahead does
// not reach it yet or a key frame comes first; a requested key frame also
// cancels the alt-ref and empties the lookahead up to itself.
lookahead_entry* alt_ref_source_of(compressor* cpi, bool* drain) {
  rate_state& rc = cpi->rc;
  lookahead_queue* q = cpi->lookahead.get();
  const int offset = rc.frames_to_golden_update;
  // A key frame due at the alt-ref's picture (the interval ends the group
  // there) would code that picture afresh.
  if (offset >= rc.frames_to_next_key) {
    rc.alt_ref_pending = 0;
    return nullptr;
  }
  for (int i = 0; i <= offset; ++i) {
    const lookahead_entry* e = queue_look_ahead(q, i);
    if (!e) return nullptr;
    if (e->flags & SOURCE_FLAG_FORCE_KEY) {
      rc.alt_ref_pending = 0;
      *drain = true;
      return nullptr;
    }
  }
  return queue_look_ahead(q, offset);
}

// Whether one of the seven names holds a frame of the given size.
bool any_reference_of_size(const compressor* cpi, int width, int height) {
  for (int r = 1; r <= INTER_REFS; ++r) {
    const ref_slot_info& s = cpi->common.slots[slot_of(cpi->refs, r)];
    if (s.buffer >= 0 && s.width == width && s.height == height) return true;
  }
  return false;
}

// Releases the previous coding buffer and takes a free one; false when the
// pool has none.
bool take_coding_buffer(compressor* cpi) {
  codec_common* cm = &cpi->common;
  if (cm->cur_buffer >= 0) pool_release(cm->pool, cm->cur_buffer);
  cm->cur_buffer = pool_take_free(cm->pool);
  return cm->cur_buffer >= 0;
}

}  // namespace

const recode_stats& last_recode_stats(const compressor* cpi) { return cpi->recode; }

int64_t luma_sse(const frame_buffer& a, const frame_buffer& b, int width, int height) {
  int64_t sse = 0;
  for (int y = 0; y < height; ++y) {
    if (fb_is_hbd(a)) {
      const uint16_t* pa = samples16(a.plane_y) + (ptrdiff_t)y * a.luma_pitch;
      const uint16_t* pb = samples16(b.plane_y) + (ptrdiff_t)y * b.luma_pitch;
      for (int x = 0; x < width; ++x) {
        const int64_t d = (int64_t)pa[x] - pb[x];
        sse += d * d;
      }
    } else {
      const uint8_t* pa = a.plane_y + (ptrdiff_t)y * a.luma_pitch;
      const uint8_t* pb = b.plane_y + (ptrdiff_t)y * b.luma_pitch;
      for (int x = 0; x < width; ++x) {
        const int d = pa[x] - pb[x];
        sse += d * d;
      }
    }
  }
  return sse;
}

void frame_rate_from_stamps(compressor* cpi, int64_t ts_start, int64_t ts_end) {
  timing& t = cpi->ts;
  int64_t duration;
  bool step = false;
  if (ts_start == t.first_time_stamp_ever) {
    duration = ts_end - ts_start;
    step = true;
  } else {
    const int64_t last_duration = t.last_end - t.last_start;
    duration = ts_end - t.last_end;
    if (last_duration) step = (duration - last_duration) * 10 / last_duration != 0;
  }
  if (duration) {
    if (step) {
      update_frame_rate(cpi, (double)TICKS_PER_SECOND / (double)duration);
    } else {
      double avg = (double)TICKS_PER_SECOND / cpi->frame_rate;
      const double interval = (double)std::min<int64_t>(ts_end - t.first_time_stamp_ever, TICKS_PER_SECOND);
      if (interval > 0) avg = avg * (interval - avg + (double)duration) / interval;
      update_frame_rate(cpi, (double)TICKS_PER_SECOND / avg);
    }
  }
  t.last_start = ts_start;
  t.last_end = ts_end;
}

size_t encode_frame_with_rate(compressor* cpi, uint8_t* dest, size_t room, bool no_adapt,
                              uint32_t* frame_flags) {
  codec_common* cm = &cpi->common;
  frame_header& h = cm->hdr;
  rate_state& rc = cpi->rc;

  if (cpi->ext_context_pending) {
    cpi->refresh_frame_context = cpi->ext_refresh_context;
    cpi->ext_context_pending = 0;
  }
  if (cpi->ext_refresh_pending) {
    cpi->refresh.last = cpi->ext_refresh.last;
    cpi->refresh.golden = cpi->ext_refresh.golden;
    cpi->refresh.alt = cpi->ext_refresh.alt;
    cpi->ext_refresh_pending = 0;
  }

  if (h.show_stored_frame) {
    cpi->frame_is_key = 0;
    h.is_inter = 1;
    h.is_shown = 1;
    cpi->refresh = refresh_flags{};
    rc.is_backward_ref = rc.is_last_bipred = rc.is_bipred = 0;
    // The stored frame is the one shown (and what the slot update and the
    // reconstruction controls see). Nothing else needs restoring: the
    // snapshot holds the state before the previous frame's final pack, and
    // a re-display changes no probability, delta or slot.
    const int shown_buffer = cm->slots[h.stored_frame_index & 7].buffer;
    if (shown_buffer >= 0 && shown_buffer != cm->cur_buffer) {
      pool_add_ref(cm->pool, shown_buffer);
      if (cm->cur_buffer >= 0) pool_release(cm->pool, cm->cur_buffer);
      cm->cur_buffer = shown_buffer;
    }
    const size_t size = cpi->ops->pack_frame(cpi, dest, room);
    update_reference_slots(cpi);
    *frame_flags &= ~(FRAMEFLAGS_GOLDEN | FRAMEFLAGS_BWDREF | FRAMEFLAGS_ALTREF | FRAMEFLAGS_KEY);
    cpi->last_frame_type_key = 0;
    if (rc.is_overlay) {
      set_frame_target(cpi, 0, cpi->coded_width, cpi->coded_height);
      post_encode_update(cpi, size);
    }
    ++cm->frame_counter;
    return size;
  }

  cpi->lf_delta_update = 0;
  if (cpi->frame_is_key || cpi->intra_only) {
    std::memset(&h.seg, 0, sizeof h.seg);
    rc.alt_ref_active = 0;
    h.error_resilient = (uint8_t)(cpi->oxcf.error_resilient_mode != 0);
    if (h.error_resilient) {
      h.context_reset = 0;
      cpi->refresh_frame_context = 0;
    }
  }
  cpi->num_tile_groups = cpi->oxcf.mtu_size ? 1 : std::max(1, cpi->oxcf.num_tile_groups);

  if (is_one_pass_cbr(cpi) && !cpi->frame_is_key && drop_decision(cpi)) {
    post_drop_update(cpi);
    ++cm->frame_counter;
    return 0;
  }

  if (cpi->restart_frame_ids) {
    cpi->frame_id = frame_id_from_source(cpi->source->img.fb);
    cpi->restart_frame_ids = 0;
  } else {
    cpi->frame_id = (cpi->frame_id + 1) % (1u << FRAME_ID_BITS);
  }

  const bool filtered =
      cpi->sf.recode_loop == RECODE_NONE ? encode_without_recode(cpi) : encode_with_recode(cpi, dest, room);
  if (!filtered) filter_frame(cpi);

  // (At an interval of 0 every frame is a key frame and the count is at 0.)
  if (rc.key_forced_next && rc.frames_to_next_key <= 1)
    cpi->ambient_error = luma_sse(*cpi->src, *cur_frame(cm), cpi->coded_width, cpi->coded_height);

  if (cpi->frame_is_key) cpi->refresh.last = 1;
  frame_buffer* shown = cur_frame(cm);
  shown->color_space = cpi->oxcf.color_space;
  shown->color_range = cpi->oxcf.color_range;
  shown->render_width = h.display_width;
  shown->render_height = h.display_height;
  fill_frame_header(cpi);

  const size_t size = cpi->ops->pack_frame(cpi, dest, room);
  cpi->lf_last_level = h.lf.level;
  if (!no_adapt) {
    update_reference_slots(cpi);
    if (cpi->refresh_frame_context && cpi->ops->adapt_context) cpi->ops->adapt_context(cpi);
    // A key frame refreshes every reference, stand-ins included.
    const bool key = cpi->frame_is_key != 0;
    if (key || cpi->refresh.golden) *frame_flags |= FRAMEFLAGS_GOLDEN;
    else *frame_flags &= ~FRAMEFLAGS_GOLDEN;
    if (key || cpi->refresh.alt) *frame_flags |= FRAMEFLAGS_ALTREF;
    else *frame_flags &= ~FRAMEFLAGS_ALTREF;
    if (key || cpi->refresh.backward) *frame_flags |= FRAMEFLAGS_BWDREF;
    else *frame_flags &= ~FRAMEFLAGS_BWDREF;
    cpi->last_frame_type_key = cpi->frame_is_key;
    post_encode_update(cpi, size);
    if (cpi->frame_is_key) *frame_flags |= FRAMEFLAGS_KEY;
    else *frame_flags &= ~FRAMEFLAGS_KEY;
    h.seg.update_map = h.seg.update_data = 0;
    if (h.is_shown) {
      swap_grids(cm);
      ++cm->frame_counter;
    }
    update_previous_frame(cm);
  }
  cpi->last_qindex = cpi->base_qindex;
  return size;
}

int compressor_encode_next(compressor* cpi, uint8_t* dest, size_t room, int flush, coded_frame* out) {
  const auto t0 = std::chrono::steady_clock::now();
  codec_common* cm = &cpi->common;
  frame_header& h = cm->hdr;
  rate_state& rc = cpi->rc;
  const compressor_config& c = cpi->oxcf;
  *out = coded_frame{};
  if (!cpi->lookahead) return -1;

  cpi->allow_multi_altref = c.pass == ZEB_RC_LAST_PASS && c.enable_auto_alt_ref > 1;
  h.context_reset = 0;
  cpi->refresh_frame_context = !(c.error_resilient_mode || c.frame_parallel_decoding_mode);
  cpi->refresh = refresh_flags{};
  cpi->refresh.last = 1;
  cpi->intra_only = 0;

  // A pending re-display of a stored frame.
  if (c.pass == ZEB_RC_LAST_PASS && h.show_stored_frame) {
    lookahead_entry* e = queue_take_next(cpi->lookahead.get(), true);
    if (!e) return -1;
    out->ts_start = e->ts_start;
    out->ts_end = e->ts_end;
    if (rc.is_overlay) frame_rate_from_stamps(cpi, e->ts_start, e->ts_end);
    if (!take_coding_buffer(cpi)) return -1;
    out->size = encode_frame_with_rate(cpi, dest, room, false, &out->flags);
    if (cpi->compute_psnr) measure_psnr(cpi, e->img.fb, *cur_frame(cm), out);
    h.show_stored_frame = 0;
    ++cpi->frames_coded;
    out->shown = h.is_shown;
    out->droppable = cpi->droppable;
    return 0;
  }

  cpi->source = nullptr;
  bool drain = flush != 0;
  // An inter frame needs a reference of its own size (prediction does not
  // scale): without one the next frame is a key frame, and no alt-ref is
  // coded before it.
  int w, hgt;
  coded_size_for(cpi, false, &w, &hgt);
  cpi->key_for_size = cpi->frames_coded > 0 && !any_reference_of_size(cpi, w, hgt);
  // Hidden alt-reference: only with inter coding and a pending alt-ref.
  if (!cpi->force_all_key && !cpi->key_for_size && c.lag_in_frames > 0 && c.enable_auto_alt_ref &&
      rc.alt_ref_pending) {
    if (lookahead_entry* e = alt_ref_source_of(cpi, &drain)) {
      cpi->source = e;
      cpi->alt_ref_source = e;
      h.is_shown = 0;
      cpi->refresh = refresh_flags{};
      cpi->refresh.alt = 1;
      rc.is_overlay = 0;
      rc.alt_ref_pending = 0;
    }
  }

  if (!cpi->source) {
    if (cpi->frames_coded > 0) {
      cpi->last_source = queue_look_ahead(cpi->lookahead.get(), -1);
      if (!cpi->last_source) return -1;
    }
    lookahead_entry* e = queue_take_next(cpi->lookahead.get(), drain);
    if (!e) return -1;
    cpi->source = e;
    h.is_shown = 1;
    rc.is_overlay = cpi->alt_ref_source && e == cpi->alt_ref_source;
    if (rc.is_overlay) {
      cpi->alt_ref_source = nullptr;
      cpi->refresh.last = 0;
    }
  }

  lookahead_entry* src = cpi->source;
  out->ts_start = src->ts_start;
  out->ts_end = src->ts_end;
  out->flags = src->flags & SOURCE_FLAG_FORCE_KEY;
  if (src->ts_start < cpi->ts.first_time_stamp_ever) cpi->ts.first_time_stamp_ever = src->ts_start;
  if (h.is_shown) frame_rate_from_stamps(cpi, src->ts_start, src->ts_end);

  if (!take_coding_buffer(cpi)) return -1;
  // Targets are set for the size of an inter frame; the frame's own size
  // is drawn when it is coded.
  cpi->coded_width = w;
  cpi->coded_height = hgt;
  if (src->ts_start == 0) cpi->restart_frame_ids = 1;

  if (c.rc_mode == ZEB_CBR)
    one_pass_cbr_params(cpi);
  else
    one_pass_vbr_params(cpi);
  // One pass keeps its frame's role in the group's only entry, where the
  // frame-level code of both passes reads it.
  group_entry& entry = cpi->group.entries[cpi->group.index = 0];
  entry = group_entry{};
  entry.update_type = (uint8_t)one_pass_update_type(cpi);
  entry.rate_level = (uint8_t)rate_level_of(entry.update_type);
  set_refresh_flags(cpi, entry.update_type);
  // A key frame forgets any alt-ref whose overlay it replaces.
  if (cpi->frame_is_key) cpi->alt_ref_source = nullptr;
  out->size = encode_frame_with_rate(cpi, dest, room, false, &out->flags);

  if (!c.error_resilient_mode && cm->fc && cm->frame_contexts)
    cm->frame_contexts[cpi->frame_context_index & 7] = *cm->fc;

  if (out->size > 0) {
    cpi->droppable = !cpi->frame_is_key && !h.refresh_mask && c.error_resilient_mode &&
                     !cpi->lf_delta_update && !h.seg.update_map && !h.seg.update_data;
  }
  cpi->time_compress_total +=
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  if (cpi->compute_psnr && h.is_shown && c.pass != ZEB_RC_FIRST_PASS && out->size > 0)
    measure_psnr(cpi, *cpi->src, *cur_frame(cm), out);
  ++cpi->frames_coded;
  out->shown = h.is_shown;
  out->droppable = cpi->droppable;
  return 0;
}

}  // namespace zeb
