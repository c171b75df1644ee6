/*
 * Runs a whole encode: run_passes parses the arguments, builds a linked list of output streams
 * and, for each pass, opens the input, settles the configurations, opens outputs and codecs, loops
 * over the frames and closes the pass. A frame goes from read_picture through optional widening
 * and scaling to submit_frame, and drain_packets carries the coded data to the file or the
 * statistics store. The steps share one run_context, whose destructor frees what is left. Failures
 * reach zebenc_main as a run_exit exception, but a bad input frame is only remembered until the
 * streams are complete.
 */
#include "app/driver.h"

#include <libyuv/scale.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "app/arg_parse.h"
#include "app/histograms.h"
#include "app/messages.h"
#include "app/options.h"
#include "app/progress.h"
#include "app/reports.h"
#include "app/run_state.h"
#include "io/input_source.h"
#include "io/ivf_writer.h"
#include "io/output_file.h"
#include "io/y4m_reader.h"

namespace zeb {

namespace {

using clock_type = std::chrono::steady_clock;

uint64_t elapsed_us(clock_type::time_point start) {
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start)
      .count();
}

container_config container_of(const enc_config& cfg) {
  return {cfg.g_w, cfg.g_h, cfg.g_timebase.num, cfg.g_timebase.den};
}

bool is_xr1(const global_config& g) { return g.codec->fourcc == FOURCC_XR01; }

// Creates the settings of the next output stream. The first starts from the codec's default
// configuration; a later one copies the options of the stream before it, so "-w 640 -o a -- -o b"
// gives both a width of 640. The output path is cleared and must be given per stream. A statistics
// path is inherited, so a later stream needs its own or settle_stream_configs stops on the
// duplicate.
output_stream* new_stream(const global_config* g, const output_stream* prev) {
  auto* s = new (std::nothrow) output_stream{};
  if (!s) fail("Failed to allocate new stream.");
  if (prev) {
    s->options = prev->options;
    s->index = prev->index + 1;
  } else {
    const int res = default_enc_config(g->codec->iface(), &s->options.cfg, g->usage);
    if (res != STATUS_OK) fail("Failed to get config: %s\n", status_text(res));
    s->options.cfg.g_timebase.den = 1000;
    // 0 means not given; settle_stream_configs fills in the size from the input.
    s->options.cfg.g_w = 0;
    s->options.cfg.g_h = 0;
    s->options.use_webm = 1;
    s->options.stereo_mode = 0;
  }
  s->webm.last_pts_ns = -1;
  s->webm.debug = g->debug;
  s->options.output_path = nullptr;
  s->next = nullptr;
  return s;
}

// The per-pass bookkeeping of the frame loop.
struct pass_state {
  int pass;
  // Includes the skipped frames, so it is also the 1-based number of the last frame read.
  int frames_read;
  int frames_after_skip;
  eta_state eta;
  // Where the pictures of a regular input file start (-1 for standard
  // input and anything that is not a regular file), and how many the file
  // holds once the first one has been read (-1 until known).
  int64_t data_start;
  int64_t input_frames;
  uint64_t encode_us;  // over all streams
};

// Everything one run holds. The destructor releases whatever is still held,
// so a run that ends early (run_exit) leaves nothing behind.
struct run_context {
  global_config g;
  const codec_set* codecs;
  output_stream* streams;
  int stream_count;
  input_source input;
  int raw_format;
  image_desc raw;
  // True when the planes of raw came from picture_alloc and the destructor must free them; it
  // stays false for Y4M input, where the reader fills raw.
  bool raw_allocated;
  // A 16-bit copy of raw, allocated by frame_loop when first needed and reused for later frames
  // and passes.
  image_desc* widened;
  int use_16bit;
  int shift_bits;
  bool profile_upgraded;
  bool first_pass_done;
  // The first input frame that could not be used (1-based), and why. Later
  // passes stop before it; the run ends with the reason once the streams
  // are complete.
  int input_error_frame;
  char input_error[96];

