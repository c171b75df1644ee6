// zebdec: decodes an XR1 stream from an IVF or WebM file into Y4M or raw
// planes, or just checks it (--md5).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>

#include "app/codec_list.h"
#include "app/zebdec_usage.h"
#include "codec_api/codec_interface.h"
#include "codec_api/decoder_iface.h"
#include "io/ivf_reader.h"
#include "io/md5.h"
#include "io/output_file.h"
#include "io/webm_reader.h"
#include "io/zebdec_output.h"

namespace zeb {
namespace {

const char* const usage_text = zebdec_usage_text;

struct options {
  const char* input = nullptr;
  const char* output = nullptr;
  bool raw = false;
  bool md5 = false;
  bool quiet = false;
  bool verbose = false;
  bool skip_loop_filter = false;
  long long limit = 0;  // 0 = no limit
  long long skip = 0;
};

// Ends the run: the message is printed where the run is unwound, after the
// progress line, and files this run left incomplete are removed first.
struct run_failure {
  // Owns its text, because fatal formats into a local buffer that is gone once the exception
  // leaves it.
  std::string message;
};

// Exits at once instead of throwing. parse_options is its caller, directly or through parse_count,
// and runs before any file or decoder is open, so there is nothing to release.
[[noreturn]] void usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void usage_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\n%s", usage_text);
  std::exit(EXIT_FAILURE);
}

// Throws to run, which adds the "Fatal: " prefix and the newline, so messages carry neither. Text
// beyond 511 characters is cut off.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fatal(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  throw run_failure{text};
}

// A count as zebenc reads its unsigned options: decimal, the whole text,
// and within 32 bits. name is the argument after its "--" (with any
// "=value"), as zebenc's messages show it.
long long parse_count(const char* value, const char* name) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(value, &end, 10);
  // The test on *value is needed for an empty text: strtoul then stops at the terminator, and *end
  // alone would let it pass as 0. For "12x" end stops at the x, which the message shows.
  if (!*value || *end) usage_error("Option %s: Invalid character '%c'\n", name, *end);
  // Where long has 64 bits, 4294967296 converts without ERANGE and is caught by the UINT_MAX
  // comparison; where it has 32 bits, ERANGE reports it.
  if (errno == ERANGE || v > UINT_MAX) usage_error("Option %s: Value '%s' out of range\n", name, value);
  return (long long)v;
}

// Options may stand before or after the input name, and a repeated option that takes a value keeps
// the last one.
options parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Matches "--limit=5" and "--limit 5" but not "--limits", whose next character is neither '='
    // nor the end. The second form moves i past the value; a failed match leaves i alone, so the
    // tests can be tried in turn.
    auto value_of = [&](const char* name) -> const char* {
      const size_t n = std::strlen(name);
      if (std::strncmp(a, name, n) != 0) return nullptr;
      if (a[n] == '=') return a + n + 1;
      if (a[n] == '\0') {
        if (i + 1 >= argc) usage_error("Error: Option %s requires an argument\n", name);
        return argv[++i];
      }
      return nullptr;
    };
    const char* v;
    const char* name = a[0] == '-' && a[1] == '-' ? a + 2 : a;
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      // Flushes before exiting so that a full disk or closed pipe shows in the exit status rather
      // than being lost in the buffer.
      const bool written = std::fputs(usage_text, stdout) >= 0 && std::fflush(stdout) == 0;
      if (!written) std::fprintf(stderr, "Fatal: Failed to write output file\n");
      std::exit(written ? EXIT_SUCCESS : EXIT_FAILURE);
    } else if (std::strcmp(a, "-o") == 0) {
      if (i + 1 >= argc) usage_error("Error: Option %s requires an argument\n", a);
      o.output = argv[++i];
    } else if ((v = value_of("--output"))) {
      o.output = v;
    } else if (std::strcmp(a, "--rawvideo") == 0) {
      o.raw = true;
    } else if (std::strcmp(a, "--md5") == 0) {
      o.md5 = true;
    } else if (std::strcmp(a, "-q") == 0 || std::strcmp(a, "--quiet") == 0) {
      o.quiet = true;
    } else if (std::strcmp(a, "-v") == 0 || std::strcmp(a, "--verbose") == 0) {
      o.verbose = true;
    } else if (std::strcmp(a, "--skip-loop-filter") == 0) {
      o.skip_loop_filter = true;
    } else if ((v = value_of("--limit"))) {
      o.limit = parse_count(v, name);
    } else if ((v = value_of("--skip"))) {
      o.skip = parse_count(v, name);
    } else if (a[0] == '-' && a[1] != '\0') {
      // A lone "-" is let through to the next branch, as the input name for standard input.
      usage_error("Error: Unrecognized option %s\n", a);
    } else if (!o.input) {
      o.input = a;
    } else {
      usage_error("Error: More than one input file (%s)\n", a);
    }
  }
  if (!o.input) usage_error("Error: No input file given\n");
  return o;
}

