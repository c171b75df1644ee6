/*
 * Implements the encoder side of the codec interface: it checks a configuration, maps it to the
 * compressor's own settings, and turns pictures into packets. encoder_create builds an instance
 * that owns the compressor, its buffer pool and the output buffer. Each encoder_encode call pushes
 * at most one picture, codes frames until one is shown, and queues one packet that
 * encoder_next_packet hands out. Hidden frames wait in the output buffer, across calls if need be,
 * and leave with the next shown frame behind a small size index. Controls and encoder_reconfigure
 * share one route: validate a changed copy, map it, apply it, and put the old settings back on
 * failure.
 */
#include "codec_api/encoder_iface.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/fault.h"
#include "codec_api/packet_list.h"
#include "encoder/compressor.h"
#include "codec_api/kernel_tables.h"
#include "platform/fb_pool.h"
#include "codec_api/picture_buffer.h"

namespace zeb {

namespace {

// Length of one first-pass statistics record. validate_config divides the caller's buffer by it,
// so a size that is not a multiple is refused as truncated.
constexpr size_t STATS_RECORD_BYTES = 184;
// Place of the frame count, stored as a double, inside the last statistics record.
constexpr size_t STATS_FRAME_COUNT_OFFSET = 168;
// The superframe marker keeps the frame count less one in three bits, so eight frames is the most
// one index can describe.
constexpr int MAX_PENDING_FRAMES = 8;

// These values pass validate_config together with default_extra_config. As the mode is ZEB_VBR,
// the three rc_buf sizes take effect only after a switch to another mode, because map_config puts
// fixed buffer times in their place for VBR.
const enc_config default_config = {
    0,                 // g_usage
    8,                 // g_threads
    0,                 // g_profile
    320, 240,          // g_w, g_h
    ZEB_BITS_8,        // g_bit_depth
    8,                 // g_input_bit_depth
    {1, 30},           // g_timebase
    0,                 // g_error_resilient
    ZEB_RC_ONE_PASS,   // g_pass
    17,                // g_lag_in_frames
    0,                 // rc_dropframe_thresh
    0, 8, 8,           // rc_resize_mode, rc_resize_denominator, rc_resize_kf_denominator
    {0, 8, 8, 63, 63}, // not read
    ZEB_VBR,           // rc_end_usage
    {nullptr, 0},      // rc_twopass_stats_in
    {nullptr, 0},      // not read
    256,               // rc_target_bitrate
    0, 63,             // rc_min_quantizer, rc_max_quantizer
    25, 25,            // rc_undershoot_pct, rc_overshoot_pct
    6000, 4000, 5000,  // rc_buf_sz, rc_buf_initial_sz, rc_buf_optimal_sz
    50, 0, 2000,       // two-pass bias, minsection, maxsection
    ZEB_KF_AUTO,       // kf_mode
    0, 9999,           // kf_min_dist, kf_max_dist
};

// The entry count is repeated by hand as the 1 in xr1_encoder_interface, so a new entry here needs
// that number raised too.
const config_entry default_configs[] = {{0, default_config}};

// Moves from 0 (not started) to 1 (one thread is filling the tables) to 2 (ready).
std::atomic<int> library_once{0};
// Read once per instance, in encoder_create. Null stands for no override and is passed on to
// compressor_create as it is.
std::atomic<const frame_coding_ops*> ops_override{nullptr};

// The thread that swaps 0 for 1 does the work; the others spin until they see 2. Waiting matters:
// a thread that returned on seeing 1 could start to encode with half-filled kernel tables.
void library_init() {
  int expected = 0;
  if (library_once.compare_exchange_strong(expected, 1)) {
    kernel_tables_init();
    library_once.store(2);
    return;
  }
  while (library_once.load() != 2) std::this_thread::yield();
}

// State of one open encoder. The first pending_size bytes of out_buffer hold hidden frames not yet
// sent, with their lengths in pending_sizes; both counters go back to zero together when a packet
// is queued. cfg and extra are the settings as the caller gave them, and oxcf is what map_config
// derived from them.
struct encoder_instance : codec_instance {
  long open_flags = 0;
  enc_config cfg{};
  extra_config extra{};
  compressor_config oxcf{};
  int config_changed = 0;
  // Grows on demand in encoder_encode and is not shrunk. Queued frame packets point straight into
  // it, so replacing or refilling it ends the life of the packet data handed out before.
  block_ptr<uint8_t[]> out_buffer;
  size_t out_size = 0;
  size_t pending_size = 0;
  int pending_count = 0;
  uint32_t pending_sizes[MAX_PENDING_FRAMES] = {};
  // Source flags, such as a forced key frame, that encoder_reconfigure leaves for the next picture
  // that is pushed.
  uint32_t carry_flags = 0;
  packet_list packets{};
  image_desc preview_img{};
  std::mutex lock;
  buffer_pool pool;
  compressor_ptr cpi;  // holds references into pool
  // Pictures since the last forced key frame, that one included. Counted only when the key frame
  // distance is fixed (kf_min_dist equal to kf_max_dist).
  unsigned fixed_kf_counter = 0;
  frame_rate_log rate_log{};  // frames of the last encode call
  char detail[128] = {};  // validation texts run past the fault record's 80

  // The compressor has to go first because it refers to buffers in pool. Left to ordinary member
  // destruction, cpi would be released only after this body had already destroyed the pool.
  ~encoder_instance() {
    cpi.reset();
    pool_destroy(&pool);
  }

