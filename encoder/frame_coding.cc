/*
 * Supplies the driver's default coding hooks and owns the storage behind them. The driver calls
 * the context set-up before coding a frame's blocks, then packs the block grid and token stores
 * into bytes, possibly several times when it recodes. Both contexts and packer state hang off the
 * compressor, so the two allocators must succeed before these hooks run.
 */
#include "encoder/frame_coding.h"

#include <new>

#include "encoder/search/frame_coder.h"
#include "entropy/frame_context.h"
#include "entropy/frame_packing.h"
#include "entropy/token_store.h"

namespace zeb {

struct pack_state {
  token_store tiles[MAX_TILES];
  // Entry i holds the address of tiles[i] in this same object, so the struct must stay where it
  // was built.
  token_store* pointers[MAX_TILES];
  tile_buffers buffers;
};

namespace {

// Relies on the driver having set the frame type and error-resilient flag in the header first.
void setup_context(compressor* cpi) {
  codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  if (frame_is_intra(h) || h.error_resilient) {
    reset_frame_contexts(cm);
    return;
  }
  if (!load_frame_context(cm)) raise_fault(&cpi->err, STATUS_ERROR, "Uninitialized entropy context.");
}

// The frame's bytes from the block-info grid and the tiles' token stores.
size_t pack_frame_bytes(compressor* cpi, uint8_t* dest, size_t room) {
  codec_common* cm = &cpi->common;
  // A re-shown frame takes no tokens, so the packer state isn't touched.
  if (cm->hdr.show_stored_frame) return write_shown_stored_frame(cm, dest);
  pack_options opt;
  opt.num_tile_groups = cpi->num_tile_groups;
  opt.mtu_size = cpi->oxcf.mtu_size;
  pack_result res;
  // Clamped rather than truncated: a room of 2^32 + 10 bytes becomes 4294967295, where a plain
  // cast would give 10.
  const uint32_t capacity = room > UINT32_MAX ? UINT32_MAX : (uint32_t)room;
  const int status = write_frame(cm, cpi->pack->pointers, nullptr, opt, &cpi->pack->buffers, dest, capacity, &res);
  if (status != STATUS_OK) {
    // write_frame records the reason; leave with it.
    raise_fault(&cpi->err, status, cpi->err.has_detail ? "%s" : nullptr, cpi->err.detail);
  }
  return res.frame_size;
}

const frame_coding_ops library_ops = {
    code_frame_blocks,
    pack_frame_bytes,
    setup_context,
    nullptr,  // write_frame adapts and stores the context itself
    1,        // inter frames, their blocks intra until the inter mode decision
};

}  // namespace

const frame_coding_ops* default_frame_coding_ops() { return &library_ops; }

bool alloc_contexts(compressor* cpi) {
  codec_common* cm = &cpi->common;
  if (!alloc_frame_contexts(cm)) {
    if (cm->fc) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cm->frame_contexts");
    return false;
  }
  // The recode loop saves the live and one stored context here and restores them around its trial
  // pack.
  cpi->snapshot.fc_copy.reset(static_cast<frame_context*>(block_alloc_zeroed(1, sizeof(frame_context))));
  cpi->snapshot.stored_copy.reset(static_cast<frame_context*>(block_alloc_zeroed(1, sizeof(frame_context))));
  return cpi->snapshot.fc_copy != nullptr && cpi->snapshot.stored_copy != nullptr;
}

void free_contexts(compressor* cpi) {
  free_frame_contexts(&cpi->common);
  cpi->snapshot.fc_copy.reset();
  cpi->snapshot.stored_copy.reset();
}

bool alloc_token_store(compressor* cpi) {
  // Repeated calls keep the existing stores.
  if (cpi->pack) return true;
  void* mem = block_alloc_zeroed(1, sizeof(pack_state));
  if (!mem) return false;
  // Built in place in raw block memory, so free_token_store runs the destructor by hand before
  // block_free.
  cpi->pack = new (mem) pack_state();
  for (int i = 0; i < MAX_TILES; ++i) cpi->pack->pointers[i] = &cpi->pack->tiles[i];
  return true;
}

void free_token_store(compressor* cpi) {
  if (!cpi->pack) return;
  cpi->pack->~pack_state();
  block_free(cpi->pack);
  cpi->pack = nullptr;
}

// Needs a successful alloc_token_store and an index below MAX_TILES; neither is checked.
token_store* tile_tokens_of(compressor* cpi, int index) { return &cpi->pack->tiles[index]; }

}  // namespace zeb
