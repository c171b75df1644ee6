/*
 * Parses the YUV4MPEG2 stream header, plans the chroma layout and then reads pictures, filtering
 * chroma down to 4:2:0 where the plan asks for it. y4m_start has to succeed first, as it fixes all
 * sizes and allocates pic_buf for the finished picture and aux_buf for chroma awaiting conversion.
 * Each y4m_next_picture fills these buffers, runs convert_chroma and describes the result in an
 * image_desc. Its planes point into pic_buf, so a picture is valid only until the next read or
 * y4m_stop.
 */
#include "io/y4m_reader.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "io/input_source.h"
#include "platform/mem.h"

namespace zeb {

namespace {

// A number as "%d" reads it: optional white space and sign, then digits.
// Values outside int are refused rather than wrapped.
bool parse_int(const char*& p, int* out) {
  while (std::isspace((unsigned char)*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit((unsigned char)*p)) return false;
  int64_t v = 0;
  while (std::isdigit((unsigned char)*p)) {
    v = v * 10 + (*p++ - '0');
    // Tested after each digit, so v itself cannot overflow. 2147483648 is let through here because
    // it is valid with a minus sign; without one, the later check refuses it.
    if (v > (int64_t)INT_MAX + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX) return false;
  *out = (int)v;
  return true;
}

bool parse_ratio(const char* p, int* num, int* den) {
  // parse_int advances p past the digits, so the colon has to follow the first number directly:
  // "30:1" passes, "30 :1" does not.
  if (!parse_int(p, num) || *p != ':') return false;
  ++p;
  return parse_int(p, den);
}

// Tags are space-separated, a letter followed by its text; unknown letters are
// skipped. Returns 0 or -1.
int parse_tags(y4m_reader* r, const char* tags) {
  // A repeated tag overwrites the earlier value.
  bool got_w = false, got_h = false, got_fps = false, got_interlace = false, got_par = false,
       got_chroma = false;
  const char* p = tags;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    const char* q = p + 1;
    while (*q != '\0' && *q != ' ') ++q;
    switch (*p) {
      case 'W': {
        const char* t = p + 1;
        // Parsing works on a copy of the position and stops at the first non-digit; any text left
        // in the tag is skipped, because the loop continues from q.
        if (!parse_int(t, &r->pic_w)) return -1;
        got_w = true;
        break;
      }
      case 'H': {
        const char* t = p + 1;
        if (!parse_int(t, &r->pic_h)) return -1;
        got_h = true;
        break;
      }
      case 'F':
        if (!parse_ratio(p + 1, &r->fps_n, &r->fps_d)) return -1;
        got_fps = true;
        break;
      case 'A':
        if (!parse_ratio(p + 1, &r->par_n, &r->par_d)) return -1;
        got_par = true;
        break;
      case 'I':
        // A bare "I" stores the space or terminator behind it, which y4m_start then refuses as not
        // progressive.
        r->interlace = p[1];
        got_interlace = true;
        break;
      case 'C': {
        // Length without the tag letter. Up to 15 characters are accepted, which with the
        // terminator takes 16 bytes.
        const size_t n = (size_t)(q - p - 1);
        if (n > 15) return -1;
        std::memcpy(r->chroma_type, p + 1, n);
        r->chroma_type[n] = '\0';
        got_chroma = true;
        break;
      }
      default: break;
    }
    p = q;
  }
  // Width, height and frame rate have no usable default; the other tags do.
  if (!got_w || !got_h || !got_fps) return -1;
  // Sizes beyond the encoder's limits, and rates or aspects that would divide
  // by zero or go negative further on, are refused here, before any
  // allocation depends on them.
  if (r->pic_w < 1 || r->pic_w > Y4M_MAX_SIDE || r->pic_h < 1 || r->pic_h > Y4M_MAX_SIDE) return -1;
  if (r->fps_n <= 0 || r->fps_d <= 0) return -1;
  if (!got_interlace) r->interlace = '?';
  // 0:0 stands for an unknown aspect ratio, and zero terms in the tag itself are accepted as well.
  if (!got_par) r->par_n = r->par_d = 0;
  if (r->par_n < 0 || r->par_d < 0) return -1;
  if (!got_chroma) std::strcpy(r->chroma_type, "420");
  return 0;
}

// Chroma layout of one type: what is read where and how it is converted.
struct chroma_plan {
  // Subsampling factors: 1 is full resolution, 2 half, 4 a quarter. The source factors are 0 for
  // mono, which has no chroma.
  int src_dec_h, src_dec_v, dst_dec_h, dst_dec_v;
  int format, bpp;
  unsigned bit_depth;
  // pic_read bytes go straight into pic_buf and aux_read bytes to the start of aux_buf. Whatever
  // aux_size adds beyond aux_read is scratch space for two-step conversions.
  size_t pic_read, aux_read, aux_size;
  int conversion;
};

// Returns 0, or -1 after printing why the type is refused.
int plan_chroma(const char* type, size_t w, size_t h, int want_420, chroma_plan* c) {
  // Odd sizes round up, so a width of 5 has 3 chroma columns.
  const size_t cw2 = (w + 1) / 2, ch2 = (h + 1) / 2;
  const size_t luma = w * h;
  *c = chroma_plan{2, 2, 2, 2, I420, 12, 8, 0, 0, 0, Y4M_DIRECT};
  auto is = [type](const char* name) { return std::strcmp(type, name) == 0; };
  auto high_depth = [&](int format, int bpp10, int bpp12) {
    // High bit depths have no conversion, so they are refused whenever 4:2:0 is demanded, 420p10
    // and 420p12 included.
    if (want_420) {
      std::fprintf(stderr, "Unsupported conversion from %s to 420jpeg\n", type);
      return -1;
    }
    // The names that reach this point end in p10 or p12, so the last character tells the depth.
    const bool twelve = type[std::strlen(type) - 1] == '2';
    c->format = format;
    c->bpp = twelve ? bpp12 : bpp10;
    c->bit_depth = twelve ? 12 : 10;
    return 0;
  };
  if (is("420") || is("420jpeg")) {
    c->pic_read = luma + 2 * cw2 * ch2;
  } else if (is("420p10") || is("420p12")) {
    if (high_depth(I42016, 15, 18)) return -1;
    c->pic_read = 2 * (luma + 2 * cw2 * ch2);
  } else if (is("420mpeg2")) {
    c->pic_read = luma;
    // One filter pass writes directly into the picture, so no scratch is needed.
    c->aux_read = c->aux_size = 2 * cw2 * ch2;
    c->conversion = Y4M_RESITE_420MPEG2;
  } else if (is("420paldv")) {
    c->pic_read = luma;
    c->aux_read = 2 * cw2 * ch2;
    // Two chroma planes as read plus one plane of scratch: a 4x4 picture reads 8 bytes and
    // allocates 12.
    c->aux_size = 3 * cw2 * ch2;
    c->conversion = Y4M_RESITE_420PALDV;
  } else if (is("422jpeg")) {
    c->src_dec_v = 1;
    c->pic_read = luma;
    c->aux_read = c->aux_size = 2 * cw2 * h;
    c->conversion = Y4M_DECIMATE_422JPEG;
  } else if (is("422")) {
    c->src_dec_v = 1;
    if (want_420) {
      c->pic_read = luma;
      c->aux_read = 2 * cw2 * h;
      // Scratch for one chroma plane that is filtered horizontally but still has its full height.
      c->aux_size = c->aux_read + cw2 * h;
      c->conversion = Y4M_RESITE_DECIMATE_422;
    } else {
      c->dst_dec_v = 1;
      c->format = I422;
      c->bpp = 16;
      c->pic_read = h * (w + 2 * cw2);
    }
  } else if (is("422p10") || is("422p12")) {
    c->src_dec_v = c->dst_dec_v = 1;
    if (high_depth(I42216, 20, 24)) return -1;
    c->pic_read = 2 * h * (w + 2 * cw2);
  } else if (is("411")) {
    c->src_dec_h = 4;
    c->src_dec_v = 1;
    c->pic_read = luma;
    // Each source row has a quarter of the width, rounded up: a width of 10 gives 3 columns, later
    // widened to 5.
    c->aux_read = 2 * ((w + 3) / 4) * h;
    c->aux_size = c->aux_read + cw2 * h;
    c->conversion = Y4M_UPSAMPLE_DECIMATE_411;
  } else if (is("444") || is("444alpha")) {
    const bool alpha = is("444alpha");
    c->src_dec_h = c->src_dec_v = 1;
    if (want_420) {
      c->pic_read = luma;
      // The alpha plane is read along to stay in step with the stream, but convert_chroma does not
      // use it.
      c->aux_read = (alpha ? 3 : 2) * luma;
      c->aux_size = c->aux_read + cw2 * h;
      c->conversion = Y4M_DECIMATE_444;
    } else {
      c->dst_dec_h = c->dst_dec_v = 1;
      c->format = alpha ? I444A : I444;
      c->bpp = alpha ? 32 : 24;
      c->pic_read = (alpha ? 4 : 3) * luma;
    }
  } else if (is("444p10") || is("444p12")) {
    c->src_dec_h = c->src_dec_v = c->dst_dec_h = c->dst_dec_v = 1;
    if (high_depth(I44416, 30, 36)) return -1;
    c->pic_read = 6 * luma;
  } else if (is("mono")) {
    c->src_dec_h = c->src_dec_v = 0;
    // Only luma is in the stream. The target stays 4:2:0, and convert_chroma fills in the two
    // missing planes.
    c->pic_read = luma;
    c->conversion = Y4M_MONO;
  } else {
    std::fprintf(stderr, "Unknown chroma sampling type: %s\n", type);
    return -1;
  }
  return 0;
}

inline uint8_t clamp_sample(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }
inline int clamp_index(int i, int last) { return i < 0 ? 0 : i > last ? last : i; }

// Each set of taps sums to 128, so flat areas keep their value: 200 * 128 + 64 = 25664, and
// shifting right by 7 gives 200.
const int RESITE_TAPS[6] = {4, -17, 114, 35, -9, 1};       // positions -2..+3
// RESITE_TAPS in reverse order: the same shift in the opposite direction.
const int PALDV_U_TAPS[6] = {1, -9, 35, 114, -17, 4};      // rows -3..+2
const int DECIMATE_TAPS[6] = {3, -17, 78, 78, -17, 3};     // 2i-2..2i+3
const int UP411_EVEN_TAPS[4] = {1, 110, 18, -1};           // positions -1..+2
const int UP411_ODD_TAPS[4] = {-3, 50, 86, -5};

// Every filter rounds its 7-bit fixed-point sum and clamps to 8 bits; samples
// outside the plane repeat the nearest edge.
void filter_h6(uint8_t* dst, const uint8_t* src, int w, int h, const int* taps, int first) {
  // dst and src must not overlap, since the taps reach back to samples an in-place pass would
  // already have replaced.
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + (size_t)y * w;
    uint8_t* d = dst + (size_t)y * w;
    for (int x = 0; x < w; ++x) {
      int sum = 64;
      // With first = -2, x = 0 asks for columns -2 to 3; the two negative ones read column 0.
      for (int k = 0; k < 6; ++k) sum += taps[k] * s[clamp_index(x + first + k, w - 1)];
      d[x] = clamp_sample(sum >> 7);
    }
  }
}

void filter_v6(uint8_t* dst, const uint8_t* src, int w, int h, const int* taps, int first) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* rows[6];
    // Rows are clamped once per output line, which leaves the inner loop free of edge tests.
    for (int k = 0; k < 6; ++k) rows[k] = src + (size_t)clamp_index(y + first + k, h - 1) * w;
    uint8_t* d = dst + (size_t)y * w;
    for (int x = 0; x < w; ++x) {
      int sum = 64;
      for (int k = 0; k < 6; ++k) sum += taps[k] * rows[k][x];
      d[x] = clamp_sample(sum >> 7);
    }
  }
}

