/*
 * Checks a caller's arguments, passes the call through the function table bound to the handle, and
 * records the outcome in the handle's status. encoder_open or decoder_open fills the handle and
 * creates the instance; then encode_picture alternates with take_packet, or decode_data with
 * take_frame, until codec_close. The instance comes from the implementation, but its leading
 * codec_instance part is shared: the detail text, encoder count and packet buffer are used here.
 */
#include "codec_api/codec_interface.h"

#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace zeb {

namespace {

// Accepts a null handle, so callers can report a bad argument before or while testing ctx, and
// returns the status so that they can record and return in one statement.
int save_status(codec_handle* ctx, int status) {
  if (ctx) ctx->status = status;
  return status;
}

// The x87 precision-control word only governs x87 arithmetic. On x86-64
// every float and double operation of the encoder is SSE arithmetic, which
// always rounds to the operand's own precision, so there is no precision
// setting to force. What a caller can still change is the SSE control
// register: rounding direction, flush-to-zero and denormals-are-zero. The
// guard runs the encoder with the default state (round to nearest, all
// exceptions masked, denormals kept) and restores the caller's afterwards.
class default_fp_state {
 public:
#if defined(__x86_64__) || defined(__i386__)
  default_fp_state() : saved_(_mm_getcsr()) { _mm_setcsr(0x1F80); }
  ~default_fp_state() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#else
  default_fp_state() {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~default_fp_state() { std::fesetenv(&saved_); }

 private:
  std::fenv_t saved_;
#endif
 public:
  default_fp_state(const default_fp_state&) = delete;
  default_fp_state& operator=(const default_fp_state&) = delete;
};

}  // namespace

const char* version_text() { return ZEB_VERSION_STRING ZEB_BUILD_SUFFIX; }

const char* status_text(int code) {
  switch (code) {
    case STATUS_OK:
      return "Success";
    case STATUS_ERROR:
      return "Unspecified internal error";
    case STATUS_NO_MEMORY:
      return "Memory allocation error";
    case STATUS_VERSION_MISMATCH:
      return "ABI version mismatch";
    case STATUS_NOT_CAPABLE:
      return "Codec does not implement requested capability";
    case STATUS_BITSTREAM_UNSUPPORTED:
      return "Bitstream not supported by this decoder";
    case STATUS_FEATURE_UNSUPPORTED:
      return "Bitstream required feature not supported by this decoder";
    case STATUS_FRAME_CORRUPT:
      return "Corrupt frame detected";
    case STATUS_BAD_PARAM:
      return "Invalid parameter";
    case STATUS_END_OF_LIST:
      return "End of iterated list";
    default:
      return "Unrecognized error code";
  }
}

const char* status_text(const codec_handle* ctx) {
  return ctx ? status_text(ctx->status) : status_text(STATUS_BAD_PARAM);
}

// While an instance exists the text is its own; after a failed open it is the copy in the handle.
// A status of OK hides any text left from before.
const char* status_detail(const codec_handle* ctx) {
  if (!ctx || ctx->status == STATUS_OK) return nullptr;
  return ctx->instance ? ctx->instance->error_detail : ctx->detail;
}

const char* iface_name_of(const codec_interface* iface) {
  return iface ? iface->name : "<invalid interface>";
}

// Calls create and, on failure, keeps the instance's detail text in the
// handle itself: the instance is released before the caller reads it.
static int create_instance(codec_handle* ctx) {
  const int res = ctx->iface->create(ctx, nullptr);
  if (res == STATUS_OK) return save_status(ctx, STATUS_OK);
  const char* d = ctx->instance ? ctx->instance->error_detail : nullptr;
  // The copy is cut to fit detail_store. ctx->detail will point into the handle itself, so a
  // copied handle would still refer to the first one's storage.
  if (d) {
    std::snprintf(ctx->detail_store, sizeof ctx->detail_store, "%s", d);
    d = ctx->detail_store;
  }
  // Resets the status, or sets STATUS_ERROR when create left no instance, so the real result and
  // the detail are stored after it.
  codec_close(ctx);
  ctx->detail = d;
  return save_status(ctx, res);
}

// Clears whatever the handle held without releasing it, so an open handle must be closed before it
// is opened again. The configuration is kept as the caller's pointer, not copied.
static void bind(codec_handle* ctx, const codec_interface* iface, const void* cfg, long flags) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->iface = iface;
  ctx->iface_name = iface->name;
  ctx->instance = nullptr;
  ctx->open_flags = flags;
  ctx->config.raw = cfg;
}

