// SSSE3 forms of the directional predictor and of the edge kernels, 8-bit
// and high depth. Rows that follow the above edge (and columns that follow
// the left edge) share one fraction, so they blend eight samples at a time;
// column results are transposed into place. Bit-identical to the portable
// forms.
#include "common/intra/intra_edge.h"
#include "common/intra/intra_pred_simd.h"

#if defined(__SSSE3__)
#include <tmmintrin.h>

#include <algorithm>
#include <cstring>

namespace zeb {

namespace {

// Edge copies: room below for the rays that start left of the block and
// above for eight-wide loads past the last sample.
constexpr int COPY_BEFORE = 80, COPY_LEN = 80 + 256;

// Eight results of (p[s*c] * (256 - f) + p[s*c + 1] * f + 128) >> 8, s = 1 << up,
// as 16-bit lanes (only four read when `four`). Sums stay below 65536, so
// unsigned 16-bit arithmetic is exact.
inline __m128i blend8(const uint8_t* p, int up, __m128i wa, __m128i wb, bool four = false) {
  __m128i a, b;
  const __m128i zero = _mm_setzero_si128();
  if (up) {
    // Pairs p[2c], p[2c + 1] are the low and high bytes of 16-bit lanes.
    const __m128i v = four ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))
                           : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    a = _mm_and_si128(v, _mm_set1_epi16(0xFF));
    b = _mm_srli_epi16(v, 8);
  } else if (four) {
    int32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + 1, 4);
    a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(x), zero);
    b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(y), zero);
  } else {
    a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 1)), zero);
  }
  const __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb)),
                                  _mm_set1_epi16(128));
  return _mm_srli_epi16(s, 8);
}

// n = 4, 8, 16 or 32 blended samples from p into out; reads within p[0 .. n << up].
inline void blend_line(uint8_t* out, const uint8_t* p, int up, int f, int n) {
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(256 - f));
  const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(f));
  if (n == 4) {
    const __m128i v = blend8(p, up, wa, wb, true);
    const int32_t x = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
    std::memcpy(out, &x, 4);
    return;
  }
  for (int c = 0; c < n; c += 16) {
    const __m128i lo = blend8(p + (c << up), up, wa, wb);
    if (n == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, lo));
      return;
    }
    const __m128i hi = blend8(p + ((c + 8) << up), up, wa, wb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), _mm_packus_epi16(lo, hi));
  }
}

// Copies edge[0 .. last] and repeats edge[last] after it for the n blends
// of a line, so that blends past the end give that sample as the clamped
// reads do.
inline uint8_t* padded_copy(uint8_t* buf, const uint8_t* edge, int last, int n, int up) {
  uint8_t* e = buf + COPY_BEFORE;
  std::memcpy(e, edge, last + 1);
  std::memset(e + last + 1, edge[last], (std::max(n, 8) << up) + 18);
  return e;
}

// dst rows 0..7, columns c0..c0+7 from src (stride 32): dst[r][c0 + i] = src[c0 + i][r].
inline void transpose8(uint8_t* dst, ptrdiff_t stride, const uint8_t* src) {
  __m128i a[8];
  for (int i = 0; i < 8; ++i) a[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i * 32));
  const __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]), t1 = _mm_unpacklo_epi8(a[2], a[3]);
  const __m128i t2 = _mm_unpacklo_epi8(a[4], a[5]), t3 = _mm_unpacklo_epi8(a[6], a[7]);
  const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
  const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2),
                        _mm_unpacklo_epi32(u1, u3), _mm_unpackhi_epi32(u1, u3)};
  for (int i = 0; i < 4; ++i) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (2 * i) * stride), v[i]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (2 * i + 1) * stride),
                     _mm_srli_si128(v[i], 8));
  }
}

// dst[c] = src[c] for c < n, in chunks of the row width w.
inline void merge_lead(uint8_t* dst, const uint8_t* src, int n, int w) {
  const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i lim = _mm_set1_epi8(static_cast<char>(n));
  auto pick = [&](__m128i d, __m128i l, int c) {
    const __m128i m = _mm_cmpgt_epi8(lim, _mm_add_epi8(iota, _mm_set1_epi8(static_cast<char>(c))));
    return _mm_or_si128(_mm_and_si128(m, l), _mm_andnot_si128(m, d));
  };
  if (w == 4) {
    int32_t d, l;
    std::memcpy(&d, dst, 4);
    std::memcpy(&l, src, 4);
    const int32_t v = _mm_cvtsi128_si32(pick(_mm_cvtsi32_si128(d), _mm_cvtsi32_si128(l), 0));
    std::memcpy(dst, &v, 4);
  } else if (w == 8) {
    const __m128i v = pick(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)), 0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v);
  } else {
    for (int c = 0; c < n; c += 16) {
      __m128i* d = reinterpret_cast<__m128i*>(dst + c);
      _mm_storeu_si128(d, pick(_mm_loadu_si128(d),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + c)), c));
    }
  }
}