  // Keeps its own copy of the text, cut to 127 characters and a terminator, so error_detail stays
  // valid when the source text is overwritten. Returns the code so that callers can report and
  // leave in one statement.
  int fail(int code, const char* text) {
    const size_t n = std::min(std::strlen(text), sizeof detail - 1);
    std::memcpy(detail, text, n);
    detail[n] = '\0';
    error_detail = detail;
    return code;
  }
};

// The cast is unchecked. It holds because encoder_create, listed in the same interface table as
// the callers, makes each instance as an encoder_instance.
encoder_instance* as_encoder(codec_instance* inst) { return static_cast<encoder_instance*>(inst); }

// Returns true when the picture must be refused, and sets *msg only then. 4:2:0 formats pass in
// any profile; the other 8-bit layouts need profile 1, and their 16-bit forms profile 1 or 3. An
// I44416 picture thus passes in profile 3 while I444 does not.
bool is_profile_format_error(const image_desc* img, unsigned profile, const char** msg) {
  switch (img->format) {
    case I420:
    case YV12:
    case I42016: return false;
    case I422:
    case I444:
    case I440:
      if (profile != 1) {
        *msg = "Invalid image format. I422, I444, I440 images are not supported in profile.";
        return true;
      }
      return false;
    case I42216:
    case I44416:
    case I44016:
      if (profile != 1 && profile != 3) {
        *msg = "Invalid image format. 16-bit I422, I444, I440 images are not supported in profile.";
        return true;
      }
      return false;
    default:
      *msg = "Invalid image format. Only YV12, I420, I422, I444 images are supported.";
      return true;
  }
}

// Does no range checks of its own, so values should have been through validate_config first; a
// zero g_timebase.num, for one, would spoil the frame rate. On a refusal *o is left partly filled,
// and the caller must not use it.
int map_config(const enc_config& cfg, const extra_config& e, long open_flags, compressor_config* o) {
  *o = compressor_config{};
  o->profile = (int)cfg.g_profile;
  o->max_threads = (int)cfg.g_threads;
  o->width = (int)cfg.g_w;
  o->height = (int)cfg.g_h;
  o->bit_depth = cfg.g_bit_depth;
  o->input_bit_depth = (int)cfg.g_input_bit_depth;
  // The frame rate is guessed from the time base. 1/30 gives 30, but a fine-grained clock such as
  // 1/1000 gives 1000, which says nothing about the real rate, so values above 180 fall back to
  // 30.
  o->init_framerate = (double)cfg.g_timebase.den / cfg.g_timebase.num;
  if (o->init_framerate > 180) o->init_framerate = 30;
  o->pass = cfg.g_pass;
  // The first pass runs without lookahead, whatever lag was asked for.
  o->lag_in_frames = cfg.g_pass == ZEB_RC_FIRST_PASS ? 0 : (int)cfg.g_lag_in_frames;
  o->rc_mode = cfg.rc_end_usage;
  // The setting is in kilobits per second and the compressor takes bits: the default 256 becomes
  // 256000. It is widened before the multiplication so that large rates do not wrap.
  o->target_bandwidth = (int64_t)cfg.rc_target_bitrate * 1000;
  o->max_intra_rate = (int)e.max_intra_rate;
  o->max_inter_rate = (int)e.max_inter_rate;
  o->gf_cbr_boost = (int)e.gf_cbr_boost;
  // Lossless pins both ends of the quantizer range to index 0. Otherwise the public 0 to 63 scale
  // is stretched to 0 to 255, so limits of 10 and 50 become 40 and 200.
  o->best_quality = e.lossless ? 0 : quantizer_to_qindex((int)cfg.rc_min_quantizer);
  o->worst_quality = e.lossless ? 0 : quantizer_to_qindex((int)cfg.rc_max_quantizer);
  o->cq_level = quantizer_to_qindex((int)e.cq_level);
  o->fixed_q = -1;
  o->enable_qm = (int)e.enable_qm;
  o->qm_min = (int)e.qm_min;
  o->qm_max = (int)e.qm_max;
  // Tunes 2 and 3 switch this on by themselves, even when the control is left at 0.
  o->enable_dist_8x8 = (int)e.enable_dist_8x8 || e.tune == 2 || e.tune == 3;
  o->num_tile_groups = (int)e.num_tile_groups;
  o->mtu_size = (int)e.mtu_size;
  o->disable_tempmv = (int)e.disable_tempmv;
  o->undershoot_pct = (int)cfg.rc_undershoot_pct;
  o->overshoot_pct = (int)cfg.rc_overshoot_pct;
  o->resize_mode = (int)cfg.rc_resize_mode;
  o->resize_denominator = (uint8_t)cfg.rc_resize_denominator;
  o->resize_kf_denominator = (uint8_t)cfg.rc_resize_kf_denominator;
  // The denominators are read against 8, so 8 for both key and other frames means full size. Fixed
  // resizing would then change nothing and is turned off.
  if (o->resize_mode == 1 && o->resize_denominator == 8 && o->resize_kf_denominator == 8) o->resize_mode = 0;
  // VBR ignores the caller's buffer sizes and uses 240 seconds in all, with 60 seconds as both the
  // starting and the optimal level.
  if (cfg.rc_end_usage == ZEB_VBR) {
    o->buf_sz_ms = 240000;
    o->buf_initial_sz_ms = 60000;
    o->buf_optimal_sz_ms = 60000;
  } else {
    o->buf_sz_ms = cfg.rc_buf_sz;
    o->buf_initial_sz_ms = cfg.rc_buf_initial_sz;
    o->buf_optimal_sz_ms = cfg.rc_buf_optimal_sz;
  }
  o->drop_frames_water_mark = (int)cfg.rc_dropframe_thresh;
  o->two_pass_vbr_bias_pct = (int)cfg.rc_2pass_vbr_bias_pct;
  o->two_pass_vbr_min_section = (int)cfg.rc_2pass_vbr_minsection_pct;
  o->two_pass_vbr_max_section = (int)cfg.rc_2pass_vbr_maxsection_pct;
  // With equal distances the key frames fall at a fixed interval, which encoder_encode counts
  // itself, so automatic placement is switched off here.
  o->auto_key = cfg.kf_mode == ZEB_KF_AUTO && cfg.kf_min_dist != cfg.kf_max_dist;
  // kf_max_dist is unsigned; clamping keeps a huge distance from turning negative in the int.
  o->key_freq = (int)std::min<uint32_t>(cfg.kf_max_dist, INT_MAX);
  o->kf_disabled = cfg.kf_mode == ZEB_KF_DISABLED;
  o->speed = e.cpu_used;
  o->enable_auto_alt_ref = (int)e.enable_auto_alt_ref;
  o->enable_auto_bwd_ref = (int)e.enable_auto_bwd_ref;
  o->noise_sensitivity = (int)e.noise_sensitivity;
  o->sharpness = (int)e.sharpness;
  o->two_pass_stats_in = cfg.rc_twopass_stats_in;
  o->color_space = e.color_space;
  // No control sets either field to a non-zero value, since 40 and 41 are refused, but a caller of
  // map_encoder_config can pass one in directly.
  if (e.transfer_function || e.chroma_sample_position) return STATUS_FEATURE_UNSUPPORTED;
  o->color_range = e.color_range;
  o->render_width = e.render_width;
  o->render_height = e.render_height;
  o->arnr_max_frames = (int)e.arnr_max_frames;
  o->arnr_strength = (int)e.arnr_strength;
  o->min_gf_interval = (int)e.min_gf_interval;
  o->max_gf_interval = (int)e.max_gf_interval;
  o->tuning = e.tune;
  o->content = e.content;
  o->tile_columns = (int)e.tile_columns;
  o->tile_rows = (int)e.tile_rows;
  o->loop_filter_across_tiles = (int)e.loop_filter_across_tiles_enabled;
  o->error_resilient_mode = (int)cfg.g_error_resilient;
  o->frame_parallel_decoding_mode = (int)e.parallel_frames;
  o->aq_mode = e.aq_mode;
  o->deltaq_mode = (int)e.deltaq_mode;
  o->frame_periodic_boost = (int)e.frame_periodic_boost;
  o->motion_vector_unit_test = (int)e.motion_vector_unit_test;
  o->superblock_size = e.superblock_size;
  o->loop_filters_off = (int)e.loop_filters_off;
  // Either the caller asked for 16-bit storage when opening, or the coded depth needs it. An 8-bit
  // stream can therefore run on the high bit-depth path.
  o->use_highbitdepth = (open_flags & OPEN_16BIT) != 0 || cfg.g_bit_depth > 8;
  return STATUS_OK;
}

// Validates, maps and hands the configuration to the compressor.
int remap_and_apply(encoder_instance* inst) {
  // Mapped into a local first, because map_config may stop half way; oxcf is replaced only by a
  // complete mapping.
  compressor_config o;
  const int res = map_config(inst->cfg, inst->extra, inst->open_flags, &o);
  if (res != STATUS_OK) return res;
  inst->oxcf = o;
  if (!inst->cpi) return STATUS_OK;
  // A fault raised while the compressor applies the settings comes back as a status code here
  // instead of leaving the function.
  return run_armed(&inst->cpi->err, [&] {
    compressor_apply_config(inst->cpi.get(), &inst->oxcf);
    return STATUS_OK;
  });
}

// Moves the compressor's fault text, if it left one, into the instance, where the caller looks for
// it. Without a text the old detail is cleared, so that it does not describe the wrong error.
int from_fault(encoder_instance* inst, int code) {
  const fault_record& f = inst->cpi->err;
  if (f.has_detail) return inst->fail(code, f.detail);
  inst->error_detail = nullptr;
  return code;
}

int encoder_create(codec_handle* ctx, void*) {
  // Released by encoder_destroy through the context, also after a failure
  // below.
  encoder_instance* inst = new_block_obj<encoder_instance>().release();
  if (!inst) return STATUS_NO_MEMORY;
  // Attached to the context before anything can fail, so that the error texts set below can still
  // be reached and encoder_destroy can release the instance.
  ctx->instance = inst;
  inst->open_flags = ctx->open_flags;
  inst->encoder_count = 1;
  inst->cfg = *ctx->config.enc;
  // From here on the context refers to the instance's copy, so the caller's record need not
  // outlive this call.
  ctx->config.enc = &inst->cfg;
  inst->extra = default_extra_config();
  library_init();
  if (const char* msg = validate_config(inst->cfg, inst->extra)) return inst->fail(STATUS_BAD_PARAM, msg);
  // The first-pass analysis and the two-pass bit allocation are not built
  // yet: refuse both passes rather than code something else.
  if (inst->cfg.g_pass != ZEB_RC_ONE_PASS)
    return inst->fail(STATUS_FEATURE_UNSUPPORTED, "Two-pass encoding is not available yet; use --passes=1");
  // Comes after validation, since the mapping divides by the time base and narrows unsigned values
  // to int. On failure cpi stays null, which encoder_encode and encoder_preview test for.
  const int res = map_config(inst->cfg, inst->extra, inst->open_flags, &inst->oxcf);
  if (res != STATUS_OK) return res;
  inst->cpi.reset(compressor_create(&inst->oxcf, &inst->pool, ops_override.load()));
  if (!inst->cpi) return STATUS_NO_MEMORY;
  packet_list_reset(&inst->packets, PACKET_LIST_STORAGE);
  return STATUS_OK;
}

int encoder_destroy(codec_instance* base) {
  encoder_instance* inst = as_encoder(base);
  // The instance came from new_block_obj, so it goes back through the matching deleter rather than
  // plain delete.
  block_object_deleter<encoder_instance>()(inst);
  return STATUS_OK;
}

void apply_frame_flags(encoder_instance* inst, long flags) {
  compressor* cpi = inst->cpi.get();
  // The mask is touched only when one of these flags is given; otherwise the one set through
  // ctrl_use_reference stays. When it is touched it is rebuilt from all references, so the flags
  // replace that earlier choice instead of narrowing it.
  if (flags & (EFLAG_NO_REF_LAST | EFLAG_NO_REF_GF | EFLAG_NO_REF_ARF)) {
    uint8_t mask = REF_FLAG_ALL;
    // The one LAST flag covers three references: LAST, LAST2 and LAST3.
    if (flags & EFLAG_NO_REF_LAST) mask &= ~(REF_FLAG_LAST | REF_FLAG_LAST2 | REF_FLAG_LAST3);
    if (flags & EFLAG_NO_REF_GF) mask &= ~REF_FLAG_GOLDEN;
    if (flags & EFLAG_NO_REF_ARF) mask &= ~REF_FLAG_ALT;
    cpi->ref_use_mask = mask;
  }
  // Any one of these flags fixes the refresh of all three references. EFLAG_NO_UPD_GF alone gives
  // last 1, golden 0 and alt 1.
  if (flags & (EFLAG_NO_UPD_LAST | EFLAG_FORCE_GF | EFLAG_NO_UPD_GF | EFLAG_NO_UPD_ARF | EFLAG_FORCE_ARF)) {
    cpi->ext_refresh_pending = 1;
    cpi->ext_refresh.last = !(flags & EFLAG_NO_UPD_LAST);
    cpi->ext_refresh.golden = !(flags & EFLAG_NO_UPD_GF);
    cpi->ext_refresh.alt = !(flags & EFLAG_NO_UPD_ARF);
  }
  if (flags & EFLAG_NO_UPD_ENTROPY) {
    cpi->ext_context_pending = 1;
    cpi->ext_refresh_context = 0;
  }
}

// A PSNR packet for a shown frame, ahead of the frame's own packet.
void add_psnr_packet(encoder_instance* inst, const frame_psnr& m) {
  codec_packet pkt{};
  pkt.kind = PACKET_PSNR;
  for (int i = 0; i < 4; ++i) {
    pkt.psnr.samples[i] = m.samples[i];
    pkt.psnr.sse[i] = m.sse[i];
    pkt.psnr.psnr[i] = m.psnr[i];
  }
  packet_list_add(&inst->packets, &pkt);
}

int64_t to_ticks(const rational& tb, int64_t units) {
  // Ticks are 1/10000000 of a second, rounded down. With a time base of 1/30, unit 1 becomes
  // 333333 and unit 3 becomes 1000000. The 128-bit product keeps large timestamps from overflowing
  // before the division.
  return (int64_t)((__int128)tb.num * units * 10000000 / tb.den);
}

// Rate control's state after a frame, for the measurement control.
void log_rate(encoder_instance* inst, const coded_frame& frame) {
  frame_rate_log& log = inst->rate_log;
  // The log is fixed in size; frames beyond the sixteenth of a call are coded as usual but not
  // recorded.
  if (log.count >= FRAME_RATE_LOG_SIZE) return;
  const compressor* cpi = inst->cpi.get();
  const rate_state& rc = cpi->rc;
  const recode_stats& st = cpi->recode;
  frame_rate_record& r = log.frames[log.count++];
  r = frame_rate_record{};
  r.flags = frame.flags;
  r.shown = frame.shown;
  r.overlay = rc.is_overlay;
  // A frame that was coded has at least its header.
  r.dropped = frame.size == 0;
  // A dropped frame has no quantizer or size of its own, and the compressor's fields may still
  // describe the frame before it, so -1 and 0 are stored instead.
  r.qindex = r.dropped ? -1 : cpi->base_qindex;
  r.q_floor = r.dropped ? -1 : st.q_floor;
  r.q_ceiling = r.dropped ? -1 : st.q_ceiling;
  r.recodes = r.dropped ? 0 : st.loops;
  r.target_bits = r.dropped ? 0 : rc.frame_target_bits;
  // Multiplied in 64 bits and then clamped, so an oversized frame reads as INT_MAX rather than as
  // a negative number.
  r.size_bits = (int)std::min<uint64_t>((uint64_t)frame.size * 8, INT_MAX);
  r.mean_frame_bits = rc.mean_frame_bits;
  r.buffer_level = rc.buffer_fullness;
  r.buffer_optimal = rc.buffer_optimal_bits;
  r.buffer_max = rc.buffer_max_bits;
}

int64_t to_timebase(const rational& tb, int64_t ticks) {
  // Half a unit, less one, makes the division round to nearest with exact halves going down. This
  // undoes the truncation in to_ticks: at 1/30, 333333 ticks give (9999990 + 4999999) / 10000000 =
  // 1, where plain division would give 0.
  const __int128 round = (__int128)tb.num * 5000000 - 1;
  return (int64_t)(((__int128)tb.den * ticks + round) / tb.num / 10000000);
}

int encoder_encode(codec_instance* base, const image_desc* img, int64_t pts, unsigned long duration,
                   long flags, unsigned long) {
  encoder_instance* inst = as_encoder(base);
  compressor* cpi = inst->cpi.get();
  if (!cpi) return STATUS_BAD_PARAM;
  inst->error_detail = nullptr;
  // A detail left from an earlier call must not describe this one.
  cpi->err.error_code = STATUS_OK;
  cpi->err.has_detail = 0;
  cpi->err.detail[0] = '\0';
  const enc_config& cfg = inst->cfg;
  // A null img means flush: there is nothing to check or push, and the compressor is asked to
  // finish the pictures it still holds.
  if (img) {
    const char* msg = nullptr;
    if (is_profile_format_error(img, cfg.g_profile, &msg)) return inst->fail(STATUS_BAD_PARAM, msg);
    if (inst->extra.color_space == ZEB_CS_SRGB && img->format != I444 && img->format != I44416)
      return inst->fail(STATUS_BAD_PARAM, "Invalid image format. Only I444 images are supported with ZEB_CS_SRGB.");
    // The picture must match the configured size exactly; a new size has to go through
    // encoder_reconfigure first.
    if (img->show_w != cfg.g_w || img->show_h != cfg.g_h)
      return inst->fail(STATUS_BAD_PARAM, "Image size must match encoder init configuration size");
    // Each side is rounded up to a multiple of 32, so 1920x1080 counts as 1920x1088, and the area
    // is multiplied by the format's bpp entry. The floor of 8192 leaves tiny pictures room for
    // headers.
    const size_t want = std::max<size_t>(8192, (size_t)((cfg.g_w + 31) & ~31u) * ((cfg.g_h + 31) & ~31u) *
                                                   (size_t)format_traits_of(img->format).bpp);
    if (!inst->out_buffer || inst->out_size < want) {
      // Pending bytes of hidden frames survive the move to a larger buffer.
      block_ptr<uint8_t[]> grown(static_cast<uint8_t*>(block_alloc(want)));
      if (!grown) return STATUS_NO_MEMORY;
      if (inst->pending_size) std::memcpy(grown.get(), inst->out_buffer.get(), inst->pending_size);
      inst->out_buffer = std::move(grown);
      inst->out_size = want;
    }
  }
  if (inst->config_changed) {
    inst->config_changed = 0;
    const int res = run_armed(&cpi->err, [&] {
      compressor_apply_config(cpi, &inst->oxcf);
      return STATUS_OK;
    });
    if (res != STATUS_OK) return from_fault(inst, res);
  }
  // Packets of the previous call end here. The caller has to fetch them through
  // encoder_next_packet before it encodes again.
  packet_list_reset(&inst->packets, PACKET_LIST_STORAGE);
  inst->rate_log.count = 0;
  if (((flags & EFLAG_FORCE_GF) && (flags & EFLAG_NO_UPD_GF)) ||
      ((flags & EFLAG_NO_UPD_ARF) && (flags & EFLAG_FORCE_ARF)))
    return inst->fail(STATUS_BAD_PARAM, "Conflicting flags.");
  if (!inst->out_buffer) {
    // A flush before any picture: nothing can be pending.
    return STATUS_OK;
  }

  const int res = run_armed(&cpi->err, [&]() -> int {
    apply_frame_flags(inst, flags);
    uint32_t picture_flags = (uint32_t)(flags & EFLAG_FORCE_KF);
    // With a distance of 5 the counter reaches 6 on the sixth picture, which is forced to be a key
    // frame and counts as 1 again; the next is the eleventh. A distance of 0 forces every picture.
    if (img && cfg.kf_mode == ZEB_KF_AUTO && cfg.kf_min_dist == cfg.kf_max_dist) {
      if (++inst->fixed_kf_counter > cfg.kf_max_dist) {
        picture_flags |= SOURCE_FLAG_FORCE_KEY;
        inst->fixed_kf_counter = 1;
      }
    }
    const int64_t start = to_ticks(cfg.g_timebase, pts);
    // Converted from the end position rather than by adding a converted duration, so that one
    // picture's end equals the next one's start. At 1/30, unit 2 plus 1 ends at 1000000, whereas
    // 666666 + 333333 would fall a tick short.
    const int64_t end = to_ticks(cfg.g_timebase, pts + (int64_t)duration);
    cpi->compute_psnr = (inst->open_flags & OPEN_PSNR) != 0;
    if (img) {
      frame_buffer fb{};
      picture_as_frame_buffer(img, &fb);
      fb.bit_depth = img->bit_depth;
      if (compressor_push_picture(cpi, picture_flags | inst->carry_flags, &fb, start, end))
        return STATUS_ERROR;
      // Cleared only after the push has succeeded, so a key frame owed after a reconfiguration is
      // not lost with a failed picture.
      inst->carry_flags = 0;
    }
    uint8_t* const buf = inst->out_buffer.get();
    const size_t half = inst->out_size / 2;
    size_t room = inst->out_size - inst->pending_size;
    // A frame is coded only while at least half the buffer is free. Pending bytes from earlier
    // calls count against that.
    if (room < half) raise_fault(&cpi->err, STATUS_ERROR, "Compressed data buffer too small");

    bool visible = false, droppable = false;
    int64_t frame_start = 0, frame_end = 0;
    uint32_t frame_flags = 0;
    // Stops at the first shown frame, so a call yields at most one frame packet. While flushing,
    // the caller repeats the call until no packet comes.
    while (!visible && room >= half) {
      coded_frame frame;
      // The new frame is written right behind the pending ones, so together they already form the
      // packet body. A non-zero result means there is nothing to code now.
      if (compressor_encode_next(cpi, buf + inst->pending_size, room, img == nullptr, &frame)) break;
      if (frame.has_psnr) add_psnr_packet(inst, frame.psnr);
      log_rate(inst, frame);
      // Dropped by rate control: it has been logged, but it adds no bytes and must not get an
      // entry in the size index.
      if (frame.size == 0) continue;
      if (inst->pending_count == 0) frame_start = frame.ts_start;
      if (inst->pending_count < MAX_PENDING_FRAMES) inst->pending_sizes[inst->pending_count++] = (uint32_t)frame.size;
      inst->pending_size += frame.size;
      room -= frame.size;
      frame_end = frame.ts_end;
      frame_flags = frame.flags;
      droppable = frame.droppable != 0;
      // The packet takes its start time from the shown frame, not from the hidden frames sent
      // along with it.
      if (frame.shown) {
        visible = true;
        frame_start = frame.ts_start;
      }
      // 4 * count - 2 is the longest index these frames could need: two marker bytes and up to
      // four bytes for each size but the last, so 10 bytes for three frames.
      if ((int64_t)room - (4 * inst->pending_count - 2) < (int64_t)half) break;
    }
    // Only hidden frames, or none, were coded. Their bytes and sizes stay in the instance, and the
    // next shown frame takes them along.
    if (!visible) return STATUS_OK;

    size_t total = inst->pending_size;
    // A single frame goes out bare; the index is needed only to split several.
    if (inst->pending_count > 1) {
      uint8_t index[2 + 4 * (MAX_PENDING_FRAMES - 1)];
      const size_t len = write_superframe_index(inst->pending_sizes, inst->pending_count, index);
      // The index stands in front of the frames, so they are moved up by its length first. The two
      // ranges overlap, hence memmove.
      std::memmove(buf + len, buf, total);
      std::memcpy(buf, index, len);
      total += len;
    }
    codec_packet pkt{};
    pkt.kind = PACKET_FRAME;
    // Not a copy: the data stays valid only until the next encode call writes to the buffer.
    pkt.frame.data = buf;
    pkt.frame.size = total;
    pkt.frame.partition = -1;
    pkt.frame.pts = to_timebase(cfg.g_timebase, frame_start);
    pkt.frame.duration = (uint32_t)to_timebase(cfg.g_timebase, frame_end - frame_start);
    // The upper 16 bits carry the last frame's own flags unchanged, and the lower bits hold the
    // public key and droppable flags.
    pkt.frame.flags = (frame_flags << 16) | (frame_flags & PKT_FLAG_KEY) | (droppable ? (uint32_t)PKT_FLAG_DROPPABLE : 0u);
    packet_list_add(&inst->packets, &pkt);
    inst->pending_size = 0;
    inst->pending_count = 0;
    return STATUS_OK;
  });
  if (res != STATUS_OK && !inst->error_detail) return from_fault(inst, res);
  return res;
}

const codec_packet* encoder_next_packet(codec_instance* base, packet_cursor* cursor) {
  return packet_list_next(&as_encoder(base)->packets, cursor);
}

int encoder_reconfigure(codec_instance* base, const enc_config* cfg) {
  encoder_instance* inst = as_encoder(base);
  if (!cfg) return STATUS_BAD_PARAM;
  uint32_t force = 0;
  if (cfg->g_w != inst->cfg.g_w || cfg->g_h != inst->cfg.g_h) {
    // The size may change only in one-pass mode with a lag of at most 1.
    if (cfg->g_lag_in_frames > 1 || cfg->g_pass != ZEB_RC_ONE_PASS)
      return inst->fail(STATUS_BAD_PARAM, "Cannot change width or height after initialization");
    const unsigned ow = inst->cfg.g_w, oh = inst->cfg.g_h;
    // A large change of size forces a key frame: below half, above sixteen times, or beyond the
    // size the compressor started with. From 640 wide, 320 is still accepted without one (320 * 2
    // is not below 640), while 318 is not.
    if (cfg->g_w * 2 < ow || cfg->g_h * 2 < oh || cfg->g_w > ow * 16 || cfg->g_h > oh * 16 ||
        (inst->cpi && ((int)cfg->g_w > inst->cpi->initial_width || (int)cfg->g_h > inst->cpi->initial_height)))
      force = SOURCE_FLAG_FORCE_KEY;
  }
  // Compared with the current setting, not the first one: after going from 17 down to 10, a return
  // to 17 is refused.
  if (cfg->g_lag_in_frames > inst->cfg.g_lag_in_frames)
    return inst->fail(STATUS_BAD_PARAM, "Cannot increase lag_in_frames");
  if (const char* msg = validate_config(*cfg, inst->extra)) return inst->fail(STATUS_BAD_PARAM, msg);
  const unsigned old_profile = inst->cfg.g_profile;
  // cfg has to hold the new values while remap_and_apply reads them, so the old ones are kept to
  // be put back if it fails.
  const enc_config saved = inst->cfg;
  inst->cfg = *cfg;
  const int res = remap_and_apply(inst);
  if (res != STATUS_OK) {
    inst->cfg = saved;
    return res;
  }
  if (cfg->g_profile != old_profile) force |= SOURCE_FLAG_FORCE_KEY;
  // Added to what is already owed, so two changes before the next picture do not cancel each
  // other's key frame.
  inst->carry_flags |= force;
  return STATUS_OK;
}

image_desc* encoder_preview(codec_instance* base) {
  encoder_instance* inst = as_encoder(base);
  if (!inst->cpi) return nullptr;
  const frame_buffer* fb = last_coded_frame(inst->cpi.get());
  // A hidden frame gives no preview. The picture returned otherwise lives in the instance and is
  // overwritten by the next call.
  if (!fb || !inst->cpi->common.hdr.is_shown) return nullptr;
  frame_buffer_as_picture(&inst->preview_img, fb, nullptr);
  return &inst->preview_img;
}

// ---- Controls ----

int set_extra(encoder_instance* inst, const extra_config& next) {
  // The whole configuration is checked again, not just the changed field, because some rules tie
  // fields together, such as sRGB with the profile or the two golden-frame intervals.
  if (const char* msg = validate_config(inst->cfg, next)) return inst->fail(STATUS_BAD_PARAM, msg);
  const extra_config saved = inst->extra;
  inst->extra = next;
  const int res = remap_and_apply(inst);
  if (res != STATUS_OK) inst->extra = saved;
  return res;
}

// Makes one handler per field, all with the signature the control table needs. A negative argument
// for an unsigned field turns into a huge number, so the upper limits in validate_config catch it:
// -1 for sharpness is refused as above 7.
template <class Field, Field extra_config::*member>
int set_field(codec_instance* base, control_arg arg) {
  encoder_instance* inst = as_encoder(base);
  extra_config next = inst->extra;
  next.*member = (Field)arg.value;
  return set_extra(inst, next);
}

int ctrl_not_capable(codec_instance*, control_arg) { return STATUS_NOT_CAPABLE; }
int ctrl_bad_param(codec_instance*, control_arg) { return STATUS_BAD_PARAM; }
int ctrl_unsupported(codec_instance* base, control_arg) {
  return as_encoder(base)->fail(STATUS_FEATURE_UNSUPPORTED, status_text(STATUS_FEATURE_UNSUPPORTED));
}

int ctrl_use_reference(codec_instance* base, control_arg arg) {
  encoder_instance* inst = as_encoder(base);
  // The mask has seven bits, one for each reference, so 127 allows all of them and 0 none.
  if (arg.value < 0 || arg.value >= 128) return STATUS_BAD_PARAM;
  inst->cpi->ref_use_mask = (uint8_t)arg.value;
  return STATUS_OK;
}

int ctrl_set_active_map(codec_instance* base, control_arg arg) {
  encoder_instance* inst = as_encoder(base);
  const auto* a = arg.as<active_map_arg>();
  if (!a) return STATUS_BAD_PARAM;
  compressor* cpi = inst->cpi.get();
  const codec_common& cm = cpi->common;
  if ((int)a->rows != cm.mb_rows || (int)a->cols != cm.mb_cols) return STATUS_BAD_PARAM;
  // No map at all means that every block is active again, so the feature is switched off.
  if (!a->active_map) {
    cpi->amap.enabled = 0;
    cpi->amap.update = 1;
    return STATUS_OK;
  }
  // The caller's map has one entry per macroblock and the compressor's one per cell, four cells to
  // a side. Cell row 5, column 9 takes its value from entry row 1, column 2.
  for (int r = 0; r < cm.cell_rows; ++r)
    for (int c = 0; c < cm.cell_cols; ++c)
      cpi->amap.map[(size_t)r * cm.cell_cols + c] =
          a->active_map[(size_t)(r >> 2) * a->cols + (c >> 2)] ? 0 : INACTIVE_SEGMENT;
  cpi->amap.enabled = 1;
  cpi->amap.update = 1;
  return STATUS_OK;
}

int ctrl_get_active_map(codec_instance* base, control_arg arg) {
  encoder_instance* inst = as_encoder(base);
  const auto* a = arg.as<active_map_arg>();
  if (!a || !a->active_map) return STATUS_BAD_PARAM;
  compressor* cpi = inst->cpi.get();
  const codec_common& cm = cpi->common;
  if ((int)a->rows != cm.mb_rows || (int)a->cols != cm.mb_cols) return STATUS_BAD_PARAM;
  if (!cpi->amap.enabled) {
    std::memset(a->active_map, 1, (size_t)a->rows * a->cols);
    return STATUS_OK;
  }
  // Starts from all inactive; one cell outside the inactive segment is enough to report its whole
  // macroblock as active.
  std::memset(a->active_map, 0, (size_t)a->rows * a->cols);
  for (int r = 0; r < cm.cell_rows; ++r)
    for (int c = 0; c < cm.cell_cols; ++c)
      if (cpi->amap.map[(size_t)r * cm.cell_cols + c] != INACTIVE_SEGMENT)
        a->active_map[(size_t)(r >> 2) * a->cols + (c >> 2)] = 1;
  return STATUS_OK;
}

int ctrl_set_scale_mode(codec_instance* base, control_arg arg) {
  encoder_instance* inst = as_encoder(base);
  const auto* a = arg.as<scaling_mode_arg>();
  if (!a) return STATUS_BAD_PARAM;
  // Modes 0 to 3 stand for 1/1, 4/5, 3/5 and 1/2 of the configured size.
  static const int num[4] = {1, 4, 3, 1}, den[4] = {1, 5, 5, 2};
  const int hm = a->h_scaling_mode, vm = a->v_scaling_mode;
  if (hm < 0 || hm > 3 || vm < 0 || vm > 3) return STATUS_BAD_PARAM;
  compressor* cpi = inst->cpi.get();
  cpi->scaling_h = hm;
  cpi->scaling_v = vm;
  // Rounded up, so a size does not lose its last partial pixel: width 321 in mode 3 gives (321 +
  // 1) / 2 = 161.
  cpi->pending_width = (num[hm] * cpi->oxcf.width + den[hm] - 1) / den[hm];
  cpi->pending_height = (num[vm] * cpi->oxcf.height + den[vm] - 1) / den[vm];
  return STATUS_OK;
}

int ctrl_get_last_q(codec_instance* base, control_arg arg) {
  int* out = arg.as<int>();
  if (!out) return STATUS_BAD_PARAM;
  // A negative index is reported to the caller as 0.
  const int q = as_encoder(base)->cpi->last_qindex;
  *out = q < 0 ? 0 : q;
  return STATUS_OK;
}

int ctrl_get_filter_time(codec_instance* base, control_arg arg) {
  auto* out = arg.as<filter_stage_time>();
  if (!out) return STATUS_BAD_PARAM;
  const loop_filter_times& t = as_encoder(base)->cpi->filters.times;
  *out = filter_stage_time{t.deblock_us, t.cdef_us, t.restoration_us, t.total_us, t.runs};
  return STATUS_OK;
}

int ctrl_get_rate_log(codec_instance* base, control_arg arg) {
  auto* out = arg.as<frame_rate_log>();
  if (!out) return STATUS_BAD_PARAM;
  *out = as_encoder(base)->rate_log;
  return STATUS_OK;
}

int ctrl_get_last_q64(codec_instance* base, control_arg arg) {
  int* out = arg.as<int>();
  if (!out) return STATUS_BAD_PARAM;
  const int q = as_encoder(base)->cpi->last_qindex;
  *out = qindex_to_quantizer(q < 0 ? 0 : q);
  return STATUS_OK;
}

// One control sets two fields, so it cannot use set_field. Both go through set_extra together and
// are accepted or put back as a pair.
int ctrl_render_size(codec_instance* base, control_arg arg) {
  encoder_instance* inst = as_encoder(base);
  const auto* a = arg.as<render_size_arg>();
  if (!a) return STATUS_BAD_PARAM;
  extra_config next = inst->extra;
  next.render_width = a->width;
  next.render_height = a->height;
  return set_extra(inst, next);
}

// Returns null for a slot number out of range and for a slot that holds no buffer, so callers can
// pass on what selector_slot gives them without checking it.
frame_buffer* slot_frame(compressor* cpi, int slot) {
  if (slot < 0 || slot >= REF_SLOTS) return nullptr;
  const int b = cpi->common.slots[slot].buffer;
  return b < 0 ? nullptr : &cpi->common.pool->frames[b].buf;
}

int selector_slot(const compressor* cpi, int selector) { return slot_of(cpi->refs, selector); }

// Copies between a picture and a frame buffer of the same size and format.
bool copy_between(const frame_buffer& src, frame_buffer& dst) {
  if (src.luma_crop_w != dst.luma_crop_w || src.luma_crop_h != dst.luma_crop_h || src.ss_x != dst.ss_x ||
      src.ss_y != dst.ss_y || fb_is_hbd(src) != fb_is_hbd(dst))
    return false;
  // Strides count samples, not bytes, so every offset and row length below is scaled by the sample
  // size.
  const int bytes = fb_is_hbd(src) ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    const int w = fb_crop_w(src, p), h = fb_crop_h(src, p);
    const uint8_t* s = fb_is_hbd(src) ? reinterpret_cast<const uint8_t*>(samples16(fb_plane(src, p)))
                                      : fb_plane(src, p);
    uint8_t* d = fb_is_hbd(dst) ? reinterpret_cast<uint8_t*>(samples16(fb_plane(dst, p))) : fb_plane(dst, p);
    // Row by row, because the two sides may have different strides. Only the visible area is
    // copied; the border of dst stays as it was.
    for (int y = 0; y < h; ++y)
      std::memcpy(d + (size_t)y * fb_stride(dst, p) * bytes, s + (size_t)y * fb_stride(src, p) * bytes,
                  (size_t)w * bytes);
  }
  return true;
}

int ctrl_get_reference(codec_instance* base, control_arg arg) {
  auto* a = arg.as<ref_index_arg>();
  if (!a) return STATUS_BAD_PARAM;
  frame_buffer* fb = slot_frame(as_encoder(base)->cpi.get(), a->index);
  if (!fb) return STATUS_ERROR;
  frame_buffer_as_picture(&a->img, fb, nullptr);
  return STATUS_OK;
}

int ctrl_set_reference(codec_instance* base, control_arg arg) {
  auto* a = arg.as<ref_copy_arg>();
  if (!a) return STATUS_BAD_PARAM;
  compressor* cpi = as_encoder(base)->cpi.get();
  frame_buffer* fb = slot_frame(cpi, selector_slot(cpi, a->selector));
  if (!fb) return STATUS_ERROR;
  frame_buffer pic{};
  picture_as_frame_buffer(&a->img, &pic);
  if (!copy_between(pic, *fb)) return STATUS_ERROR;
  // copy_between left the border with samples of the old picture. Prediction may read there, so it
  // has to be rebuilt from the new edges.
  fb_extend(fb);
  return STATUS_OK;
}

int ctrl_copy_reference(codec_instance* base, control_arg arg) {
  auto* a = arg.as<ref_copy_arg>();
  if (!a) return STATUS_BAD_PARAM;
  compressor* cpi = as_encoder(base)->cpi.get();
  frame_buffer* fb = slot_frame(cpi, selector_slot(cpi, a->selector));
  if (!fb) return STATUS_ERROR;
  frame_buffer pic{};
  picture_as_frame_buffer(&a->img, &pic);
  // The reverse of ctrl_set_reference: the slot is the source and the caller's picture the
  // destination, which must already have the same size, sampling and sample width.
  return copy_between(*fb, pic) ? STATUS_OK : STATUS_ERROR;
}

int ctrl_new_frame_image(codec_instance* base, control_arg arg) {
  auto* img = arg.as<image_desc>();
  if (!img) return STATUS_BAD_PARAM;
  const frame_buffer* fb = last_coded_frame(as_encoder(base)->cpi.get());
  if (!fb) return STATUS_ERROR;
  frame_buffer_as_picture(img, fb, nullptr);
  return STATUS_OK;
}

// The type must be the declared type of the field, as the template takes a pointer to a member of
// exactly that type; a mismatch does not compile.
#define EXTRA(id, type, field) {id, set_field<type, &extra_config::field>}

// Maps control numbers to handlers. The entry with id -1 closes the table, as no length is given
// with it, so new controls go above it.
const control_entry encoder_controls[] = {
    {CTRL_RESERVED_3, ctrl_not_capable},
    {CTRL_USE_REFERENCE, ctrl_use_reference},
    {CTRL_RESERVED_8, ctrl_bad_param},
    {CTRL_SET_ACTIVEMAP, ctrl_set_active_map},
    {CTRL_SET_SCALEMODE, ctrl_set_scale_mode},
    EXTRA(13, int, cpu_used),
    EXTRA(14, unsigned, enable_auto_alt_ref),
    EXTRA(16, unsigned, sharpness),
    EXTRA(17, unsigned, motion_threshold),
    {CTRL_GET_LAST_QUANTIZER, ctrl_get_last_q},
    {CTRL_GET_LAST_QUANTIZER_64, ctrl_get_last_q64},
    EXTRA(21, unsigned, arnr_max_frames),
    EXTRA(22, unsigned, arnr_strength),
    EXTRA(24, int, tune),
    EXTRA(25, unsigned, cq_level),
    EXTRA(26, unsigned, max_intra_rate),
    EXTRA(28, unsigned, max_inter_rate),
    EXTRA(29, unsigned, gf_cbr_boost),
    EXTRA(31, unsigned, lossless),
    EXTRA(32, unsigned, tile_columns),
    EXTRA(33, unsigned, tile_rows),
    EXTRA(34, unsigned, parallel_frames),
    EXTRA(35, int, aq_mode),
    EXTRA(36, unsigned, frame_periodic_boost),
    EXTRA(37, unsigned, noise_sensitivity),
    EXTRA(38, int, content),
    EXTRA(39, int, color_space),
    {CTRL_SET_TRANSFER_FUNCTION, ctrl_unsupported},
    {CTRL_SET_CHROMA_SAMPLE_POSITION, ctrl_unsupported},
    EXTRA(42, unsigned, min_gf_interval),
    EXTRA(43, unsigned, max_gf_interval),
    {CTRL_GET_ACTIVEMAP, ctrl_get_active_map},
    EXTRA(45, int, color_range),
    {CTRL_SET_RENDER_SIZE, ctrl_render_size},
    EXTRA(49, int, superblock_size),
    EXTRA(50, unsigned, enable_auto_bwd_ref),
    EXTRA(51, unsigned, enable_qm),
    EXTRA(52, unsigned, qm_min),
    EXTRA(53, unsigned, qm_max),
    EXTRA(54, unsigned, enable_dist_8x8),
    EXTRA(55, unsigned, num_tile_groups),
    EXTRA(56, unsigned, mtu_size),
    EXTRA(59, unsigned, disable_tempmv),
    EXTRA(60, unsigned, loop_filter_across_tiles_enabled),
    EXTRA(61, unsigned, deltaq_mode),
    EXTRA(63, unsigned, motion_vector_unit_test),
    {CTRL_GET_REFERENCE, ctrl_get_reference},
    {CTRL_SET_REFERENCE, ctrl_set_reference},
    {CTRL_COPY_REFERENCE, ctrl_copy_reference},
    {CTRL_GET_NEW_FRAME_IMAGE, ctrl_new_frame_image},
    EXTRA(CTRL_SET_LOOP_FILTERS_OFF, unsigned, loop_filters_off),
    {CTRL_GET_FILTER_STAGE_TIME, ctrl_get_filter_time},
    {CTRL_GET_FRAME_RATE_LOG, ctrl_get_rate_log},
    {-1, nullptr},
};

#undef EXTRA


}  // namespace

