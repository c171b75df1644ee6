// Internals of the frame driver, visible for tests.
#pragma once
#include <cstdint>

#include "encoder/encoder.h"

namespace zeb {

// Updates cpi->frame_rate from a shown source's time stamps.
void frame_rate_from_stamps(compressor* cpi, int64_t ts_start, int64_t ts_end);
// One frame: quantizer choice, block coding (with or without the recode
// loop), filters, bitstream and state updates. Returns the size in bytes.
size_t encode_frame_with_rate(compressor* cpi, uint8_t* dest, size_t room, bool no_adapt,
                              uint32_t* frame_flags);
const recode_stats& last_recode_stats(const compressor* cpi);
// Luma sum of squared errors between two pictures over the coded area.
int64_t luma_sse(const frame_buffer& a, const frame_buffer& b, int width, int height);

}  // namespace zeb