// dst[r][c] = cols[c * 32 + r] for r < h, c < n (n <= w).
inline void transpose_cols(uint8_t* dst, ptrdiff_t stride, const uint8_t* cols, int n, int h) {
  if (h == 4 && n == 4) {
    int32_t a[4];
    for (int i = 0; i < 4; ++i) std::memcpy(&a[i], cols + i * 32, 4);
    const __m128i t0 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(a[0]), _mm_cvtsi32_si128(a[1]));
    const __m128i t1 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(a[2]), _mm_cvtsi32_si128(a[3]));
    __m128i v = _mm_unpacklo_epi16(t0, t1);
    for (int r = 0; r < 4; ++r, dst += stride, v = _mm_srli_si128(v, 4)) {
      const int32_t x = _mm_cvtsi128_si32(v);
      std::memcpy(dst, &x, 4);
    }
    return;
  }
  if (h >= 8 && n % 8 == 0) {
    for (int r = 0; r < h; r += 8)
      for (int c = 0; c < n; c += 8) transpose8(dst + r * stride + c, stride, cols + c * 32 + r);
    return;
  }
  for (int r = 0; r < h; ++r, dst += stride)
    for (int c = 0; c < n; ++c) dst[c] = cols[c * 32 + r];
}

}  // namespace

void dr_prediction_ssse3(uint8_t* dst, ptrdiff_t stride, transform_size size,
                         const uint8_t* above, const uint8_t* left, int ua, int ul, int angle) {
  const int w = tsize_width[size], h = tsize_height[size];
  alignas(16) uint8_t buf[COPY_LEN];
  if (angle < 90) {
    const int dx = dr_derivative[angle];
    const int max_base = (w + h - 1) << ua;
    const uint8_t* e = nullptr;  // the padded copy, made for the first row that passes the end
    for (int r = 0; r < h; ++r, dst += stride) {
      const int x = (r + 1) * dx;
      const int base = x >> (8 - ua);
      if (base >= max_base) {
        std::memset(dst, above[max_base], w);
        continue;
      }
      if (base + (w << ua) > max_base && !e) e = padded_copy(buf, above, max_base, w, ua);
      blend_line(dst, (base + (w << ua) > max_base ? e : above) + base, ua, (x << ua) & 255, w);
    }
  } else if (angle < 180 && (w == 4 || h == 4)) {
    // Four samples a side leave too little to share the copies and the
    // transposes; the portable code is faster there.
    dr_prediction_c(dst, stride, size, above, left, ua, ul, angle);
  } else if (angle < 180) {
    const int dx = dr_derivative[180 - angle], dy = dr_derivative[angle - 90];
    const int min_base_x = -(1 << ua);
    // The above rays read from min_base_x - (w << ua) up to (w << ua) + 1,
    // the left rays of the columns that reach the left edge from below -16
    // up to (h << ul) + 1.
    uint8_t* e = buf + COPY_BEFORE;
    std::memcpy(e - 16, above - 16, 16 + (w << ua) + 2);
    alignas(16) uint8_t lbuf[COPY_LEN];
    uint8_t* le = lbuf + COPY_BEFORE;
    std::memcpy(le - 16, left - 16, 16 + (h << ul) + 2);
    // Leading columns of each row whose ray crosses the left edge; they
    // grow down the block.
    int lead[32];
    for (int r = 0; r < h; ++r) {
      const int base0 = (-(r + 1) * dx) >> (8 - ua);
      const int need = min_base_x - base0;  // steps of 1 << ua to reach the edge
      lead[r] = std::clamp((need + (1 << ua) - 1) >> ua, 0, w);
    }
    // Those columns predicted along the left edge, each with one fraction,
    // then turned into rows.
    alignas(16) uint8_t cols[32 * 32], from_left[32 * 32];
    const int n_left = h >= 8 && w >= 8 ? (lead[h - 1] + 7) & ~7 : lead[h - 1];
    for (int c = 0; c < n_left; ++c) {
      const int y0 = -(c + 1) * dy;
      // Rows above the crossing read further up; the lanes are not used
      // but the loads must stay in the copy.
      const int base = std::max(y0 >> (8 - ul), 16 - COPY_BEFORE);
      blend_line(cols + c * 32, le + base, ul, (y0 * (1 << ul)) & 255, h);
    }
    transpose_cols(from_left, 32, cols, n_left, h);
    for (int r = 0; r < h; ++r, dst += stride) {
      const int x0 = -(r + 1) * dx;
      const int base0 = x0 >> (8 - ua);
      if (lead[r] < w) blend_line(dst, e + base0, ua, (x0 * (1 << ua)) & 255, w);
      if (lead[r]) merge_lead(dst, from_left + r * 32, lead[r], w);
    }
  } else {
    const int dy = dr_derivative[270 - angle];
    const int max_base = (w + h - 1) << ul;
    const uint8_t* e = nullptr;
    alignas(16) uint8_t cols[32 * 32];  // column c of the block as row c
    for (int c = 0; c < w; ++c) {
      const int y = (c + 1) * dy;
      const int base = y >> (8 - ul);
      if (base >= max_base) {
        std::memset(cols + c * 32, left[max_base], h);
        continue;
      }
      if (base + (h << ul) > max_base && !e) e = padded_copy(buf, left, max_base, h, ul);
      blend_line(cols + c * 32, (base + (h << ul) > max_base ? e : left) + base, ul,
                 (y << ul) & 255, h);
    }
    transpose_cols(dst, stride, cols, w, h);
  }
}