// h rows in, (h + 1) / 2 rows out.
void decimate_v(uint8_t* dst, const uint8_t* src, int w, int h) {
  const int out_h = (h + 1) / 2;
  for (int i = 0; i < out_h; ++i) {
    const uint8_t* rows[6];
    // The two heavy taps fall on rows 2i and 2i+1, so the result lies midway between them. With 5
    // rows, i = 2 asks for rows 2 to 7, and the last three repeat row 4.
    for (int k = 0; k < 6; ++k) rows[k] = src + (size_t)clamp_index(2 * i - 2 + k, h - 1) * w;
    uint8_t* d = dst + (size_t)i * w;
    for (int x = 0; x < w; ++x) {
      int sum = 64;
      for (int k = 0; k < 6; ++k) sum += DECIMATE_TAPS[k] * rows[k][x];
      d[x] = clamp_sample(sum >> 7);
    }
  }
}

// w columns in, (w + 1) / 2 out.
void decimate_h(uint8_t* dst, const uint8_t* src, int w, int h) {
  const int out_w = (w + 1) / 2;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + (size_t)y * w;
    // Output rows are packed at the halved width, so source and destination advance by different
    // strides.
    uint8_t* d = dst + (size_t)y * out_w;
    for (int i = 0; i < out_w; ++i) {
      int sum = 64;
      for (int k = 0; k < 6; ++k) sum += DECIMATE_TAPS[k] * s[clamp_index(2 * i - 2 + k, w - 1)];
      d[i] = clamp_sample(sum >> 7);
    }
  }
}

