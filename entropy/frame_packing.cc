/*
 * Packs a coded frame into bytes and splits received bytes back into tiles and frames. When
 * writing, the uncompressed and compressed headers are built once, each tile is coded from its own
 * copy of the frame context, and the tiles are then laid out in groups that each repeat both
 * headers. Header fields known only at the end are patched in place at bit positions recorded in
 * header_layout. The reading half only locates spans inside the caller's data and copies nothing.
 * A separate index, placed ahead of the frames, lets several of them share one packet.
 */
#include "entropy/frame_packing.h"

#include <algorithm>
#include <cstring>

#include "platform/fault.h"
#include "entropy/frame_context.h"
#include "entropy/range_coder.h"
#include "entropy/superblock_syntax.h"
#include "entropy/token_store.h"

namespace zeb {

namespace {

// With a null cm->err the failure shows only in the returned code, so callers must still pass that
// code, or their own -1, upwards.
int fail(codec_common* cm, int code, const char* text) {
  if (cm->err) raise_fault(cm->err, code, "%s", text);
  return code;
}

// Smallest number of bytes that holds the value: 255 gives 1, 256 gives 2.
int size_field_width(uint32_t largest) {
  if (largest < 256) return 1;
  if (largest < 65536) return 2;
  if (largest < (1u << 24)) return 3;
  return 4;
}

void put_le(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

// Overwrites a field already present in the written header. A zero-width field occupies no bits,
// so there is nothing to patch.
void patch_at(uint8_t* data, uint32_t bit_pos, uint32_t value, int bits) {
  if (bits <= 0) return;
  bit_writer w{data, bit_pos};
  patch_bits(&w, value, bits);
}

}  // namespace

int write_frame_headers(codec_common* cm, const frame_counts* decision_counts, int group_count, frame_headers* out) {
  std::memset(out->bytes, 0, sizeof out->bytes);
  header_layout& l = out->layout;
  l = header_layout{};
  bit_writer w{out->bytes, 0};
  const int status = write_frame_header(cm, &w, &l);
  if (status != STATUS_OK) return status;

  // Must follow write_frame_header: the reset can force hdr.context_slot to 0, and the slot is
  // read again just below to pick the starting context.
  reset_frame_contexts(cm);
  // The stored context the frame starts from; the encoder's counts (which
  // may be cm->counts itself) are left alone.
  const frame_context& stored = cm->frame_contexts[cm->hdr.context_slot & (FRAME_CONTEXTS - 1)];
  if (!stored.initialized) return fail(cm, STATUS_FRAME_CORRUPT, "Uninitialized entropy context.");
  *cm->fc = stored;

  symbol_writer sw;
  open_symbol_writer(&sw, nullptr);
  write_prob_updates(&sw, cm->fc.get(), decision_counts, cm->hdr, std::max(group_count, 1));
  uint32_t n = 0;
  const uint8_t* bytes = flush(&sw.enc, &n);
  // The extra byte leaves room for the zero byte appended below when the coder produced nothing.
  if (!bytes || l.header_bytes + n + 1 > sizeof out->bytes) {
    sw.enc.output.reset();
    sw.enc.pending.reset();
    return fail(cm, STATUS_NO_MEMORY, "Failed to allocate the compressed header");
  }
  std::memcpy(out->bytes + l.header_bytes, bytes, n);
  sw.enc.output.reset();
  sw.enc.pending.reset();
  // A compressed header is never empty; a zero byte reads like no data.
  if (n == 0) out->bytes[l.header_bytes + n++] = 0;
  l.compressed_size = n;
  // The size is known only after coding, so it goes into its 16-bit field afterwards.
  patch_at(out->bytes, l.compressed_size_bit_pos, n, 16);
  return STATUS_OK;
}

// Chooses the tile groups, then writes for each group a patched copy of the headers followed by
// its tiles. Returns the bytes written, or 0 when dest is too small, in which case dest may
// already be partly filled.
uint32_t pack_frame(const frame_headers& headers, const tile_payload* tiles, int tile_count, const pack_options& opt,
                    uint8_t* dest, uint32_t capacity, uint32_t* largest_tile, int* groups_out) {
  const header_layout& l = headers.layout;
  const uint32_t hb = l.header_bytes + l.compressed_size;
  const int n = std::max(tile_count, 1);
  uint32_t largest = 0;
  for (int i = 0; i < tile_count; ++i) largest = std::max(largest, tiles[i].size);
  if (largest_tile) *largest_tile = largest;

  // Group boundaries: group g holds tiles first[g] .. first[g + 1] - 1.
  int first[MAX_TILES + 1];
  int groups = 0;
  if (opt.mtu_size > 0) {
    const uint32_t mtu = uint32_t(opt.mtu_size);
    uint64_t bytes = hb;
    int in_group = 0;
    first[0] = 0;
    for (int t = 0; t < tile_count; ++t) {
      // The width of the size field depends on the final group count, so the widest case of 4
      // bytes is assumed here. With an MTU of 1000, 100 header bytes and three 400-byte tiles, the
      // first two reach 908; the third would make 1308 and opens a second group.
      const uint64_t tb = tiles[t].size + (t == tile_count - 1 ? 0 : 4);
      // Testing in_group lets a tile larger than the MTU still go into a group of its own instead
      // of leaving an empty one.
      if (in_group > 0 && bytes + tb > mtu) {
        first[++groups] = t;
        bytes = hb;
        in_group = 0;
      }
      bytes += tb;
      ++in_group;
      if (bytes >= mtu && t < tile_count - 1) {
        first[++groups] = t + 1;
        bytes = hb;
        in_group = 0;
      }
    }
    // Until here groups is the index of the open group; this turns it into a count. The second
    // test gives a frame without tiles one group.
    if (in_group > 0 || groups == 0) ++groups;
    first[groups] = tile_count;
  } else {
    const int want = std::clamp(opt.num_tile_groups, 1, n);
    // Rounding up can yield fewer groups than requested: 9 tiles in 4 groups gives 3 per group,
    // hence 3 groups.
    const int per = (n + want - 1) / want;
    for (int t = 0; t < tile_count; t += per) first[groups++] = t;
    if (groups == 0) first[groups++] = 0;
    first[groups] = tile_count;
  }
  if (groups_out) *groups_out = groups;
  // Only a single group gets narrowed size fields; several groups always use 4 bytes. The width
  // goes into the header as len - 1, in 2 bits.
  const int len = (groups == 1 && tile_count > 1) ? size_field_width(largest) : 4;

  uint64_t pos = 0;
  for (int g = 0; g < groups; ++g) {
    if (pos + hb > capacity) return 0;
    uint8_t* h = dest + pos;
    std::memcpy(h, headers.bytes, hb);
    patch_at(h, l.len_bytes_bit_pos, uint32_t(len - 1), 2);
    patch_at(h, l.group_bit_pos, uint32_t(first[g]), l.group_bits);
    patch_at(h, l.group_bit_pos + uint32_t(l.group_bits), uint32_t(first[g + 1] - first[g] - 1), l.group_bits);
    pos += hb;
    for (int t = first[g]; t < first[g + 1]; ++t) {
      // Only the last tile of the frame lacks a size field, since it runs to the end of the data.
      // The last tile of an earlier group keeps its size so that the next header can be found.
      const bool last = t == tile_count - 1;
      if (pos + (last ? 0 : len) + tiles[t].size > capacity) return 0;
      if (!last) {
        put_le(dest + pos, tiles[t].size, len);
        pos += uint32_t(len);
      }
      if (tiles[t].size) std::memcpy(dest + pos, tiles[t].data, tiles[t].size);
      pos += tiles[t].size;
    }
  }
  return uint32_t(pos);
}

int write_frame(codec_common* cm, token_store* const* tile_tokens, const frame_counts* decision_counts,
                const pack_options& opt, tile_buffers* buffers, uint8_t* dest, uint32_t capacity, pack_result* out) {
  *out = pack_result{};
  // In MTU mode the grouping depends on tile sizes that do not exist yet, so the probability
  // updates are weighed as if the headers were sent once.
  const int group_estimate = opt.mtu_size > 0 ? 1 : std::max(opt.num_tile_groups, 1);
  auto headers = block_ptr<frame_headers>(static_cast<frame_headers*>(block_alloc(sizeof(frame_headers))));
  if (!headers) return fail(cm, STATUS_NO_MEMORY, "Failed to allocate the frame headers");
  int status = write_frame_headers(cm, decision_counts, group_estimate, headers.get());
  if (status != STATUS_OK) return status;

  const tile_params& tp = cm->hdr.tiles;
  const int tiles = tp.cols * tp.rows;
  if (tiles > MAX_TILES) return fail(cm, STATUS_ERROR, "Invalid number of tile columns");
  // The buffers persist between calls and only grow. A failed allocation sets the capacity to 0,
  // so the next call tries again.
  if (buffers->context_capacity < tiles) {
    buffers->contexts = block_array<frame_context>((size_t)tiles);
    buffers->context_capacity = buffers->contexts ? tiles : 0;
  }
  if (!buffers->counts)
    buffers->counts.reset(static_cast<frame_counts*>(block_alloc(sizeof(frame_counts))));
  if (!buffers->contexts || !buffers->counts) return fail(cm, STATUS_NO_MEMORY, "Failed to allocate cpi->tile_data");
  frame_context* contexts = buffers->contexts.get();
  frame_counts* counts = buffers->counts.get();
  // These counts are gathered while the tiles are written and drive the end-of-frame adaptation;
  // decision_counts only steers the compressed header. All tiles add to the same counts.
  std::memset(counts, 0, sizeof(frame_counts));

  tile_payload payloads[MAX_TILES];
  uint32_t offsets[MAX_TILES];
  uint32_t used = 0;
  for (int t = 0; t < tiles; ++t) {
    const int tr = t / tp.cols, tc = t % tp.cols;
    // Each tile starts from the probabilities left by the compressed header and adapts its own
    // copy, which is kept for the merge at the end.
    contexts[t] = *cm->fc;
    block_ctx xd;
    start_tile(&xd, cm, tile_bounds_of(tp, tr, tc, cm->cell_cols, cm->cell_rows));
    xd.fc = &contexts[t];
    xd.counts = counts;
    token_cursor cursor;
    cursor.store = tile_tokens[t];
    symbol_writer sw;
    open_symbol_writer(&sw, nullptr);
    // Besides a successful write, every token run and map run must have been consumed; leftovers
    // mean that the store and the tile syntax disagree.
    const bool ok = tile_tokens[t] && !tile_tokens[t]->overflow && write_tile(&sw, &xd, &cursor) &&
                    cursor.run == tile_tokens[t]->run_count && cursor.map_run == tile_tokens[t]->map_run_count;
    uint32_t n = 0;
    const uint8_t* bytes = ok ? flush(&sw.enc, &n) : nullptr;
    if (!bytes) {
      sw.enc.output.reset();
      sw.enc.pending.reset();
      return fail(cm, STATUS_ERROR, "Failed to pack tile data");
    }
    if (uint64_t(used) + n > buffers->capacity) {
      // At least doubles the buffer, so repeated growth stays rare. From empty, a 5000-byte tile
      // gets 5000 bytes and a 100-byte tile gets 4096.
      const uint64_t want = std::max<uint64_t>(uint64_t(used) + n, 2 * uint64_t(buffers->capacity) + 4096);
      auto grown = block_array<uint8_t>((size_t)want);
      if (!grown) return fail(cm, STATUS_NO_MEMORY, "Failed to allocate cpi->tile_tok");
      if (used) std::memcpy(grown.get(), buffers->data.get(), used);
      buffers->data = std::move(grown);
      buffers->capacity = uint32_t(want);
    }
    std::memcpy(buffers->data.get() + used, bytes, n);
    sw.enc.output.reset();
    sw.enc.pending.reset();
    offsets[t] = used;
    payloads[t].size = n;
    used += n;
  }
  // Growing the buffer moves earlier tiles, so pointers are formed from the offsets only once all
  // tiles are in place.
  for (int t = 0; t < tiles; ++t) payloads[t].data = buffers->data.get() + offsets[t];

  out->frame_size = pack_frame(*headers, payloads, tiles, opt, dest, capacity, &out->largest_tile, &out->tile_groups);
  if (out->frame_size == 0) return fail(cm, STATUS_ERROR, "Packed frame exceeds the output buffer");

  const frame_context* tile_fcs[MAX_TILES];
  for (int t = 0; t < tiles; ++t) tile_fcs[t] = &contexts[t];
  // Runs only after the frame has fit into dest, so a failed pack does not adapt or store the
  // contexts.
  finish_frame_context(cm, tile_fcs, tiles, counts);
  return STATUS_OK;
}

// No capacity is passed, so dest must have room for the whole header.
uint32_t write_shown_stored_frame(codec_common* cm, uint8_t* dest) {
  bit_writer w{dest, 0};
  return write_shown_stored_frame_header(cm, &w);
}

// ---------------------------------------------------------------- decoder

int read_tile_layout(codec_common* cm, const uint8_t* data, uint32_t size, const header_layout& first,
                     tile_layout* out) {
  const tile_params& tp = cm->hdr.tiles;
  const int tiles = tp.cols * tp.rows;
  out->tile_count = tiles;
  out->end = data + size;
  const uint8_t* end = data + size;
  const uint32_t hb = first.header_bytes + first.compressed_size;
  const int len = tp.len_bytes;
  if (tiles > MAX_TILES || uint64_t(hb) > size) {
    fail(cm, STATUS_FRAME_CORRUPT, "Truncated packet or corrupt header length");
    return -1;
  }
  const uint8_t* pos = data + hb;
  int next = 0;
  int group_first = first.group_first_tile, group_count = first.group_tile_count;
  for (;;) {
    // Groups must follow each other without gap or overlap, so each tile is set once and the index
    // stays below tiles. With 6 tiles and a first group of 4, the next must start at 4 and hold 1
    // or 2.
    if (group_first != next || group_count < 1 || group_first + group_count > tiles) {
      fail(cm, STATUS_FRAME_CORRUPT, "Tile group extends past last tile in frame");
      return -1;
    }
    for (int t = group_first; t < group_first + group_count; ++t) {
      uint32_t tsize;
      if (t == tiles - 1) {
        tsize = uint32_t(end - pos);
      } else {
        if (pos >= end) {
          fail(cm, STATUS_FRAME_CORRUPT, "Data ended before all tiles were read.");
          return -1;
        }
        if (end - pos < len) {
          fail(cm, STATUS_FRAME_CORRUPT, "Truncated packet or corrupt tile length");
          return -1;
        }
        tsize = get_le(pos, len);
        pos += len;
        if (tsize > uint64_t(end - pos)) {
          fail(cm, STATUS_FRAME_CORRUPT, "Truncated packet or corrupt tile size");
          return -1;
        }
      }
      // Also catches a last tile for which no bytes remain.
      if (tsize == 0) {
        fail(cm, STATUS_FRAME_CORRUPT, "Truncated packet or corrupt tile length");
        return -1;
      }
      out->tiles[t] = {pos, tsize};
      pos += tsize;
    }
    next = group_first + group_count;
    if (next >= tiles) break;
    // The next group repeats both headers; only its tile-group fields differ.
    if (uint64_t(end - pos) < hb) {
      fail(cm, STATUS_FRAME_CORRUPT, "Data ended before all tiles were read.");
      return -1;
    }
    bit_reader br;
    init_bit_reader(&br, pos, hb, nullptr, nullptr);
    // Every repeat has the same length and bit layout as the first header, so the group fields can
    // be read directly without parsing the rest.
    br.bit_offset = first.group_bit_pos;
    group_first = int(get_bits(&br, first.group_bits));
    group_count = int(get_bits(&br, first.group_bits)) + 1;
    pos += hb;
  }
  return 0;
}

// ---------------------------------------------------------------- frame index

uint32_t frame_index_size(const uint32_t* sizes, int count) {
  if (count <= 1) return 0;
  uint32_t largest = 0;
  for (int i = 0; i < count - 1; ++i) largest = std::max(largest, sizes[i] - 1);
  return uint32_t(count - 1) * uint32_t(size_field_width(largest)) + 2;
}

uint32_t write_frame_index(const uint32_t* sizes, int count, uint8_t* out) {
  if (count <= 1) return 0;
  uint32_t largest = 0;
  for (int i = 0; i < count - 1; ++i) largest = std::max(largest, sizes[i] - 1);
  const int b = size_field_width(largest);
  // Top bits 110, then the entry width minus one in 2 bits and the frame count minus one in 3,
  // which limits count to 8. Three frames with 2-byte entries give 0xCA.
  const uint8_t marker = uint8_t(0xC0 | ((b - 1) << 3) | (count - 1));
  uint32_t pos = 0;
  out[pos++] = marker;
  for (int i = 0; i < count - 1; ++i) {
    put_le(out + pos, sizes[i] - 1, b);
    pos += uint32_t(b);
  }
  out[pos++] = marker;
  return pos;
}

// Returns the number of frames found, 0 for an empty packet or -1 for a malformed index. The spans
// point into data.
int parse_frame_index(const uint8_t* data, uint32_t size, tile_span frames[MAX_FRAMES_PER_PACKET]) {
  if (size == 0) return 0;
  const uint8_t m = data[0];
  // Without the 110 prefix there is no index, and the whole packet is one frame.
  if ((m & 0xE0) != 0xC0) {
    frames[0] = {data, size};
    return 1;
  }
  const int count = (m & 7) + 1;
  const int b = ((m >> 3) & 3) + 1;
  const uint32_t index = uint32_t(m & 7) * uint32_t(b) + 2;
  // The marker must appear again at the end of the index, which also confirms the length derived
  // from it.
  if (size < index || data[index - 1] != m) return -1;
  uint32_t pos = index;
  for (int i = 0; i < count - 1; ++i) {
    // Widened to 64 bits so that adding one to a full 4-byte entry cannot wrap to 0.
    const uint64_t s = uint64_t(get_le(data + 1 + i * b, b)) + 1;
    if (s > size - pos) return -1;
    frames[i] = {data + pos, uint32_t(s)};
    pos += uint32_t(s);
  }
  // The last frame takes the remaining bytes and must have at least one.
  if (pos >= size) return -1;
  frames[count - 1] = {data + pos, size - pos};
  return count;
}

}  // namespace zeb
