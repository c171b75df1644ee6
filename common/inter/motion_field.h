// The per-frame motion field kept with every frame buffer (pool_entry::mvs):
// one record per 4x4 cell, read by the next frame's candidate lists.
#pragma once
#include <cstdint>

#include "common/block_geometry.h"

namespace zeb {

struct frame_mv_record {
  int16_t mv[2][2];                // [vector][row, col], 1/8 sample
  int16_t predicted_vector[2][2];  // the vectors each was predicted from
  int8_t ref_frame[2];             // ref_none for an unused vector; intra blocks store ref_intra, ref_none
  uint8_t fill[2];
};
static_assert(sizeof(frame_mv_record) == 20, "the motion field stores 20-byte records");

// The record an intra block leaves: no reference, zero vectors.
inline frame_mv_record intra_mv_record() {
  frame_mv_record r{};
  r.ref_frame[0] = ref_intra;
  r.ref_frame[1] = ref_none;
  return r;
}

}  // namespace zeb
