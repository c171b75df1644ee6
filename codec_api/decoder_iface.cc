/*
 * Turns packets of compressed data into pictures through a table of function pointers, which
 * xr1_decoder_interface builds once and hands out. Creating a decoder only stores settings; the
 * first dec_decode call builds the buffer pool and the single frame worker, so frame buffer
 * callbacks must be installed before it. Each packet is optionally decrypted, split into frames by
 * its index or by where each frame ends, and passed frame by frame through decode_single to
 * frame_job. dec_next_frame then hands out at most one picture per packet, and holds it back while
 * awaiting_key is set. The controls read or change the same decoder instance and pool between
 * decode calls.
 */
#include "codec_api/decoder_iface.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/fault.h"
#include "platform/job_runner.h"
#include "decoder/decoder.h"
#include "decoder/frame_peek.h"
#include "codec_api/kernel_tables.h"
#include "platform/fb_pool.h"
#include "codec_api/picture_buffer.h"
#include "platform/frame_buffer.h"
#include "platform/mem.h"
#include "platform/worker.h"

namespace zeb {

namespace {

enum { MAX_FRAME_WORKERS = 8, FRAME_CACHE_SIZE = 6 };

// One frame worker's job data.
struct alignas(32) frame_worker_data {
  decoding_instance_ptr pbi;
  // Borrowed, not owned: it points into the caller's packet or into the decoder's decrypted copy,
  // so it is good only while that decode call runs.
  const uint8_t* data;
  size_t data_size;
  const uint8_t* data_end;  // where the last frame's data ended
  void* user_data;
  int has_job;
  int result;               // status of the last job
  // Frame-parallel decoding copies each frame here, since the caller's
  // buffer is gone before the worker runs.
  block_ptr<uint8_t[]> scratch;
  size_t scratch_size;
  int worker_id;
  int frame_context_ready;
};

// One frame worker: its job data and the worker that runs the job (serial
// decoding runs it on the calling thread and starts no thread).
struct frame_worker {
  block_obj<frame_worker_data> data;
  scoped_worker thread;  // last: a started thread stops before the data goes
};

// The shared buffer pool: its buffers go back to their owners with it.
struct pool_release {
  // The order matters: pool_destroy gives the frame buffers back through the pool's own callbacks,
  // so the pool object has to be intact until it has finished.
  void operator()(buffer_pool* p) const {
    pool_destroy(p);
    block_object_deleter<buffer_pool>()(p);
  }
};
using pool_ptr = std::unique_ptr<buffer_pool, pool_release>;

// State of one open decoder. An empty frame_workers means that no packet has been decoded yet, and
// several entry points test for exactly that.
struct xr1_decoder : codec_instance {
  // Storage behind error_detail. The text is copied here because its source can be a local object,
  // such as the job in decode_single.
  char detail[80];
  long open_flags;
  dec_config cfg;
  // There is one descriptor per decoder, so the next picture handed out overwrites the one before
  // it.
  image_desc img;          // the output picture
  void* img_fb_handle;
  decrypt_fn decrypt;
  void* decrypt_state;
  int drained;
  int last_show_frame;     // pool index of the last picture handed out, -1 at start
  int inverse_tile_order;
  unsigned byte_alignment;
  int skip_loop_filter;
  int flag_268, flag_269;
  int parallel_frames;     // requested; frames are still decoded one at a time
  int next_submit, next_output, available_workers;
  // Set at start and after a failed frame, cleared by a frame that decodes with restart_point set.
  // While it is set, dec_next_frame returns nothing.
  int awaiting_key;
  // Set once the first frame has passed the header peek in decode_single; later frames skip that
  // test.
  int seen_first_frame;
  int output_pending;      // next_frame has a picture to hand out
  void* output_user_data;
  get_frame_buffer_fn ext_get;
  release_frame_buffer_fn ext_release;
  void* ext_priv;
  frame_bytes decrypted;   // the packet after the decrypt callback
  // Made by the first decode. The decoding instances hold references into
  // the pool, so they go first; the pool may call ext_release on the way.
  pool_ptr pool;
  object_array<frame_worker> frame_workers;
  void (*tile_probe)(decoder_instance*, int, int);