// The compressed input, IVF or WebM.
struct input {
  FILE* file = nullptr;
  bool webm = false;
  ivf_file_info ivf{};
  webm_reader* wr = nullptr;
  webm_stream_info wi{};
};

void open_input(input* in, const char* path) {
  in->file = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
  if (!in->file) fatal("Failed to open input file: %s", path);
  // The type is told from the first four bytes. They are handed on to the container reader rather
  // than read again, since standard input may be a pipe that cannot seek back. A shorter input
  // matches neither type.
  uint8_t head[4];
  const size_t got = std::fread(head, 1, sizeof head, in->file);
  static const uint8_t ebml_magic[4] = {0x1A, 0x45, 0xDF, 0xA3};
  const char* error = nullptr;
  if (got == 4 && std::memcmp(head, "DKIF", 4) == 0) {
    error = ivf_read_file_header(in->file, head, got, &in->ivf);
    if (error) fatal("Failed to read input: %s", error);
    // Another codec's frames would only fail later, frame by frame.
    if (in->ivf.fourcc != FOURCC_XR01) fatal("Failed to read input: The IVF stream is not XR1");
  } else if (got == 4 && std::memcmp(head, ebml_magic, 4) == 0) {
    in->webm = true;
    in->wr = webm_open(in->file, head, got, &in->wi, &error);
    if (!in->wr) fatal("Failed to read input: %s", error);
  } else {
    fatal("Unrecognized input file type (not IVF or WebM): %s", path);
  }
}

// 1 frame, 0 end, -1 error (message in *error). Times: IVF timebase units
// or nanoseconds for WebM.
int read_packet(input* in, frame_bytes* out, int64_t* time, const char** error) {
  return in->webm ? webm_read_frame(in->wr, out, time, error) : ivf_read_frame(in->file, out, time, error);
}

// Works on a partly opened input too, as after a failed open_input. The WebM reader goes before
// the file it was opened on, and standard input is left open.
void close_input(input* in) {
  if (in->wr) webm_close(in->wr);
  if (in->file && in->file != stdin) std::fclose(in->file);
}

// Reduces num:den to fit the Y4M header's integers.
void reduce_rate(int64_t num, int64_t den, int* out_num, int* out_den) {
  // A rate that is zero or negative in either part counts as unknown and becomes 30:1.
  if (num <= 0 || den <= 0) {
    *out_num = 30;
    *out_den = 1;
    return;
  }
  // For example, 1000000000:40000000 has the divisor 40000000 and becomes 25:1.
  const int64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  // Halves both sides until they fit, giving up precision. Rounding up keeps a side of 1 from
  // reaching 0: 1:4294967296 becomes 1:1073741824 after two passes.
  while (num > 0x7FFFFFFF || den > 0x7FFFFFFF) {
    num = (num + 1) / 2;
    den = (den + 1) / 2;
  }
  *out_num = (int)std::max<int64_t>(num, 1);
  *out_den = (int)std::max<int64_t>(den, 1);
}