// Doubles the width of 4:1:1 chroma: src_w columns in, out_w (<= 2 src_w) out.
void upsample_411(uint8_t* dst, const uint8_t* src, int src_w, int out_w, int h) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + (size_t)y * src_w;
    uint8_t* d = dst + (size_t)y * out_w;
    for (int x = 0; x < out_w; ++x) {
      // Even columns lie near source column i, odd ones between i and i + 1. For x = 5, i is 2 and
      // the odd taps cover columns 1 to 4.
      const int* taps = (x & 1) ? UP411_ODD_TAPS : UP411_EVEN_TAPS;
      const int i = x >> 1;
      int sum = 64;
      for (int k = 0; k < 4; ++k) sum += taps[k] * s[clamp_index(i - 1 + k, src_w - 1)];
      d[x] = clamp_sample(sum >> 7);
    }
  }
}

void convert_chroma(y4m_reader* r) {
  const int w = r->pic_w, h = r->pic_h;
  const int cw2 = (w + 1) / 2, ch2 = (h + 1) / 2;
  uint8_t* dst_u = r->pic_buf + (size_t)w * h;
  // The planes written here have 4:2:0 size in all conversions; layouts kept as they are use
  // Y4M_DIRECT and leave through the default case.
  const size_t dst_plane = (size_t)cw2 * ch2;
  // Holds one intermediate plane and is reused for V once U is finished.
  uint8_t* scratch = r->aux_buf + r->aux_read_size;
  for (int p = 0; p < 2; ++p) {
    uint8_t* dst = dst_u + p * dst_plane;
    switch (r->conversion) {
      case Y4M_RESITE_420MPEG2:
        filter_h6(dst, r->aux_buf + p * dst_plane, cw2, ch2, RESITE_TAPS, -2);
        break;
      case Y4M_RESITE_420PALDV:
        filter_h6(scratch, r->aux_buf + p * dst_plane, cw2, ch2, RESITE_TAPS, -2);
        // In this layout U and V are sited on different lines, so their vertical shifts go in
        // opposite directions.
        if (p == 0)
          filter_v6(dst, scratch, cw2, ch2, PALDV_U_TAPS, -3);
        else
          filter_v6(dst, scratch, cw2, ch2, RESITE_TAPS, -2);
        break;
      case Y4M_DECIMATE_422JPEG:
        decimate_v(dst, r->aux_buf + p * (size_t)cw2 * h, cw2, h);
        break;
      case Y4M_RESITE_DECIMATE_422:
        // The horizontal pass keeps all h rows, since the decimation after it needs them as input.
        filter_h6(scratch, r->aux_buf + p * (size_t)cw2 * h, cw2, h, RESITE_TAPS, -2);
        decimate_v(dst, scratch, cw2, h);
        break;
      case Y4M_UPSAMPLE_DECIMATE_411: {
        const int c4 = (w + 3) / 4;
        // Widening to cw2 columns first gives decimate_v the width of the target plane.
        upsample_411(scratch, r->aux_buf + p * (size_t)c4 * h, c4, cw2, h);
        decimate_v(dst, scratch, cw2, h);
        break;
      }
      case Y4M_DECIMATE_444:
        // Halving the width first makes the intermediate plane cw2 * h bytes, which is what
        // plan_chroma reserved.
        decimate_h(scratch, r->aux_buf + p * (size_t)w * h, w, h);
        decimate_v(dst, scratch, cw2, h);
        break;
      case Y4M_MONO:
        // 128 is neutral chroma, so the picture shows as grey.
        std::memset(dst, 128, dst_plane);
        break;
      default: return;
    }
  }
}

}  // namespace

