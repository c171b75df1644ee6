/*
 * Walks the leading bits of a frame header in coded order and keeps only a few fields; the rest
 * are read and dropped, because skipping a wrong number of bits would misplace the size that
 * follows. Each frame kind takes its own path to read_size, and inter frames need the id widths
 * from ctx to get past their reference list. Running out of data is noted in a flag that is
 * checked after the reads.
 */
#include "decoder/frame_peek.h"

#include <algorithm>

#include "entropy/bit_io.h"

namespace zeb {

namespace {

// This only sets the flag, so a single check after many reads catches an overrun in any of them.
void note_overrun(void* flag) { *static_cast<int*>(flag) = 1; }

// Returns whether the format is refused: RGB in profiles 0 and 2, 4:2:0
// in profiles 1 and 3, a reserved bit set.
bool skip_color_format(bit_reader* br, int profile) {
  if (profile >= 2) get_bit(br);
  const bool sub_sampled_profile = profile == 0 || profile == 2;
  const int color_space = (int)get_bits(br, 3);
  if (color_space == 7) return sub_sampled_profile || get_bit(br);
  get_bit(br);  // range
  if (sub_sampled_profile) return false;
  const bool both = get_bits(br, 2) == 3;
  // The bit is read before both is tested, so it is consumed even when the format is already
  // refused.
  return get_bit(br) || both;  // reserved bit
}

void read_size(bit_reader* br, frame_peek* out) {
  // Sizes are coded minus one: 1919 gives a width of 1920.
  out->width = get_bits(br, 16) + 1;
  out->height = get_bits(br, 16) + 1;
  out->size_coded = 1;
}

}  // namespace

bool peek_frame_header(const uint8_t* data, size_t size, const peek_context* ctx, frame_peek* out) {
  *out = frame_peek{};
  if (!data || size == 0) return false;
  int overrun = 0;
  bit_reader br;
  init_bit_reader(&br, data, (uint32_t)std::min<size_t>(size, 0xFFFFFFFFu), note_overrun, &overrun);
  if (get_bits(&br, 2) != 2) return false;
  int profile = get_bit(&br);
  profile += 2 * get_bit(&br);
  if (profile == 3) profile += get_bit(&br);
  out->profile = profile;
  if (profile > 3) return true;
  out->show_stored_frame = get_bit(&br);
  if (out->show_stored_frame) {
    out->truncated = overrun;
    return true;
  }
  out->is_inter = get_bit(&br);
  const int is_shown = get_bit(&br);
  out->intra_only = out->is_inter && !is_shown ? get_bit(&br) : 0;
  out->error_resilient = get_bit(&br);
  const bool intra = !out->is_inter || out->intra_only;
  int ids_present = 0, id_bits = 0, delta_bits = 0;
  if (intra) {
    ids_present = get_bit(&br);
    if (ids_present) {
      id_bits = (int)get_bits(&br, 4) + 7;
      delta_bits = (int)get_bits(&br, 4) + 2;
    }
  } else if (ctx) {
    ids_present = ctx->frame_ids_present;
    id_bits = ctx->frame_id_bits;
    delta_bits = ctx->delta_id_bits;
  } else {
    out->truncated = overrun;
    return true;
  }
  if (ids_present) get_bits(&br, id_bits);

  if (!out->is_inter) {
    out->color_refused = skip_color_format(&br, profile);
    read_size(&br, out);
  } else if (out->intra_only) {
    get_bit(&br);                                  // palette_allowed
    if (!out->error_resilient) get_bit(&br);       // context_reset
    out->color_refused = skip_color_format(&br, profile);
    get_bits(&br, 8);                              // refresh_mask
    read_size(&br, out);
  } else {
    if (!out->error_resilient && get_bit(&br)) get_bit(&br);  // context_reset
    get_bits(&br, 8);                                          // refresh_mask
    for (int r = 1; r <= 7; ++r) {
      get_bits(&br, 4);  // ref_slot, ref_sign
      if (ids_present) get_bits(&br, delta_bits);
    }
    bool from_ref = false;
    // The first set bit means that the size comes from that reference, so size_coded stays 0.
    for (int r = 1; r <= 7 && !from_ref && !overrun; ++r) from_ref = get_bit(&br) != 0;
    if (!from_ref) read_size(&br, out);
  }
  out->truncated = overrun;
  // A size read partly past the end must not pass as coded.
  if (overrun) out->size_coded = 0;
  return true;
}

}  // namespace zeb