// Frame rate for the Y4M header: what the container says, else the step
// between the first two time stamps, else 30.
void frame_rate_of(const input& in, int64_t t0, int64_t t1, bool have_two, int* num, int* den) {
  // Time stamps are the file's: any two may be far enough apart to overflow.
  int64_t step = 0;
  // A step of 0 stands for unknown. Equal or falling time stamps end up the same way, because the
  // uses below require step > 0.
  if (have_two && __builtin_sub_overflow(t1, t0, &step)) step = 0;
  // WebM sources are tried in order: the stated rate, the default duration, then the step in
  // nanoseconds. A rate of 29.97 is scaled to 29970:1000 and reduced to 2997:100.
  if (in.webm) {
    // Beyond a million per second a rate is no rate; the bound also keeps
    // the conversion below in range.
    if (in.wi.frame_rate > 0 && in.wi.frame_rate < 1e6)
      return reduce_rate((int64_t)(in.wi.frame_rate * 1000 + 0.5), 1000, num, den);
    // The upper bound keeps the conversion to a signed 64-bit value positive. A duration of
    // 40000000 ns gives 25:1.
    if (in.wi.default_duration_ns > 0 && in.wi.default_duration_ns < (1ull << 62))
      return reduce_rate(1000000000, (int64_t)in.wi.default_duration_ns, num, den);
    return reduce_rate(step > 0 ? 1000000000 : 30, step > 0 ? step : 1, num, den);
  }
  const int64_t tb_num = in.ivf.timebase_num, tb_den = in.ivf.timebase_den;
  if (tb_num > 0 && tb_den > 0) {
    // A frame lasts step ticks of tb_num/tb_den seconds, so the rate is the inverse: timebase
    // 1/90000 with step 3000 gives 90000:3000, or 30:1. The bound on step keeps the product within
    // 64 bits. Without a usable step, one tick per frame is assumed.
    if (step > 0 && step < (int64_t(1) << 31)) return reduce_rate(tb_den, tb_num * step, num, den);
    return reduce_rate(tb_den, tb_num, num, den);
  }
  reduce_rate(30, 1, num, den);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// What a run holds; released however the run ends.
struct run_files {
  input in;
  FILE* out = nullptr;
  bool out_created = false;  // this run made the output file
  bool out_has_picture = false;
  codec_handle dec{};

  // Runs when run returns, after its catch block has dealt with the output. Whatever was closed
  // earlier has a null instance or pointer by then and is skipped, so nothing is closed twice.
  ~run_files() {
    if (dec.instance) codec_close(&dec);
    close_input(&in);
    if (out && out != stdout) std::fclose(out);
  }
};

// Keeps one packet of look-ahead: slot 0 is decoded next and slot 1 follows it. Resources that
// must outlive a failure go into f, not into locals, because fatal unwinds this function before
// run cleans up.
void decode_all(const options& o, run_files* f, bool* progress_open) {
  input& in = f->in;
  // Before the input is opened: it would take a closed output's descriptor.
  if (o.output && std::strcmp(o.output, "-") == 0 && fcntl(STDOUT_FILENO, F_GETFD) == -1)
    fatal("Failed to open output file: %s", o.output);
  // Comes before the output is opened, so an input that is missing or of the wrong type leaves an
  // existing output file as it was.
  open_input(&in, o.input);

  if (o.output) {
    // Checked before the output is opened: opening it truncates it.
    if (same_file(identify_file(o.output, STDOUT_FILENO), identify_stream(in.file)))
      fatal("Output file is the input file: %s", o.output);
    f->out = open_output_file(o.output, &f->out_created);
    if (!f->out) fatal("Failed to open output file: %s", o.output);
  }
  FILE* const out = f->out;

  codec_handle& dec = f->dec;
  const dec_config cfg{1, 0, 0, 1};
  // A failed open has already released its instance; status_detail then reads the copy of the text
  // kept in the handle.
  if (decoder_open(&dec, xr1_decoder_interface(), &cfg, 0, DECODER_ABI_VERSION) != STATUS_OK) {
    const char* detail = status_detail(&dec);
    fatal("Failed to initialize decoder: %s%s%s", status_text(&dec), detail ? ": " : "", detail ? detail : "");
  }
  if (o.skip_loop_filter && control_call(&dec, CTRL_DEC_SET_SKIP_LOOP_FILTER, 1) != STATUS_OK)
    fatal("Failed to leave the in-loop filters out");

  frame_bytes packets[2];
  int64_t times[2] = {0, 0};
  int have[2] = {0, 0};
  const char* error = nullptr;
  int frames_in = 0;
  // The frame number is 1-based. Before the loop, slot 1 is frame 0 + 1 + 1 = 2; once frame 1 is
  // decoded, refilling slot 1 reads frame 1 + 1 + 1 = 3.
  auto read_into = [&](int slot) {
    have[slot] = read_packet(&in, &packets[slot], &times[slot], &error);
    if (have[slot] < 0) fatal("Failed to read frame %d: %s", frames_in + 1 + slot, error);
  };
  read_into(0);
  // The second packet is read before decoding starts because the Y4M header may need the step
  // between two time stamps.
  if (have[0] > 0) read_into(1);
  int rate_num = 30, rate_den = 1;
  frame_rate_of(in, times[0], times[1], have[0] > 0 && have[1] > 0, &rate_num, &rate_den);

  md5_state md5;
  md5_init(&md5);
  picture_rows rows;
  long long pictures = 0, written = 0;
  int64_t bytes_in = 0;
  bool header_written = false;
  unsigned out_w = 0, out_h = 0;
  double decode_seconds = 0;
  bool done = false;

  // Drains what the decoder has ready, which may be no picture or several per packet, so skip and
  // limit count pictures rather than packets. With skip 2 and limit 3, pictures 1 and 2 are
  // dropped, 3 to 5 are output, and the fifth sets done.
  auto take_pictures = [&]() {
    frame_cursor cursor = nullptr;
    while (image_desc* img = take_frame(&dec, &cursor)) {
      ++pictures;
      if (pictures <= o.skip) continue;
      if (out) {
        if (!o.raw) {
          // Written late, because size and sample format are known only from the first picture
          // that is output. The stream has this one header, so later pictures must keep its size.
          if (!header_written) {
            // Pictures output with one byte per sample are tagged as 8-bit, whatever their
            // bit_depth says.
            const char* tag = y4m_color_tag((int)img->chroma_shift_x, (int)img->chroma_shift_y,
                                            (unsigned)(output_sample_bytes(img) == 2 ? img->bit_depth : 8));
            if (!tag) fatal("Y4M output cannot hold this picture format");
            out_w = img->show_w;
            out_h = img->show_h;
            if (!y4m_write_stream_header(out, out_w, out_h, rate_num, rate_den, tag))
              fatal("Failed to write output file");
            header_written = true;
          } else if (img->show_w != out_w || img->show_h != out_h) {
            fatal("Picture size changed from %ux%u to %ux%u; Y4M output cannot follow (use --rawvideo)", out_w,
                  out_h, img->show_w, img->show_h);
          }
        }
        if (!write_picture(out, &rows, img, !o.raw)) fatal("Failed to write output file");
        // Set after the write succeeds: if the first picture fails, run still sees an output
        // without pictures and removes it.
        f->out_has_picture = true;
      }
      if (o.md5) md5_picture(&md5, &rows, img);
      ++written;
      if (o.limit && written >= o.limit) {
        done = true;
        break;
      }
    }
  };

  while (!done && have[0] > 0) {
    ++frames_in;
    bytes_in += (int64_t)packets[0].size;
    // Times decode_data alone; reading packets, writing pictures and hashing are left out of the
    // reported speed.
    const auto t = std::chrono::steady_clock::now();
    const int status = decode_data(&dec, packets[0].data.get(), packets[0].size, nullptr, 0);
    decode_seconds += seconds_since(t);
    if (status != STATUS_OK) {
      const char* detail = status_detail(&dec);
      fatal("Failed to decode frame %d: %s%s%s", frames_in, status_text(&dec), detail ? ": " : "",
            detail ? detail : "");
    }
    take_pictures();
    if (!o.quiet) {
      const double fps = decode_seconds > 0 ? frames_in / decode_seconds : 0;
      std::fprintf(stderr, "\rframe %4d %9" PRId64 "B %8.0f us %7.2f fps ", frames_in, bytes_in,
                   decode_seconds * 1e6, fps);
      *progress_open = true;
    }
    // The packet just decoded moves to slot 1, where the next read replaces it. At the end of
    // input have[1] is 0, which becomes have[0] and ends the loop.
    std::swap(packets[0], packets[1]);
    std::swap(times[0], times[1]);
    have[0] = have[1];
    if (have[0] > 0 && !done) read_into(1);
  }
  // With the input used up, an empty call tells the decoder so, and pictures it still held back
  // are taken. After the limit is reached none are wanted.
  if (!done) {
    decode_data(&dec, nullptr, 0, nullptr, 0);
    take_pictures();
  }
  if (!o.quiet) {
    const double fps = decode_seconds > 0 ? frames_in / decode_seconds : 0;
    // The escape sequence erases what is left of a longer progress line. The picture count leaves
    // out skipped ones.
    std::fprintf(stderr, "\rDecoded %d frames, %lld pictures, %" PRId64 " bytes in %.0f us (%.2f fps)\033[K\n",
                 frames_in, written, bytes_in, decode_seconds * 1e6, fps);
    *progress_open = false;
  }
  filter_stage_time ft{};
  // Must come before codec_close, since control_call needs a live instance.
  if (o.verbose && control_call(&dec, CTRL_DEC_GET_FILTER_STAGE_TIME, &ft) == STATUS_OK) {
    const double total_us = decode_seconds * 1e6;
    std::fprintf(stderr,
                 "Filter stage: %" PRId64 " us of %.0f us (%.1f%%): deblocking %" PRId64 ", CDEF %" PRId64
                 ", restoration %" PRId64 " us\n",
                 ft.total_us, total_us, total_us > 0 ? 100.0 * (double)ft.total_us / total_us : 0.0, ft.deblock_us,
                 ft.cdef_us, ft.restoration_us);
  }

  codec_close(&dec);
  if (out) {
    // Cleared first because close_output_file ends the stream even when it reports failure;
    // otherwise the cleanup in run would close it again.
    f->out = nullptr;
    if (!close_output_file(out)) fatal("Failed to write output file");
  }
  if (o.md5) {
    uint8_t digest[16];
    // 32 hexadecimal digits and the terminator.
    char hex[33];
    md5_final(&md5, digest);
    md5_hex(digest, hex);
    // Standard output carries the pictures when they go there.
    FILE* to = out == stdout ? stderr : stdout;
    std::fprintf(to, "%s  %s\n", hex, o.input);
    // The digest may still sit in the stream's buffer, so a write error shows only after the
    // flush.
    if (to == stdout && (std::fflush(stdout) != 0 || std::ferror(stdout)))
      fatal("Failed to write output file");
  }
}

int run(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  // Declared outside the try block so that the handler can still see which output was made and
  // whether it holds a picture.
  run_files files;
  bool progress_open = false;
  try {
    decode_all(o, &files, &progress_open);
    return EXIT_SUCCESS;
  } catch (const run_failure& e) {
    std::fprintf(stderr, "%sFatal: %s\n", progress_open ? "\n" : "", e.message.c_str());
    // An output that never received a picture is removed when this run made it.
    if (files.out_created && !files.out_has_picture) {
      // Closed before removal, and cleared so that the destructor does not close it a second time.
      if (files.out) std::fclose(files.out);
      files.out = nullptr;
      std::remove(o.output);
    }
    return EXIT_FAILURE;
  }
}

}  // namespace
}  // namespace zeb

int main(int argc, char** argv) { return zeb::run(argc, argv); }