int y4m_start(y4m_reader* r, FILE* file, const uint8_t* already, size_t count, int want_420) {
  // Buffers of an earlier use are not freed here, so y4m_stop has to come before a restart. The
  // zeroed pointers also let the failure path below call y4m_stop at any stage of the allocation.
  std::memset(r, 0, sizeof *r);
  // The header line is at most 78 characters and its newline.
  char line[80];
  if (count > 79) return -1;
  size_t len = 0;
  bool ended = false;
  for (size_t i = 0; i < count; ++i) {
    if (ended) return -1;  // detection read past the header: those bytes cannot be put back
    if (already[i] == '\n')
      ended = true;
    else
      line[len++] = (char)already[i];
  }
  // total counts every byte including the newline, so the newline has to be among the first 79.
  // That leaves at most 78 characters and room for the terminator.
  for (size_t total = count; !ended && total < 79; ++total) {
    char c;
    if (!read_with_retry(&c, 1, file)) return -1;
    if (c == '\n')
      ended = true;
    else
      line[len++] = c;
  }
  if (!ended) {
    std::fprintf(stderr, "Error parsing header; not a YUV2MPEG2 file?\n");
    return -1;
  }
  line[len] = '\0';
  if (len < 8 || std::memcmp(line, "YUV4MPEG", 8) != 0) {
    std::fprintf(stderr, "Incomplete magic for YUV4MPEG file.\n");
    return -1;
  }
  // A different version digit is only reported; parsing goes on.
  if (line[8] != '2') std::fprintf(stderr, "Incorrect YUV input file version; YUV4MPEG2 required.\n");
  // Skips the magic and the version digit. A line of just eight characters yields an empty tag
  // string, which fails for lack of a size.
  if (parse_tags(r, line + (len > 8 ? 9 : len)) != 0) {
    std::fprintf(stderr, "Error parsing YUV4MPEG2 header.\n");
    return -1;
  }
  // An unknown or absent interlace tag is accepted with a warning, while any value other than 'p'
  // is refused.
  if (r->interlace == '?') {
    std::fprintf(stderr,
                 "Warning: Input video interlacing format unknown; assuming progressive scan.\n");
  } else if (r->interlace != 'p') {
    std::fprintf(stderr, "Input video is interlaced; Only progressive scan handled.\n");
    return -1;
  }
  chroma_plan c;
  const size_t w = (size_t)r->pic_w, h = (size_t)r->pic_h;
  if (plan_chroma(r->chroma_type, w, h, want_420, &c) != 0) return -1;
  r->src_dec_h = c.src_dec_h;
  r->src_dec_v = c.src_dec_v;
  r->dst_dec_h = c.dst_dec_h;
  r->dst_dec_v = c.dst_dec_v;
  r->format = c.format;
  r->bpp = c.bpp;
  r->bit_depth = c.bit_depth;
  r->conversion = c.conversion;
  r->pic_read_size = c.pic_read;
  r->aux_read_size = c.aux_read;
  r->aux_size = c.aux_size;
  // Luma plus two chroma planes rounded up: 5x3 in 4:2:0 takes 15 + 2 * 3 * 2 = 27 bytes, or 54 at
  // a high bit depth.
  size_t size = w * h + 2 * ((w + c.dst_dec_h - 1) / c.dst_dec_h) * ((h + c.dst_dec_v - 1) / c.dst_dec_v);
  if (c.bit_depth > 8) size *= 2;
  // A fourth (alpha) plane is read as well: the buffer must hold all of it.
  if (size < c.pic_read) size = c.pic_read;
  r->pic_size = size;
  r->pic_buf = static_cast<uint8_t*>(block_alloc(size));
  if (r->aux_size) r->aux_buf = static_cast<uint8_t*>(block_alloc(r->aux_size));
  if (!r->pic_buf || (r->aux_size && !r->aux_buf)) {
    // Frees whichever of the two buffers was obtained.
    y4m_stop(r);
    return -1;
  }
  return 0;
}

