#include "encoder/frame_coding.h"

#include "entropy/frame_context.h"
#include "encoder/search/frame_coder.h"

namespace zeb {

namespace {

void setup_context(compressor* cpi) {
  codec_common* cm = &cpi->common;
  const frame_header& h = cm->hdr;
  if (frame_is_intra(h) || h.error_resilient) {
    reset_frame_contexts(cm);
    return;
  }
  if (!load_frame_context(cm)) raise_fault(&cpi->err, STATUS_ERROR, "Uninitialized entropy context.");
}

size_t pack_unavailable(compressor* cpi, uint8_t*, size_t) {
  raise_fault(&cpi->err, STATUS_ERROR, "Frame packing is not available");
  return 0;
}

const frame_coding_ops library_ops = {
    code_frame_blocks,
    pack_unavailable,
    setup_context,
    nullptr,
};

}  // namespace

const frame_coding_ops* default_frame_coding_ops() { return &library_ops; }

bool alloc_contexts(compressor* cpi) {
  codec_common* cm = &cpi->common;
  if (!alloc_frame_contexts(cm)) {
    if (cm->fc) raise_fault(&cpi->err, STATUS_NO_MEMORY, "Failed to allocate cm->frame_contexts");
    return false;
  }
  cpi->snapshot.fc_copy.reset(static_cast<frame_context*>(block_alloc_zeroed(1, sizeof(frame_context))));
  return cpi->snapshot.fc_copy != nullptr;
}

void free_contexts(compressor* cpi) {
  free_frame_contexts(&cpi->common);
  cpi->snapshot.fc_copy.reset();
}

bool alloc_token_store(compressor*) { return true; }
void free_token_store(compressor*) {}

}  // namespace zeb
