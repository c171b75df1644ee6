// The decoding instance ("pbi"): turns one compressed frame into a
// reconstructed frame buffer and keeps the reference slots. The decoder
// interface (codec_api/decoder_iface.h) owns one per frame worker; all of
// them share one buffer pool.
//
// Frames that need a tool this build does not reconstruct (inter-intra,
// masked compounds, global motion, scaled references; blocks with
// overlapped or warped motion) are refused with STATUS_FEATURE_UNSUPPORTED
// rather than output as wrong pictures. Every decoded frame goes through
// the in-loop filter stage (unless the caller skips the filters) and has
// its borders extended.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/fault.h"
#include "common/block_context.h"
#include "common/codec_common.h"
#include "common/inter/convolve.h"
#include "common/filter/loop_filter_stage.h"
#include "entropy/frame_context.h"
#include "entropy/frame_packing.h"
#include "entropy/header_syntax.h"
#include "entropy/range_coder.h"
#include "entropy/superblock_syntax.h"
#include "platform/fb_pool.h"
#include "platform/mem.h"

namespace zeb {

enum : int { DEC_BORDER = 160 };  // frame-buffer border in samples (a multiple of 32)

// Per-tile decoding state: the block context, the tile's symbol reader, its
// adapting copy of the frame context, the coefficient and colour-map
// scratch of the block being decoded and the inter prediction's sums.
struct tile_worker_data {
  block_ctx xd;
  symbol_reader reader;
  frame_context fc;
  superblock_scratch scratch;
  alignas(32) int32_t conv_buf[CONV_BUF_STRIDE * MAX_CONV_BLOCK];
};

// Called for every read of compressed bytes when installed (control 259).
using decrypt_fn = void (*)(void* state, const uint8_t* input, uint8_t* output, int count);

struct decoder_instance {
  fault_record err{};  // shared by every module of this instance (cm.err points here)
  codec_common cm;
  buffer_pool* pool = nullptr;  // shared with the other decoding instances

  // Settings passed in by the interface.
  int allow_lowbitdepth = 1;
  int threads = 1;
  int inverse_tile_order = 0;
  int frame_parallel = 0;
  int byte_alignment = 0;
  int skip_loop_filter = 0;
  int frame_worker_id = 0;
  // Largest frame accepted (0: the built-in area limit).
  int max_width = 0, max_height = 0;

  // The frame being decoded.
  header_layout layout{};
  tile_layout tiles{};
  int tile_count = 0;
  object_array<tile_worker_data> tile_data;
  const frame_context* tile_contexts[MAX_TILES]{};

  // Restoration buffers and timings of the in-loop filter stage.
  loop_filter_stage filters;

  // Flags.
  uint8_t hold_ref_buf = 0;  // the current buffer is held for a later swap
  uint8_t corrupted = 0;

  // Outputs of the last decode_frame, each holding a pool reference.
  int frame_to_show = -1;  // the picture to output, -1 when the frame is not shown
  int last_decoded = -1;   // the buffer of the last frame decoded without error
  uint8_t restart_point = 0;  // the last frame was a key or intra-only frame
  int last_frame_type = -1;   // 0 key, 1 intra-only, 2 inter, 3 shown stored frame
  uint8_t last_refresh_mask = 0;
  int frames_decoded = 0;

  // Runs before each tile is decoded; null in use. Tests fault a chosen
  // tile through it (raising on err, or throwing std::bad_alloc).
  void (*tile_probe)(decoder_instance* pbi, int tile_row, int tile_col) = nullptr;
};

// A decoding instance on the shared pool; null when it cannot be allocated.
decoder_instance* create_decoding_instance(buffer_pool* pool);
// Drops every pool reference the instance holds and frees it.
void release_decoding_instance(decoder_instance* pbi);

// Owner of a decoding instance.
struct decoding_instance_release {
  void operator()(decoder_instance* pbi) const { release_decoding_instance(pbi); }
};
using decoding_instance_ptr = std::unique_ptr<decoder_instance, decoding_instance_release>;

// Decodes one frame from data .. end. Returns a status; on success *stop is
// where the frame's data ended. On failure the detail is in pbi->err, the
// buffer being decoded is marked corrupted and released, and the instance
// waits for a key or intra-only frame.
int decode_frame(decoder_instance* pbi, const uint8_t* data, const uint8_t* end, const uint8_t** stop);

// Drops the output references of the last frame (frame_to_show and
// last_decoded); the interface calls it before the next decode.
void release_frame_outputs(decoder_instance* pbi);

// Buffer of a pool index (null for -1).
inline frame_buffer* pool_frame(decoder_instance* pbi, int index) {
  return index >= 0 && index < FB_POOL_SIZE ? &pbi->pool->frames[index].buf : nullptr;
}

}  // namespace zeb