int y4m_next_picture(y4m_reader* r, FILE* file, image_desc* pic) {
  // Five letters and the character behind them, which is a newline or the space before parameters.
  char frame[6];
  size_t got = 0;
  if (!read_with_retry(frame, 6, file, &got)) {
    // Only a clean end between pictures ends the input; part of a frame
    // header is a picture cut short.
    if (got == 0 && std::feof(file) && !std::ferror(file)) return 0;
    std::fprintf(stderr, "Error reading Y4M frame data.\n");
    return -1;
  }
  if (std::memcmp(frame, "FRAME", 5) != 0 || (frame[5] != ' ' && frame[5] != '\n')) {
    std::fprintf(stderr, "Loss of framing in Y4M input data\n");
    return -1;
  }
  if (frame[5] != '\n') {
    // Frame parameters carry nothing this reader uses.
    int skipped = 0;
    char c = 0;
    while (skipped < 79 && read_with_retry(&c, 1, file) && c != '\n') ++skipped;
    // The count reaches 79 only if no newline turned up. When the input ends first, the loop also
    // stops, and the picture read below meets the same end.
    if (skipped == 79) {
      std::fprintf(stderr, "Error parsing Y4M frame header\n");
      return -1;
    }
  }
  // Planes follow each other in the stream with luma first, so pic_buf has to be filled before
  // aux_buf.
  if (!read_with_retry(r->pic_buf, r->pic_read_size, file) ||
      (r->aux_read_size && !read_with_retry(r->aux_buf, r->aux_read_size, file))) {
    std::fprintf(stderr, "Error reading Y4M frame data.\n");
    return -1;
  }
  // Chroma in aux_buf reaches the picture only here, after both reads have succeeded.
  convert_chroma(r);

  std::memset(pic, 0, sizeof *pic);
  const unsigned w = (unsigned)r->pic_w, h = (unsigned)r->pic_h;
  const size_t bytes = r->bit_depth > 8 ? 2 : 1;
  const unsigned cw = (w + r->dst_dec_h - 1) / r->dst_dec_h;
  const unsigned ch = (h + r->dst_dec_v - 1) / r->dst_dec_v;
  pic->format = r->format;
  pic->alloc_w = pic->show_w = w;
  pic->alloc_h = pic->show_h = h;
  // The target factors are 1 or 2, so halving them gives the shifts 0 and 1.
  pic->chroma_shift_x = (unsigned)r->dst_dec_h >> 1;
  pic->chroma_shift_y = (unsigned)r->dst_dec_v >> 1;
  pic->bpp = r->bpp;
  // The alpha stride is set even without an alpha plane; its plane pointer then stays null from
  // the memset.
  pic->stride[PLANE_Y] = pic->stride[PLANE_ALPHA] = (int)(w * bytes);
  pic->stride[PLANE_U] = pic->stride[PLANE_V] = (int)(cw * bytes);
  pic->planes[PLANE_Y] = r->pic_buf;
  // The offsets match the size computed in y4m_start: for 5x3 in 8-bit 4:2:0, U starts at byte 15,
  // V at 21, and the picture ends at 27.
  pic->planes[PLANE_U] = pic->planes[PLANE_Y] + (size_t)w * h * bytes;
  pic->planes[PLANE_V] = pic->planes[PLANE_U] + (size_t)cw * ch * bytes;
  if (r->format & FMT_FLAG_ALPHA) pic->planes[PLANE_ALPHA] = pic->planes[PLANE_V] + (size_t)cw * ch * bytes;
  return 1;
}

void y4m_stop(y4m_reader* r) {
  block_free(r->pic_buf);
  block_free(r->aux_buf);
  // Cleared so that a second call does not free the same blocks again. The file stays open, as it
  // belongs to the caller.
  r->pic_buf = nullptr;
  r->aux_buf = nullptr;
}

}  // namespace zeb
