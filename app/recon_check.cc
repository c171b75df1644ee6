/*
 * Checks that the encoder and the decoder of a stream reconstructed the same picture.
 * compare_reconstruction fetches both pictures, narrows the 16-bit one if only one side is 16-bit,
 * and runs the quick row comparison of same_pictures. Only when that fails does find_mismatch
 * search each plane sample by sample for a position to report. The stream's mismatch_frame then
 * stops later calls from comparing again.
 */
#include <algorithm>
#include <cstring>

#include "app/messages.h"
#include "app/reports.h"

namespace zeb {

namespace {

bool is_high_depth(const image_desc& img) { return (img.format & FMT_FLAG_16BIT) != 0; }

// An 8-bit copy of a 16-bit picture (low bits), owned by the caller.
image_desc* narrowed_copy(const image_desc& src) {
  image_desc* out =
      picture_alloc(nullptr, src.format & ~FMT_FLAG_16BIT, src.show_w, src.show_h, 16);
  if (!out) fail("Failed to allocate image");
  if (narrow_samples(out, &src) != 0) fail("%s", UNSUPPORTED_CONVERSION_TEXT);
  return out;
}

// Rounds up, so an odd width keeps its last chroma column: width 5 with shift 1 gives (5 + 1) >> 1
// = 3.
unsigned chroma_w(const image_desc& img) {
  return (img.show_w + img.chroma_shift_x) >> img.chroma_shift_x;
}
unsigned chroma_h(const image_desc& img) {
  return (img.show_h + img.chroma_shift_y) >> img.chroma_shift_y;
}

// Compares only the shown part of each row, so stride padding may differ. Unequal format or size
// counts as a mismatch before any sample is read.
bool same_pictures(const image_desc& a, const image_desc& b) {
  if (a.format != b.format || a.show_w != b.show_w || a.show_h != b.show_h) return false;
  const size_t bytes = is_high_depth(a) ? 2 : 1;
  for (int p = 0; p < 3; ++p) {
    const unsigned w = p ? chroma_w(a) : a.show_w;
    const unsigned h = p ? chroma_h(a) : a.show_h;
    for (unsigned r = 0; r < h; ++r) {
      if (std::memcmp(a.planes[p] + (size_t)r * a.stride[p], b.planes[p] + (size_t)r * b.stride[p],
                      w * bytes) != 0)
        return false;
    }
  }
  return true;
}

int sample(const image_desc& img, int plane, unsigned r, unsigned c) {
  const uint8_t* row = img.planes[plane] + (size_t)r * img.stride[plane];
  if (!is_high_depth(img)) return row[c];
  // Copying the two bytes avoids a 16-bit read through a byte pointer, which need not be aligned.
  uint16_t v;
  std::memcpy(&v, row + 2 * (size_t)c, 2);
  return v;
}

// First differing sample of a plane, visiting 64x64 blocks (scaled by the
// chroma shifts) in raster order and the samples of a block in raster
// order: {row, column, encoder value, decoder value}, or -1 four times.
void find_mismatch(const image_desc& a, const image_desc& b, int plane, int loc[4]) {
  // These stay -1 for a plane that matches, and also when the pictures differ only in format or
  // size.
  loc[0] = loc[1] = loc[2] = loc[3] = -1;
  const unsigned bw = plane ? 64u >> a.chroma_shift_x : 64u;
  const unsigned bh = plane ? 64u >> a.chroma_shift_y : 64u;
  // Both pictures are read only where both have samples.
  const unsigned w = std::min(plane ? chroma_w(a) : a.show_w, plane ? chroma_w(b) : b.show_w);
  const unsigned h = std::min(plane ? chroma_h(a) : a.show_h, plane ? chroma_h(b) : b.show_h);
  for (unsigned i = 0; i < h; i += bh) {
    for (unsigned j = 0; j < w; j += bw) {
      // Blocks at the right and bottom edges are cut to the picture: with w 100 and j 64, cols is
      // min(128, 100) - 64 = 36.
      const unsigned rows = std::min(i + bh, h) - i, cols = std::min(j + bw, w) - j;
      for (unsigned k = 0; k < rows; ++k) {
        for (unsigned l = 0; l < cols; ++l) {
          const int va = sample(a, plane, i + k, j + l), vb = sample(b, plane, i + k, j + l);
          if (va != vb) {
            loc[0] = (int)(i + k);
            loc[1] = (int)(j + l);
            loc[2] = va;
            loc[3] = vb;
            return;
          }
        }
      }
    }
  }
}

}  // namespace

void compare_reconstruction(output_stream* s, int test_decode) {
  // Only the first mismatch of a stream is reported, since later frames may be predicted from the
  // wrong one.
  if (s->mismatch_frame) return;
  image_desc enc_img{}, dec_img{};
  const int enc_res = control_call(&s->encoder, CTRL_GET_NEW_FRAME_IMAGE, &enc_img);
  const int dec_res = control_call(&s->decoder, CTRL_GET_NEW_FRAME_IMAGE, &dec_img);
  image_desc* enc_copy = nullptr;
  image_desc* dec_copy = nullptr;
  // Only pictures both sides actually described are converted.
  if (enc_res == STATUS_OK && dec_res == STATUS_OK &&
      is_high_depth(enc_img) != is_high_depth(dec_img)) {
    // The depths differ here, so exactly one of the two copies is made; the other pointer stays
    // null.
    if (is_high_depth(enc_img)) enc_copy = narrowed_copy(enc_img);
    if (is_high_depth(dec_img)) dec_copy = narrowed_copy(dec_img);
  }
  exit_on_codec_error(&s->encoder, "Failed to get encoder reference frame");
  exit_on_codec_error(&s->decoder, "Failed to get decoder reference frame");
  // a and b may refer to the copies, so these must live until the searches below are done.
  const image_desc& a = enc_copy ? *enc_copy : enc_img;
  const image_desc& b = dec_copy ? *dec_copy : dec_img;
  if (!same_pictures(a, b)) {
    int y[4], u[4], v[4];
    find_mismatch(a, b, 0, y);
    find_mismatch(a, b, 1, u);
    find_mismatch(a, b, 2, v);
    s->decoder.status = STATUS_ERROR;
    report_codec_error(&s->decoder, test_decode == 1,
                       "Stream %d: Encode/decode mismatch on frame %d at Y[%d, %d] {%d/%d}, U[%d, "
                       "%d] {%d/%d}, V[%d, %d] {%d/%d}",
                       s->index, s->frames_written, y[0], y[1], y[2], y[3], u[0], u[1], u[2], u[3],
                       v[0], v[1], v[2], v[3]);
    s->mismatch_frame = s->frames_written;
  }
  picture_free(enc_copy);
  picture_free(dec_copy);
}

}  // namespace zeb