  // The workers go first because their instances still refer to buffers in the pool. Both go while
  // the callback fields can still be read, since emptying the pool can call external_release with
  // this object as its context.
  ~xr1_decoder() {
    frame_workers.reset();
    pool.reset();
  }
};

xr1_decoder* as_decoder(codec_instance* in) { return static_cast<xr1_decoder*>(in); }

// Records the error text and returns the code, so a caller can fail in one statement. Text beyond
// 79 characters is cut off, and a null detail clears the text of an earlier error.
int set_error(xr1_decoder* d, int code, const char* detail) {
  if (detail) {
    std::snprintf(d->detail, sizeof d->detail, "%s", detail);
    d->error_detail = d->detail;
  } else {
    d->error_detail = nullptr;
  }
  return code;
}

// This is 0 before the first decode, so control loops over the workers then do nothing and the
// stored setting waits for init_decoder.
int worker_count(const xr1_decoder* d) { return (int)d->frame_workers.size(); }
decoder_instance* worker_pbi(xr1_decoder* d, int i) { return d->frame_workers[(size_t)i].data->pbi.get(); }
// The instance whose state the controls report (serial mode: the only one).
decoder_instance* current_pbi(xr1_decoder* d) { return d->frame_workers ? worker_pbi(d, 0) : nullptr; }

// ---- frame buffers: the caller's callbacks or the internal list ----

int external_get(void* ctx, size_t min_size, raw_fb* fb) {
  auto* d = static_cast<xr1_decoder*>(ctx);
  // Cleared first, so a field the callback leaves unset reaches the pool as null or zero and not
  // as stack garbage.
  external_frame_buffer e{};
  const int r = d->ext_get(d->ext_priv, min_size, &e);
  fb->data = e.data;
  fb->size = e.size;
  fb->priv = e.priv;
  return r;
}
int external_release(void* ctx, raw_fb* fb) {
  auto* d = static_cast<xr1_decoder*>(ctx);
  // Rebuilds the caller's view of the buffer from the stored fields, including the priv value by
  // which the caller can recognise it.
  external_frame_buffer e{fb->data, fb->size, fb->priv};
  return d->ext_release(d->ext_priv, &e);
}
int internal_get(void* ctx, size_t min_size, raw_fb* fb) {
  // The context here is the pool itself, while the external pair receives the decoder;
  // init_decoder sets cb_ctx to match whichever pair it installs.
  return fb_list_take(&static_cast<buffer_pool*>(ctx)->internal, min_size, fb);
}
int internal_release(void* ctx, raw_fb* fb) {
  return fb_list_give_back(&static_cast<buffer_pool*>(ctx)->internal, fb);
}

// ---- header peek ----

struct peeked_frame {
  int show_stored;
  int is_kf;
  int intra_only;
  unsigned w, h;
};

// What a decoder needs to know about a frame before it is set up: the
// marker and profile, and whether the frame can start a stream.
int peek_frame(const uint8_t* data, size_t size, peeked_frame* out) {
  *out = peeked_frame{};
  // A first byte with top bits 110 announces an index: the marker, the sizes of all frames but the
  // last, and the marker again.
  if (size && (data[0] & 0xE0) == 0xC0) {
    // A frame index: look at the first frame it lists.
    const int frames = (data[0] & 7) + 1, mag = ((data[0] >> 3) & 3) + 1;
    // With one frame no sizes are stored, so marker 0xC0 gives an index of 2 bytes, just the two
    // markers. The length test on the next line must come before the read of the closing marker.
    const size_t index_size = (size_t)(frames - 1) * mag + 2;
    if (size < index_size || data[index_size - 1] != data[0]) return STATUS_FRAME_CORRUPT;
    size_t first = size - index_size;
    if (frames > 1) {
      uint32_t v = 0;
      for (int b = 0; b < mag; ++b) v |= uint32_t(data[1 + b]) << (8 * b);
      // Stored sizes are one less than the real size. The minimum keeps the peek inside the
      // packet; a size that is too large is not reported here but by dec_decode when it adds up
      // the whole list.
      first = std::min<size_t>(first, (size_t)v + 1);
    }
    data += index_size;
    size = first;
  }
  frame_peek fp;
  // The size test comes first because an index may leave no bytes for the frame itself.
  if (size == 0 || !peek_frame_header(data, size, nullptr, &fp) || fp.profile > 3)
    return STATUS_BITSTREAM_UNSUPPORTED;
  if (fp.profile > 1 && size < 2) return STATUS_BITSTREAM_UNSUPPORTED;
  // A request to show a stored frame carries no picture of its own, so is_kf and intra_only stay
  // 0. decode_single therefore refuses it as the start of a stream.
  if (fp.show_stored_frame) {
    out->show_stored = 1;
    return STATUS_OK;
  }
  if (size < 9) return STATUS_BITSTREAM_UNSUPPORTED;
  out->is_kf = !fp.is_inter;
  out->intra_only = fp.intra_only;
  if (out->is_kf || out->intra_only) {
    // Callers take w and h from a key or intra-only frame, so one that does not code its size is
    // refused.
    if (!fp.size_coded) return STATUS_BITSTREAM_UNSUPPORTED;
    out->w = fp.width;
    out->h = fp.height;
  }
  return STATUS_OK;
}

// ---- set-up ----

std::atomic<void (*)(decoder_instance*, int, int)> tile_probe_override{nullptr};

int frame_job(void* data1, void* data2);

// Everything the first decode sets up. The pool and the workers are kept
// only once all of them are ready; an error exit just returns.
int init_decoder(xr1_decoder* d) {
  // These fields are set again here, so an attempt that failed halfway leaves nothing behind for
  // the next decode call, which runs the whole set-up again.
  d->last_show_frame = -1;
  d->awaiting_key = 1;
  d->drained = 0;
  d->seen_first_frame = 0;
  d->output_pending = 0;

  // Frame-parallel decoding is not built yet: one worker, run in the
  // calling thread, whatever parallel_frames asks for.
  const int workers = 1;

  // Declared before frame_workers, so that on an early return the locals are destroyed in reverse
  // order and the instances go before the pool they were created with.
  pool_ptr pool(new_block_obj<buffer_pool>().release());
  if (!pool) return set_error(d, STATUS_NO_MEMORY, "Failed to allocate buffer pool");
  object_array<frame_worker> frame_workers;
  if (!frame_workers.create((size_t)workers, 32))
    return set_error(d, STATUS_NO_MEMORY, "Failed to allocate frame_workers");
  for (int i = 0; i < workers; ++i) {
    frame_worker& fw = frame_workers[(size_t)i];
    fw.data = new_block_obj<frame_worker_data>(alignof(frame_worker_data));
    if (!fw.data) return set_error(d, STATUS_NO_MEMORY, "Failed to allocate frame_worker_data");
    frame_worker_data* wd = fw.data.get();
    wd->pbi.reset(create_decoding_instance(pool.get()));
    if (!wd->pbi) return set_error(d, STATUS_NO_MEMORY, "Failed to allocate frame_worker_data");
    wd->worker_id = i;
    decoder_instance* pbi = wd->pbi.get();
    pbi->frame_worker_id = i;
    pbi->allow_lowbitdepth = d->cfg.allow_lowbitdepth;
    // A configured thread count of 0 becomes 1 and 4 stays 4. When frame-parallel decoding was
    // requested the instance gets 0 instead.
    pbi->threads = d->parallel_frames ? 0 : (int)std::max(1u, d->cfg.threads);
    pbi->inverse_tile_order = d->inverse_tile_order;
    pbi->frame_parallel = 0;
    pbi->byte_alignment = (int)d->byte_alignment;
    pbi->skip_loop_filter = d->skip_loop_filter;
    pbi->tile_probe = d->tile_probe;
    // The limits are passed on only when both are nonzero and at most 65536; otherwise the
    // instance keeps the values it was created with.
    if (d->cfg.w && d->cfg.h && d->cfg.w <= 65536 && d->cfg.h <= 65536) {
      pbi->max_width = (int)d->cfg.w;
      pbi->max_height = (int)d->cfg.h;
    }
    // In serial mode the worker is run on the calling thread only, so it
    // needs no thread of its own.
  }

  // The choice between the caller's buffers and the internal list is made once, here, which is why
  // dec_set_frame_buffers refuses to change it later.
  if (d->ext_get && d->ext_release) {
    pool->get_fb = external_get;
    pool->release_fb = external_release;
    pool->cb_ctx = d;
  } else {
    if (fb_list_create(&pool->internal) != 0)
      return set_error(d, STATUS_NO_MEMORY, "Failed to initialize internal frame buffers");
    pool->get_fb = internal_get;
    pool->release_fb = internal_release;
    pool->cb_ctx = pool.get();
  }
  // Moving the owner does not move the pool object, so cb_ctx and the pointer given to each
  // instance stay valid.
  d->pool = std::move(pool);
  // From here on frame_workers is non-empty, which tells dec_decode not to run the set-up again.
  d->frame_workers = std::move(frame_workers);
  d->available_workers = workers;
  d->next_submit = d->next_output = 0;
  return STATUS_OK;
}

// ---- decoding ----

int frame_job(void* data1, void* data2) {
  auto* wd = static_cast<frame_worker_data*>(data1);
  auto* d = static_cast<xr1_decoder*>(data2);
  // Starts at the frame's first byte, so if decode_frame returns without setting it, data_end
  // reports that nothing was consumed.
  const uint8_t* stop = wd->data;
  wd->result = decode_frame(wd->pbi.get(), wd->data, wd->data + wd->data_size, &stop);
  wd->data_end = stop;
  wd->has_job = 0;
  if (wd->result != STATUS_OK) {
    // decode_frame has marked the buffer corrupted; wait for a key frame.
    d->awaiting_key = 1;
    // Zero marks the job as failed. The reason stays in wd->result, where decode_single picks it
    // up.
    return 0;
  }
  return 1;
}

// Decodes one frame and, on success, moves *data to where that frame ended. On failure *data is
// unchanged and the error is already recorded in the decoder.
int decode_single(xr1_decoder* d, const uint8_t** data, size_t size, void* user_data) {
  // A stream can only start with a key or intra-only frame. The flag is set before the frame is
  // decoded, so if decoding then fails the peek is not repeated, and awaiting_key alone holds
  // output back.
  if (!d->seen_first_frame) {
    peeked_frame pf;
    const int r = peek_frame(*data, size, &pf);
    if (r != STATUS_OK) return set_error(d, r, nullptr);
    if (!pf.is_kf && !pf.intra_only) return set_error(d, STATUS_ERROR, nullptr);
    d->seen_first_frame = 1;
  }

  frame_worker& fw = d->frame_workers[0];
  frame_worker_data* wd = fw.data.get();
  wd->data = *data;
  wd->data_size = size;
  wd->user_data = user_data;
  wd->has_job = 1;
  // The worker has no thread in serial mode: the job runs here, and
  // whatever it throws stays inside the run.
  fenced_job job;
  job.job = frame_job;
  job.data1 = wd;
  job.data2 = d;
  job.on = &fw.thread.w;
  // There are two ways to fail. A thrown error leaves its code in job.fault; an ordinary one
  // leaves that code at STATUS_OK and puts the status in wd->result and the text in the instance.
  if (!run_jobs(&job, 1)) {
    if (job.fault.error_code != STATUS_OK) {
      // A throw out of decode_frame skips the end of frame_job, so the flag that is normally set
      // there has to be set here.
      d->awaiting_key = 1;
      return set_error(d, job.fault.error_code, job.fault.has_detail ? job.fault.detail : nullptr);
    }
    const decoder_instance* pbi = wd->pbi.get();
    return set_error(d, wd->result, pbi->err.has_detail ? pbi->err.detail : nullptr);
  }
  *data = wd->data_end;
  if (d->awaiting_key && wd->pbi->restart_point) d->awaiting_key = 0;
  // A frame can decode well and still have nothing to show. In that case output_pending keeps the
  // value an earlier frame of the same packet gave it.
  if (wd->pbi->frame_to_show >= 0) {
    d->output_pending = 1;
    d->output_user_data = user_data;
  }
  return STATUS_OK;
}

int dec_decode(codec_instance* in, const uint8_t* data, size_t size, void* user_data, long) {
  xr1_decoder* d = as_decoder(in);
  set_error(d, STATUS_OK, nullptr);
  // Null data with size 0 is the flush call. It returns before the release step below, so a
  // picture already handed out is not given up by it.
  if (!data && size == 0) {
    d->drained = 1;
    return STATUS_OK;
  }
  // Just one of the two being empty is a caller error, not a flush.
  if (!data || size == 0) return set_error(d, STATUS_BAD_PARAM, nullptr);
  d->drained = 0;
  if (!d->frame_workers) {
    const int r = init_decoder(d);
    if (r != STATUS_OK) return r;
  }
  // The previous call's picture is given up now.
  d->output_pending = 0;
  // Must happen before any new frame is decoded, so that the buffers of the last output can be
  // used again. A picture from dec_next_frame therefore lasts only until the next call that brings
  // data.
  for (int i = 0; i < worker_count(d); ++i) release_frame_outputs(worker_pbi(d, i));

  if (d->decrypt) {
    // The callback takes its byte count as an int, so a larger size could not be passed on
    // unchanged.
    if (size > 0x7FFFFFFF) return set_error(d, STATUS_BAD_PARAM, nullptr);
    if (!frame_bytes_reserve(&d->decrypted, size))
      return set_error(d, STATUS_NO_MEMORY, "Failed to allocate decrypt buffer");
    // The whole packet is decrypted before the marker is read, so the index is expected to be
    // encrypted along with the frames. From here on data refers to the decoder's own copy.
    d->decrypt(d->decrypt_state, data, d->decrypted.data.get(), (int)size);
    data = d->decrypted.data.get();
  }
  const uint8_t* const end = data + size;

  const uint8_t marker = data[0];
  if ((marker & 0xE0) == 0xC0) {
    // For example, marker 0xC9 means 2 frames and 2 bytes per size, so the index takes 1 * 2 + 2 =
    // 4 bytes.
    const int frames = (marker & 7) + 1, mag = ((marker >> 3) & 3) + 1;
    const size_t index_size = (size_t)(frames - 1) * mag + 2;
    if (size < index_size || data[index_size - 1] != marker)
      return set_error(d, STATUS_FRAME_CORRUPT, "Invalid frame size in index");
    size_t sizes[8];
    size_t sum = 0;
    for (int i = 0; i < frames - 1; ++i) {
      uint32_t v = 0;
      for (int b = 0; b < mag; ++b) v |= uint32_t(data[1 + i * mag + b]) << (8 * b);
      // Sizes are little-endian and stored minus one: bytes 2B 01 read as 299 and mean 300.
      sizes[i] = (size_t)v + 1;
      sum += sizes[i];
    }
    // The last frame has no stored size and takes what is left, which must be at least one byte.
    // In a 1000-byte packet with a 4-byte index and a first frame of 300, it gets 696. This test
    // also keeps the subtraction below from wrapping.
    if (sum >= size - index_size) return set_error(d, STATUS_FRAME_CORRUPT, "Invalid frame size in index");
    sizes[frames - 1] = size - index_size - sum;
    const uint8_t* p = data + index_size;
    for (int i = 0; i < frames; ++i) {
      if (sizes[i] > (size_t)(end - p)) return set_error(d, STATUS_FRAME_CORRUPT, "Invalid frame size in index");
      const uint8_t* frame = p;
      // The end position that comes back in frame is ignored here; the index alone decides where
      // the next frame starts.
      const int r = decode_single(d, &frame, sizes[i], user_data);
      if (r != STATUS_OK) return r;
      p += sizes[i];
    }
    return STATUS_OK;
  }

  // Without an index, frames lie back to back and only decoding one shows where the next begins,
  // so each call is offered all the remaining bytes.
  const uint8_t* p = data;
  while (p < end) {
    const uint8_t* frame = p;
    const int r = decode_single(d, &frame, (size_t)(end - p), user_data);
    if (r != STATUS_OK) return r;
    // The reported end must lie past the start and within the packet. Without progress this loop
    // would never finish.
    if (frame <= p || frame > end) return set_error(d, STATUS_FRAME_CORRUPT, "Invalid frame size");
    // Zero bytes after a frame are then skipped, so padding at the end of a packet is not taken
    // for another frame.
    p = frame;
    while (p < end && *p == 0) ++p;
  }
  return STATUS_OK;
}

// The cursor must point to null on the first call. It is set when a picture is returned, so the
// usual loop of calling until null ends after one picture. A null result does not tell apart no
// picture, a second call and a wait for a key frame.
image_desc* dec_next_frame(codec_instance* in, frame_cursor* cursor) {
  xr1_decoder* d = as_decoder(in);
  if (!cursor || *cursor || !d->frame_workers || !d->output_pending || d->awaiting_key) return nullptr;
  decoder_instance* pbi = current_pbi(d);
  // Read now and not when the frame was decoded, so what is handed out is the picture the instance
  // shows after the packet's last frame.
  const int index = pbi->frame_to_show;
  if (index < 0) return nullptr;
  d->output_pending = 0;
  pool_entry& e = d->pool->frames[index];
  frame_buffer_as_picture(&d->img, &e.buf, d->output_user_data);
  // Gives the caller the priv value its own callback attached to this buffer; image handle and
  // buffer can be matched through it.
  d->img.fb_handle = e.raw.priv;
  d->img_fb_handle = e.raw.priv;
  // Remembered for ctrl_frame_corrupted, which reports on the picture handed out last.
  d->last_show_frame = index;
  *cursor = &d->img;
  return &d->img;
}

// ---- interface entries ----

int dec_create(codec_handle* ctx, void*) {
  // The kernel tables are filled once per process, by whichever codec opens
  // first; without this a decoder on its own would run the portable forms.
  kernel_tables_init();
  xr1_decoder* d = new_block_obj<xr1_decoder>().release();
  if (!d) return STATUS_NO_MEMORY;
  d->error_detail = nullptr;
  d->encoder_count = 1;
  d->open_flags = ctx->open_flags;
  d->drained = 0;
  d->last_show_frame = -1;
  d->awaiting_key = 1;
  d->tile_probe = tile_probe_override.load();
  // Default for an open without a configuration; a configuration replaces the whole struct, this
  // field included.
  d->cfg.allow_lowbitdepth = 1;
  if (ctx->config.dec) {
    d->cfg = *ctx->config.dec;
    // Both conditions are needed: more than one thread and the open flag. Either one alone leaves
    // this at 0.
    d->parallel_frames = d->cfg.threads > 1 && (ctx->open_flags & OPEN_FRAME_PARALLEL) ? 1 : 0;
    // Points the handle at the decoder's own copy, so the decoder does not depend on how long the
    // caller keeps its struct.
    ctx->config.dec = &d->cfg;
  }
  ctx->instance = d;
  return STATUS_OK;
}

int dec_release(codec_instance* in) {
  xr1_decoder* d = as_decoder(in);
  // Runs the destructor, which can still call the caller's release callback, so that callback and
  // its priv must stay usable until this returns.
  block_object_deleter<xr1_decoder>()(d);
  return STATUS_OK;
}

// Needs no open decoder. is_kf is written even when the peek fails, while w and h change only for
// a key or intra-only frame, so a caller should not read them after an inter frame.
int dec_peek_info(const uint8_t* data, size_t size, codec_stream_info* si) {
  if (!data || !si || size == 0) return STATUS_BAD_PARAM;
  peeked_frame pf;
  const int r = peek_frame(data, size, &pf);
  si->is_kf = pf.is_kf;
  if (r == STATUS_OK && (pf.is_kf || pf.intra_only)) {
    si->w = pf.w;
    si->h = pf.h;
  }
  return r;
}

int dec_stream_info(codec_instance* in, codec_stream_info* si) {
  xr1_decoder* d = as_decoder(in);
  if (!si) return STATUS_BAD_PARAM;
  decoder_instance* pbi = current_pbi(d);
  // Covers both a decoder without an instance and one that has not finished a frame yet; in either
  // case the header fields hold nothing to report.
  if (!pbi || pbi->frames_decoded == 0) return STATUS_ERROR;
  si->w = (unsigned)pbi->cm.hdr.width;
  si->h = (unsigned)pbi->cm.hdr.height;
  si->is_kf = pbi->last_frame_type == 0;
  return STATUS_OK;
}

// Takes effect when the first decode sets up the pool. Both callbacks are required, since a buffer
// obtained from the caller has to go back to the caller.
int dec_set_frame_buffers(codec_instance* in, get_frame_buffer_fn get, release_frame_buffer_fn release,
                          void* priv) {
  xr1_decoder* d = as_decoder(in);
  if (!get || !release) return STATUS_BAD_PARAM;
  if (d->frame_workers) return STATUS_ERROR;  // buffers are already being handed out
  d->ext_get = get;
  d->ext_release = release;
  d->ext_priv = priv;
  return STATUS_OK;
}

// ---- controls ----

int ctrl_not_capable(codec_instance*, control_arg) { return STATUS_NOT_CAPABLE; }

// Reference buffer of a selector (reference name 1..7), or null.
frame_buffer* selected_reference(xr1_decoder* d, int selector) {
  decoder_instance* pbi = current_pbi(d);
  if (!pbi || selector < ref_last || selector > ref_alt) return nullptr;
  const frame_header& h = pbi->cm.hdr;
  const bool has_refs = h.is_inter && !h.intra_only && !h.show_stored_frame;
  // After a key frame selector 3 gives slot 2; after an inter frame it gives whatever slot that
  // frame's header lists for reference 3.
  const int slot = has_refs ? h.ref_slot[selector] : selector - 1;
  if (slot < 0 || slot >= REF_SLOTS) return nullptr;
  return pool_frame(pbi, pbi->cm.slots[slot].buffer);
}

// copy_visible neither scales nor converts, so size, chroma subsampling and sample width must all
// agree. All three planes must be present because it copies each of them.
bool picture_matches(const image_desc* img, const frame_buffer* fb) {
  return img->show_w == (unsigned)fb->luma_crop_w && img->show_h == (unsigned)fb->luma_crop_h &&
         img->chroma_shift_x == (unsigned)fb->ss_x && img->chroma_shift_y == (unsigned)fb->ss_y &&
         ((img->format & FMT_FLAG_16BIT) != 0) == fb_is_hbd(*fb) && img->planes[0] && img->planes[1] &&
         img->planes[2];
}

// Copies the visible samples between a picture and a frame buffer.
void copy_visible(const image_desc* img, frame_buffer* fb, bool to_buffer) {
  const int bytes = fb_is_hbd(*fb) ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    uint8_t* buf = fb_plane(*fb, p);
    // Planes of 16-bit samples go through samples16 to get the pointer to step along, which is
    // then handled in bytes like the 8-bit case.
    if (bytes == 2) buf = reinterpret_cast<uint8_t*>(samples16(buf));
    const ptrdiff_t buf_stride = (ptrdiff_t)fb_stride(*fb, p) * bytes;
    // Frame buffer widths and strides count samples while the copy counts bytes: a 100-sample row
    // takes 200 bytes at 16 bits. The picture's stride is already used as bytes below.
    const size_t row = (size_t)fb_crop_w(*fb, p) * bytes;
    for (int y = 0; y < fb_crop_h(*fb, p); ++y) {
      uint8_t* b = buf + y * buf_stride;
      uint8_t* q = img->planes[p] + (ptrdiff_t)y * img->stride[p];
      if (to_buffer)
        std::memcpy(b, q, row);
      else
        std::memcpy(q, b, row);
    }
  }
  // Writing the visible area changes the edge samples, so the buffer is extended again. Copying
  // out leaves the buffer as it was.
  if (to_buffer) fb_extend(fb);
}

// Writes into the pool buffer itself. Slots hold buffer indexes, so any other slot naming the same
// buffer sees the new samples too.
int ctrl_set_reference(codec_instance* in, control_arg arg) {
  auto* req = arg.as<ref_copy_request>();
  if (!req) return STATUS_BAD_PARAM;
  frame_buffer* fb = selected_reference(as_decoder(in), req->ref_selector);
  if (!fb) return STATUS_ERROR;
  if (!picture_matches(&req->img, fb)) return STATUS_BAD_PARAM;
  copy_visible(&req->img, fb, true);
  return STATUS_OK;
}

// The caller supplies the planes, already laid out to match the reference; on a mismatch nothing
// is copied.
int ctrl_copy_reference(codec_instance* in, control_arg arg) {
  auto* req = arg.as<ref_copy_request>();
  if (!req) return STATUS_BAD_PARAM;
  frame_buffer* fb = selected_reference(as_decoder(in), req->ref_selector);
  if (!fb) return STATUS_ERROR;
  if (!picture_matches(&req->img, fb)) return STATUS_BAD_PARAM;
  copy_visible(&req->img, fb, false);
  return STATUS_OK;
}

int ctrl_get_reference(codec_instance* in, control_arg arg) {
  auto* req = arg.as<ref_slot_request>();
  if (!req) return STATUS_BAD_PARAM;
  decoder_instance* pbi = current_pbi(as_decoder(in));
  // The index is a slot number from 0, used directly, unlike the selector of the set and copy
  // controls, which starts at 1 and goes through the last frame's references.
  if (!pbi || req->index < 0 || req->index >= REF_SLOTS) return STATUS_ERROR;
  const frame_buffer* fb = pool_frame(pbi, pbi->cm.slots[req->index].buffer);
  if (!fb) return STATUS_ERROR;
  frame_buffer_as_picture(&req->img, fb, nullptr);
  return STATUS_OK;
}

int ctrl_new_frame_image(codec_instance* in, control_arg arg) {
  auto* img = arg.as<image_desc>();
  if (!img) return STATUS_BAD_PARAM;
  xr1_decoder* d = as_decoder(in);
  decoder_instance* pbi = current_pbi(d);
  // Uses the last decoded frame, which may be one that was never meant to be shown, so this can
  // differ from what dec_next_frame returned.
  if (!pbi || pbi->last_decoded < 0) return STATUS_ERROR;
  const pool_entry& e = d->pool->frames[pbi->last_decoded];
  frame_buffer_as_picture(img, &e.buf, nullptr);
  img->fb_handle = e.raw.priv;
  return STATUS_OK;
}

int ctrl_last_ref_updates(codec_instance* in, control_arg arg) {
  int* out = arg.as<int>();
  if (!out) return STATUS_BAD_PARAM;
  decoder_instance* pbi = current_pbi(as_decoder(in));
  if (!pbi || pbi->frames_decoded == 0) return STATUS_ERROR;
  *out = pbi->last_refresh_mask;
  return STATUS_OK;
}

int ctrl_frame_corrupted(codec_instance* in, control_arg arg) {
  int* out = arg.as<int>();
  if (!out) return STATUS_BAD_PARAM;
  xr1_decoder* d = as_decoder(in);
  // Fails until dec_next_frame has handed out a picture; decoding alone does not set
  // last_show_frame.
  if (!d->pool || d->last_show_frame < 0) return STATUS_ERROR;
  *out = d->pool->frames[d->last_show_frame].buf.corrupted;
  return STATUS_OK;
}

int ctrl_set_decryptor(codec_instance* in, control_arg arg) {
  xr1_decoder* d = as_decoder(in);
  // A null argument is valid and turns decryption off from the next packet on.
  const auto* init = arg.as<decrypt_init>();
  d->decrypt = init ? init->decrypt : nullptr;
  d->decrypt_state = init ? init->state : nullptr;
  return STATUS_OK;
}

// The argument must have room for two ints, width first.
int ctrl_frame_size(codec_instance* in, control_arg arg) {
  int* out = arg.as<int>();
  if (!out) return STATUS_BAD_PARAM;
  decoder_instance* pbi = current_pbi(as_decoder(in));
  if (!pbi || pbi->frames_decoded == 0) return STATUS_ERROR;
  out[0] = pbi->cm.hdr.width;
  out[1] = pbi->cm.hdr.height;
  return STATUS_OK;
}

int ctrl_display_size(codec_instance* in, control_arg arg) {
  int* out = arg.as<int>();
  if (!out) return STATUS_BAD_PARAM;
  decoder_instance* pbi = current_pbi(as_decoder(in));
  if (!pbi || pbi->frames_decoded == 0) return STATUS_ERROR;
  out[0] = pbi->cm.hdr.display_width;
  out[1] = pbi->cm.hdr.display_height;
  return STATUS_OK;
}

int ctrl_bit_depth(codec_instance* in, control_arg arg) {
  int* out = arg.as<int>();
  if (!out) return STATUS_BAD_PARAM;
  decoder_instance* pbi = current_pbi(as_decoder(in));
  if (!pbi || pbi->frames_decoded == 0) return STATUS_ERROR;
  *out = pbi->cm.hdr.bit_depth;
  return STATUS_OK;
}

int ctrl_frame_type(codec_instance* in, control_arg arg) {
  int* out = arg.as<int>();
  if (!out) return STATUS_BAD_PARAM;
  decoder_instance* pbi = current_pbi(as_decoder(in));
  if (!pbi || pbi->frames_decoded == 0) return STATUS_ERROR;
  *out = pbi->last_frame_type;
  return STATUS_OK;
}

int ctrl_byte_alignment(codec_instance* in, control_arg arg) {
  xr1_decoder* d = as_decoder(in);
  const unsigned a = (unsigned)arg.value;
  // Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0 and passes, 96 &
  // 95 is 64 and is refused. Zero itself is allowed, and an argument that is not an integer is
  // refused.
  if (arg.kind != control_arg::INT || (a != 0 && (a < 32 || a > 1024 || (a & (a - 1)) != 0)))
    return STATUS_BAD_PARAM;
  d->byte_alignment = a;
  // Kept in the decoder for init_decoder and also pushed to an existing instance, so the call
  // works both before and after the first decode.
  for (int i = 0; i < worker_count(d); ++i) worker_pbi(d, i)->byte_alignment = (int)a;
  return STATUS_OK;
}

int ctrl_invert_tile_order(codec_instance* in, control_arg arg) {
  as_decoder(in)->inverse_tile_order = arg.value != 0;
  return STATUS_OK;
}

int ctrl_skip_loop_filter(codec_instance* in, control_arg arg) {
  xr1_decoder* d = as_decoder(in);
  d->skip_loop_filter = arg.value != 0;
  for (int i = 0; i < worker_count(d); ++i) worker_pbi(d, i)->skip_loop_filter = d->skip_loop_filter;
  return STATUS_OK;
}

// Clears the result and then adds up the workers' totals, so before the first decode it succeeds
// with all zeros.
int ctrl_filter_time(codec_instance* in, control_arg arg) {
  auto* out = arg.as<filter_stage_time>();
  if (!out) return STATUS_BAD_PARAM;
  xr1_decoder* d = as_decoder(in);
  *out = filter_stage_time{};
  for (int i = 0; i < worker_count(d); ++i) {
    const loop_filter_times& t = worker_pbi(d, i)->filters.times;
    out->deblock_us += t.deblock_us;
    out->cdef_us += t.cdef_us;
    out->restoration_us += t.restoration_us;
    out->total_us += t.total_us;
    out->runs += t.runs;
  }
  return STATUS_OK;
}

int ctrl_flag_268(codec_instance* in, control_arg arg) {
  as_decoder(in)->flag_268 = arg.value;
  return STATUS_OK;
}
int ctrl_flag_269(codec_instance* in, control_arg arg) {
  as_decoder(in)->flag_269 = arg.value;
  return STATUS_OK;
}

// The table is passed on as a bare pointer without a length, so the entry with id -1 and no
// handler must stay last.
const control_entry decoder_controls[] = {
    {3, ctrl_not_capable},
    {4, ctrl_not_capable},
    {5, ctrl_not_capable},
    {6, ctrl_not_capable},
    {7, ctrl_not_capable},
    {266, ctrl_not_capable},
    {270, ctrl_not_capable},
    {CTRL_DEC_GET_REFERENCE, ctrl_get_reference},
    {CTRL_DEC_SET_REFERENCE, ctrl_set_reference},
    {CTRL_DEC_COPY_REFERENCE, ctrl_copy_reference},
    {CTRL_DEC_GET_NEW_FRAME_IMAGE, ctrl_new_frame_image},
    {CTRL_DEC_GET_LAST_REF_UPDATES, ctrl_last_ref_updates},
    {CTRL_DEC_GET_FRAME_CORRUPTED, ctrl_frame_corrupted},
    {CTRL_DEC_SET_DECRYPTOR, ctrl_set_decryptor},
    {CTRL_DEC_GET_FRAME_SIZE, ctrl_frame_size},
    {CTRL_DEC_GET_DISPLAY_SIZE, ctrl_display_size},
    {CTRL_DEC_GET_BIT_DEPTH, ctrl_bit_depth},
    {CTRL_DEC_SET_BYTE_ALIGNMENT, ctrl_byte_alignment},
    {CTRL_DEC_SET_INVERT_TILE_ORDER, ctrl_invert_tile_order},
    {CTRL_DEC_SET_SKIP_LOOP_FILTER, ctrl_skip_loop_filter},
    {CTRL_DEC_GET_FRAME_TYPE, ctrl_frame_type},
    {CTRL_DEC_SET_FLAG_268, ctrl_flag_268},
    {CTRL_DEC_SET_FLAG_269, ctrl_flag_269},
    {CTRL_DEC_GET_FILTER_STAGE_TIME, ctrl_filter_time},
    {-1, nullptr},
};

// Has static storage because the interface keeps only a pointer to the name.
char decoder_name[96];

codec_interface make_interface() {
  std::snprintf(decoder_name, sizeof decoder_name, "Zebvision Project XR1 Decoder %s", version_text());
  codec_interface i{};
  i.name = decoder_name;
  i.interface_version = CODEC_INTERFACE_VERSION;
  i.capabilities = CAP_DECODER | CAP_EXTERNAL_FRAME_BUFFER;
  i.create = dec_create;
  i.release = dec_release;
  i.controls = decoder_controls;
  i.dec.peek_info = dec_peek_info;
  i.dec.stream_info = dec_stream_info;
  i.dec.decode = dec_decode;
  i.dec.next_frame = dec_next_frame;
  i.dec.set_frame_buffers = dec_set_frame_buffers;
  return i;
}

}  // namespace

// The store is atomic because decoders may be created on other threads. dec_create reads the value
// once, so decoders that already exist keep the probe they started with.
void use_decoder_tile_probe(void (*probe)(decoder_instance*, int, int)) { tile_probe_override.store(probe); }

const codec_interface* xr1_decoder_interface() {
  // A local static is built once, on the first call, even when several threads ask together; every
  // caller gets the same pointer, which must not be freed.
  static const codec_interface iface = make_interface();
  return &iface;
}

}  // namespace zeb
