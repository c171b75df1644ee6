// Frame header syntax: the uncompressed header (plain bits) and the
// compressed header (range-coded probability updates).
//
// Both directions work on the shared frame state: cm->hdr holds every
// field, and the persistent state in cm (reference slots with their frame
// ids and formats, loop-filter deltas, previous frame, global-motion
// references) is read and updated by the same rules on both sides.
//
// Decoder errors go through cm->err (raise_fault) with the messages and
// status codes of the bitstream; when the record is not armed the reader
// returns -1 instead.
#pragma once
#include <cstdint>

#include "common/codec_common.h"
#include "entropy/bit_io.h"

namespace zeb {

// Where the variable parts of a frame's headers sit, for the packer and for
// locating the tile groups.
struct header_layout {
  uint32_t header_bytes = 0;      // uncompressed header including its padding
  uint32_t compressed_size = 0;   // compressed header bytes
  uint32_t len_bytes_bit_pos = 0; // bit position of tile_len_bytes_minus1
  uint32_t group_bit_pos = 0;     // bit position of group_first_tile
  int group_bits = 0;             // width of each tile-group field
  uint32_t compressed_size_bit_pos = 0;
  int group_first_tile = 0;       // of the group whose header this is
  int group_tile_count = 0;
};

// One description of the header serves both directions (header_syntax.cc):
// the writer codes what cm->hdr holds and leaves in it what the decoder will
// see, the reader fills it and refuses what it cannot accept.

// ---- encoder ----

// Writes the uncompressed header of cm->hdr up to and including
// loop_filter_across_tiles_enabled. Fields the syntax derives are written
// back into cm->hdr so that the encoder codes with exactly what the decoder
// will see: the implied fields of key / intra-only / error-resilient
// frames, size_from_ref, delta_frame_id_minus1, lf.deltas_update (set when a
// delta differs from the state of earlier headers), the lossless flags, the
// tile layout (col_log2 clamped to its limits) and the global-motion models
// (quantised to their coded precision). Also updates the persistent state
// as the decoder does (slot frame ids, loop-filter deltas, the resets of
// reset_persistent_state).
// Returns STATUS_OK, or raises "Invalid delta_frame_id_minus1" (STATUS_ERROR)
// through cm->err when a reference id does not fit delta_id_bits.
int write_frame_header(codec_common* cm, bit_writer* w);
// The same followed by the fields that locate the compressed header and the
// tiles, written as placeholders for the packer to patch: 4-byte tile
// sizes, one group of every tile, compressed_size 0. *layout says where they are.
int write_frame_header(codec_common* cm, bit_writer* w, header_layout* layout);

// Writes a shown-stored-frame header (cm->hdr.stored_frame_index and, with
// frame ids, the slot's id and the 8 trailing zero bits); returns its bytes.
uint32_t write_shown_stored_frame_header(codec_common* cm, bit_writer* w);

// ---- decoder ----

// Parses one uncompressed header from data .. data + size into cm->hdr,
// checks it against the reference slots and the previous frame, applies the
// resets of key / intra-only / error-resilient frames (reset_persistent_state),
// updates slot frame ids and sizes the frame state (set_frame_dims,
// alloc_frame_arrays: "Failed to allocate context buffers"). Frame contexts
// are not touched (reset_frame_contexts and load_frame_context follow).
// Returns the compressed header size (0 for a shown stored frame), or -1
// with the fault recorded in cm->err when the record was not armed (an armed
// one is left through).
int read_frame_header(codec_common* cm, const uint8_t* data, uint32_t size, header_layout* layout);

// Applies the compressed header at data (size bytes) to cm->fc. Returns 0,
// or -1 after raising "Failed to allocate bool decoder 0" or
// "Decode failed. Frame data header is corrupted.".
int read_coded_header(codec_common* cm, const uint8_t* data, uint32_t size);

// ---- shared helpers ----

// What key, intra-only and error-resilient frames start from, on both
// sides: the default loop-filter deltas, no segment features and cleared
// segment maps.
void reset_persistent_state(codec_common* cm);

// Quantises a global-motion model to the precision the header codes it
// with (parameters the type does not carry are set from the others), with
// its coded values clamped to their ranges.
void quantize_global_motion(warp_model* m, bool eighth_pel_mv);

// Whether a reference of size ref_w x ref_h may predict a frame of w x h.
inline bool valid_ref_scale(int ref_w, int ref_h, int w, int h) {
  return 2 * w >= ref_w && 2 * h >= ref_h && w <= 16 * ref_w && h <= 16 * ref_h;
}

}  // namespace zeb