namespace {

// Eight (or four) high-depth blends from p into out, s = 1 << up; samples
// are below 2^12, so 16-bit pairs multiply-add into exact 32-bit sums.
inline void blend_line16(uint16_t* out, const uint16_t* p, int up, int f, int n) {
  const __m128i wt = _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(f) << 16) | (256 - f)));
  const __m128i round = _mm_set1_epi32(128);
  for (int c = 0; c < n; c += 8) {
    __m128i lo, hi;
    if (up) {
      // p[2c], p[2c + 1] already lie side by side.
      lo = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * c)), wt);
      hi = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * c + 8)), wt);
    } else {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c + 1));
      lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), wt);
      hi = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), wt);
    }
    const __m128i v = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, round), 8),
                                      _mm_srai_epi32(_mm_add_epi32(hi, round), 8));
    if (n == 4)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), v);
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), v);
  }
}

// edge[0 .. last], then edge[last] repeated past every read of the lines.
inline const uint16_t* padded_copy16(uint16_t* buf, const uint16_t* edge, int last, int n, int up) {
  std::memcpy(buf, edge, (last + 1) * sizeof(uint16_t));
  std::fill(buf + last + 1, buf + last + 1 + (std::max(n, 8) << up) + 18, edge[last]);
  return buf;
}

}  // namespace

void dr_prediction_hbd_ssse3(uint16_t* dst, ptrdiff_t stride, transform_size size,
                             const uint16_t* above, const uint16_t* left, int ua, int ul,
                             int angle, int bd) {
  const int w = tsize_width[size], h = tsize_height[size];
  if (angle > 90 && angle < 180) {
    // The middle zone stays with the portable code.
    dr_prediction_hbd_c(dst, stride, size, above, left, ua, ul, angle, bd);
    return;
  }
  alignas(16) uint16_t buf[256];
  if (angle < 90) {
    const int dx = dr_derivative[angle];
    const int max_base = (w + h - 1) << ua;
    const uint16_t* e = padded_copy16(buf, above, max_base, w, ua);
    for (int r = 0; r < h; ++r, dst += stride) {
      const int x = (r + 1) * dx;
      const int base = x >> (8 - ua);
      if (base >= max_base) {
        std::fill(dst, dst + w, above[max_base]);
        continue;
      }
      blend_line16(dst, e + base, ua, (x << ua) & 255, w);
    }
    return;
  }
  const int dy = dr_derivative[270 - angle];
  const int max_base = (w + h - 1) << ul;
  const uint16_t* e = padded_copy16(buf, left, max_base, h, ul);
  alignas(16) uint16_t cols[32 * 32];  // column c of the block as row c
  for (int c = 0; c < w; ++c) {
    const int y = (c + 1) * dy;
    const int base = y >> (8 - ul);
    if (base >= max_base) {
      std::fill(cols + c * 32, cols + c * 32 + h, left[max_base]);
      continue;
    }
    blend_line16(cols + c * 32, e + base, ul, (y << ul) & 255, h);
  }
  for (int r = 0; r < h; ++r, dst += stride)
    for (int c = 0; c < w; ++c) dst[c] = cols[c * 32 + r];
}

