// The encoder's choice of the CDEF presets of a frame and of every filter
// block's preset, by measured distortion plus a signalling-cost term.
#pragma once
#include <cstdint>

#include "common/codec_common.h"
#include "platform/frame_buffer.h"

namespace zeb {

// Primary indices the fast search tries, by position.
extern const uint8_t cdef_fast_primary[8];

// Distortion of one 8x8 luma unit after filtering (d) against the source
// (s): the squared error weighted by the two variances, at the samples'
// own scale.
uint64_t cdef_luma_unit_distortion(const uint16_t* s, int s_stride, const uint16_t* d, int d_stride, int bit_depth);

// Sets hdr.cdef (damping, preset bits, strengths) and cm->cdef_index from
// the deblocked reconstruction `frame` and the source: all three planes
// when `planes` > 1, else luma only. `fast` tries 32 strengths instead of
// 128. False when its buffers cannot be allocated.
bool cdef_pick_presets(const frame_buffer& frame, const frame_buffer& source, codec_common* cm, int planes,
                       bool fast);

}  // namespace zeb
