// simple_encoder: encodes an 8-bit 4:2:0 Y4M file into an IVF file with the
// installed XR1 library, in one pass.
//
//   simple_encoder input.y4m output.ivf [cpu_used]
//
// It reads just the part of Y4M it needs (the stream header's W, H, F and C
// tags, then "FRAME" lines and planes) and writes IVF itself.
#include <xr1/encoder_iface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "simple_encoder: %s\n", message.c_str());
  std::exit(EXIT_FAILURE);
}

void die_codec(zeb::codec_handle* ctx, const char* what) {
  const char* detail = zeb::status_detail(ctx);
  die(std::string(what) + ": " + zeb::status_text(ctx) + (detail ? std::string(": ") + detail : ""));
}

struct y4m_stream {
  unsigned w = 0, h = 0;
  int fps_num = 30, fps_den = 1;
};

y4m_stream read_y4m_header(FILE* in) {
  char line[256];
  if (!std::fgets(line, sizeof line, in) || std::strncmp(line, "YUV4MPEG2 ", 10) != 0)
    die("input is not a Y4M file");
  y4m_stream s;
  for (char* tag = std::strtok(line + 10, " \n"); tag; tag = std::strtok(nullptr, " \n")) {
    if (tag[0] == 'W') s.w = (unsigned)std::atoi(tag + 1);
    if (tag[0] == 'H') s.h = (unsigned)std::atoi(tag + 1);
    if (tag[0] == 'F' && std::sscanf(tag + 1, "%d:%d", &s.fps_num, &s.fps_den) != 2) die("bad F tag");
    // Every 8-bit 4:2:0 siting is read as it is; anything else is refused.
    if (tag[0] == 'C' && std::strcmp(tag, "C420") != 0 && std::strcmp(tag, "C420jpeg") != 0 &&
        std::strcmp(tag, "C420paldv") != 0 && std::strcmp(tag, "C420mpeg2") != 0)
      die("only 8-bit 4:2:0 Y4M is read");
  }
  if (!s.w || !s.h || s.fps_num <= 0 || s.fps_den <= 0) die("Y4M header lacks W, H or F");
  return s;
}

// Reads the next picture into img; false at the end of the input.
bool read_y4m_frame(FILE* in, zeb::image_desc* img) {
  char line[256];
  if (!std::fgets(line, sizeof line, in)) return false;
  if (std::strncmp(line, "FRAME", 5) != 0) die("lost the Y4M framing");
  for (int p = 0; p < 3; ++p) {
    const unsigned w = zeb::plane_width_of(img, p), h = zeb::plane_height_of(img, p);
    for (unsigned y = 0; y < h; ++y)
      if (std::fread(img->planes[p] + (size_t)y * img->stride[p], 1, w, in) != w)
        die("Y4M frame cut short");
  }
  return true;
}

void put_le(std::vector<unsigned char>* b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back((unsigned char)(v >> (8 * i)));
}

void write_or_die(FILE* out, const std::vector<unsigned char>& b) {
  if (std::fwrite(b.data(), 1, b.size(), out) != b.size()) die("write failed");
}

void write_ivf_header(FILE* out, const zeb::enc_config& cfg, uint32_t frames) {
  std::vector<unsigned char> b = {'D', 'K', 'I', 'F'};
  put_le(&b, 0, 2);   // version
  put_le(&b, 32, 2);  // header size
  b.insert(b.end(), {'X', 'R', '0', '1'});
  put_le(&b, cfg.g_w, 2);
  put_le(&b, cfg.g_h, 2);
  put_le(&b, (uint32_t)cfg.g_timebase.den, 4);
  put_le(&b, (uint32_t)cfg.g_timebase.num, 4);
  put_le(&b, frames, 4);
  put_le(&b, 0, 4);
  write_or_die(out, b);
}

// Writes every frame packet the last encode call produced; returns how many.
int write_packets(zeb::codec_handle* enc, FILE* out) {
  int frames = 0;
  zeb::packet_cursor cursor = nullptr;
  while (const zeb::codec_packet* pkt = zeb::take_packet(enc, &cursor)) {
    if (pkt->kind != zeb::PACKET_FRAME) continue;
    std::vector<unsigned char> b;
    put_le(&b, pkt->frame.size, 4);
    put_le(&b, (uint64_t)pkt->frame.pts, 8);
    const unsigned char* data = static_cast<const unsigned char*>(pkt->frame.data);
    b.insert(b.end(), data, data + pkt->frame.size);
    write_or_die(out, b);
    ++frames;
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) die("usage: simple_encoder input.y4m output.ivf [cpu_used]");
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) die(std::string("cannot open ") + argv[1]);
  const y4m_stream s = read_y4m_header(in);

  const zeb::codec_interface* iface = &zeb::xr1_encoder_interface;
  zeb::enc_config cfg;
  if (zeb::default_enc_config(iface, &cfg, 0) != zeb::STATUS_OK) die("no default configuration");
  cfg.g_w = s.w;
  cfg.g_h = s.h;
  cfg.g_timebase = {s.fps_den, s.fps_num};  // one tick per picture
  cfg.g_pass = zeb::ZEB_RC_ONE_PASS;

  zeb::codec_handle enc{};
  if (zeb::encoder_open(&enc, iface, &cfg, 0, zeb::ENCODER_ABI_VERSION) != zeb::STATUS_OK)
    die_codec(&enc, "cannot create the encoder");
  if (argc == 4 && zeb::control_call(&enc, zeb::CTRL_SET_CPUUSED, std::atoi(argv[3])) != zeb::STATUS_OK)
    die_codec(&enc, "cannot set cpu_used");

  zeb::image_desc img;
  if (!zeb::picture_alloc(&img, zeb::I420, s.w, s.h, 32)) die("cannot allocate a picture");

  FILE* out = std::fopen(argv[2], "wb");
  if (!out) die(std::string("cannot open ") + argv[2]);
  write_ivf_header(out, cfg, 0);

  uint32_t frames = 0;
  for (int64_t pts = 0; read_y4m_frame(in, &img); ++pts) {
    if (zeb::encode_picture(&enc, &img, pts, 1, 0, 0) != zeb::STATUS_OK) die_codec(&enc, "encode failed");
    frames += write_packets(&enc, out);
  }
  // Empty the lookahead: flush until a call yields no frame.
  for (;;) {
    if (zeb::encode_picture(&enc, nullptr, 0, 1, 0, 0) != zeb::STATUS_OK) die_codec(&enc, "flush failed");
    const int n = write_packets(&enc, out);
    if (!n) break;
    frames += n;
  }

  // The frame count in the header is known only now.
  if (std::fseek(out, 0, SEEK_SET) == 0) write_ivf_header(out, cfg, frames);
  if (std::fclose(out) != 0) die("write failed");
  std::fclose(in);
  zeb::picture_free(&img);
  zeb::codec_close(&enc);
  std::printf("%u frames, %ux%u, written to %s\n", frames, s.w, s.h, argv[2]);
  return EXIT_SUCCESS;
}