namespace {

// Eight 8-bit or 16-bit samples: raw, widened to 16-bit lanes, and
// 16-bit lanes stored back as samples.
template <class T>
__m128i load8(const T* p) {
  if constexpr (sizeof(T) == 1)
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  else
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
template <class T>
void store8(T* p, __m128i v) {
  if constexpr (sizeof(T) == 1)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
template <class T>
__m128i widen8(const T* p) {
  if constexpr (sizeof(T) == 1)
    return _mm_unpacklo_epi8(load8(p), _mm_setzero_si128());
  else
    return load8(p);
}
template <class T>
void narrow8(T* p, __m128i v) {
  if constexpr (sizeof(T) == 1)
    store8(p, _mm_packus_epi16(v, v));
  else
    store8(p, v);
}

// The 5-tap smoothing of 8-bit or 16-bit edges in unsigned 16-bit lanes:
// the taps sum to 16, so with samples below 2^12 every partial sum stays
// below 65536. Edges are mostly short, so the copies are whole vectors,
// the last one placed against the end (overlapping the one before).
template <class T>
void filter_edge_simd(T* edge, int length, int strength) {
  if (strength <= 0 || strength > 3 || length < 3) return;
  length = std::min<int>(length, INTRA_EDGE_LEN);
  // The kernels are symmetric: outer, inner and centre taps.
  static const uint8_t taps[3][3] = {{0, 4, 8}, {0, 5, 6}, {2, 4, 4}};
  const __m128i k0 = _mm_set1_epi16(taps[strength - 1][0]);
  const __m128i k1 = _mm_set1_epi16(taps[strength - 1][1]);
  const __m128i k2 = _mm_set1_epi16(taps[strength - 1][2]);
  // pad[i + 2] = edge[i] with the ends repeated, so output i reads pad[i .. i + 4].
  alignas(16) T pad[INTRA_EDGE_LEN + 32];
  if (length >= 8) {
    for (int i = 0; i + 8 <= length; i += 8) store8(pad + 2 + i, load8(edge + i));
    store8(pad + 2 + length - 8, load8(edge + length - 8));
  } else {
    for (int i = 0; i < length; ++i) pad[2 + i] = edge[i];
  }
  pad[0] = pad[1] = edge[0];
  const __m128i last = sizeof(T) == 1 ? _mm_set1_epi8(static_cast<char>(edge[length - 1]))
                                      : _mm_set1_epi16(static_cast<int16_t>(edge[length - 1]));
  for (int i = 0; i < 24; i += 8) store8(pad + 2 + length + i, last);
  const __m128i round = _mm_set1_epi16(8);
  // Outputs edge[i .. i + 7], read from the copy only.
  auto smooth = [&](int i) {
    __m128i s = _mm_mullo_epi16(_mm_add_epi16(widen8(pad + i), widen8(pad + i + 4)), k0);
    s = _mm_add_epi16(s, _mm_mullo_epi16(_mm_add_epi16(widen8(pad + i + 1), widen8(pad + i + 3)), k1));
    s = _mm_add_epi16(s, _mm_mullo_epi16(widen8(pad + i + 2), k2));
    return _mm_srli_epi16(_mm_add_epi16(s, round), 4);
  };
  // edge[1 .. length - 2] change; nothing past them is written.
  if (length - 2 >= 8) {
    for (int i = 1; i + 8 <= length - 1; i += 8) narrow8(edge + i, smooth(i));
    narrow8(edge + length - 9, smooth(length - 9));
  } else {
    alignas(16) T out[8];
    narrow8(out, smooth(1));
    for (int i = 0; i < length - 2; ++i) edge[1 + i] = out[i];
  }
}

}  // namespace

void filter_intra_edge_ssse3(uint8_t* edge, int length, int strength) { filter_edge_simd(edge, length, strength); }
void filter_intra_edge_hbd_ssse3(uint16_t* edge, int length, int strength) {
  filter_edge_simd(edge, length, strength);
}

void upsample_intra_edge_ssse3(uint8_t* edge, int length) {
  if (length < 1 || length > 32) return;
  // p[k + 2] = edge[k] for k = -1 .. length - 1; both ends repeated. Short
  // edges are the common case, so the copy is a plain loop.
  alignas(16) uint8_t p[32 + 32];
  p[0] = edge[-1];
  for (int k = -1; k < length; ++k) p[k + 2] = edge[k];
  const uint8_t last = edge[length - 1];
  for (int k = length + 2; k < ((length + 7) & ~7) + 4; ++k) p[k] = last;
  alignas(16) uint8_t out[2 * 32 + 32];
  out[0] = edge[-1];
  const __m128i zero = _mm_setzero_si128(), nine = _mm_set1_epi16(9), round = _mm_set1_epi16(8);
  auto load = [&](int i) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)), zero);
  };
  // Eight pairs per step starting at edge[2 * i + 1], i = -1, 7, ...
  for (int i = 0; i < length; i += 8) {
    const __m128i a = load(i), b = load(i + 1), c = load(i + 2), d = load(i + 3);
    __m128i v = _mm_mullo_epi16(_mm_add_epi16(b, c), nine);
    v = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(v, _mm_add_epi16(a, d)), round), 4);
    const __m128i mid = _mm_packus_epi16(v, v), keep = _mm_packus_epi16(c, c);
    const __m128i pairs = _mm_unpacklo_epi8(mid, keep);
    if (length == 4 || length == 8) {
      // One step makes the whole result, edge[-1 .. 2 * length - 2].
      edge[-2] = out[0];
      if (length == 4)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(edge - 1), pairs);
      else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(edge - 1), pairs);
      return;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 + 2 * i), pairs);
  }
  std::memcpy(edge - 2, out, 2 * length + 1);
}

