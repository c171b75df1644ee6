#include "decoder/decoder.h"

#include <cstring>
#include <new>

#include "common/inter/motion_field.h"
#include "decoder/decode_tiles.h"
#include "decoder/frame_peek.h"

namespace zeb {

namespace {


void drop(decoder_instance* pbi, int* index) {
  if (*index >= 0) pool_release(pbi->pool, *index);
  *index = -1;
}

// Refuses frame sizes beyond the decoder's limit before the header reader
// sizes the frame state for them.
void check_frame_size_limit(decoder_instance* pbi, const uint8_t* data, size_t size) {
  const frame_header& h = pbi->cm.hdr;
  const peek_context ctx{h.frame_ids_present, h.frame_id_bits, h.delta_id_bits};
  frame_peek fp;
  // A refused colour format is reported by the header reader, before the
  // size that seems to follow it.
  if (!peek_frame_header(data, size, &ctx, &fp) || !fp.size_coded || fp.color_refused) return;
  // Without a size in the configuration, the limits the frame state is
  // built for apply; either way the header is refused before anything is
  // allocated for it.
  const int64_t area = int64_t(fp.width) * fp.height;
  const bool too_big = pbi->max_width > 0
                           ? (int)fp.width > pbi->max_width || (int)fp.height > pbi->max_height
                           : fp.width > MAX_FRAME_DIM || fp.height > MAX_FRAME_DIM || area > MAX_FRAME_AREA;
  if (too_big)
    raise_fault(&pbi->err, STATUS_FEATURE_UNSUPPORTED, "Frame size %ux%u exceeds the decoder limit", fp.width,
                fp.height);
}

// Inter tools this build does not predict with, refused once the header
// has enabled them (overlapped and warped motion are chosen per block and
// refused by the block reconstruction).
void check_inter_tools(decoder_instance* pbi) {
  const codec_common& cm = pbi->cm;
  const frame_header& h = cm.hdr;
  if (frame_is_intra(h)) return;
  if (h.interintra_enabled)
    raise_fault(&pbi->err, STATUS_FEATURE_UNSUPPORTED, "Inter-intra prediction is not supported yet");
  if (h.masked_compound_enabled)
    raise_fault(&pbi->err, STATUS_FEATURE_UNSUPPORTED, "Masked compound prediction is not supported yet");
  for (int r = ref_last; r < REF_FRAMES; ++r) {
    if (h.global_motion[r].type != WARP_IDENTITY)
      raise_fault(&pbi->err, STATUS_FEATURE_UNSUPPORTED, "Global motion (reference %d) is not supported yet", r);
    const ref_slot_info& s = cm.slots[h.ref_slot[r]];
    if (s.width != h.width || s.height != h.height)
      raise_fault(&pbi->err, STATUS_FEATURE_UNSUPPORTED, "Scaled reference frames (reference %d) are not supported yet",
                  r);
  }
}

// Frames this build cannot reconstruct exactly are refused once their
// headers are read, so that no wrong picture is ever output.
void check_supported(decoder_instance* pbi) { check_inter_tools(pbi); }

// The in-loop filters with the parameters the stream carries, then the
// border extension that motion compensation of later frames reads (the
// filter stage extends the borders itself).
void filter_decoded_frame(decoder_instance* pbi) {
  frame_buffer* fb = cur_frame(&pbi->cm);
  if (pbi->skip_loop_filter)
    fb_extend(fb);
  else
    run_loop_filter_stage(fb, &pbi->cm, &pbi->filters, nullptr);
}

// Sizes the current buffer and its motion field for the frame.
void setup_frame_buffer(decoder_instance* pbi) {
  codec_common* cm = &pbi->cm;
  const frame_header& h = cm->hdr;
  pool_entry& e = pbi->pool->frames[cm->cur_buffer];
  const int hbd = h.bit_depth > 8 || !pbi->allow_lowbitdepth;
  if (fb_resize(&e.buf, h.width, h.height, h.ss_x, h.ss_y, hbd, DEC_BORDER, pbi->byte_alignment, &e.raw,
                pbi->pool->get_fb, pbi->pool->cb_ctx) != 0)
    raise_fault(&pbi->err, STATUS_NO_MEMORY, "Failed to allocate frame buffer");
  e.buf.bit_depth = (unsigned)h.bit_depth;
  e.buf.color_space = h.color_space;
  e.buf.color_range = h.color_range;
  e.buf.render_width = h.display_width;
  e.buf.render_height = h.display_height;
  e.buf.corrupted = 0;
  const size_t cells = (size_t)cm->cell_rows * (size_t)cm->cell_cols;
  if (pool_reserve_mvs(&e, cells * sizeof(frame_mv_record)) != 0)
    raise_fault(&pbi->err, STATUS_NO_MEMORY, "Failed to allocate buf->mvs");
}

// The reference refresh of a decoded frame, and what it leaves to output.
void swap_frame_buffers(decoder_instance* pbi) {
  codec_common* cm = &pbi->cm;
  const frame_header& h = cm->hdr;
  const int cur = cm->cur_buffer;
  refresh_reference_slots(cm);
  // The previous frame's motion field must outlive the slots that hold it.
  const int old_prev = cm->prev_buffer;
  update_previous_frame(cm);
  if (cm->prev_buffer != old_prev) {
    if (cm->prev_buffer >= 0) pool_add_ref(pbi->pool, cm->prev_buffer);
    if (old_prev >= 0) pool_release(pbi->pool, old_prev);
  }
  if (h.seg.enabled) swap_seg_maps(cm);

  pool_add_ref(pbi->pool, cur);
  pbi->last_decoded = cur;
  // The decoder's own reference becomes the output's, or goes.
  if (h.is_shown)
    pbi->frame_to_show = cur;
  else
    pool_release(pbi->pool, cur);
  cm->cur_buffer = -1;
}

int decode_frame_body(decoder_instance* pbi, const uint8_t* data, const uint8_t* end, const uint8_t** stop) {
  codec_common* cm = &pbi->cm;
  const size_t size = (size_t)(end - data);
  if (size > 0xFFFFFFFFu) raise_fault(&pbi->err, STATUS_FRAME_CORRUPT, "Frame larger than 4 GiB");

  cm->cur_buffer = pool_take_free(pbi->pool);
  if (cm->cur_buffer < 0) raise_fault(&pbi->err, STATUS_NO_MEMORY, "No free frame buffer");

  check_frame_size_limit(pbi, data, size);
  const int compressed_size = read_frame_header(cm, data, (uint32_t)size, &pbi->layout);
  if (compressed_size < 0) raise_fault(&pbi->err, STATUS_ERROR, "Failed to read the frame header");
  const frame_header& h = cm->hdr;

  if (h.show_stored_frame) {
    // Output the slot's buffer; nothing else changes.
    const int shown = cm->slots[h.stored_frame_index].buffer;
    drop(pbi, &cm->cur_buffer);
    pool_add_ref(pbi->pool, shown);
    pbi->frame_to_show = shown;
    pool_add_ref(pbi->pool, shown);
    pbi->last_decoded = shown;
    pbi->last_frame_type = 3;
    pbi->last_refresh_mask = 0;
    pbi->restart_point = 0;
    *stop = data + pbi->layout.header_bytes;
    return STATUS_OK;
  }

  check_supported(pbi);
  setup_frame_buffer(pbi);

  reset_frame_contexts(cm);
  if (!load_frame_context(cm)) raise_fault(&pbi->err, STATUS_FRAME_CORRUPT, "Uninitialized entropy context.");
  const uint8_t* coded = data + pbi->layout.header_bytes;
  if (read_coded_header(cm, coded, (uint32_t)compressed_size) != 0)
    raise_fault(&pbi->err, STATUS_FRAME_CORRUPT, "Decode failed. Frame data header is corrupted.");

  clear_block_grid(cm);
  set_dequantizers(cm);
  *stop = decode_all_tiles(pbi, data, end);
  if (pbi->corrupted) raise_fault(&pbi->err, STATUS_FRAME_CORRUPT, "Decode failed. Frame data is corrupted.");
  filter_decoded_frame(pbi);

  finish_frame_context(cm, pbi->tile_contexts, pbi->tile_count, cm->counts.get());

  pbi->last_frame_type = !h.is_inter ? 0 : h.intra_only ? 1 : 2;
  pbi->last_refresh_mask = h.refresh_mask;
  pbi->restart_point = frame_is_intra(h);
  swap_frame_buffers(pbi);
  return STATUS_OK;
}

}  // namespace

decoder_instance* create_decoding_instance(buffer_pool* pool) {
  decoding_instance_ptr pbi;
  try {
    pbi.reset(new_block_obj<decoder_instance>().release());
  } catch (...) {
    return nullptr;
  }
  if (!pbi) return nullptr;
  pbi->pool = pool;
  pbi->cm.pool = pool;
  pbi->cm.err = &pbi->err;
  if (!alloc_frame_contexts(&pbi->cm)) return nullptr;
  return pbi.release();
}

void release_frame_outputs(decoder_instance* pbi) {
  drop(pbi, &pbi->frame_to_show);
  drop(pbi, &pbi->last_decoded);
}

void release_decoding_instance(decoder_instance* pbi) {
  if (!pbi) return;
  release_frame_outputs(pbi);
  codec_common* cm = &pbi->cm;
  drop(pbi, &cm->cur_buffer);
  drop(pbi, &cm->prev_buffer);
  for (auto& s : cm->slots) drop(pbi, &s.buffer);
  free_frame_contexts(cm);
  pbi->~decoder_instance();
  block_free(pbi);
}

int decode_frame(decoder_instance* pbi, const uint8_t* data, const uint8_t* end, const uint8_t** stop) {
  release_frame_outputs(pbi);
  pbi->corrupted = 0;
  pbi->err.error_code = STATUS_OK;
  pbi->err.has_detail = 0;
  pbi->err.detail[0] = '\0';
  const int status = run_armed(&pbi->err, [&] { return decode_frame_body(pbi, data, end, stop); });
  if (status != STATUS_OK) {
    codec_common* cm = &pbi->cm;
    if (cm->cur_buffer >= 0) pbi->pool->frames[cm->cur_buffer].buf.corrupted = 1;
    drop(pbi, &cm->cur_buffer);
    release_frame_outputs(pbi);
    cm->need_resync = 1;
    pbi->restart_point = 0;
    if (!pbi->err.error_code) pbi->err.error_code = status;
    return status;
  }
  ++pbi->frames_decoded;
  return STATUS_OK;
}

}  // namespace zeb