// Affects only encoders created afterwards; those already open keep what they were given. The
// pointer is stored as it is, so the table behind it must outlive its use.
void use_frame_coding_ops(const frame_coding_ops* ops) { ops_override.store(ops); }

// Gives code outside this unit the same mapping the encoder uses, without an instance. The caller
// has to validate first.
int map_encoder_config(const enc_config& cfg, const extra_config& extra, long open_flags, compressor_config* out) {
  return map_config(cfg, extra, open_flags, out);
}

// Steps of four, with the top pinned to the end of the index range: 62 gives 248 and 63 gives 255
// rather than 252. Values outside 0 to 63 are clamped.
int quantizer_to_qindex(int quantizer) {
  if (quantizer <= 0) return 0;
  if (quantizer >= 63) return 255;
  return quantizer * 4;
}

// Finds the lowest quantizer whose index is not below the one given, so it rounds up between
// steps: 5 gives 2, and 249 gives 63. Indexes made by quantizer_to_qindex come back unchanged.
int qindex_to_quantizer(int qindex) {
  for (int i = 0; i < 64; ++i)
    if (quantizer_to_qindex(i) >= qindex) return i;
  return 63;
}

extra_config default_extra_config() {
  // Fields not named below start at zero, which for most of them means off or no limit set.
  extra_config e{};
  e.cpu_used = 0;
  e.enable_auto_alt_ref = 1;
  e.arnr_max_frames = 7;
  e.arnr_strength = 5;
  e.cq_level = 10;
  e.loop_filter_across_tiles_enabled = 1;
  e.qm_min = 5;
  e.qm_max = 9;
  e.num_tile_groups = 1;
  e.parallel_frames = 1;
  e.reserved = 8;
  e.content = ZEB_CONTENT_DEFAULT;
  e.color_space = ZEB_CS_UNKNOWN;
  e.superblock_size = ZEB_SUPERBLOCK_SIZE_DYNAMIC;
  return e;
}

