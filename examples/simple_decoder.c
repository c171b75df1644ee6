/* simple_decoder: decodes an XR1 stream from an IVF file into raw planes
 * with the installed XR1 library. Written in C, to show the library's C
 * side.
 *
 *   simple_decoder input.ivf output.yuv
 *
 * The output holds the visible rows of Y, U and V of every picture in turn:
 * one byte per sample for 8-bit content, two little-endian bytes above. */
#include <xr1/decoder_iface.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void die(const char* message) {
  fprintf(stderr, "simple_decoder: %s\n", message);
  exit(EXIT_FAILURE);
}

static void die_codec(codec_handle* ctx, const char* what) {
  const char* detail = status_detail(ctx);
  fprintf(stderr, "simple_decoder: %s: %s%s%s\n", what, status_text(ctx->status),
          detail ? ": " : "", detail ? detail : "");
  exit(EXIT_FAILURE);
}

static uint32_t get_le(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

/* Writes the visible samples of one picture. */
static void write_picture(FILE* out, const image_desc* img) {
  const int wide = (img->format & FMT_FLAG_16BIT) != 0;
  /* 8-bit content may arrive in 16-bit buffers: it is written as bytes. */
  const int out_bytes = wide && img->bit_depth > 8 ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    const unsigned w = plane_width_of(img, p), h = plane_height_of(img, p);
    unsigned char* row = malloc((size_t)w * out_bytes);
    if (!row) die("out of memory");
    for (unsigned y = 0; y < h; ++y) {
      const unsigned char* src = img->planes[p] + (size_t)y * img->stride[p];
      if (wide && out_bytes == 1) {
        for (unsigned x = 0; x < w; ++x) row[x] = src[2 * x]; /* low byte, little-endian */
      } else {
        memcpy(row, src, (size_t)w * out_bytes);
      }
      if (fwrite(row, out_bytes, w, out) != w) die("write failed");
    }
    free(row);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) die("usage: simple_decoder input.ivf output.yuv");
  FILE* in = fopen(argv[1], "rb");
  if (!in) die("cannot open the input");
  unsigned char header[32];
  if (fread(header, 1, 32, in) != 32 || memcmp(header, "DKIF", 4) != 0) die("input is not an IVF file");
  if (memcmp(header + 8, "XR01", 4) != 0) die("the IVF file does not hold XR1 frames");
  const uint32_t header_size = get_le(header + 6, 2);
  if (header_size < 32 || fseek(in, (long)header_size, SEEK_SET) != 0) die("bad IVF header");

  codec_handle dec;
  memset(&dec, 0, sizeof dec);
  dec_config cfg = {1, 0, 0, 1}; /* one thread, size from the stream, 8-bit buffers allowed */
  if (decoder_open(&dec, xr1_decoder_interface(), &cfg, 0, DECODER_ABI_VERSION) != STATUS_OK)
    die_codec(&dec, "cannot create the decoder");

  FILE* out = fopen(argv[2], "wb");
  if (!out) die("cannot open the output");
  unsigned char* data = NULL;
  size_t room = 0;
  long frames = 0, pictures = 0;
  unsigned char frame_header[12];
  while (fread(frame_header, 1, 12, in) == 12) {
    const uint32_t size = get_le(frame_header, 4); /* then an 8-byte time stamp */
    if (size > room) {
      unsigned char* grown = realloc(data, size);
      if (!grown) die("out of memory");
      data = grown;
      room = size;
    }
    if (fread(data, 1, size, in) != size) die("IVF frame cut short");
    ++frames;
    if (decode_data(&dec, data, size, NULL, 0) != STATUS_OK) die_codec(&dec, "decode failed");
    frame_cursor cursor = NULL;
    const image_desc* img;
    while ((img = take_frame(&dec, &cursor)) != NULL) {
      write_picture(out, img);
      ++pictures;
    }
  }

  free(data);
  codec_close(&dec);
  fclose(in);
  if (fclose(out) != 0) die("write failed");
  printf("%ld frames, %ld pictures written to %s\n", frames, pictures, argv[2]);
  return EXIT_SUCCESS;
}
