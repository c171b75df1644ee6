/*
 * Decides which reference slots a coded frame replaces and which references later frames may use.
 * An update type sets the refresh flags, refresh_mask turns them into slot bits, and
 * update_reference_slots then stores the frame and renames slots, so the mask has to be taken
 * before the update. Renaming only permutes slot numbers, which keeps the seven names on seven
 * distinct slots from init_reference_map on. For planned groups, build_group_layout lays out the
 * entries in advance, and they are read back through group.index.
 */
#include "encoder/ref_slots.h"

#include <algorithm>
#include <cstring>

#include "encoder/encoder.h"

namespace zeb {

void init_reference_map(reference_map* map) {
  map->last_slots[0] = 0;
  map->last_slots[1] = 1;
  map->last_slots[2] = 2;
  map->golden_slot = 3;
  map->backward_slot = 4;
  map->alt2_slot = 5;
  map->alt_slot = 6;
  map->spare_slot = 7;
  map->alt_ref_slots[0] = 5;
  map->alt_ref_slots[1] = 6;
  map->alt_ref_slots[2] = 7;
  std::memset(map->filter_stats, 0, sizeof map->filter_stats);
  map->last_shown_buffer = -1;
}

int slot_of(const reference_map& map, int ref_name) {
  switch (ref_name) {
    case 1: return map.last_slots[0];
    case 2: return map.last_slots[1];
    case 3: return map.last_slots[2];
    case 4: return map.golden_slot;
    case 5: return map.backward_slot;
    case 6: return map.alt2_slot;
    case 7: return map.alt_slot;
    default: return -1;
  }
}

// The flags persist in cpi between frames, hence the clearing first: a stale is_overlay would send
// the next frame down the overlay path of update_reference_slots. An unlisted type refreshes
// nothing.
void set_refresh_flags(compressor* cpi, int type) {
  refresh_flags& r = cpi->refresh;
  rate_state& rc = cpi->rc;
  r = refresh_flags{};
  rc.is_overlay = rc.is_backward_ref = rc.is_last_bipred = rc.is_bipred = rc.is_inner_overlay = 0;
  switch (type) {
    case UPDATE_KEY: r.last = r.golden = r.backward = r.alt2 = r.alt = 1; break;
    case UPDATE_LAST: r.last = 1; break;
    case UPDATE_GOLDEN: r.last = r.golden = 1; break;
    case UPDATE_ALTREF: r.alt = 1; break;
    case UPDATE_OVERLAY: r.golden = 1; rc.is_overlay = 1; break;
    case UPDATE_BACKWARD: r.backward = 1; rc.is_backward_ref = 1; break;
    case UPDATE_LAST_BIPRED: r.last = 1; rc.is_last_bipred = 1; break;
    case UPDATE_BIPRED: r.last = 1; rc.is_bipred = 1; break;
    // Both overlay flags are set here, which is why kept_altref_case has to exclude inner overlays
    // explicitly.
    case UPDATE_INNER_OVERLAY: r.last = 1; rc.is_overlay = rc.is_inner_overlay = 1; break;
    case UPDATE_INNER_ALTREF: r.alt2 = 1; break;
    default: break;
  }
}

namespace {

group_entry make_entry(int type, int level) {
  group_entry e{};
  e.update_type = (uint8_t)type;
  e.rate_level = (uint8_t)level;
  return e;
}

}  // namespace

// Entries are in coding order, hidden frames included. With n = 16, two inner alt-refs, b = 2 and
// backward references allowed, entry 0 opens the group, 1 is the alt-ref, 2 and 8 are inner
// alt-refs, 7 and 13 their overlays, and 19 opens the next group.
void build_group_layout(compressor* cpi) {
  golden_group& g = cpi->group;
  const rate_state& rc = cpi->rc;
  const int n = rc.golden_interval;
  const int alt = rc.alt_ref_pending ? 1 : 0;
  const int extra = alt ? std::clamp(g.extra_altrefs, 0, (int)MAX_EXTRA_ALTREFS) : 0;
  const int b = rc.bipred_group_interval;
  const bool bipred = g.backward_allowed && alt && b > 0 && b <= n - alt;
  const uint8_t spacing = (uint8_t)(n / (extra + 1) - 1);
  int next = 0;
  // The count goes on past the end of the array so that comparisons with overlay positions stay
  // right; surplus entries are dropped.
  auto add = [&](group_entry e) {
    if (next < MAX_GROUP_ENTRIES) g.entries[next] = e;
    ++next;
  };

  // The group's first frame: the overlay of the last group's alt-ref, or a
  // golden frame; a key frame has its own entry already.
  if (!cpi->frame_is_key)
    add(rc.alt_ref_active ? make_entry(UPDATE_OVERLAY, LEVEL_INTER) : make_entry(UPDATE_GOLDEN, LEVEL_BOOST));
  else
    next = 1;

  // Indexed by level, which runs down from extra to 0 in coding order: the entry position of each
  // overlay and the number of frames coded before it in its subgroup. For n = 16 and extra = 2,
  // spacing is 16 / 3 - 1 = 4, overlay is {19, 13, 7} and length is {5, 4, 4}.
  int overlay[MAX_EXTRA_ALTREFS + 1] = {}, length[MAX_EXTRA_ALTREFS + 1] = {};
  int level = 0, subgroup_end = 0;
  if (alt) {
    group_entry a = make_entry(UPDATE_ALTREF, LEVEL_BOOST);
    a.arf_src_offset = (uint8_t)(n - 1);
    add(a);
    overlay[0] = 1 + extra + (n - 1) + 1;
    for (int k = 1; k <= extra; ++k) overlay[k] = 1 + (extra - k + 1) * (spacing + 2);
    for (int i = 0; i < extra; ++i) length[i] = overlay[i] - overlay[i + 1] - (i == 0 ? 1 : 2);
    length[extra] = overlay[extra] - 1 - (extra == 0 ? 1 : 2);
    if (extra > 0) {
      group_entry inner = make_entry(UPDATE_INNER_ALTREF, LEVEL_BOOST_LOW);
      inner.arf_src_offset = spacing;
      inner.arf_update_idx = (uint8_t)extra;
      add(inner);
    }
    subgroup_end = length[extra];
    level = extra;
  }

  int run = 1;  // position in the current run of bi-predicted frames
  bool run_ended = false;
  for (int i = 0; i < n - alt; ++i) {
    group_entry e{};
    e.arf_update_idx = e.arf_ref_idx = (uint8_t)level;
    const bool may_bipred = bipred && length[level] > b;
    // A run opens with a backward reference and closes at position b, where run wraps to 0 so that
    // the increment restarts it at 1. With n = 16, b = 2 and no inner alt-refs, subgroup_end is 15
    // and runs cover i = 0..13; the next one would end at 15, so i = 14 becomes a plain inter
    // frame.
    if (may_bipred && !run_ended) {
      if (run == 1) {
        e.update_type = UPDATE_BACKWARD;
        e.rate_level = LEVEL_BOOST_LOW;
        e.brf_src_offset = (uint8_t)(b - 1);
      } else if (run == b) {
        e.update_type = UPDATE_LAST_BIPRED;
        e.rate_level = LEVEL_INTER;
        run = 0;
      } else {
        e.update_type = UPDATE_BIPRED;
        e.rate_level = LEVEL_INTER;
      }
      e.bidir_pred_enabled = 1;
      // No backward reference whose run would reach past the subgroup.
      if (++run == 1 && i + 2 + (b - 1) >= subgroup_end) run_ended = true;
    } else {
      e.update_type = UPDATE_LAST;
      e.rate_level = LEVEL_INTER;
    }
    add(e);
    // The subgroup of an inner alt-ref ends after its overlay: the next one
    // opens with its own inner alt-ref.
    if (may_bipred && extra > 0 && level > 0 && next > overlay[level]) {
      --level;
      // This bound counts loop frames, not entries; the added 1 is the overlay just passed. In the
      // example with two inner alt-refs it goes 4, 9, 15.
      subgroup_end += length[level] + 1;
      run_ended = false;
      if (level > 0) {
        group_entry inner = make_entry(UPDATE_INNER_ALTREF, LEVEL_BOOST_LOW);
        inner.arf_src_offset = spacing;
        inner.arf_update_idx = (uint8_t)level;
        add(inner);
      }
    }
  }

  // The first frame of the next group; inner overlays where the inner
  // alt-refs' pictures are shown.
  if (alt) {
    add(make_entry(UPDATE_OVERLAY, LEVEL_INTER));
    g.arf_pos_in_group[0] = 1;
    for (int k = extra; k >= 1; --k) {
      g.arf_pos_in_group[k] = (uint8_t)(k == extra ? 2 : overlay[k + 1] + 1);
      if (overlay[k] < MAX_GROUP_ENTRIES) {
        // The loop filled this entry as an ordinary frame. Its level indices must survive, since
        // update_reference_slots reads arf_ref_idx to pick the alt_ref_slots element.
        const group_entry held = g.entries[overlay[k]];
        g.entries[overlay[k]] = make_entry(UPDATE_INNER_OVERLAY, LEVEL_INTER);
        g.entries[overlay[k]].arf_update_idx = held.arf_update_idx;
        g.entries[overlay[k]].arf_ref_idx = held.arf_ref_idx;
      }
    }
  } else {
    add(make_entry(UPDATE_GOLDEN, LEVEL_BOOST));
  }
  for (int k = 0; k <= MAX_EXTRA_ALTREFS; ++k) g.overlay_pos[k] = (uint8_t)(k <= extra ? overlay[k] : 0);
  // The clamped count replaces the requested one and is 0 for a group without an alt-ref, so a
  // request has to be set again before the next call.
  g.extra_altrefs = extra;
}

namespace {

// Puts a pool buffer into a slot: the slot's previous buffer loses a
// reference, the new one gains one.
void assign_slot(codec_common* cm, int slot, int buffer) {
  // A buffer already in the slot keeps its count: releasing it first could drop its last
  // reference. A negative buffer only empties the slot.
  const int held = cm->slots[slot].buffer;
  if (held != buffer) {
    if (held >= 0) pool_release(cm->pool, held);
    if (buffer >= 0) pool_add_ref(cm->pool, buffer);
  }
  set_slot_from_frame(cm, slot, buffer);
}

void copy_stats(reference_map& m, int to_name, int from_name) {
  std::memcpy(m.filter_stats[to_name], m.filter_stats[from_name], sizeof m.filter_stats[0]);
}

// Keeps the alt-ref and moves the new frame into golden: the overlay case.
bool kept_altref_case(const compressor* cpi) {
  return !cpi->allow_multi_altref && cpi->rc.is_overlay && !cpi->rc.is_inner_overlay;
}

// Only names move: {0, 1, 2} becomes {2, 0, 1}, with no picture copied. Statistics go from 2 to 3
// before 1 to 2, otherwise the first copy would be lost to the second.
void rotate_last(compressor* cpi, bool move_stats) {
  reference_map& m = cpi->refs;
  const int tmp = m.last_slots[2];
  m.last_slots[2] = m.last_slots[1];
  m.last_slots[1] = m.last_slots[0];
  if (move_stats) {
    copy_stats(m, 3, 2);
    copy_stats(m, 2, 1);
  }
  m.last_slots[0] = tmp;
}

}  // namespace

void update_reference_slots(compressor* cpi) {
  codec_common* cm = &cpi->common;
  reference_map& m = cpi->refs;
  const int buf = cm->cur_buffer;
  if (cm->hdr.is_shown) m.last_shown_buffer = buf;
  if (buf < 0) return;

  if (cpi->frame_is_key) {
    assign_slot(cm, m.golden_slot, buf);
    assign_slot(cm, m.backward_slot, buf);
    assign_slot(cm, m.alt2_slot, buf);
    assign_slot(cm, m.alt_slot, buf);
  } else if (kept_altref_case(cpi)) {
    // The new picture takes the alt slot and the two names swap. From golden 3 and alt 6, it is
    // stored in 6, golden becomes 6, and alt becomes 3 with the former golden picture.
    assign_slot(cm, m.alt_slot, buf);
    const int t = m.golden_slot;
    m.golden_slot = m.alt_slot;
    m.alt_slot = t;
    m.alt_ref_slots[0] = m.alt_slot;
  } else if (cpi->rc.is_inner_overlay && cm->hdr.show_stored_frame) {
    // Showing a stored picture changes names only: last slots {0, 1, 2} with alt2 5 become {5, 0,
    // 1} with alt2 2. The early return is needed because this type also sets refresh.last, which
    // would store cur_buffer below.
    rotate_last(cpi, false);
    const int former_last3 = m.last_slots[0];
    m.last_slots[0] = m.alt2_slot;
    m.alt2_slot = former_last3;
    const int level = cpi->group.entries[cpi->group.index].arf_ref_idx;
    if (level < 3) m.alt_ref_slots[level] = former_last3;
    copy_stats(m, 1, 6);
    return;
  } else {
    if (cpi->refresh.alt) {
      assign_slot(cm, m.alt_slot, buf);
      copy_stats(m, 7, 0);
    }
    if (cpi->refresh.golden) {
      assign_slot(cm, m.golden_slot, buf);
      copy_stats(m, 4, 0);
    }
    if (cpi->refresh.backward) {
      assign_slot(cm, m.backward_slot, buf);
      copy_stats(m, 5, 0);
    }
    if (cpi->refresh.alt2) {
      assign_slot(cm, m.alt2_slot, buf);
      copy_stats(m, 6, 0);
    }
  }

  if (cpi->refresh.last) {
    if (cpi->frame_is_key) {
      for (int i = 0; i < 3; ++i) assign_slot(cm, m.last_slots[i], buf);
    } else {
      // The picture overwrites the LAST3 slot, and the rotation then makes that slot LAST.
      assign_slot(cm, m.last_slots[2], buf);
      rotate_last(cpi, !cpi->rc.is_overlay);
      copy_stats(m, 1, 0);
      if (cpi->rc.is_last_bipred) {
        // The backward picture becomes LAST and the frame just stored LAST2; the old LAST2 is now
        // LAST3's predecessor in neither list but the freed slot for the next backward reference.
        // From {2, 0, 1} with backward 4, the map ends as {4, 2, 0} with backward 1.
        rotate_last(cpi, true);
        const int former_last3 = m.last_slots[0];
        m.last_slots[0] = m.backward_slot;
        m.backward_slot = former_last3;
        copy_stats(m, 1, 5);
      }
    }
  }
}

// Bits name the slots update_reference_slots is about to write. LAST therefore maps to the LAST3
// slot, and a kept-alt-ref overlay writes golden to the alt slot. A golden update on the initial
// map gives slots 2 and 3, or 0x0C.
uint8_t refresh_mask(const compressor* cpi) {
  const reference_map& m = cpi->refs;
  const refresh_flags& r = cpi->refresh;
  if (cpi->frame_is_key) return 0xFF;
  uint8_t mask = 0;
  if (r.last) mask |= 1u << m.last_slots[2];
  if (r.backward) mask |= 1u << m.backward_slot;
  if (r.alt2) mask |= 1u << m.alt2_slot;
  if (kept_altref_case(cpi)) {
    if (r.golden) mask |= 1u << m.alt_slot;
  } else {
    if (r.golden) mask |= 1u << m.golden_slot;
    if (r.alt) mask |= 1u << m.alt_slot;
  }
  return mask;
}

// Buffers are compared rather than slots, as several slots can share one picture. When the seven
// names hold the same buffer, as after a key frame, only LAST can remain.
uint8_t reference_mask(const compressor* cpi) {
  const codec_common& cm = cpi->common;
  const reference_map& m = cpi->refs;
  auto buf = [&](int name) { return cm.slots[slot_of(m, name)].buffer; };
  const int last = buf(1), last2 = buf(2), last3 = buf(3), golden = buf(4), bwd = buf(5),
            alt2 = buf(6), alt = buf(7);
  uint8_t mask = cpi->ref_use_mask & REF_FLAG_ALL;
  if (golden == last || golden == alt || cpi->rc.frames_to_golden_update == INT32_MAX)
    mask &= ~REF_FLAG_GOLDEN;
  if (alt == last) mask &= ~REF_FLAG_ALT;
  if (last2 == last || last2 == alt) mask &= ~REF_FLAG_LAST2;
  if (last3 == last || last3 == last2 || last3 == alt) mask &= ~REF_FLAG_LAST3;
  if (golden == last2 || golden == last3) mask &= ~REF_FLAG_GOLDEN;
  if (bwd == last || bwd == last2 || bwd == last3 || bwd == golden || bwd == alt)
    mask &= ~REF_FLAG_BWD;
  if (alt2 == last || alt2 == last2 || alt2 == last3 || alt2 == golden || alt2 == bwd ||
      alt2 == alt)
    mask &= ~REF_FLAG_ALT2;
  return mask;
}

const frame_buffer* reference_buffer(const compressor* cpi, int ref_name) {
  const codec_common& cm = cpi->common;
  const int slot = slot_of(cpi->refs, ref_name);
  if (slot < 0 || !cm.pool) return nullptr;
  const int b = cm.slots[slot].buffer;
  return b < 0 ? nullptr : &cm.pool->frames[b].buf;
}

uint8_t frame_reference_flags(const compressor* cpi) {
  const codec_common& cm = cpi->common;
  if (cpi->frame_is_key || cpi->intra_only) return 0;
  uint8_t flags = reference_mask(cpi);
  for (int name = 1; name <= 7; ++name) {
    const ref_slot_info& s = cm.slots[slot_of(cpi->refs, name)];
    if (s.buffer < 0 || s.width != cm.hdr.width || s.height != cm.hdr.height)
      flags &= (uint8_t)~(1u << (name - 1));
  }
  return flags;
}

// The overlay test comes before the golden one because an overlay refreshes golden too; the other
// order would give it the boost level.
int one_pass_update_type(const compressor* cpi) {
  if (cpi->frame_is_key) return UPDATE_KEY;
  if (!cpi->common.hdr.is_shown && cpi->refresh.alt) return UPDATE_ALTREF;
  if (cpi->rc.is_overlay) return UPDATE_OVERLAY;
  if (cpi->refresh.golden) return UPDATE_GOLDEN;
  return UPDATE_LAST;
}

int rate_level_of(int update_type) {
  switch (update_type) {
    case UPDATE_KEY: return LEVEL_KEY;
    case UPDATE_GOLDEN:
    case UPDATE_ALTREF: return LEVEL_BOOST;
    case UPDATE_BACKWARD:
    case UPDATE_INNER_ALTREF: return LEVEL_BOOST_LOW;
    default: return LEVEL_INTER;
  }
}

void reference_sign_bias(const compressor* cpi, uint8_t sign[8]) {
  std::memset(sign, 0, 8);
  // A frame that replaces the alt-ref itself gets no bias; otherwise names 5 to 7 are marked
  // together while an alt-ref is active.
  const bool future = cpi->rc.alt_ref_active &&
                      (!cpi->refresh.alt ||
                       cpi->group.entries[cpi->group.index].update_type == UPDATE_INNER_ALTREF);
  if (future) sign[7] = sign[5] = sign[6] = 1;
}

}  // namespace zeb
