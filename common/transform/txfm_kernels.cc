#include "common/transform/txfm_kernels.h"

namespace zeb {

// Generated with round(2^b * cos(i * pi / 128)); no entry lies near a tie.
const int32_t cos_table[COS_BIT_MAX - COS_BIT_MIN + 1][64] = {
    {  // 10 bits
      1024, 1024, 1023, 1021, 1019, 1016, 1013, 1009, 1004, 999, 993, 987, 980, 972, 964, 955,
      946, 936, 926, 915, 903, 891, 878, 865, 851, 837, 822, 807, 792, 775, 759, 742,
      724, 706, 688, 669, 650, 630, 610, 590, 569, 548, 526, 505, 483, 460, 438, 415,
      392, 369, 345, 321, 297, 273, 249, 224, 200, 175, 150, 125, 100, 75, 50, 25,
    },
    {  // 11 bits
      2048, 2047, 2046, 2042, 2038, 2033, 2026, 2018, 2009, 1998, 1987, 1974, 1960, 1945, 1928, 1911,
      1892, 1872, 1851, 1829, 1806, 1782, 1757, 1730, 1703, 1674, 1645, 1615, 1583, 1551, 1517, 1483,
      1448, 1412, 1375, 1338, 1299, 1260, 1220, 1179, 1138, 1096, 1053, 1009, 965, 921, 876, 830,
      784, 737, 690, 642, 595, 546, 498, 449, 400, 350, 301, 251, 201, 151, 100, 50,
    },
    {  // 12 bits
      4096, 4095, 4091, 4085, 4076, 4065, 4052, 4036, 4017, 3996, 3973, 3948, 3920, 3889, 3857, 3822,
      3784, 3745, 3703, 3659, 3612, 3564, 3513, 3461, 3406, 3349, 3290, 3229, 3166, 3102, 3035, 2967,
      2896, 2824, 2751, 2675, 2598, 2520, 2440, 2359, 2276, 2191, 2106, 2019, 1931, 1842, 1751, 1660,
      1567, 1474, 1380, 1285, 1189, 1092, 995, 897, 799, 700, 601, 501, 401, 301, 201, 101,
    },
    {  // 13 bits
      8192, 8190, 8182, 8170, 8153, 8130, 8103, 8071, 8035, 7993, 7946, 7895, 7839, 7779, 7713, 7643,
      7568, 7489, 7405, 7317, 7225, 7128, 7027, 6921, 6811, 6698, 6580, 6458, 6333, 6203, 6070, 5933,
      5793, 5649, 5501, 5351, 5197, 5040, 4880, 4717, 4551, 4383, 4212, 4038, 3862, 3683, 3503, 3320,
      3135, 2948, 2760, 2570, 2378, 2185, 1990, 1795, 1598, 1401, 1202, 1003, 803, 603, 402, 201,
    },
    {  // 14 bits
      16384, 16379, 16364, 16340, 16305, 16261, 16207, 16143, 16069, 15986, 15893, 15791, 15679, 15557, 15426, 15286,
      15137, 14978, 14811, 14635, 14449, 14256, 14053, 13842, 13623, 13395, 13160, 12916, 12665, 12406, 12140, 11866,
      11585, 11297, 11003, 10702, 10394, 10080, 9760, 9434, 9102, 8765, 8423, 8076, 7723, 7366, 7005, 6639,
      6270, 5897, 5520, 5139, 4756, 4370, 3981, 3590, 3196, 2801, 2404, 2006, 1606, 1205, 804, 402,
    },
    {  // 15 bits
      32768, 32758, 32729, 32679, 32610, 32522, 32413, 32286, 32138, 31972, 31786, 31581, 31357, 31114, 30853, 30572,
      30274, 29957, 29622, 29269, 28899, 28511, 28106, 27684, 27246, 26791, 26320, 25833, 25330, 24812, 24279, 23732,
      23170, 22595, 22006, 21403, 20788, 20160, 19520, 18868, 18205, 17531, 16846, 16151, 15447, 14733, 14010, 13279,
      12540, 11793, 11039, 10279, 9512, 8740, 7962, 7180, 6393, 5602, 4808, 4011, 3212, 2411, 1608, 804,
    },
    {  // 16 bits
      65536, 65516, 65457, 65358, 65220, 65043, 64827, 64571, 64277, 63944, 63572, 63162, 62714, 62228, 61705, 61145,
      60547, 59914, 59244, 58538, 57798, 57022, 56212, 55368, 54491, 53581, 52639, 51665, 50660, 49624, 48559, 47464,
      46341, 45190, 44011, 42806, 41576, 40320, 39040, 37736, 36410, 35062, 33692, 32303, 30893, 29466, 28020, 26558,
      25080, 23586, 22078, 20557, 19024, 17479, 15924, 14359, 12785, 11204, 9616, 8022, 6424, 4821, 3216, 1608,
    },
};

namespace {

// The networks are many small steps; inlining them into each kernel lets
// every index and angle fold to a constant.
#define TX_INLINE [[gnu::always_inline]] inline

// R(w0 * x0 + w1 * x1, bit). The products are formed in 64 bits: the row
// pass of 2:1 rectangles at 12 bits exceeds 32 bits on its DC path, and
// wherever 32 bits suffice the result is the same.
TX_INLINE int32_t rotate(int32_t w0, int32_t x0, int32_t w1, int32_t x1, int bit) {
  const int64_t v = (int64_t)w0 * x0 + (int64_t)w1 * x1;
  return (int32_t)((v + ((int64_t)1 << (bit - 1))) >> bit);
}

constexpr int log2_of(int n) { return n <= 1 ? 0 : 1 + log2_of(n / 2); }

constexpr int bit_reverse(int v, int bits) {
  int r = 0;
  for (int i = 0; i < bits; ++i) r = (r << 1) | ((v >> i) & 1);
  return r;
}

// ---------------------------------------------------------------------------
// DCT. Forward: the even half x[i] + x[N-1-i] feeds the N/2-point DCT that
// yields the even outputs; the odd half v[j] = x[M-1-j] - x[M+j] goes
// through the network below. Stages are counted from the kernel's first
// (index f0); the inverse runs the same network backwards and takes the
// cosine bits of stage (stages - 2 - forward stage).
//
// Odd network on M values, local index 0..M-1:
//   c32 stage: the middle mirror pairs (p, M-1-p), p in [M/4, M/2).
//   then for block sizes B = M/2 .. 2: mirrored butterflies inside each
//   block (sum in the lower position for even blocks, in the upper for odd
//   ones), and for B > 2 rotations of the middle elements of each block of
//   the lower half with their mirrors, angle (4b + 1) * 32 * B / M.
//   final stage: pair (j, M-1-j) gives outputs k = 2 * bitrev(j) + 1 and
//   N - k with the angle 32 * k / M.
// All rotations but the final ones are symmetric matrices, so the inverse
// reuses them unchanged.

template <int M, int B>
TX_INLINE void odd_butterflies(int32_t* v) {
  for (int g = 0; g < M; g += B) {
    const bool upper = (g / B) & 1;
    for (int i = 0; i < B / 2; ++i) {
      const int p = g + i, q = g + B - 1 - i;
      const int32_t a = v[p], b = v[q];
      if (!upper) {
        v[p] = a + b;
        v[q] = a - b;
      } else {
        v[p] = b - a;
        v[q] = b + a;
      }
    }
  }
}

template <int M, int B>
TX_INLINE void odd_rotations(int32_t* v, int bit) {
  const int32_t* c = cospi_of(bit);
  for (int b = 0; b < M / 2 / B; ++b) {
    const int g = b * B;
    const int ang = (4 * b + 1) * 32 * B / M;
    for (int p = g + B / 4; p < g + B / 2; ++p) {
      const int32_t lo = v[p], hi = v[M - 1 - p];
      v[p] = rotate(-c[ang], lo, c[64 - ang], hi, bit);
      v[M - 1 - p] = rotate(c[64 - ang], lo, c[ang], hi, bit);
    }
    for (int p = g + B / 2; p < g + 3 * B / 4; ++p) {
      const int32_t lo = v[p], hi = v[M - 1 - p];
      v[p] = rotate(-c[64 - ang], lo, -c[ang], hi, bit);
      v[M - 1 - p] = rotate(-c[ang], lo, c[64 - ang], hi, bit);
    }
  }
}

template <int M>
TX_INLINE void odd_middle_c32(int32_t* v, int bit) {
  const int32_t c32 = cospi_of(bit)[32];
  for (int p = M / 4; p < M / 2; ++p) {
    const int32_t lo = v[p], hi = v[M - 1 - p];
    v[p] = rotate(-c32, lo, c32, hi, bit);
    v[M - 1 - p] = rotate(c32, lo, c32, hi, bit);
  }
}

// Stages of the odd network after its c32 stage, up to the final one.
constexpr int odd_stage_span(int m) {
  int n = 0;
  for (int b = m / 2; b >= 2; b /= 2) n += b > 2 ? 2 : 1;
  return n + 1;
}

// Block sizes from B down to 2, forward order; f is the running stage.
template <int M, int B>
TX_INLINE void odd_levels_forward(int32_t* v, const int8_t* cb, int f) {
  odd_butterflies<M, B>(v);
  if constexpr (B > 2) {
    odd_rotations<M, B>(v, cb[f + 1]);
    odd_levels_forward<M, B / 2>(v, cb, f + 2);
  }
}

// Block sizes from 2 up to B, inverse order; f is the forward stage of the
// butterflies of block size B.
template <int M, int B>
TX_INLINE void odd_levels_inverse(int32_t* v, const int8_t* cb, int top, int f) {
  if constexpr (B > 2) {
    odd_levels_inverse<M, B / 2>(v, cb, top, f + 2);
    odd_rotations<M, B>(v, cb[top - (f + 1)]);
  }
  odd_butterflies<M, B>(v);
}

template <int M>
struct odd_final_map {
  int k[M / 2], ang[M / 2];
  constexpr odd_final_map() : k(), ang() {
    for (int j = 0; j < M / 2; ++j) {
      k[j] = 2 * bit_reverse(j, log2_of(M)) + 1;
      ang[j] = 32 * k[j] / M;
    }
  }
};

template <int M>
TX_INLINE void fdct_odd(int32_t* v, int32_t* y, const int8_t* cb, int f) {
  constexpr int N = 2 * M;
  constexpr odd_final_map<M> map;
  odd_middle_c32<M>(v, cb[f]);
  odd_levels_forward<M, M / 2>(v, cb, f + 1);
  const int bit = cb[f + odd_stage_span(M)];
  const int32_t* c = cospi_of(bit);
  for (int j = 0; j < M / 2; ++j) {
    const int k = map.k[j], ang = map.ang[j];
    const int32_t lo = v[j], hi = v[M - 1 - j];
    y[k] = rotate(c[64 - ang], lo, c[ang], hi, bit);
    y[N - k] = rotate(c[64 - ang], hi, -c[ang], lo, bit);
  }
}

template <int N>
TX_INLINE void fdct_core(const int32_t* x, int32_t* y, const int8_t* cb, int f) {
  if constexpr (N == 4) {
    const int bit = cb[f + 1];
    const int32_t* c = cospi_of(bit);
    const int32_t s0 = x[0] + x[3], s1 = x[1] + x[2], s2 = x[1] - x[2], s3 = x[0] - x[3];
    y[0] = rotate(c[32], s0, c[32], s1, bit);
    y[2] = rotate(c[32], s0, -c[32], s1, bit);
    y[1] = rotate(c[48], s2, c[16], s3, bit);
    y[3] = rotate(c[48], s3, -c[16], s2, bit);
  } else {
    constexpr int M = N / 2;
    int32_t e[M], v[M], ye[M];
    for (int i = 0; i < M; ++i) {
      e[i] = x[i] + x[N - 1 - i];
      v[i] = x[M - 1 - i] - x[M + i];
    }
    fdct_core<M>(e, ye, cb, f + 1);
    for (int k = 0; k < M; ++k) y[2 * k] = ye[k];
    fdct_odd<M>(v, y, cb, f + 1);
  }
}

// `top` = stages - 2: the inverse stage of forward stage f is top - f.
template <int M>
TX_INLINE void idct_odd(const int32_t* y, int32_t* v, const int8_t* cb, int top, int f0) {
  constexpr int N = 2 * M;
  constexpr odd_final_map<M> map;
  const int bit = cb[top - (f0 + odd_stage_span(M))];
  const int32_t* c = cospi_of(bit);
  for (int j = 0; j < M / 2; ++j) {
    const int k = map.k[j], ang = map.ang[j];
    const int32_t yk = y[k], ynk = y[N - k];
    v[j] = rotate(c[64 - ang], yk, -c[ang], ynk, bit);
    v[M - 1 - j] = rotate(c[ang], yk, c[64 - ang], ynk, bit);
  }
  odd_levels_inverse<M, M / 2>(v, cb, top, f0 + 1);
  odd_middle_c32<M>(v, cb[top - f0]);
}

template <int N>
TX_INLINE void idct_core(const int32_t* y, int32_t* x, const int8_t* cb, int top, int f) {
  if constexpr (N == 4) {
    const int bit = cb[top - (f + 1)];
    const int32_t* c = cospi_of(bit);
    const int32_t a = rotate(c[32], y[0], c[32], y[2], bit);
    const int32_t d = rotate(c[32], y[0], -c[32], y[2], bit);
    const int32_t e = rotate(c[48], y[1], -c[16], y[3], bit);
    const int32_t g = rotate(c[16], y[1], c[48], y[3], bit);
    x[0] = a + g;
    x[1] = d + e;
    x[2] = d - e;
    x[3] = a - g;
  } else {
    constexpr int M = N / 2;
    int32_t ye[M], xe[M], v[M];
    for (int k = 0; k < M; ++k) ye[k] = y[2 * k];
    idct_odd<M>(y, v, cb, top, f + 1);
    idct_core<M>(ye, xe, cb, top, f + 1);
    for (int i = 0; i < M; ++i) {
      x[i] = xe[i] + v[M - 1 - i];
      x[N - 1 - i] = xe[i] - v[M - 1 - i];
    }
  }
}

// ---------------------------------------------------------------------------
// ADST. Stage 1 pairs the input as (x[N-1-2k], x[2k]); stage 2 rotates pair
// k by the angle (4k + 1) * 32 / N. Then, for group sizes G = N .. 4, a
// butterfly between the two halves of each group and a rotation of each
// group's second half: pairs j < G/8 by (4j + 1) * 128 / G in one
// orientation, the next G/8 pairs by the same angles mirrored, and for
// G = 4 the c32 rotation. Output k is element bitrev(gray(k)) with odd
// outputs negated. Every stage is symmetric, so the inverse runs the same
// stages in reverse order.

TX_INLINE void rotate_pair_a(int32_t* u, int p, const int32_t* c, int ang, int bit) {
  const int32_t x = u[p], y = u[p + 1];
  u[p] = rotate(c[ang], x, c[64 - ang], y, bit);
  u[p + 1] = rotate(c[64 - ang], x, -c[ang], y, bit);
}

TX_INLINE void rotate_pair_b(int32_t* u, int p, const int32_t* c, int ang, int bit) {
  const int32_t x = u[p], y = u[p + 1];
  u[p] = rotate(c[ang], y, -c[64 - ang], x, bit);
  u[p + 1] = rotate(c[64 - ang], y, c[ang], x, bit);
}

template <int N>
TX_INLINE void adst_first_rotations(int32_t* u, int bit) {
  const int32_t* c = cospi_of(bit);
  for (int k = 0; k < N / 2; ++k) rotate_pair_a(u, 2 * k, c, (4 * k + 1) * 32 / N, bit);
}

template <int N, int G>
TX_INLINE void adst_butterflies(int32_t* u) {
  for (int g = 0; g < N; g += G) {
    for (int i = 0; i < G / 2; ++i) {
      const int32_t a = u[g + i], b = u[g + i + G / 2];
      u[g + i] = a + b;
      u[g + i + G / 2] = a - b;
    }
  }
}

template <int N, int G>
TX_INLINE void adst_half_rotations(int32_t* u, int bit) {
  const int32_t* c = cospi_of(bit);
  for (int g = 0; g < N; g += G) {
    const int h = g + G / 2;
    if constexpr (G == 4) {
      rotate_pair_a(u, h, c, 32, bit);
    } else {
      constexpr int pairs = G / 8;
      for (int j = 0; j < pairs; ++j) rotate_pair_a(u, h + 2 * j, c, (4 * j + 1) * 128 / G, bit);
      for (int j = 0; j < pairs; ++j) rotate_pair_b(u, h + 2 * (pairs + j), c, (4 * j + 1) * 128 / G, bit);
    }
  }
}

// Groups from G down to 4; f is the forward stage of the butterfly.
template <int N, int G>
TX_INLINE void adst_groups_forward(int32_t* u, const int8_t* cb, int f) {
  adst_butterflies<N, G>(u);
  adst_half_rotations<N, G>(u, cb[f + 1]);
  if constexpr (G > 4) adst_groups_forward<N, G / 2>(u, cb, f + 2);
}

template <int N, int G>
TX_INLINE void adst_groups_inverse(int32_t* u, const int8_t* cb, int top, int f) {
  if constexpr (G > 4) adst_groups_inverse<N, G / 2>(u, cb, top, f + 2);
  adst_half_rotations<N, G>(u, cb[top - (f + 1)]);
  adst_butterflies<N, G>(u);
}

template <int N>
struct adst_output_map {
  int index[N];
  constexpr adst_output_map() : index() {
    for (int k = 0; k < N; ++k) index[k] = bit_reverse(k ^ (k >> 1), log2_of(N));
  }
};

template <int N>
TX_INLINE void fadst_n(const int32_t* x, int32_t* y, const int8_t* cb) {
  constexpr adst_output_map<N> map;
  int32_t u[N];
  for (int k = 0; k < N / 2; ++k) {
    u[2 * k] = x[N - 1 - 2 * k];
    u[2 * k + 1] = x[2 * k];
  }
  adst_first_rotations<N>(u, cb[1]);
  adst_groups_forward<N, N>(u, cb, 2);
  for (int k = 0; k < N; ++k) {
    const int32_t v = u[map.index[k]];
    y[k] = (k & 1) ? -v : v;
  }
}

template <int N>
TX_INLINE void iadst_n(const int32_t* y, int32_t* x, const int8_t* cb) {
  constexpr adst_output_map<N> map;
  constexpr int top = 2 * log2_of(N);  // stages - 2
  int32_t u[N];
  for (int k = 0; k < N; ++k) u[map.index[k]] = (k & 1) ? -y[k] : y[k];
  adst_groups_inverse<N, N>(u, cb, top, 2);
  adst_first_rotations<N>(u, cb[top - 1]);
  for (int k = 0; k < N / 2; ++k) {
    x[N - 1 - 2 * k] = u[2 * k];
    x[2 * k] = u[2 * k + 1];
  }
}

#undef TX_INLINE

}  // namespace

// Stage counts are 2 log2 N for the DCT and 2 log2 N + 2 for the ADST.
void fdct4(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { fdct_core<4>(in, out, cb, 0); }
void fdct8(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { fdct_core<8>(in, out, cb, 0); }
void fdct16(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { fdct_core<16>(in, out, cb, 0); }
void fdct32(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { fdct_core<32>(in, out, cb, 0); }
void idct4(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { idct_core<4>(in, out, cb, 2, 0); }
void idct8(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { idct_core<8>(in, out, cb, 4, 0); }
void idct16(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { idct_core<16>(in, out, cb, 6, 0); }
void idct32(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { idct_core<32>(in, out, cb, 8, 0); }
void fadst4(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { fadst_n<4>(in, out, cb); }
void fadst8(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { fadst_n<8>(in, out, cb); }
void fadst16(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { fadst_n<16>(in, out, cb); }
void fadst32(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { fadst_n<32>(in, out, cb); }
void iadst4(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { iadst_n<4>(in, out, cb); }
void iadst8(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { iadst_n<8>(in, out, cb); }
void iadst16(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { iadst_n<16>(in, out, cb); }
void iadst32(const int32_t* in, int32_t* out, const int8_t* cb, const int8_t*) { iadst_n<32>(in, out, cb); }

void identity4(const int32_t* in, int32_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = mul_root2(in[i]);
}
void identity8(const int32_t* in, int32_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = in[i] * 2;
}
void identity16(const int32_t* in, int32_t* out) {
  for (int i = 0; i < 16; ++i) out[i] = mul_root2(in[i] * 2);
}
void identity32(const int32_t* in, int32_t* out) {
  for (int i = 0; i < 32; ++i) out[i] = in[i] * 4;
}

namespace {

void identity4_k(const int32_t* in, int32_t* out, const int8_t*, const int8_t*) { identity4(in, out); }
void identity8_k(const int32_t* in, int32_t* out, const int8_t*, const int8_t*) { identity8(in, out); }
void identity16_k(const int32_t* in, int32_t* out, const int8_t*, const int8_t*) { identity16(in, out); }
void identity32_k(const int32_t* in, int32_t* out, const int8_t*, const int8_t*) { identity32(in, out); }

constexpr txfm_kernel_fn forward_kernels[KERNEL_IDS] = {
    fdct4, fdct8, fdct16, fdct32, nullptr, fadst4, fadst8, fadst16, fadst32,
    identity4_k, identity8_k, identity16_k, identity32_k};
constexpr txfm_kernel_fn inverse_kernels[KERNEL_IDS] = {
    idct4, idct8, idct16, idct32, nullptr, iadst4, iadst8, iadst16, iadst32,
    identity4_k, identity8_k, identity16_k, identity32_k};

// ---------------------------------------------------------------------------
// Configurations, indexed by log2(points) - 2.
enum pass_kind { FWD_COL = 0, FWD_ROW, INV_ROW, INV_COL };

constexpr int8_t fwd_shifts[4][3] = {{2, 0, 0}, {2, -1, 0}, {2, -2, 0}, {2, -4, 0}};
constexpr int8_t inv_shifts[4][3] = {{0, -4, 0}, {0, -5, 0}, {-1, -5, 0}, {-1, -5, 0}};
constexpr int8_t pass_cos_bits[4][4] = {
    {13, 13, 13, 12},  // forward column
    {13, 13, 12, 12},  // forward row
    {13, 13, 12, 12},  // inverse row
    {13, 13, 13, 13},  // inverse column
};

// Expected growth entering each stage, in bits above the pass input:
// one bit per butterfly stage up to log2 N for the DCT and the ADST
// (whose butterflies are every other stage from stage 3); the row passes
// start from the column pass's growth.
constexpr int butterfly_growth(int family, int stage, int l) {
  if (family == 2) return 0;
  const int g = family == 0 ? stage : (stage >= 1 ? (stage - 1) / 2 : 0);
  return g < l ? g : l;
}

constexpr kernel_setup make_setup(int id, pass_kind pass) {
  kernel_setup s{};
  const int family = id < kid_reserved ? 0 : id < kid_idt4 ? 1 : 2;  // dct, adst, identity
  const int lg = family == 0 ? id : family == 1 ? id - kid_adst4 : id - kid_idt4;
  const int l = lg + 2;
  s.size = static_cast<transform_size>(tsize_4x4 + lg);
  s.points = static_cast<uint8_t>(4 << lg);
  s.stages = static_cast<uint8_t>(family == 0 ? 2 * l : family == 1 ? 2 * l + 2 : 1);
  const bool forward = pass == FWD_COL || pass == FWD_ROW;
  for (int i = 0; i < 3; ++i) s.shift[i] = forward ? fwd_shifts[lg][i] : inv_shifts[lg][i];
  for (int st = 0; st < s.stages; ++st) {
    const int g = butterfly_growth(family, st, l);
    int growth = 0;
    switch (pass) {
      case FWD_COL:
      case INV_ROW: growth = g; break;
      case FWD_ROW: growth = l + (g < l - 1 ? g : l - 1); break;
      case INV_COL: growth = l + (st < s.stages - 2 ? 2 : 1); break;
    }
    s.stage_growth[st] = static_cast<int8_t>(growth);
    s.cos_bits[st] = family == 2 ? 0 : pass_cos_bits[pass][lg];
  }
  s.id = static_cast<kernel_id>(id);
  return s;
}

struct setup_tables {
  kernel_setup pass[4][KERNEL_IDS];
};

constexpr setup_tables make_tables() {
  setup_tables t{};
  for (int p = 0; p < 4; ++p)
    for (int id = 0; id < KERNEL_IDS; ++id)
      if (id != kid_reserved) t.pass[p][id] = make_setup(id, static_cast<pass_kind>(p));
  return t;
}

constexpr setup_tables setups = make_tables();

// Vertical and horizontal 1-D kind of each transform type.
enum kind_1d : uint8_t { K_DCT = 0, K_ADST, K_FLIPADST, K_IDT };
constexpr kind_1d vertical_kind[TKIND_COUNT] = {K_DCT, K_ADST, K_DCT, K_ADST, K_FLIPADST, K_DCT,
                                                K_FLIPADST, K_ADST, K_FLIPADST, K_IDT, K_DCT, K_IDT,
                                                K_ADST, K_IDT, K_FLIPADST, K_IDT};
constexpr kind_1d horizontal_kind[TKIND_COUNT] = {K_DCT, K_DCT, K_ADST, K_ADST, K_DCT, K_FLIPADST,
                                                  K_FLIPADST, K_FLIPADST, K_ADST, K_IDT, K_IDT, K_DCT,
                                                  K_IDT, K_ADST, K_IDT, K_FLIPADST};

constexpr int kernel_of(kind_1d k, int points_log2) {
  const int lg = points_log2 - 2;
  return k == K_DCT ? kid_dct4 + lg : k == K_IDT ? kid_idt4 + lg : kid_adst4 + lg;
}

transform_setup setup_of(transform_kind kind, transform_size size, pass_kind col_pass, pass_kind row_pass) {
  const kind_1d v = vertical_kind[kind], h = horizontal_kind[kind];
  transform_setup t;
  t.mirror_vertical = v == K_FLIPADST;
  t.mirror_horizontal = h == K_FLIPADST;
  t.col = &setups.pass[col_pass][kernel_of(v, tsize_height_log2[size])];
  t.row = &setups.pass[row_pass][kernel_of(h, tsize_width_log2[size])];
  return t;
}

}  // namespace

txfm_kernel_fn forward_kernel_of(kernel_id id) { return id < KERNEL_IDS ? forward_kernels[id] : nullptr; }
txfm_kernel_fn inverse_kernel_of(kernel_id id) { return id < KERNEL_IDS ? inverse_kernels[id] : nullptr; }

transform_setup forward_setup_of(transform_kind kind, transform_size size) {
  return setup_of(kind, size, FWD_COL, FWD_ROW);
}
transform_setup inverse_setup_of(transform_kind kind, transform_size size) {
  return setup_of(kind, size, INV_COL, INV_ROW);
}

}  // namespace zeb