int encoder_open(codec_handle* ctx, const codec_interface* iface, const enc_config* cfg, long flags,
                 int version) {
  // A refusal before bind changes nothing but the status. The caller should therefore start from a
  // zeroed handle, or status_detail would read an unset instance pointer.
  if (version != ENCODER_ABI_VERSION) return save_status(ctx, STATUS_VERSION_MISMATCH);
  if (!ctx || !iface || !cfg) return save_status(ctx, STATUS_BAD_PARAM);
  if (iface->interface_version != CODEC_INTERFACE_VERSION)
    return save_status(ctx, STATUS_VERSION_MISMATCH);
  if (!(iface->capabilities & CAP_ENCODER) || !iface->create ||
      ((flags & OPEN_PSNR) && !(iface->capabilities & CAP_PSNR)) ||
      ((flags & OPEN_PARTITIONS) && !(iface->capabilities & CAP_OUTPUT_PARTITION)))
    return save_status(ctx, STATUS_NOT_CAPABLE);
  bind(ctx, iface, cfg, flags);
  return create_instance(ctx);
}

int decoder_open(codec_handle* ctx, const codec_interface* iface, const dec_config* cfg, long flags,
                 int version) {
  if (version != DECODER_ABI_VERSION) return save_status(ctx, STATUS_VERSION_MISMATCH);
  // Unlike encoder_open, this accepts a null cfg and leaves it to the implementation.
  if (!ctx || !iface) return save_status(ctx, STATUS_BAD_PARAM);
  if (iface->interface_version != CODEC_INTERFACE_VERSION)
    return save_status(ctx, STATUS_VERSION_MISMATCH);
  if (((flags & OPEN_POSTPROC) && !(iface->capabilities & CAP_POSTPROC)) ||
      ((flags & OPEN_INPUT_FRAGMENTS) && !(iface->capabilities & CAP_INPUT_FRAGMENTS)) ||
      !(iface->capabilities & CAP_DECODER) || !iface->create)
    return save_status(ctx, STATUS_NOT_CAPABLE);
  bind(ctx, iface, cfg, flags);
  return create_instance(ctx);
}

int codec_close(codec_handle* ctx) {
  if (!ctx) return STATUS_BAD_PARAM;
  // A second close ends here with STATUS_ERROR and releases nothing, because the first one cleared
  // both pointers.
  if (!ctx->iface || !ctx->instance) return save_status(ctx, STATUS_ERROR);
  if (ctx->iface->release) ctx->iface->release(ctx->instance);
  ctx->iface = nullptr;
  ctx->iface_name = nullptr;
  ctx->instance = nullptr;
  return save_status(ctx, STATUS_OK);
}

int control_call(codec_handle* ctx, int id, control_arg arg) {
  if (!ctx || id == 0) return save_status(ctx, STATUS_BAD_PARAM);
  if (!ctx->iface || !ctx->instance) return save_status(ctx, STATUS_ERROR);
  int res = STATUS_ERROR;
  if (const control_entry* e = ctx->iface->controls) {
    // The first match wins, so an entry with id 0, which takes every id, has to stand after the
    // specific ones. An id without a match leaves STATUS_ERROR.
    for (; e->handler; ++e) {
      if (e->ctrl_id == 0 || e->ctrl_id == id) {
        res = e->handler(ctx->instance, arg);
        break;
      }
    }
  }
  return save_status(ctx, res);
}

// There is no handle yet, so results are returned without being recorded. An unknown usage leaves
// cfg untouched.
int default_enc_config(const codec_interface* iface, enc_config* cfg, unsigned usage) {
  if (!iface || !cfg) return STATUS_BAD_PARAM;
  if (!(iface->capabilities & CAP_ENCODER)) return STATUS_NOT_CAPABLE;
  for (int i = 0; i < iface->enc.default_count; ++i) {
    if (iface->enc.defaults[i].usage == usage) {
      *cfg = iface->enc.defaults[i].cfg;
      cfg->g_usage = usage;
      return STATUS_OK;
    }
  }
  return STATUS_BAD_PARAM;
}