// Returns null when everything is in order, otherwise a constant text for the first rule broken.
// Later checks lean on earlier ones, so the order matters; map_config in turn relies on these
// ranges for its divisions and casts.
const char* validate_config(const enc_config& c, const extra_config& e) {
  if (c.g_w < 1 || c.g_w > 65535) return "g_w out of range [1..65535]";
  if (c.g_h < 1 || c.g_h > 65535) return "g_h out of range [1..65535]";
  // The stream can carry sizes up to 65535, but the encoder's frame state is
  // built for these limits only; beyond them creation would fail as an
  // allocation error that names nothing.
  static_assert(MAX_FRAME_DIM == 16384 && MAX_FRAME_AREA == 33177600, "update the size messages");
  if (c.g_w > MAX_FRAME_DIM) return "g_w out of range [1..16384]";
  if (c.g_h > MAX_FRAME_DIM) return "g_h out of range [1..16384]";
  // The area is limited as well as the sides: 7680x4320 is exactly 33177600 and passes, while
  // 8192x4320 fails although both sides are allowed.
  if ((int64_t)c.g_w * c.g_h > MAX_FRAME_AREA) return "g_w * g_h out of range [..33177600]";
  if (c.g_timebase.den < 1 || c.g_timebase.den > 1000000000) return "g_timebase.den out of range [1..1000000000]";
  if (c.g_timebase.num < 1 || c.g_timebase.num > c.g_timebase.den)
    return "g_timebase.num out of range [1..cfg->g_timebase.den]";
  if (c.g_profile > 3) return "g_profile out of range [..3]";
  if (c.rc_max_quantizer > 63) return "rc_max_quantizer out of range [..63]";
  if (c.rc_min_quantizer > c.rc_max_quantizer) return "rc_min_quantizer out of range [..cfg->rc_max_quantizer]";
  if (e.lossless > 1) return "lossless expected boolean";
  if (e.aq_mode > 3) return "aq_mode out of range [..AQ_MODE_COUNT - 1]";
  if (e.deltaq_mode > 2) return "deltaq_mode out of range [..DELTAQ_MODE_COUNT - 1]";
  if (e.frame_periodic_boost > 1) return "frame_periodic_boost out of range [..1]";
  if (c.g_threads > 64) return "g_threads out of range [..64]";
  if (c.g_lag_in_frames > 25) return "g_lag_in_frames out of range [..MAX_LAG_BUFFERS]";
  if (c.rc_end_usage > 3) return "rc_end_usage out of range [ZEB_VBR..ZEB_Q]";
  if (c.rc_undershoot_pct > 100) return "rc_undershoot_pct out of range [..100]";
  if (c.rc_overshoot_pct > 100) return "rc_overshoot_pct out of range [..100]";
  if (c.rc_2pass_vbr_bias_pct > 100) return "rc_2pass_vbr_bias_pct out of range [..100]";
  if (c.kf_mode > 1) return "kf_mode out of range [ZEB_KF_DISABLED..ZEB_KF_AUTO]";
  if (c.rc_dropframe_thresh > 100) return "rc_dropframe_thresh out of range [..100]";
  if (c.g_pass > 2) return "g_pass out of range [ZEB_RC_ONE_PASS..ZEB_RC_LAST_PASS]";
  if (e.min_gf_interval > 24) return "min_gf_interval out of range [..MAX_LAG_BUFFERS - 1]";
  if (e.max_gf_interval > 24) return "max_gf_interval out of range [..MAX_LAG_BUFFERS - 1]";
  // Zero leaves the interval open and is accepted; 1 is the one small value that is not.
  if (e.max_gf_interval == 1) return "max_gf_interval out of range [2..(MAX_LAG_BUFFERS - 1)]";
  // The two are compared only when both are set, since a zero on either side is no limit.
  if (e.min_gf_interval && e.max_gf_interval && e.max_gf_interval < e.min_gf_interval)
    return "max_gf_interval out of range [extra_cfg->min_gf_interval..(MAX_LAG_BUFFERS - 1)]";
  if (c.rc_resize_mode > 2) return "rc_resize_mode out of range [..RESIZE_MODES - 1]";
  if (c.rc_resize_denominator < 8 || c.rc_resize_denominator > 16)
    return "rc_resize_denominator out of range [SCALE_NUMERATOR..SCALE_NUMERATOR << 1]";
  if (c.rc_resize_kf_denominator < 8 || c.rc_resize_kf_denominator > 16)
    return "rc_resize_kf_denominator out of range [SCALE_NUMERATOR..SCALE_NUMERATOR << 1]";
  // Automatic mode knows two cases: free placement, with a minimum of 0, or a fixed interval, with
  // the minimum equal to the maximum.
  if (c.kf_mode == ZEB_KF_AUTO && c.kf_min_dist != 0 && c.kf_min_dist != c.kf_max_dist)
    return "kf_min_dist not supported in auto mode, use 0 or kf_max_dist instead.";
  if (e.motion_vector_unit_test > 2) return "motion_vector_unit_test out of range [..2]";
  if (e.enable_auto_alt_ref > 2) return "enable_auto_alt_ref out of range [..2]";
  if (e.enable_auto_bwd_ref > 2) return "enable_auto_bwd_ref out of range [..2]";
  // The cast turns negative speeds into large numbers, so a single comparison covers both ends.
  if ((unsigned)e.cpu_used > 8) return "cpu_used out of range [0..8]";
  if (e.noise_sensitivity > 6) return "noise_sensitivity out of range [..6]";
  if (e.superblock_size < 0 || e.superblock_size > 2)
    return "superblock_size out of range [ZEB_SUPERBLOCK_SIZE_64X64..ZEB_SUPERBLOCK_SIZE_DYNAMIC]";
  if (e.tile_columns > 6) return "tile_columns out of range [..6]";
  if (e.tile_rows > 2) return "tile_rows out of range [..2]";
  if (e.loop_filter_across_tiles_enabled > 1) return "loop_filter_across_tiles_enabled out of range [..1]";
  if (e.sharpness > 7) return "sharpness out of range [..7]";
  if (e.loop_filters_off > 7) return "loop_filters_off out of range [..7]";
  if (e.arnr_max_frames > 15) return "arnr_max_frames out of range [..15]";
  if (e.arnr_strength > 6) return "arnr_strength out of range [..6]";
  if (e.cq_level > 63) return "cq_level out of range [..63]";
  if (c.g_bit_depth < 8 || c.g_bit_depth > 12) return "g_bit_depth out of range [ZEB_BITS_8..ZEB_BITS_12]";
  if (c.g_input_bit_depth < 8 || c.g_input_bit_depth > 12) return "g_input_bit_depth out of range [8..12]";
  if (e.content < 0 || e.content > 1) return "content out of range [ZEB_CONTENT_DEFAULT..ZEB_CONTENT_INVALID - 1]";
  if (e.tune == 1) return "Option --tune=ssim is not currently supported in XR1.";
  // The statistics must be whole records, with a closing record that holds the number of frames.
  // For 100 frames there are 101 records, 18584 bytes, and the count in the last one plus 1 must
  // equal 101.
  if (c.g_pass == ZEB_RC_LAST_PASS) {
    const fixed_buf& s = c.rc_twopass_stats_in;
    if (!s.buf) return "rc_twopass_stats_in.buf not set.";
    if (s.sz % STATS_RECORD_BYTES) return "rc_twopass_stats_in.sz indicates truncated packet.";
    const size_t n = s.sz / STATS_RECORD_BYTES;
    if (n < 2) return "rc_twopass_stats_in requires at least two packets.";
    double count;
    // Copied out instead of read through a pointer, as the caller's buffer need not be aligned for
    // a double.
    std::memcpy(&count, static_cast<const uint8_t*>(s.buf) + (n - 1) * STATS_RECORD_BYTES + STATS_FRAME_COUNT_OFFSET,
                sizeof count);
    if ((int64_t)(count + 0.5) + 1 != (int64_t)n) return "rc_twopass_stats_in missing EOS stats packet";
  }
  // Profiles 0 and 1 are limited to 8 bits for both source and stream. Profiles 2 and 3 need a
  // deeper stream, though the source may still have 8 bits.
  if (c.g_profile < 2) {
    if (c.g_bit_depth > 8) return "Codec high bit-depth not supported in profile < 2";
    if (c.g_input_bit_depth > 8) return "Source high bit-depth not supported in profile < 2";
  } else if (c.g_bit_depth == 8) {
    return "Codec bit-depth 8 not supported in profile > 1";
  }
  if (e.color_space < 0 || e.color_space > 7) return "color_space out of range [ZEB_CS_UNKNOWN..ZEB_CS_SRGB]";
  // RGB is coded as 4:4:4, which profiles 0 and 2 cannot carry; in profiles
  // 1 and 3 each picture is checked for 4:4:4 sampling.
  if (e.color_space == ZEB_CS_SRGB && (c.g_profile == 0 || c.g_profile == 2))
    return "color_space ZEB_CS_SRGB not supported in profile 0 or 2";
  if (e.color_range < 0 || e.color_range > 1) return "color_range out of range [0..1]";
  return nullptr;
}

