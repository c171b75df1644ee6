// The layout of a compressed frame and of a packet: headers, tile groups
// with their header copies, tile-size fields, and the frame index that lets
// one packet carry several frames.
//
// Encoder, in three steps (write_frame runs all of them):
// 1. write_frame_headers: the uncompressed header (with placeholders for the
//    tile-size width, the tile-group fields and compressed_size), the frame
//    context set-up (reset_frame_contexts, then cm->fc from the stored
//    context) and the compressed header, whose probability updates are
//    applied to cm->fc.
// 2. The tiles, each coded from a copy of cm->fc (write_tile).
// 3. pack_frame: headers, tile groups and tile payloads in their final form.
// After the frame, both sides: refresh_reference_slots (or their own slot
// update with set_slot_from_frame) and update_previous_frame, so that the
// next header is written and read against the same state.
//
// Decoder, per frame (see tests/bitstream_block_test.cc for the sequence):
//   read_frame_header -> (shown stored frame: done) -> setup_frame_context
//   -> read_coded_header -> read_tile_layout -> set_dequantizers ->
//   clear_block_grid -> per tile: start_tile, xd.fc = copy of cm->fc,
//   xd.counts = cm->counts (null with no_backward_update), symbol reader on
//   the tile, read_tile -> finish_frame_context.
#pragma once
#include <cstdint>

#include "common/codec_common.h"
#include "entropy/frame_context.h"
#include "entropy/header_syntax.h"

namespace zeb {

struct frame_counts;
struct token_store;

enum { MAX_TILES = 64 * 4, MAX_FRAME_HEADER_BYTES = 4096, MAX_FRAMES_PER_PACKET = 8 };

// The two headers that open every tile group.
struct frame_headers {
  uint8_t bytes[MAX_FRAME_HEADER_BYTES];
  header_layout layout;  // header_bytes + compressed_size bytes are used
};

struct pack_options {
  int num_tile_groups = 1;  // --num-tile-groups
  int mtu_size = 0;         // --mtu-size: bytes per tile group, 0 = none
};

struct tile_payload {
  const uint8_t* data;
  uint32_t size;
};

// Step 1. `decision_counts` (null = none) decide the compressed header's
// updates; `group_count` is the number of tile groups the frame will have
// (1 with an MTU). Returns STATUS_OK, or the status of the fault raised
// through cm->err ("Uninitialized entropy context." when the frame's stored
// context was never set).
int write_frame_headers(codec_common* cm, const frame_counts* decision_counts, int group_count, frame_headers* out);

// Step 3. Writes the frame to dest (capacity bytes). Tile groups: without an
// MTU at most ceil(tiles / num_tile_groups) tiles each; with one, a group is
// closed once its bytes (header copy included) reach the MTU, and a tile
// that would take it past the MTU starts the next group unless it would be
// the group's only tile. Every tile but the frame's last has a size field:
// 4 bytes with several groups, else the smallest width that holds the
// largest size. Returns the frame size (0 when it does not fit) and the
// largest tile size in *largest_tile, the group count in *groups.
uint32_t pack_frame(const frame_headers& headers, const tile_payload* tiles, int tile_count, const pack_options& opt,
                    uint8_t* dest, uint32_t capacity, uint32_t* largest_tile, int* groups);

// Working storage of write_frame, reused from frame to frame: the tile
// payloads, the tiles' contexts and the counts the tile writers gather.
struct tile_buffers {
  block_ptr<uint8_t[]> data;
  uint32_t capacity = 0;
  block_ptr<frame_context[]> contexts;
  int context_capacity = 0;
  block_ptr<frame_counts> counts;
};

struct pack_result {
  uint32_t frame_size = 0;
  uint32_t largest_tile = 0;
  int tile_groups = 0;
};

// All steps for a frame whose tiles were coded into token stores (one per
// tile, raster order) and whose block-info grid holds the decisions: writes
// the headers, every tile (write_tile), packs them into dest and runs the
// end-of-frame context update (finish_frame_context) with the counts the
// tile writers gathered. The writers also leave in cm what the decoder will
// hold: the segment map, the CDEF indices (-1 where nothing is coded) and
// the restoration units as coded. Returns STATUS_OK or a failure status (with the
// fault recorded: "Failed to pack tile data" when a tile cannot be written,
// "Packed frame exceeds the output buffer" when dest is too small).
int write_frame(codec_common* cm, token_store* const* tile_tokens, const frame_counts* decision_counts,
                const pack_options& opt, tile_buffers* buffers, uint8_t* dest, uint32_t capacity, pack_result* out);

// Writes a shown-stored-frame packet (its header only); returns its size.
uint32_t write_shown_stored_frame(codec_common* cm, uint8_t* dest);

// ---- decoder ----

struct tile_span {
  const uint8_t* data;
  uint32_t size;
};

struct tile_layout {
  int tile_count = 0;
  tile_span tiles[MAX_TILES];
  const uint8_t* end = nullptr;  // end of the frame's data
};

// Locates every tile of the frame (tile groups with their header copies and
// the size fields). `first` is the layout read_frame_header returned for
// the frame at data (size bytes). Returns 0, or -1 with the fault recorded.
int read_tile_layout(codec_common* cm, const uint8_t* data, uint32_t size, const header_layout& first,
                     tile_layout* out);

// ---- frame index ----

// Bytes of the index for `count` frames of these sizes (0 for one frame).
uint32_t frame_index_size(const uint32_t* sizes, int count);
// Writes the index (marker, size - 1 of every frame but the last in the
// smallest width holding the largest, marker again); returns its size.
uint32_t write_frame_index(const uint32_t* sizes, int count, uint8_t* out);
// Splits a packet. Without an index: one frame, the whole packet. With one:
// its frames in order, the last taking what is left. Returns the frame
// count, or -1 for an index whose closing marker differs, that is longer
// than the packet or whose sizes exceed it ("Invalid frame size in index"
// is the decoder's message).
int parse_frame_index(const uint8_t* data, uint32_t size, tile_span frames[MAX_FRAMES_PER_PACKET]);

}  // namespace zeb