int encode_picture(codec_handle* ctx, const image_desc* img, int64_t pts, unsigned long duration,
                   long flags, unsigned long deadline) {
  // A null img is allowed, with any duration, and is passed on to the encoder; a real picture
  // needs a duration above 0.
  if (!ctx || (img && duration == 0)) return save_status(ctx, STATUS_BAD_PARAM);
  if (!ctx->iface || !ctx->instance) return save_status(ctx, STATUS_ERROR);
  if (!(ctx->iface->capabilities & CAP_ENCODER) || !ctx->iface->enc.encode)
    return save_status(ctx, STATUS_NOT_CAPABLE);

  // Lives until the function returns, so the caller's floating-point state comes back even when
  // the loop stops at an error.
  default_fp_state fp_guard;
  const int count = ctx->instance->encoder_count > 1 ? ctx->instance->encoder_count : 1;
  // Several encoders behind one call take consecutive handles and pictures,
  // last first.
  int res = STATUS_OK;
  // With a count of 3, ctx and img must each point to 3 consecutive elements, used in the order 2,
  // 1, 0. The first failure stops the loop, and its status goes into the first handle.
  for (int i = count - 1; i >= 0; --i) {
    codec_handle* c = ctx + i;
    const image_desc* p = img ? img + i : nullptr;
    res = c->iface->enc.encode(c->instance, p, pts, duration, flags, deadline);
    if (res != STATUS_OK) break;
  }
  return save_status(ctx, res);
}

const codec_packet* take_packet(codec_handle* ctx, packet_cursor* cursor) {
  if (!ctx) return nullptr;
  if (!cursor) {
    save_status(ctx, STATUS_BAD_PARAM);
    return nullptr;
  }
  if (!ctx->iface || !ctx->instance) {
    save_status(ctx, STATUS_ERROR);
    return nullptr;
  }
  if (!(ctx->iface->capabilities & CAP_ENCODER) || !ctx->iface->enc.next_packet) {
    save_status(ctx, STATUS_NOT_CAPABLE);
    return nullptr;
  }
  const codec_packet* pkt = ctx->iface->enc.next_packet(ctx->instance, cursor);
  if (pkt && pkt->kind == PACKET_FRAME) {
    codec_instance* in = ctx->instance;
    uint8_t* const dst = in->out_buf;
    // Testing the size first keeps the subtraction from wrapping. A packet that does not fit with
    // its padding is returned where the codec put it, and the buffer stays as it is.
    if (dst && pkt->frame.data != dst && pkt->frame.size <= in->out_room &&
        in->out_pad_before + in->out_pad_after <= in->out_room - pkt->frame.size) {
      std::memcpy(dst + in->out_pad_before, pkt->frame.data, pkt->frame.size);
      // The codec's packet is const, so the changed address and size go into a copy in the
      // instance, which the next relocated packet overwrites. With 1000 bytes of room, a 200-byte
      // packet and padding of 10 and 6, the data lands at offset 10 and the size becomes 216.
      in->out_packet = *pkt;
      in->out_packet.frame.data = dst;
      in->out_packet.frame.size += in->out_pad_before + in->out_pad_after;
      pkt = &in->out_packet;
    }
    // Also covers a codec that wrote straight into the buffer. The next packet goes behind this
    // one: in the example above 784 bytes remain.
    if (dst && pkt->frame.data == dst) {
      in->out_buf = dst + pkt->frame.size;
      in->out_room -= pkt->frame.size;
    }
  }
  return pkt;
}

int set_packet_buffer(codec_handle* ctx, uint8_t* buf, size_t size, size_t pad_before,
                      size_t pad_after) {
  if (!ctx) return STATUS_BAD_PARAM;
  if (!ctx->iface || !ctx->instance) return save_status(ctx, STATUS_ERROR);
  if (!(ctx->iface->capabilities & CAP_ENCODER)) return save_status(ctx, STATUS_NOT_CAPABLE);
  codec_instance* in = ctx->instance;
  in->out_buf = buf;
  // A null buf switches relocation off, and its room is set to 0 whatever size says.
  in->out_room = buf ? size : 0;
  in->out_pad_before = pad_before;
  in->out_pad_after = pad_after;
  return save_status(ctx, STATUS_OK);
}

int decode_data(codec_handle* ctx, const uint8_t* data, size_t size, void* user_data,
                long deadline) {
  // Data and size must both be given or both be empty; the empty pair is passed on and marks the
  // end of the data.
  if (!ctx || (!data && size) || (data && !size)) return save_status(ctx, STATUS_BAD_PARAM);
  if (!ctx->iface || !ctx->instance) return save_status(ctx, STATUS_ERROR);
  if (!ctx->iface->dec.decode) return save_status(ctx, STATUS_NOT_CAPABLE);
  return save_status(ctx, ctx->iface->dec.decode(ctx->instance, data, size, user_data, deadline));
}

// Records no status, so a null result may mean that no picture is ready or that the handle cannot
// deliver one.
image_desc* take_frame(codec_handle* ctx, frame_cursor* cursor) {
  if (!ctx || !cursor || !ctx->iface || !ctx->instance || !ctx->iface->dec.next_frame)
    return nullptr;
  return ctx->iface->dec.next_frame(ctx->instance, cursor);
}

}  // namespace zeb
