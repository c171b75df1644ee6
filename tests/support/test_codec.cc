/*
 * Stands in for a real video codec behind the codec interface: no picture is compressed, yet
 * packets, statistics, PSNR and reconstructions come out predictable enough for a test to check.
 * The encoder queues a summary of each source picture and, once its lag is filled or on a flush,
 * writes one summary as a tagged frame whose running index fixes the reconstruction. The decoder
 * parses that frame and rebuilds the same samples from the index alone, so both sides agree unless
 * a mismatch is injected. Behaviour settings are shared by both sides and copied when an instance
 * is created, so a test must set them before opening the codec.
 */
#include "support/test_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "codec_api/packet_list.h"
#include "codec_api/image_desc.h"
#include "platform/mem.h"

namespace zeb::test {

namespace {

// Takes the place of the picture number in the closing statistics record; ordinary records count
// pictures up from 0.
constexpr uint32_t STATS_EOS = 0xFFFFFFFFu;
// A record is a 4-byte tag, a 4-byte picture number and an 8-byte count; emit_stats and the check
// in enc_create must keep to the same layout.
constexpr size_t STATS_RECORD = 16;

// Lowest byte first whatever the host's byte order, so 0x0102 is stored as 02 01 00 00; get32
// reverses it.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }

// The stride counts bytes at both depths, so only the column is doubled for 16-bit samples. The
// memcpy avoids reading a uint16_t through a byte pointer.
uint32_t sample_at(const image_desc* img, int plane, unsigned r, unsigned c) {
  const uint8_t* row = img->planes[plane] + (size_t)r * img->stride[plane];
  if (img->format & FMT_FLAG_16BIT) {
    uint16_t v;
    std::memcpy(&v, row + 2 * (size_t)c, 2);
    return v;
  }
  return row[c];
}

// Overwrites the whole picture from the frame index, so nothing of an earlier frame, or of a
// flipped sample in it, survives into the next one.
void fill_recon(image_desc* img, uint32_t index) {
  const bool hbd = (img->format & FMT_FLAG_16BIT) != 0;
  for (int p = 0; p < 3; ++p) {
    for (unsigned r = 0; r < plane_height_of(img, p); ++r) {
      uint8_t* row = img->planes[p] + (size_t)r * img->stride[p];
      for (unsigned c = 0; c < plane_width_of(img, p); ++c) {
        const uint32_t v = recon_sample(p, r, c, index, hbd);
        if (hbd) {
          const uint16_t s = (uint16_t)v;
          std::memcpy(row + 2 * (size_t)c, &s, 2);
        } else {
          row[c] = (uint8_t)v;
        }
      }
    }
  }
}

// Holds just what the frame payload will carry, so the caller's image need not stay alive while
// the picture waits in the queue.
struct queued_picture {
  int64_t pts;
  uint32_t duration;
  unsigned w, h;
  int format;
  uint32_t first_sample;
  uint32_t checksum;
};

// Packets handed out point into payload and stats, so those two buffers may change only when a new
// encode call has reset the packet list.
struct test_encoder : codec_instance {
  enc_config cfg;
  long flags;
  test_codec_behaviour behaviour;
  std::deque<queued_picture> queue;
  std::vector<std::pair<int, int>> controls;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> stats;
  packet_list packets;
  // Counts emitted frames, while frames_seen counts accepted pictures; with lag, the second runs
  // ahead of the first.
  uint32_t next_index = 0;
  uint32_t frames_seen = 0;
  // Counts encode calls including flushes and failed ones, starting at 1 for the first.
  int calls = 0;
  int last_q = 0;
  bool eos_sent = false;
  image_desc* recon = nullptr;
  bool have_recon = false;
};

// Here frames counts decode calls that carried data, failed ones included, so the frame numbers in
// the behaviour settings start at 1.
struct test_decoder : codec_instance {
  test_codec_behaviour behaviour;
  image_desc* picture = nullptr;
  int frames = 0;
  bool have_picture = false;
};

// The delete goes through the derived type so that the queue, vectors and packet list are
// destroyed with it.
int enc_release(codec_instance* instance) {
  auto* e = static_cast<test_encoder*>(instance);
  picture_free(e->recon);
  delete e;
  return STATUS_OK;
}

// Stores the pointer without copying the text, so detail must outlive the instance; the callers
// pass string literals.
int enc_fail(test_encoder* e, int code, const char* detail) {
  e->error_detail = detail;
  return code;
}

// The instance is attached to the handle before any check runs, so a failed create still leaves
// error_detail reachable there.
int enc_create(codec_handle* ctx, void*) {
  auto* e = new test_encoder();
  e->encoder_count = 1;
  e->cfg = *ctx->config.enc;
  e->flags = ctx->open_flags;
  e->behaviour = test_codec_settings();
  ctx->instance = e;
  // From here on the handle refers to the instance's own copy, so the configuration seen through
  // it is the one enc_encode uses.
  ctx->config.enc = &e->cfg;
  packet_list_reset(&e->packets, 256);
  if (e->cfg.g_w < 1 || e->cfg.g_w > 65535)
    return enc_fail(e, STATUS_BAD_PARAM, "g_w out of range [1..65535]");
  if (e->cfg.g_h < 1 || e->cfg.g_h > 65535)
    return enc_fail(e, STATUS_BAD_PARAM, "g_h out of range [1..65535]");
  if (e->cfg.g_timebase.num < 1 || e->cfg.g_timebase.den < e->cfg.g_timebase.num)
    return enc_fail(e, STATUS_BAD_PARAM, "g_timebase out of range");
  if (e->cfg.g_pass == ZEB_RC_LAST_PASS) {
    const fixed_buf& in = e->cfg.rc_twopass_stats_in;
    if (!in.buf) return enc_fail(e, STATUS_BAD_PARAM, "rc_twopass_stats_in.buf not set.");
    // The smallest valid input is one picture record plus the closing record, 32 bytes.
    if (in.sz % STATS_RECORD || in.sz < 2 * STATS_RECORD)
      return enc_fail(e, STATUS_BAD_PARAM, "rc_twopass_stats_in.sz indicates truncated packet.");
    const uint8_t* last = static_cast<const uint8_t*>(in.buf) + in.sz - STATS_RECORD;
    // The closing record must count the records before it: 64 bytes make 4 records, so its count
    // has to be 3. This matches what the first pass writes on its flush.
    if (std::memcmp(last, "TSTS", 4) != 0 || get32(last + 4) != STATS_EOS ||
        get64(last + 8) != in.sz / STATS_RECORD - 1)
      return enc_fail(e, STATUS_BAD_PARAM, "rc_twopass_stats_in missing EOS stats packet");
  }
  const int fmt = (e->flags & OPEN_16BIT) ? I42016 : I420;
  e->recon = picture_alloc(nullptr, fmt, e->cfg.g_w, e->cfg.g_h, 16);
  if (!e->recon) return enc_fail(e, STATUS_NO_MEMORY, "Failed to allocate recon");
  return STATUS_OK;
}

// Codes the oldest queued picture, so the queue must not be empty. The payload is reused from
// frame to frame, which is why a call may emit one frame at most.
void emit_frame(test_encoder* e) {
  const queued_picture q = e->queue.front();
  e->queue.pop_front();
  const uint32_t index = e->next_index++;
  const size_t controls_bytes = 4 + 8 * e->controls.size();
  // Sizes vary so that a caller cannot rely on a constant one: index 0 gives 100 bytes, index 6
  // gives 178, and index 7 is back at 100.
  size_t size = 100 + 13 * (index % 7);
  // The fixed fields take 36 bytes, then come the control count and 8 bytes per control. Eight
  // recorded controls need 36 + 68 = 104 bytes, which overrides the 100 of index 0.
  if (size < 36 + controls_bytes) size = 36 + controls_bytes;
  // Zero filling also makes the padding after the controls the same on each run.
  e->payload.assign(size, 0);
  uint8_t* p = e->payload.data();
  std::memcpy(p, "TFRM", 4);
  put32(p + 4, index);
  put64(p + 8, (uint64_t)q.pts);
  put32(p + 16, q.duration);
  // Two bytes are enough for each dimension: enc_create limits the configured size to 65535 and
  // enc_encode accepts only pictures of that size.
  p[20] = (uint8_t)q.w;
  p[21] = (uint8_t)(q.w >> 8);
  p[22] = (uint8_t)q.h;
  p[23] = (uint8_t)(q.h >> 8);
  put32(p + 24, (uint32_t)q.format);
  put32(p + 28, q.first_sample);
  put32(p + 32, q.checksum);
  put32(p + 36, (uint32_t)e->controls.size());
  for (size_t i = 0; i < e->controls.size(); ++i) {
    put32(p + 40 + 8 * i, (uint32_t)e->controls[i].first);
    put32(p + 44 + 8 * i, (uint32_t)e->controls[i].second);
  }
  codec_packet pkt{};
  pkt.kind = PACKET_FRAME;
  pkt.frame.data = p;
  pkt.frame.size = size;
  pkt.frame.pts = q.pts;
  pkt.frame.duration = q.duration;
  // A distance of 0 becomes 1, which avoids a modulo by zero and makes each frame a key frame.
  // With a distance of 3, frames 0, 3 and 6 are key.
  const unsigned kf = e->cfg.kf_max_dist ? e->cfg.kf_max_dist : 1;
  pkt.frame.flags = (index % kf == 0) ? (uint32_t)PKT_FLAG_KEY : 0u;
  pkt.frame.partition = -1;
  packet_list_add(&e->packets, &pkt);

  fill_recon(e->recon, index);
  e->have_recon = true;

  if (e->flags & OPEN_PSNR) {
    codec_packet ps{};
    ps.kind = PACKET_PSNR;
    // Chroma dimensions round up for odd sizes. A 320x240 picture has 76800 luma and 2 x 19200
    // chroma samples, so the loop below totals 115200 in entry 0.
    const unsigned cw = (e->cfg.g_w + 1) / 2, ch = (e->cfg.g_h + 1) / 2;
    ps.psnr.samples[1] = e->cfg.g_w * e->cfg.g_h;
    ps.psnr.samples[2] = ps.psnr.samples[3] = cw * ch;
    // The largest sample value at the input depth, 255 for 8 bits.
    const double peak = std::ldexp(1.0, (int)e->cfg.g_input_bit_depth) - 1;
    for (int i = 1; i < 4; ++i) {
      // Frame index i-dependent error; the first frame is exact.
      ps.psnr.sse[i] = (uint64_t)index * (uint64_t)i;
      ps.psnr.samples[0] += ps.psnr.samples[i];
      ps.psnr.sse[0] += ps.psnr.sse[i];
    }
    // Runs after the totals in entry 0 are complete. A zero error would divide by zero, so it
    // reports 100, which is also the cap for tiny errors.
    for (int i = 0; i < 4; ++i) {
      ps.psnr.psnr[i] = ps.psnr.sse[i]
                            ? std::fmin(100.0, 10 * std::log10(ps.psnr.samples[i] * peak * peak /
                                                               (double)ps.psnr.sse[i]))
                            : 100.0;
    }
    packet_list_add(&e->packets, &ps);
  }
}

// Appends one record; enc_encode adds at most one per call, which stays within the space it
// reserved.
void emit_stats(test_encoder* e, uint32_t frame, uint64_t count) {
  const size_t at = e->stats.size();
  e->stats.resize(at + STATS_RECORD);
  uint8_t* r = e->stats.data() + at;
  std::memcpy(r, "TSTS", 4);
  put32(r + 4, frame);
  put64(r + 8, count);
}

// A null img is a flush. Each call first drops the packets of the previous one, even if it then
// fails, so the caller has to read them before calling again.
int enc_encode(codec_instance* instance, const image_desc* img, int64_t pts, unsigned long duration,
               long, unsigned long) {
  auto* e = static_cast<test_encoder*>(instance);
  ++e->calls;
  e->error_detail = nullptr;
  packet_list_reset(&e->packets, 256);
  e->stats.clear();
  e->stats.reserve(2 * STATS_RECORD);  // packets point into it: no reallocation below
  // A setting of 0 never matches, because calls is already at least 1. The injected failure
  // returns before the picture is queued, so that picture is lost to the stream.
  if (e->behaviour.fail_encode_call == e->calls)
    return enc_fail(e, STATUS_ERROR, "injected encode failure");
  if (img) {
    if (img->show_w != e->cfg.g_w || img->show_h != e->cfg.g_h)
      return enc_fail(e, STATUS_BAD_PARAM, "Image size must match encoder init configuration size");
    const bool hbd = (img->format & FMT_FLAG_16BIT) != 0;
    if (hbd != ((e->flags & OPEN_16BIT) != 0))
      return enc_fail(e, STATUS_BAD_PARAM, "Image depth does not match the open flags");
    e->queue.push_back({pts, (uint32_t)duration, img->show_w, img->show_h, img->format,
                        sample_at(img, PLANE_Y, 0, 0), picture_checksum(img)});
    ++e->frames_seen;
  }
  // Changes with each successful call and stays within 0 to 63: call 1 gives 5, call 13 gives 65 %
  // 64 = 1.
  e->last_q = (e->calls * 5) % 64;
  if (e->cfg.g_pass == ZEB_RC_FIRST_PASS) {
    // Statistics only: one record per picture, the end-of-stream record on
    // the first flush.
    if (img) {
      // The first pass codes no frames, so the picture queued above is dropped again.
      e->queue.clear();
      emit_stats(e, e->frames_seen - 1, 1);
    } else if (!e->eos_sent) {
      // The count is the number of pictures seen, which the last pass compares with the number of
      // records. eos_sent keeps further flushes from adding a second closing record.
      emit_stats(e, STATS_EOS, e->frames_seen);
      e->eos_sent = true;
    }
    for (size_t at = 0; at < e->stats.size(); at += STATS_RECORD) {
      codec_packet pkt{};
      pkt.kind = PACKET_STATS;
      pkt.stats.data = e->stats.data() + at;
      pkt.stats.size = STATS_RECORD;
      packet_list_add(&e->packets, &pkt);
    }
    return STATUS_OK;
  }
  const size_t lag = std::min<size_t>(e->cfg.g_lag_in_frames, (size_t)e->behaviour.max_lag);
  // With a lag of 2, the first two pictures give no packet and the third emits the first. After
  // that each flush emits one more, so a caller must keep flushing until a call yields no packet.
  if (!e->queue.empty() && (!img || e->queue.size() > lag)) emit_frame(e);
  return STATUS_OK;
}

// Serves the packets of the latest encode call; the position lives in the caller's cursor.
const codec_packet* enc_next_packet(codec_instance* instance, packet_cursor* cursor) {
  return packet_list_next(&static_cast<test_encoder*>(instance)->packets, cursor);
}

// Reports the value of the last encode call that succeeded, or 0 before the first.
int enc_last_q(codec_instance* instance, control_arg arg) {
  int* out = arg.as<int>();
  if (!out) return STATUS_BAD_PARAM;
  *out = static_cast<test_encoder*>(instance)->last_q;
  return STATUS_OK;
}

// Reports an error until a frame has been emitted; with lag that can be several calls after the
// first picture.
int enc_recon(codec_instance* instance, control_arg arg) {
  auto* e = static_cast<test_encoder*>(instance);
  image_desc* out = arg.as<image_desc>();
  if (!out) return STATUS_BAD_PARAM;
  if (!e->have_recon) return STATUS_ERROR;
  *out = *e->recon;
  // The copy shares the encoder's sample memory, so it must not claim ownership, or freeing it
  // would free the planes under the encoder. Its samples change when the next frame is emitted.
  out->owns_buffer = out->owns_descriptor = 0;
  return STATUS_OK;
}

// Listed in the table for controls that exist but are turned down, so callers can exercise that
// answer.
int enc_refused(codec_instance*, control_arg) { return STATUS_FEATURE_UNSUPPORTED; }

// Handlers do not see the id they were called for: one instantiation per id.
template <int ID>
int record_setting(codec_instance* instance, control_arg arg) {
  if (arg.kind != control_arg::INT) return STATUS_BAD_PARAM;
  // Settings are appended rather than replaced: a control set twice appears twice, in call order,
  // in each later frame's payload.
  static_cast<test_encoder*>(instance)->controls.push_back({ID, arg.value});
  return STATUS_OK;
}

// The interface receives a bare pointer without a length, so the zero entry has to stay last.
constexpr control_entry kEncoderControls[] = {
    {CTRL_GET_LAST_QUANTIZER_64, enc_last_q},
    {CTRL_GET_NEW_FRAME_IMAGE, enc_recon},
    {CTRL_SET_TRANSFER_FUNCTION, enc_refused},
    {CTRL_SET_CHROMA_SAMPLE_POSITION, enc_refused},
    {CTRL_SET_CPUUSED, record_setting<CTRL_SET_CPUUSED>},
    {CTRL_SET_ENABLEAUTOALTREF, record_setting<CTRL_SET_ENABLEAUTOALTREF>},
    {CTRL_SET_SHARPNESS, record_setting<CTRL_SET_SHARPNESS>},
    {CTRL_SET_TUNING, record_setting<CTRL_SET_TUNING>},
    {CTRL_SET_CQ_LEVEL, record_setting<CTRL_SET_CQ_LEVEL>},
    {CTRL_SET_TILE_COLUMNS, record_setting<CTRL_SET_TILE_COLUMNS>},
    {CTRL_SET_COLOR_SPACE, record_setting<CTRL_SET_COLOR_SPACE>},
    {CTRL_SET_AQ_MODE, record_setting<CTRL_SET_AQ_MODE>},
    {0, nullptr},
};

// Fields not set here are zero. Whatever the lag given here, enc_encode still caps it with the
// max_lag setting.
enc_config test_defaults() {
  enc_config c{};
  c.g_threads = 8;
  c.g_w = 320;
  c.g_h = 240;
  c.g_bit_depth = ZEB_BITS_8;
  c.g_input_bit_depth = 8;
  c.g_timebase = {1, 30};
  c.g_lag_in_frames = 17;
  c.rc_resize_denominator = c.rc_resize_kf_denominator = 8;
  c.rc_target_bitrate = 256;
  c.rc_max_quantizer = 63;
  c.rc_undershoot_pct = c.rc_overshoot_pct = 25;
  c.rc_buf_sz = 6000;
  c.rc_buf_initial_sz = 4000;
  c.rc_buf_optimal_sz = 5000;
  c.rc_2pass_vbr_bias_pct = 50;
  c.rc_2pass_vbr_maxsection_pct = 2000;
  c.kf_mode = ZEB_KF_AUTO;
  c.kf_max_dist = 9999;
  return c;
}

const config_entry kDefaults[] = {{0, test_defaults()}};

int dec_release(codec_instance* instance) {
  auto* d = static_cast<test_decoder*>(instance);
  picture_free(d->picture);
  delete d;
  return STATUS_OK;
}

int dec_create(codec_handle* ctx, void*) {
  auto* d = new test_decoder();
  d->behaviour = test_codec_settings();
  ctx->instance = d;
  return STATUS_OK;
}

// Null data is a flush: it succeeds without counting a frame or touching the picture.
int dec_decode(codec_instance* instance, const uint8_t* data, size_t size, void*, long) {
  auto* d = static_cast<test_decoder*>(instance);
  d->error_detail = nullptr;
  if (!data) return STATUS_OK;
  ++d->frames;
  test_frame f;
  // Both the injected failure and a parse error return before the picture is changed, so an
  // earlier picture remains readable through dec_recon.
  if (d->behaviour.fail_decode_frame == d->frames || !parse_test_frame(data, size, &f)) {
    d->error_detail = "Truncated packet";
    return STATUS_FRAME_CORRUPT;
  }
  // decoder_output_8bit makes a 16-bit stream come out as an 8-bit picture, which lets a test
  // compare differing depths.
  const bool hbd = (f.format & FMT_FLAG_16BIT) && !d->behaviour.decoder_output_8bit;
  const int fmt = hbd ? I42016 : I420;
  // The picture is kept while format and size stay the same and replaced when either changes
  // between frames.
  if (!d->picture || d->picture->format != fmt || d->picture->show_w != f.w ||
      d->picture->show_h != f.h) {
    picture_free(d->picture);
    d->picture = picture_alloc(nullptr, fmt, f.w, f.h, 16);
    if (!d->picture) return STATUS_NO_MEMORY;
  }
  fill_recon(d->picture, f.index);
  if (!hbd && (f.format & FMT_FLAG_16BIT)) {
    // An 8-bit view of a 16-bit reconstruction holds its low bits.
    for (int p = 0; p < 3; ++p)
      for (unsigned r = 0; r < plane_height_of(d->picture, p); ++r)
        for (unsigned c = 0; c < plane_width_of(d->picture, p); ++c)
          d->picture->planes[p][(size_t)r * d->picture->stride[p] + c] =
              (uint8_t)recon_sample(p, r, c, f.index, true);
  }
  // Flips the lowest bit of one sample, so this picture differs from the encoder's by exactly 1 at
  // a known place. The configured plane, row and column must lie inside the picture.
  if (d->behaviour.mismatch_frame == d->frames) {
    const int p = d->behaviour.mismatch_plane;
    uint8_t* at = d->picture->planes[p] + (size_t)d->behaviour.mismatch_row * d->picture->stride[p];
    if (hbd) {
      uint16_t v;
      // mismatch_col counts samples, hence the doubling for the byte offset.
      std::memcpy(&v, at + 2 * (size_t)d->behaviour.mismatch_col, 2);
      v ^= 1;
      std::memcpy(at + 2 * (size_t)d->behaviour.mismatch_col, &v, 2);
    } else {
      at[d->behaviour.mismatch_col] ^= 1;
    }
  }
  d->have_picture = true;
  return STATUS_OK;
}

int dec_recon(codec_instance* instance, control_arg arg) {
  auto* d = static_cast<test_decoder*>(instance);
  image_desc* out = arg.as<image_desc>();
  if (!out) return STATUS_BAD_PARAM;
  if (!d->have_picture) return STATUS_ERROR;
  *out = *d->picture;
  // As in enc_recon, the planes stay the decoder's, and the next decode overwrites them.
  out->owns_buffer = out->owns_descriptor = 0;
  return STATUS_OK;
}

constexpr control_entry kDecoderControls[] = {{CTRL_GET_NEW_FRAME_IMAGE, dec_recon}, {0, nullptr}};

codec_interface make_encoder() {
  codec_interface i{};
  i.name = "Test Codec Encoder";
  i.interface_version = CODEC_INTERFACE_VERSION;
  i.capabilities = CAP_ENCODER | CAP_PSNR | CAP_HIGHBITDEPTH;
  i.create = enc_create;
  i.release = enc_release;
  i.controls = kEncoderControls;
  i.enc.default_count = 1;
  i.enc.defaults = kDefaults;
  i.enc.encode = enc_encode;
  i.enc.next_packet = enc_next_packet;
  return i;
}

codec_interface make_decoder() {
  codec_interface i{};
  i.name = "Test Codec Decoder";
  i.interface_version = CODEC_INTERFACE_VERSION;
  i.capabilities = CAP_DECODER;
  i.create = dec_create;
  i.release = dec_release;
  i.controls = kDecoderControls;
  i.dec.decode = dec_decode;
  return i;
}

}  // namespace

// One object for the whole program: a change reaches instances created afterwards, not open ones,
// and stays in force for later tests until it is set back.
test_codec_behaviour& test_codec_settings() {
  static test_codec_behaviour b;
  return b;
}

const codec_interface* test_encoder_interface() {
  static const codec_interface i = make_encoder();
  return &i;
}

const codec_interface* test_decoder_interface() {
  static const codec_interface i = make_decoder();
  return &i;
}

// Each call adds a name and two entries that live until the program ends. A deque does not move
// its elements when it grows at the end, so the name pointers and one-element spans of earlier
// calls stay valid.
codec_set test_codecs(const char* name) {
  static std::deque<std::string> names;  // stable addresses
  static std::deque<codec_entry> entries;
  names.emplace_back(name);
  // The name "xr1" takes the real codec's code; other names share the test code.
  const uint32_t fourcc = std::strcmp(name, "xr1") == 0 ? FOURCC_XR01 : fourcc_of("TST0");
  entries.push_back({names.back().c_str(), fourcc, test_encoder_interface});
  const codec_entry* enc = &entries.back();
  entries.push_back({names.back().c_str(), fourcc, test_decoder_interface});
  const codec_entry* dec = &entries.back();
  return {std::span<const codec_entry>(enc, 1), std::span<const codec_entry>(dec, 1)};
}

// Encoder and decoder both derive their samples here, which is why their pictures agree. Plane 1,
// row 2, column 3, index 10 gives 310 + 8 + 27 = 345, or 345 & 255 = 89 in 8 bits. Successive
// indices shift each sample by 31, so a repeated or skipped frame shows.
uint32_t recon_sample(int plane, unsigned row, unsigned col, uint32_t index, bool high_depth) {
  const uint32_t v = index * 31u + row * (3u + plane) + col * (7u + 2u * plane);
  return high_depth ? v & 1023u : v & 255u;
}

// Hashes by xor and multiply in plane, row and column order, so swapped samples normally change
// the result while bytes beyond the plane width do not count. A sample enters as one value, so
// equal values hash alike at either storage depth.
uint32_t picture_checksum(const image_desc* img) {
  uint32_t h = 2166136261u;
  for (int p = 0; p < 3; ++p)
    for (unsigned r = 0; r < plane_height_of(img, p); ++r)
      for (unsigned c = 0; c < plane_width_of(img, p); ++c)
        h = (h ^ sample_at(img, p, r, c)) * 16777619u;
  return h;
}

// Reads the layout emit_frame writes, and the two must change together. On false, out may already
// be partly filled and should not be used.
bool parse_test_frame(const uint8_t* data, size_t size, test_frame* out) {
  // 40 bytes cover the fixed fields up to and including the control count, so the reads below stay
  // inside the data.
  if (size < 40 || std::memcmp(data, "TFRM", 4) != 0) return false;
  out->index = get32(data + 4);
  out->pts = (int64_t)get64(data + 8);
  out->duration = get32(data + 16);
  out->w = data[20] | data[21] << 8;
  out->h = data[22] | data[23] << 8;
  out->format = (int)get32(data + 24);
  out->first_sample = get32(data + 28);
  out->checksum = get32(data + 32);
  const uint32_t n = get32(data + 36);
  // Dividing the remaining size avoids the overflow that multiplying an arbitrary count could
  // cause. A 56-byte frame has room for (56 - 40) / 8 = 2 controls; bytes left over are padding
  // and are accepted.
  if (n > (size - 40) / 8) return false;
  out->controls.clear();
  for (uint32_t i = 0; i < n; ++i)
    out->controls.push_back({(int)get32(data + 40 + 8 * i), (int)get32(data + 44 + 8 * i)});
  out->size = size;
  return true;
}

}  // namespace zeb::test