  ~run_context();
};

void close_input(input_source* in);

run_context::~run_context() {
  for (output_stream* s = streams; s;) {
    output_stream* next = s->next;
    if (s->encoder.instance) codec_close(&s->encoder);
    if (s->decoder.instance) codec_close(&s->decoder);
    // The WebM writer is let go before the file it writes to is closed. Standard output stays open
    // because the run does not own it.
    webm_abandon(&s->webm);
    if (s->options.file && s->options.file != stdout) std::fclose(s->options.file);
    store_close(&s->stats, s->stats.pass);
    rate_hist_destroy(s->bitrate_hist);
    picture_free(s->scaled_img);
    delete s;
    s = next;
  }
  close_input(&input);
  if (raw_allocated) picture_free(&raw);
  picture_free(widened);
}

// After a failed run: the output files this run created and could not give
// a single frame go away; files that were there before, standard output and
// devices stay.
void remove_unfinished_outputs(run_context* rc) {
  for (output_stream* s = rc->streams; s; s = s->next) {
    stream_options& o = s->options;
    if (!o.file_created || o.file_has_frame) continue;
    webm_abandon(&s->webm);
    // finish_pass clears the pointer before it reports a failed close, so a file can be closed
    // already and still need removing.
    if (o.file) std::fclose(o.file);
    // Cleared so the destructor does not close the same file a second time.
    o.file = nullptr;
    s->webm.file = nullptr;
    std::remove(o.output_path);
    o.file_created = 0;
  }
}

// Opens the input afresh for each pass and works out its type from the first four bytes. The
// structure is reset apart from the two settings run_passes made. Y4M input takes size, rate,
// aspect, format and depth from its header; raw input keeps the defaults set here and leaves size
// and depth at 0, which tells settle_stream_configs to get them from the streams.
void open_input(run_context* rc) {
  input_source& in = rc->input;
  const char* name = in.file_name;
  const int want_420 = in.want_420;
  in = input_source{};
  in.file_name = name;
  in.want_420 = want_420;
  // POSIX streams are binary already; "b" keeps the intent for other hosts.
  in.file = std::strcmp(name, "-") == 0 ? stdin : std::fopen(name, "rb");
  if (!in.file) fail("Failed to open input file");
  if (fseeko(in.file, 0, SEEK_END) == 0) {
    in.length = ftello(in.file);
    if (in.length < 0) in.length = 0;
    fseeko(in.file, 0, SEEK_SET);
  }
  in.aspect_num = in.aspect_den = 1;
  in.fps_num = 30;
  in.fps_den = 1;
  in.format = rc->raw_format;
  // In raw input these bytes are already picture data. They stay in detect with detect_pos at 0,
  // while the Y4M branch marks them as consumed.
  in.detect_count = std::fread(in.detect, 1, 4, in.file);
  in.detect_pos = 0;
  if (in.detect_count == 4 && std::memcmp(in.detect, "YUV4", 4) == 0) {
    if (y4m_start(&in.y4m, in.file, in.detect, 4, in.want_420) < 0) fail("Unsupported Y4M stream.");
    in.detect_pos = in.detect_count;
    in.file_type = INPUT_Y4M;
    in.width = (unsigned)in.y4m.pic_w;
    in.height = (unsigned)in.y4m.pic_h;
    in.fps_num = in.y4m.fps_n;
    in.fps_den = in.y4m.fps_d;
    in.aspect_num = in.y4m.par_n;
    in.aspect_den = in.y4m.par_d;
    in.format = in.y4m.format;
    in.bit_depth = in.y4m.bit_depth;
  } else if (in.detect_count == 4 && std::memcmp(in.detect, "DKIF", 4) == 0) {
    fail("IVF is not supported as input.");
  } else {
    in.file_type = INPUT_RAW;
  }
}

// The file position of the first picture, when the input is a regular file
// whose size tells how many pictures it holds; -1 otherwise.
int64_t picture_data_start(const input_source& in) {
  struct stat st;
  if (std::strcmp(in.file_name, "-") == 0 || fstat(fileno(in.file), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  // Must run before the first picture is read, while the Y4M position is just past the header. Raw
  // pictures start at 0 although four bytes have already been read for the signature.
  return in.file_type == INPUT_Y4M ? ftello(in.file) : 0;
}

void close_input(input_source* in) {
  if (in->file_type == INPUT_Y4M) y4m_stop(&in->y4m);
  if (in->file && in->file != stdin) std::fclose(in->file);
  // finish_pass closes the input and the destructor calls this again; the null keeps fclose from
  // running twice on one handle.
  in->file = nullptr;
}

enum read_result { READ_PICTURE, READ_END, READ_FAILED };

// Reads input frame number frame (1-based) into the raw picture. A frame
// that will be encoded must hold samples of the input's depth: anything
// above it would be coded as garbage.
read_result read_picture(run_context* rc, int frame, bool encoded) {
  input_source& in = rc->input;
  int res;
  if (in.file_type == INPUT_Y4M) {
    res = y4m_next_picture(&in.y4m, in.file, &rc->raw);
    res = res > 0 ? READ_PICTURE : res == 0 ? READ_END : READ_FAILED;
  } else {
    res = read_raw_frame(&in, &rc->raw);
    res = res == RAW_READ_OK ? READ_PICTURE : res == RAW_READ_END ? READ_END : READ_FAILED;
  }
  if (res == READ_FAILED) {
    // The failure is recorded rather than raised, so frame_loop can flush the encoders and the
    // files are finished with the frames that came before.
    std::snprintf(rc->input_error, sizeof rc->input_error, "Failed to read input frame %d", frame);
  } else if (res == READ_PICTURE && encoded && samples_above_depth(&rc->raw, in.bit_depth)) {
    std::snprintf(rc->input_error, sizeof rc->input_error,
                  "Sample value above the %u-bit range in frame %d", in.bit_depth, frame);
    res = READ_FAILED;
  }
  if (res == READ_FAILED) rc->input_error_frame = frame;
  return (read_result)res;
}

// Raw YV12 is 4:2:0 with the chroma planes swapped in the file: the reader
// swaps them back, so the picture and everything after it is plain I420.
int raw_picture_format(int input_format) {
  return (input_format & ~FMT_FLAG_16BIT) == YV12 ? I420 | (input_format & FMT_FLAG_16BIT)
                                                  : input_format;
}

bool is_420_input(int format) {
  return raw_picture_format(format) == I420 || raw_picture_format(format) == I42016;
}

// Equal names clash, except the null devices that any number of writers
// may share.
bool same_output_name(const char* a, const char* b) {
  return std::strcmp(a, b) == 0 && std::strcmp(a, "/dev/null") != 0 && std::strcmp(a, ":nul") != 0;
}

// No output may be written over the input, and the statistics file may be
// neither (outputs and statistics files are first opened only after this).
void check_file_identities(run_context* rc) {
  const file_identity input = identify_stream(rc->input.file);
  for (output_stream* s = rc->streams; s; s = s->next) {
    const stream_options& o = s->options;
    const file_identity out = identify_file(o.output_path, STDOUT_FILENO);
    if (same_file(out, input)) fail("Stream %d: Output file is the input file", s->index);
    if (!o.stats_path) continue;
    const file_identity stats = identify_file(o.stats_path, -1);
    if (same_file(stats, input)) fail("Stream %d: Stats file is the input file", s->index);
    // Starts from the first stream, not from s: the statistics may clash with the output of any
    // stream, its own included.
    for (output_stream* b = rc->streams; b; b = b->next) {
      if (same_output_name(o.stats_path, b->options.output_path) ||
          same_file(stats, identify_file(b->options.output_path, STDOUT_FILENO)))
        fail("Stream %d: Stats file is the output file of stream %d", s->index, b->index);
    }
  }
}

// Input size, bit depths, profiles and stream sizes for this pass, then the
// checks that must pass before anything is written.
void settle_stream_configs(run_context* rc) {
  input_source& in = rc->input;
  // Raw input has no header, so the first stream with both width and height describes it. The
  // other streams are then scaled from that size.
  if (!in.width || !in.height) {
    for (output_stream* s = rc->streams; s; s = s->next) {
      if (s->options.cfg.g_w && s->options.cfg.g_h) {
        in.width = s->options.cfg.g_w;
        in.height = s->options.cfg.g_h;
        break;
      }
    }
    if (!in.width || !in.height)
      fail("Specify stream dimensions with --width (-w)  and --height (-h)");
  }

  // Raw input reports no depth. A stream that names no input depth is taken to be fed at its
  // coding depth, and above 8 bits the format gains the 16-bit flag before raw is allocated from
  // it.
  if (in.bit_depth == 0) {
    for (output_stream* s = rc->streams; s; s = s->next) {
      enc_config& c = s->options.cfg;
      if (c.g_input_bit_depth == 0) c.g_input_bit_depth = (unsigned)c.g_bit_depth;
      in.bit_depth = c.g_input_bit_depth;
    }
    if (in.bit_depth > 8) in.format |= FMT_FLAG_16BIT;
  } else {
    for (output_stream* s = rc->streams; s; s = s->next)
      s->options.cfg.g_input_bit_depth = in.bit_depth;
  }

  for (output_stream* s = rc->streams; s; s = s->next) {
    enc_config& c = s->options.cfg;
    // The two upgrade steps add up: 10-bit 4:4:4 input with profile 0 goes to 1 here for its
    // format and to 3 below for its depth.
    if (!is_420_input(in.format)) {
      if (c.g_profile == 0) {
        c.g_profile = 1;
        rc->profile_upgraded = true;
      } else if (c.g_profile == 2) {
        c.g_profile = 3;
        rc->profile_upgraded = true;
      }
    }
    // The coding depth is raised, never lowered, to hold the input's samples: 10-bit input with a
    // coding depth of 8 is coded at 10. This comes before the depth test so that the profile
    // follows.
    if (c.g_input_bit_depth > (unsigned)c.g_bit_depth) c.g_bit_depth = (int)c.g_input_bit_depth;
    if (c.g_bit_depth > 8) {
      if (c.g_profile == 0) {
        c.g_profile = 2;
        rc->profile_upgraded = true;
      } else if (c.g_profile == 1) {
        c.g_profile = 3;
        rc->profile_upgraded = true;
      }
    }
    // parse_stream_params chose this from the requested depth. The depth may have risen since, and
    // a stream above 8 bits has a profile above 1 by now.
    if (c.g_profile > 1) s->options.use_16bit = 1;
    if (rc->profile_upgraded && !rc->g.quiet)
      std::fprintf(stderr,
                   "Warning: automatically upgrading to profile %d to match input format.\n",
                   (int)c.g_profile);
  }

  for (output_stream* s = rc->streams; s; s = s->next) {
    enc_config& c = s->options.cfg;
    // A missing side follows the input's shape: 1920x1080 input with a height of 540 gives 540 *
    // 1920 / 1080 = 960. With neither side given the input size is used. The integer division can
    // come out as 0, which the check below catches.
    if (!c.g_w) c.g_w = c.g_h ? c.g_h * in.width / in.height : in.width;
    if (!c.g_h) c.g_h = in.height * c.g_w / in.width;
  }

  for (output_stream* s = rc->streams; s; s = s->next) {
    const enc_config& c = s->options.cfg;
    if (!c.g_w || !c.g_h)
      fail("Stream %d: Specify stream dimensions with --width (-w)  and --height (-h)", s->index);
    if (c.g_input_bit_depth > (unsigned)c.g_bit_depth)
      fail("Stream %d: codec bit depth (%d) less than input bit depth (%d)", s->index,
           c.g_bit_depth, (int)c.g_input_bit_depth);
    // Starting at s itself makes the first round check that s has an output path, before that path
    // is compared with those of later streams. Each pair is compared once.
    for (output_stream* b = s; b; b = b->next) {
      if (!b->options.output_path)
        fail("Stream %d: Output file is required (specify with -o)", b->index);
      if (b == s) continue;
      const char* path = s->options.output_path;
      // Two names for one file (links) clash as much as one name twice.
      if (same_output_name(b->options.output_path, path) || same_file(identify_file(b->options.output_path, STDOUT_FILENO),
                                 identify_file(path, STDOUT_FILENO)))
        fail("Stream %d: duplicate output file (from stream %d)", b->index, s->index);
      const char* stats = s->options.stats_path;
      if (b->options.stats_path && stats &&
          (std::strcmp(b->options.stats_path, stats) == 0 ||
           same_file(identify_file(b->options.stats_path, -1), identify_file(stats, -1))))
        fail("Stream %d: duplicate stats file (from stream %d)", b->index, s->index);
    }
  }

  // With --pass a single pass runs in this process, so the statistics have to go from one run to
  // the next through a file.
  if (rc->g.pass && rc->g.passes == 2) {
    for (output_stream* s = rc->streams; s; s = s->next)
      if (!s->options.stats_path)
        fail_with_usage("Stream %d: Must specify --fpf when --pass=%d and --passes=2\n", s->index,
                        rc->g.pass);
  }
  check_file_identities(rc);

  if (!rc->g.fps_given) {
    rc->g.framerate = {in.fps_num, in.fps_den};
    // The time base is the frame rate turned over, 30/1 giving 1/30, so one frame lasts one tick
    // in submit_frame.
    for (output_stream* s = rc->streams; s; s = s->next)
      s->options.cfg.g_timebase = {rc->g.framerate.den, rc->g.framerate.num};
  }
}

// Prepares each stream's statistics store and, where the pass writes coded frames, its output
// file. Must run before open_codecs, because it puts the pass type and the first-pass statistics
// into the configuration the encoder is opened with.
void open_outputs(run_context* rc, int pass) {
  const global_config& g = rc->g;
  for (output_stream* s = rc->streams; s; s = s->next) {
    stream_options& o = s->options;
    const int opened = o.stats_path ? store_open_file(&s->stats, o.stats_path, pass)
                                    : store_open_memory(&s->stats, pass);
    if (opened == STORE_FATAL) fail("%s", s->stats.error);
    if (opened != STORE_OK) fail("Failed to open statistics store");
    // pass counts from 0: in a two-pass run 0 collects statistics and 1 encodes; with passes at 1
    // the single pass encodes directly.
    o.cfg.g_pass = g.passes == 2 ? (pass ? ZEB_RC_LAST_PASS : ZEB_RC_FIRST_PASS) : ZEB_RC_ONE_PASS;
    if (pass) {
      const stats_bytes b = store_contents(&s->stats);
      // The configuration is given a pointer to the store's bytes, so the store must stay open as
      // long as the encoder; finish_pass closes them in that order.
      o.cfg.rc_twopass_stats_in = {const_cast<uint8_t*>(b.data), b.size};
    }
    s->encode_us = s->bytes_written = 0;
    s->frames_written = 0;
  }

  for (output_stream* s = rc->streams; s; s = s->next) {
    stream_options& o = s->options;
    // A first pass yields statistics alone, so the output file is not opened yet.
    if (o.cfg.g_pass == ZEB_RC_FIRST_PASS) continue;
    bool created = false;
    o.file = open_output_file(o.output_path, &created);
    if (!o.file) fail("Failed to open output file");
    o.file_created = created;
    o.file_has_frame = 0;
    s->ivf_frame = ivf_frame_state{};
    const container_config cc = container_of(o.cfg);
    if (o.use_webm) {
      // This seek moves nothing; it tests whether the file can seek at all, which a pipe cannot.
      if (fseeko(o.file, 0, SEEK_CUR) != 0) fail("WebM output to pipes not supported.");
      s->webm.file = o.file;
      if (webm_begin(&s->webm, cc, o.stereo_mode, g.codec->fourcc, rc->input.aspect_num,
                     rc->input.aspect_den, version_text()) != 0)
        fail("Failed to start WebM output");
    } else if (!ivf_put_file_header(o.file, cc, g.codec->fourcc, 0)) {
      fail("Failed to write output file");
    }
  }
}

// Opens an encoder for each stream, applies its queued controls in order and, when test_decode is
// set, opens a decoder to check the result. For xr1 it also settles whether the whole run feeds
// 16-bit samples.
void open_codecs(run_context* rc) {
  const global_config& g = rc->g;
  static const dec_config check_decoder_config{0, 0, 0, 1};
  for (output_stream* s = rc->streams; s; s = s->next) {
    stream_options& o = s->options;
    long flags = 0;
    if (o.use_16bit) flags |= OPEN_16BIT;
    if (g.output_partitions) flags |= OPEN_PARTITIONS;
    if (g.psnr) flags |= OPEN_PSNR;
    encoder_open(&s->encoder, g.codec->iface(), &o.cfg, flags, ENCODER_ABI_VERSION);
    exit_on_codec_error(&s->encoder, "Failed to initialize encoder");
    for (int i = 0; i < o.control_count; ++i) {
      const control_setting& c = o.controls[i];
      if (control_call(&s->encoder, c.id, c.value) != STATUS_OK) {
        std::fprintf(stderr, "Error: Tried to set control %d = %d\n", c.id, c.value);
        exit_on_codec_error(&s->encoder, "Failed to control codec");
      }
    }
    if (g.test_decode) {
      // A decoder that cannot be created shows up at the first decode.
      const codec_entry* d = find_codec(rc->codecs->decoders, g.codec->name);
      if (d) decoder_open(&s->decoder, d->iface(), &check_decoder_config, 0, DECODER_ABI_VERSION);
    }
  }
  if (is_xr1(g)) {
    for (output_stream* s = rc->streams; s; s = s->next) {
      if (s->options.use_16bit) rc->use_16bit = 1;
      const enc_config& c = s->options.cfg;
      // Profile 0 gets no shift; otherwise it is the difference in depth, so 8-bit input coded at
      // 10 bits gives 2.
      rc->shift_bits = c.g_profile == 0 ? 0 : c.g_bit_depth - (int)c.g_input_bit_depth;
    }
  }
}

// Scales the picture to the stream's size when they differ (4:2:0 only).
const image_desc* scaled_for_stream(output_stream* s, const image_desc* img) {
  const enc_config& c = s->options.cfg;
  if ((img->format & FMT_FLAG_16BIT) && (img->show_w != c.g_w || img->show_h != c.g_h)) {
    if (img->format != I42016) {
      std::fprintf(stderr, "%s can only scale 4:2:0 inputs\n", program_name());
      end_run(EXIT_FAILURE);
    }
    if (!s->scaled_img) s->scaled_img = picture_alloc(nullptr, I42016, c.g_w, c.g_h, 16);
    if (!s->scaled_img) fail("Failed to allocate image");
    image_desc* d = s->scaled_img;
    auto* const* sp = img->planes;
    // Strides are kept in bytes while the 16-bit scaler counts samples, hence the halving: 3840
    // bytes are 1920 samples.
    libyuv::I420Scale_16(reinterpret_cast<const uint16_t*>(sp[PLANE_Y]), img->stride[PLANE_Y] / 2,
                         reinterpret_cast<const uint16_t*>(sp[PLANE_U]), img->stride[PLANE_U] / 2,
                         reinterpret_cast<const uint16_t*>(sp[PLANE_V]), img->stride[PLANE_V] / 2,
                         (int)img->show_w, (int)img->show_h,
                         reinterpret_cast<uint16_t*>(d->planes[PLANE_Y]), d->stride[PLANE_Y] / 2,
                         reinterpret_cast<uint16_t*>(d->planes[PLANE_U]), d->stride[PLANE_U] / 2,
                         reinterpret_cast<uint16_t*>(d->planes[PLANE_V]), d->stride[PLANE_V] / 2,
                         (int)d->show_w, (int)d->show_h, libyuv::kFilterBox);
    img = d;
  }
  // A 16-bit picture scaled above already has the stream's size, so the scaling below is for 8-bit
  // pictures.
  if (img->show_w != c.g_w || img->show_h != c.g_h) {
    if (img->format != I420 && img->format != YV12) {
      std::fprintf(stderr, "%s can only scale 4:2:0 8bpp inputs\n", program_name());
      end_run(EXIT_FAILURE);
    }
    if (!s->scaled_img) s->scaled_img = picture_alloc(nullptr, I420, c.g_w, c.g_h, 16);
    if (!s->scaled_img) fail("Failed to allocate image");
    image_desc* d = s->scaled_img;
    libyuv::I420Scale(img->planes[PLANE_Y], img->stride[PLANE_Y], img->planes[PLANE_U],
                      img->stride[PLANE_U], img->planes[PLANE_V], img->stride[PLANE_V],
                      (int)img->show_w, (int)img->show_h, d->planes[PLANE_Y], d->stride[PLANE_Y],
                      d->planes[PLANE_U], d->stride[PLANE_U], d->planes[PLANE_V],
                      d->stride[PLANE_V], (int)d->show_w, (int)d->show_h, libyuv::kFilterBox);
    img = d;
  }
  return img;
}

// Sends one picture, or null to flush, to a stream's encoder. Time stamps are computed from the
// frame number rather than added up, so rounding errors do not grow: at 30 fps and a time base of
// 1/1000, frame 3 starts at 2000 / 30 = 66 and lasts 34 ticks, because frame 4 starts at 100. The
// cast comes first so that the products are formed in 64 bits.
void submit_frame(output_stream* s, const global_config& g, const image_desc* img, int frame) {
  const enc_config& c = s->options.cfg;
  const int64_t pts = (int64_t)c.g_timebase.den * (frame - 1) * g.framerate.den / c.g_timebase.num /
                      g.framerate.num;
  const int64_t next =
      (int64_t)c.g_timebase.den * frame * g.framerate.den / c.g_timebase.num / g.framerate.num;
  // Scaling is done before the clock starts, so the stream's encode time leaves it out; the pass
  // total in frame_loop includes it.
  if (img) img = scaled_for_stream(s, img);
  const clock_type::time_point start = clock_type::now();
  encode_picture(&s->encoder, img, pts, (unsigned long)(next - pts), 0, g.deadline);
  s->encode_us += elapsed_us(start);
  exit_on_codec_error(&s->encoder, "Stream %d: Failed to encode frame", s->index);
}

// Takes the packets the encoder has ready and sorts them by kind: coded frames go to the output
// file, statistics to the store, PSNR values to running sums. It sets *got_packet for coded frames
// but does not clear it, so the caller can gather the result over several streams.
void drain_packets(output_stream* s, const global_config& g, int* got_packet) {
  stream_options& o = s->options;
  packet_cursor cursor = nullptr;
  while (const codec_packet* pkt = take_packet(&s->encoder, &cursor)) {
    switch (pkt->kind) {
      case PACKET_FRAME: {
        const bool fragment = (pkt->frame.flags & PKT_FLAG_FRAGMENT) != 0;
        // Fragments are left out of the count, so a frame split into parts does not count as
        // several.
        if (!fragment) ++s->frames_written;
        if (!g.quiet) std::fprintf(stderr, " %6luF", (unsigned long)pkt->frame.size);
        rate_hist_update(s->bitrate_hist, &o.cfg, pkt);
        const bool written =
            o.use_webm ? webm_add_frame(&s->webm, container_of(o.cfg), pkt->frame.data,
                                        pkt->frame.size, pkt->frame.pts,
                                        (pkt->frame.flags & PKT_FLAG_KEY) != 0)
                       : ivf_write_frame(o.file, &s->ivf_frame, pkt->frame.data, pkt->frame.size,
                                         pkt->frame.pts, pkt->frame.partition, fragment);
        if (!written) fail("Failed to write output file");
        // From here on remove_unfinished_outputs keeps the file, even if the run fails later.
        o.file_has_frame = 1;
        s->bytes_written += pkt->frame.size;
        *got_packet = 1;
        if (g.test_decode && !s->mismatch_frame) {
          decode_data(&s->decoder, static_cast<const uint8_t*>(pkt->frame.data), pkt->frame.size,
                      nullptr, 0);
          if (s->decoder.status) {
            report_codec_error(&s->decoder, g.test_decode == 1,
                               "Failed to decode frame %d in stream %d", s->frames_written + 1,
                               s->index);
            s->mismatch_frame = s->frames_written + 1;
          }
        }
        break;
      }
      case PACKET_STATS:
        // Counting statistics packets as frames lets the progress line move in a first pass.
        // *got_packet is left alone, so such a pass ends with the first round that has no new
        // picture.
        ++s->frames_written;
        if (store_append(&s->stats, pkt->stats.data, pkt->stats.size) == STORE_FATAL)
          fail("%s", s->stats.error);
        s->bytes_written += pkt->stats.size;
        break;
      case PACKET_PSNR:
        if (g.psnr) {
          s->psnr_sse_sum += pkt->psnr.sse[0];
          s->psnr_sample_sum += pkt->psnr.samples[0];
          for (int i = 0; i < 4; ++i) {
            if (!g.quiet) std::fprintf(stderr, "%.3f ", pkt->psnr.psnr[i]);
            s->psnr_sums[i] += pkt->psnr.psnr[i];
          }
          ++s->psnr_frames;
        }
        break;
      default:
        break;
    }
  }
}

// Rewrites the status line in place by starting with a carriage return. From 10,000,000
// microseconds on, which would need eight digits, the time is shown in milliseconds. A speed below
// one frame per second is given per minute, so 0.5 fps reads as 30.00 fpm.
void print_progress(const run_context& rc, const pass_state& ps) {
  std::fprintf(stderr, "\rPass %d/%d ", ps.pass + 1, rc.g.passes);
  if (rc.stream_count == 1)
    std::fprintf(stderr, "frame %4d/%-4d %7lldB ", ps.frames_read, rc.streams->frames_written,
                 (long long)rc.streams->bytes_written);
  else
    std::fprintf(stderr, "frame %4d ", ps.frames_read);
  const float fps = fps_of(ps.encode_us, ps.frames_after_skip);
  const bool ms = ps.encode_us > 9999999;
  std::fprintf(stderr, "%7lld %s %.2f %s ", (long long)(ms ? ps.encode_us / 1000 : ps.encode_us),
               ms ? "ms" : "us", fps >= 1.0f ? fps : fps * 60, fps >= 1.0f ? "fps" : "fpm");
  print_time("ETA", ps.eta.eta);
}

bool writes_stdout(const run_context& rc) {
  for (const output_stream* s = rc.streams; s; s = s->next)
    if (s->options.file == stdout) return true;
  return false;
}

// One line per frame that the last encode call coded or dropped, for the
// rate-control report script: frame kind, q-index and its range, target and
// size, and the buffer level after the frame.
void print_rate_log(output_stream* s) {
  frame_rate_log log{};
  if (control_call(&s->encoder, CTRL_GET_FRAME_RATE_LOG, &log) != STATUS_OK) return;
  for (int i = 0; i < log.count && i < FRAME_RATE_LOG_SIZE; ++i) {
    const frame_rate_record& r = log.frames[i];
    // The order of the tests decides: flag 8 names an altref only while the frame is hidden, so a
    // shown frame with flags 8 that is no overlay is printed as inter, and a hidden one with flags
    // 2 as hidden.
    const char* kind = r.dropped                     ? "dropped"
                       : (r.flags & 1)               ? "key"
                       : r.overlay                   ? "overlay"
                       : !r.shown && (r.flags & 8)   ? "altref"
                       : !r.shown                    ? "hidden"
                       : (r.flags & 2)               ? "golden"
                                                     : "inter";
    std::fprintf(stderr,
                 "rate stream=%d frame=%d type=%s shown=%d q=%d floor=%d ceiling=%d recodes=%d target=%d "
                 "size=%d bandwidth=%d buffer=%lld optimal=%lld max=%lld\n",
                 s->index, s->frames_coded++, kind, r.shown, r.qindex, r.q_floor, r.q_ceiling, r.recodes,
                 r.target_bits, r.size_bits, r.mean_frame_bits, (long long)r.buffer_level,
                 (long long)r.buffer_optimal, (long long)r.buffer_max);
  }
}

// Drives one pass. Each round reads a picture, submits it to the streams and drains their packets;
// once the input ends, the limit is reached or a frame fails, it goes on with null pictures so the
// encoders hand out what they hold back. The loop ends with the first round that has neither a new
// picture nor a coded frame. Skipped frames are read but go no further.
void frame_loop(run_context* rc, pass_state* ps) {
  const global_config& g = rc->g;
  int have_frame = 1, got_packet = 0;
  while (have_frame || got_packet) {
    // The limit counts skipped frames as well: with a limit of 10 and a skip of 4, frames 5 to 10
    // are coded.
    if (g.limit && ps->frames_read >= (int64_t)g.limit) {
      have_frame = 0;
    } else {
      // Nothing is read at or past a frame that failed: after a framing loss
      // the bytes that follow are no pictures, and a later pass stops where
      // the first one did.
      const int next = ps->frames_read + 1;
      const bool blocked = rc->input_error_frame && next >= rc->input_error_frame;
      have_frame = !blocked && read_picture(rc, next, next > (int64_t)g.skip) == READ_PICTURE;
      ps->frames_read += have_frame;
      // After the first picture the file position shows how many bytes one picture takes, which
      // gives the number of pictures in the file for the ETA.
      if (have_frame && ps->frames_read == 1 && ps->data_start >= 0)
        ps->input_frames = frames_in_file(rc->input.length, ps->data_start, ftello(rc->input.file));
      ps->frames_after_skip = ps->frames_read > (int64_t)g.skip ? ps->frames_read - (int)g.skip : 0;
      if (!g.quiet) print_progress(*rc, *ps);
    }

    if (ps->frames_read > (int64_t)g.skip) {
      const image_desc* picture = &rc->raw;
      // Widening is needed for a depth change and also without one, when a 16-bit run gets 8-bit
      // input.
      if (rc->shift_bits || (rc->use_16bit && rc->input.bit_depth == 8)) {
        if (!rc->widened) {
          rc->widened = picture_alloc(nullptr, rc->raw.format | FMT_FLAG_16BIT, rc->input.width,
                                      rc->input.height, 32);
          if (!rc->widened) fail("Failed to allocate image");
        }
        if (have_frame && widen_samples(rc->widened, &rc->raw, rc->shift_bits) != 0)
          fail("%s", UNSUPPORTED_CONVERSION_TEXT);
        picture = rc->widened;
      }

      const clock_type::time_point start = clock_type::now();
      for (output_stream* s = rc->streams; s; s = s->next) {
        // In a 16-bit run the streams that are not 16-bit get no frames, and the ETA count below
        // leaves them out too.
        if (rc->use_16bit && !s->options.use_16bit) continue;
        submit_frame(s, g, have_frame ? picture : nullptr, ps->frames_read);
      }
      ps->encode_us += elapsed_us(start);

      for (output_stream* s = rc->streams; s; s = s->next) {
        if (s->options.cfg.g_pass == ZEB_RC_FIRST_PASS) continue;
        int q = 0;
        control_call(&s->encoder, CTRL_GET_LAST_QUANTIZER_64, &q);
        exit_on_codec_error(&s->encoder, "Failed to read quantizer");
        if (q >= 0 && q < 64) ++s->counts[q];
        if (s->options.rate_log) print_rate_log(s);
      }

      // Cleared before the streams are drained, so a coded frame from any of them keeps the loop
      // going.
      got_packet = 0;
      for (output_stream* s = rc->streams; s; s = s->next) drain_packets(s, g, &got_packet);

      // Frames out against frames to code, over the streams that get pictures.
      int64_t done = 0;
      int fed = 0;
      for (const output_stream* s = rc->streams; s; s = s->next) {
        if (rc->use_16bit && !s->options.use_16bit) continue;
        ++fed;
        done += s->frames_written;
      }
      const int64_t frames = frames_to_encode(g.limit, g.skip, ps->input_frames);
      // Both sides of the estimate cover all fed streams: 100 frames for 2 streams make a goal of
      // 200, set against the sum of frames written. -1 passes on that the number is unknown.
      update_eta(&ps->eta, frames < 0 ? -1 : frames * fed, done, ps->encode_us);

      if (got_packet && g.test_decode)
        for (output_stream* s = rc->streams; s; s = s->next)
          compare_reconstruction(s, g.test_decode);
    }

    // A failed flush ends the run only if a stream writes its coded data there.
    if (std::fflush(stdout) != 0 && writes_stdout(*rc)) fail("Failed to write output file");
    if (!g.quiet) std::fprintf(stderr, "\033[K");
  }
}

// Prints the closing line of one stream for the pass. For example, 50,000 bytes over 100 frames at
// 30 fps are 400,000 bits, 4,000 bits per frame and 400,000 * 30 / 100 = 120,000 bits per second.
// With no frames after the skip both rates print as 0, which avoids a division by zero.
void print_summary(const run_context& rc, const pass_state& ps, const output_stream* s) {
  const int fas = ps.frames_after_skip;
  const int64_t bits = (int64_t)s->bytes_written * 8;
  const bool ms = s->encode_us > 9999999;
  std::fprintf(stderr,
               "\rPass %d/%d frame %4d/%-4d %7lldB %7lldb/f %7lldb/s %7lld %s (%.2f fps)\033[K\n",
               ps.pass + 1, rc.g.passes, ps.frames_read, s->frames_written,
               (long long)s->bytes_written, fas ? (long long)((uint64_t)bits / (uint64_t)fas) : 0LL,
               fas ? (long long)(bits * rc.g.framerate.num / rc.g.framerate.den / fas) : 0LL,
               (long long)(ms ? s->encode_us / 1000 : s->encode_us), ms ? "ms" : "us",
               fps_of(s->encode_us, fas));
}

// With -v: the share of the encode time the in-loop filter stage took
// (nothing from codecs that do not report it).
void print_filter_stage_time(output_stream* s) {
  filter_stage_time t{};
  if (control_call(&s->encoder, CTRL_GET_FILTER_STAGE_TIME, &t) != STATUS_OK || t.runs == 0) return;
  const uint64_t total = s->encode_us;
  std::fprintf(stderr,
               "Stream %d filter stage: %lld us of %llu us (%.1f%%): deblocking %lld, CDEF %lld, restoration %lld us\n",
               s->index, (long long)t.total_us, (unsigned long long)total,
               total ? 100.0 * (double)t.total_us / (double)total : 0.0, (long long)t.deblock_us, (long long)t.cdef_us,
               (long long)t.restoration_us);
}

// Ends a pass in an order that matters: reports come first because the filter times are asked from
// the open encoders, and the encoders close before the statistics stores whose bytes they were
// given.
void finish_pass(run_context* rc, const pass_state& ps) {
  const global_config& g = rc->g;
  if (rc->stream_count > 1) std::fprintf(stderr, "\n");
  if (!g.quiet)
    for (const output_stream* s = rc->streams; s; s = s->next) print_summary(*rc, ps, s);
  if (g.psnr) {
    for (const output_stream* s = rc->streams; s; s = s->next) {
      // The highest sample value at the input depth: 255 for 8 bits, 1023 for 10.
      const double peak =
          is_xr1(g) ? (double)((1u << s->options.cfg.g_input_bit_depth) - 1) : 255.0;
      print_psnr_summary(s, peak);
    }
  }
  if (g.verbose)
    for (output_stream* s = rc->streams; s; s = s->next) print_filter_stage_time(s);
  for (output_stream* s = rc->streams; s; s = s->next) codec_close(&s->encoder);
  if (g.test_decode)
    for (output_stream* s = rc->streams; s; s = s->next)
      if (s->decoder.instance) codec_close(&s->decoder);
  close_input(&rc->input);
  for (output_stream* s = rc->streams; s; s = s->next) {
    stream_options& o = s->options;
    if (o.cfg.g_pass != ZEB_RC_FIRST_PASS) {
      // The IVF header written at the start had a frame count of 0; the real count is known only
      // now.
      bool ok = o.use_webm ? webm_finish(&s->webm)
                           : ivf_rewrite_file_header(o.file, container_of(o.cfg), g.codec->fourcc,
                                                     (uint32_t)s->frames_written) >= 0;
      // The last buffered bytes reach the file only now.
      ok = close_output_file(o.file) && ok;
      o.file = nullptr;
      s->webm.file = nullptr;
      if (!ok) fail("Failed to write output file");
    }
    if (store_close(&s->stats, g.passes - 1) == STORE_FATAL) fail("%s", s->stats.error);
  }
}

// The run itself; every early end arrives as run_exit.
int run_passes(run_context* rc, int argc, char** argv, const codec_set& codecs) {
  // One argument cannot name both an output and an input.
  if (argc < 3) print_usage_and_exit();

  // The parsers shorten the list in place, so they work on a copy of the pointers and argv stays
  // as it was. The null added next ends their loops.
  std::vector<char*> args(argv + 1, argv + argc);
  args.push_back(nullptr);

  rc->codecs = &codecs;
  global_config& g = rc->g;
  parse_global_config(&g, args.data(), codecs);

  // Ordered to match the numbers parse_global_config puts in input_format, 4 being YV12.
  static const int kRawFormats[] = {I420, I422, I444, I440, YV12};
  rc->raw_format = kRawFormats[g.input_format];

  output_stream* last = nullptr;
  for (;;) {
    // Each round handles one option group. The stream is linked into rc before its options are
    // parsed, so the destructor frees it if parsing ends the run.
    output_stream* s = new_stream(&g, last);
    if (last)
      last->next = s;
    else
      rc->streams = s;
    last = s;
    ++rc->stream_count;
    if (!parse_stream_params(&g, s, args.data())) break;
  }

  // An argument both parsers left is an unknown option if it starts with a dash; a lone "-" names
  // standard input.
  for (char** a = args.data(); *a; ++a)
    if ((*a)[0] == '-' && (*a)[1]) fail_with_usage("Error: Unrecognized option %s\n", *a);

  // --disable-warnings skips the check (and its prompt) altogether.
  if (!g.disable_warnings)
    for (output_stream* s = rc->streams; s; s = s->next)
      check_config_warnings(g.disable_warning_prompt, &g, &s->options.cfg);

  if (!args[0]) print_usage_and_exit();
  rc->input.file_name = args[0];
  rc->input.want_420 = is_xr1(g) ? 0 : 1;

  // A closed standard output cannot be written, and its descriptor number
  // would be handed to the next file opened (the input).
  for (const output_stream* s = rc->streams; s; s = s->next) {
    const char* path = s->options.output_path;
    if (path && std::strcmp(path, "-") == 0 && fcntl(STDOUT_FILENO, F_GETFD) == -1)
      fail("Failed to open output file");
  }

  // --pass=2 starts at index 1 and the break at the end stops after that pass; without --pass the
  // passes run in turn.
  for (int pass = g.pass ? g.pass - 1 : 0; pass < g.passes; ++pass) {
    pass_state ps{};
    ps.pass = pass;
    ps.input_frames = -1;

    open_input(rc);
    ps.data_start = picture_data_start(rc->input);
    settle_stream_configs(rc);
    if (g.verbose && pass == 0)
      for (output_stream* s = rc->streams; s; s = s->next) dump_stream_settings(s, &g, &rc->input);

    // Done once for all passes, but not earlier: the picture size and the frame rate are settled
    // only after the input has been opened.
    if (!rc->first_pass_done) {
      if (rc->input.file_type == INPUT_Y4M) {
        rc->raw = image_desc{};
      } else {
        if (!picture_alloc(&rc->raw, raw_picture_format(rc->input.format), rc->input.width,
                           rc->input.height, 32))
          fail("Failed to allocate image");
        rc->raw_allocated = true;
      }
      for (output_stream* s = rc->streams; s; s = s->next)
        s->bitrate_hist = rate_hist_create(&s->options.cfg, g.framerate);
      rc->first_pass_done = true;
    }

    open_outputs(rc, pass);
    open_codecs(rc);
    frame_loop(rc, &ps);
    finish_pass(rc, ps);
    if (g.pass) break;
  }

  int result = 0;
  // Only mode 1 turns a mismatch into a failing exit code; the frame numbers are combined just to
  // see whether one is nonzero.
  if (g.test_decode == 1)
    for (output_stream* s = rc->streams; s; s = s->next) result |= s->mismatch_frame;

  if (g.q_hist_buckets)
    for (output_stream* s = rc->streams; s; s = s->next)
      print_quantizer_histogram(s->counts, (int)g.q_hist_buckets);
  if (g.rate_hist_buckets)
    for (output_stream* s = rc->streams; s; s = s->next)
      rate_hist_print(s->bitrate_hist, &s->options.cfg, (int)g.rate_hist_buckets);

  // The streams hold every frame before the failed one; the run still failed.
  if (rc->input_error_frame) fail("%s", rc->input_error);
  return result ? 1 : 0;
}

}  // namespace

int zebenc_main(int argc, char** argv, const codec_set& codecs) {
  set_run_context(argv[0], &codecs);
  // Declared outside the try block so that the handler can still reach the streams; the destructor
  // then releases what the cleanup left.
  run_context rc{};
  try {
    return run_passes(&rc, argc, argv, codecs);
  } catch (const run_exit& e) {
    std::fflush(stdout);
    remove_unfinished_outputs(&rc);
    return e.code;
  }
}

}  // namespace zeb