void upsample_intra_edge_hbd_ssse3(uint16_t* edge, int length, int bd) {
  if (length < 1 || length > 32) return;
  const uint16_t first = edge[-1], last = edge[length - 1];
  // 9 (b + c) - (a + d) can pass 2^15 at 12 bits, so the pairs of sums
  // multiply-add into 32-bit lanes; the rounded values fit 16 bits again.
  const __m128i taps = _mm_set1_epi32((0xFFFF << 16) | 9), round = _mm_set1_epi32(8);
  const __m128i lo_clip = _mm_setzero_si128(), hi_clip = _mm_set1_epi16(static_cast<int16_t>((1 << bd) - 1));
  // a .. d are the input at offsets -2 .. 1 of eight positions; the new
  // samples interleave with c.
  auto pairs = [&](__m128i a, __m128i b, __m128i c, __m128i d, __m128i* lo_out, __m128i* hi_out) {
    const __m128i inner = _mm_add_epi16(b, c), outer = _mm_add_epi16(a, d);
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(inner, outer), taps);
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(inner, outer), taps);
    __m128i v = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, round), 4),
                                _mm_srai_epi32(_mm_add_epi32(hi, round), 4));
    v = _mm_min_epi16(_mm_max_epi16(v, lo_clip), hi_clip);
    *lo_out = _mm_unpacklo_epi16(v, c);
    *hi_out = _mm_unpackhi_epi16(v, c);
  };
  __m128i lo, hi;
  if (length == 4 || length == 8) {
    // The short edges of 4-wide blocks come straight from the edge: the
    // outer rows are the inner ones shifted by a sample, ends repeated.
    const bool four = length == 4;
    const __m128i b = four ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(edge - 1))
                           : _mm_loadu_si128(reinterpret_cast<const __m128i*>(edge - 1));
    const __m128i c = four ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(edge))
                           : _mm_loadu_si128(reinterpret_cast<const __m128i*>(edge));
    const __m128i a = _mm_insert_epi16(_mm_slli_si128(b, 2), first, 0);
    const __m128i d = four ? _mm_insert_epi16(_mm_srli_si128(c, 2), last, 3)
                           : _mm_insert_epi16(_mm_srli_si128(c, 2), last, 7);
    pairs(a, b, c, d, &lo, &hi);
    // edge[-2 .. 2 * length - 2].
    edge[-2] = first;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(edge - 1), lo);
    if (!four) _mm_storeu_si128(reinterpret_cast<__m128i*>(edge + 7), hi);
    return;
  }
  // p[k + 2] = edge[k] for k = -1 .. length - 1; both ends repeated.
  alignas(16) uint16_t p[32 + 32];
  p[0] = first;
  for (int k = -1; k < length; ++k) p[k + 2] = edge[k];
  for (int k = length + 2; k < ((length + 7) & ~7) + 4; ++k) p[k] = last;
  alignas(16) uint16_t out[2 * 32 + 32];
  auto load = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
  // Eight pairs per step starting at edge[2 * i + 1], i = -1, 7, ...
  for (int i = 0; i < length; i += 8) {
    pairs(load(i), load(i + 1), load(i + 2), load(i + 3), &lo, &hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 + 2 * i), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 9 + 2 * i), hi);
  }
  out[0] = first;
  std::copy(out, out + 2 * length + 1, edge - 2);
}

}  // namespace zeb

#endif
