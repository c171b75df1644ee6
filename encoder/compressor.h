// Creation, configuration and destruction of the compressor instance, and
// the entry points the encoder interface calls.
#pragma once
#include <cstdint>
#include <memory>

#include "encoder/encoder.h"

namespace zeb {

// Null on failure (the partial instance is destroyed). `ops` null selects
// the library's own block coder and packer.
compressor* compressor_create(const compressor_config* config, buffer_pool* pool,
                              const frame_coding_ops* ops = nullptr);
void compressor_destroy(compressor* cpi);
struct compressor_release {
  void operator()(compressor* cpi) const { compressor_destroy(cpi); }
};
using compressor_ptr = std::unique_ptr<compressor, compressor_release>;
// Applies a new configuration; raises on allocation failure.
void compressor_apply_config(compressor* cpi, const compressor_config* config);
void update_frame_rate(compressor* cpi, double fps);
// 0, or -1 when the lookahead is full; raises when profile and sampling disagree.
int compressor_push_picture(compressor* cpi, uint32_t frame_flags, const frame_buffer* picture,
                            int64_t ts_start, int64_t ts_end);
// Coded size of the next frame (before apply_coded_size); draws the next
// random size in the random resize mode.
void choose_coded_size(compressor* cpi, int* width, int* height);
// The size choose_coded_size would give a key or an inter frame now,
// without drawing.
void coded_size_for(const compressor* cpi, bool key_frame, int* width, int* height);
void apply_coded_size(compressor* cpi, int width, int height);

// One frame in coding order, its bytes written at dest: 0 when a frame
// (possibly of size 0) was made and described in *out, -1 when none can be
// made now.
int compressor_encode_next(compressor* cpi, uint8_t* dest, size_t room, int flush, coded_frame* out);

// The frame most recently coded, for control 192 (null before the first).
const frame_buffer* last_coded_frame(const compressor* cpi);

}  // namespace zeb