// Writes marker, sizes, marker and returns the length, at most 30 bytes for eight frames. Sizes
// are stored less one, so none may be zero. The last frame is left out because it takes up the
// rest of the packet. Sizes 300 and 20 give the bytes C9 2B 01 C9: 299 needs two bytes, lowest
// first.
size_t write_superframe_index(const uint32_t* sizes, int count, uint8_t* out) {
  uint32_t largest = 0;
  for (int i = 0; i < count - 1; ++i) largest = std::max(largest, sizes[i] - 1);
  // One width serves all entries, so it is chosen by the largest size: up to 255 fits one byte, up
  // to 65535 two.
  int mag = 1;
  while (mag < 4 && largest > (mag == 1 ? 0xFFu : mag == 2 ? 0xFFFFu : 0xFFFFFFu)) ++mag;
  // The top bits are a fixed pattern, the next two hold the width less one, and the low three the
  // frame count less one.
  const uint8_t marker = (uint8_t)(0xC0 | ((mag - 1) << 3) | (count - 1));
  size_t n = 0;
  out[n++] = marker;
  for (int i = 0; i < count - 1; ++i) {
    const uint32_t v = sizes[i] - 1;
    for (int b = 0; b < mag; ++b) out[n++] = (uint8_t)(v >> (8 * b));
  }
  // The closing marker equals the first. Either of them gives the index length, 2 + mag * (count -
  // 1).
  out[n++] = marker;
  return n;
}

const codec_interface xr1_encoder_interface = {
    "Zebvision Project XR1 Encoder " ZEB_VERSION_STRING ZEB_BUILD_SUFFIX,
    CODEC_INTERFACE_VERSION,
    CAP_ENCODER | CAP_PSNR | CAP_HIGHBITDEPTH,
    encoder_create,
    encoder_destroy,
    encoder_controls,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {1, default_configs, encoder_encode, encoder_next_packet, encoder_reconfigure, nullptr, encoder_preview},
};

}  // namespace zeb
