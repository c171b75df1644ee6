/*
 * Computes the block-matching costs of the motion search, SAD and variance with optional averaging
 * and bilinear shift, and builds the table they are called through. Size-generic loops do the
 * arithmetic, and a class template binds each block size to them so that plain function pointers
 * without size arguments can go in the table. The table starts out portable; me_dsp_init rewrites
 * it and then lets the SIMD fills replace entries by CPU flag. The slot list describes the same
 * table as named byte offsets, so its entries have to follow the struct layout.
 */
#include "encoder/search/me_kernels.h"

#include <cstddef>
#include <cstdlib>
#include <string>

#include "encoder/search/me_kernels_simd.h"
#include "platform/cpu.h"

namespace zeb {

uint32_t me_sad_c(const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride, int w, int h) {
  uint32_t sad = 0;
  for (int r = 0; r < h; ++r, src += src_stride, ref += ref_stride)
    for (int c = 0; c < w; ++c) sad += static_cast<uint32_t>(std::abs(src[c] - ref[c]));
  return sad;
}

uint32_t me_sad16_c(const uint16_t* src, int src_stride, const uint16_t* ref, int ref_stride, int w, int h) {
  uint32_t sad = 0;
  for (int r = 0; r < h; ++r, src += src_stride, ref += ref_stride)
    for (int c = 0; c < w; ++c) sad += static_cast<uint32_t>(std::abs(src[c] - ref[c]));
  return sad;
}

// With bd 8 the shift s is 0 and both sums pass through unscaled. At 10 bits s is 2, so the
// squared error drops 4 bits and the sum 2 bits. The sum may be negative; squaring removes its
// sign.
uint32_t me_variance_of(int64_t sum, uint64_t sse, int samples_log2, int bd, uint32_t* sse_out) {
  const int s = bd - 8;
  if (s > 0) {
    sse = (sse + (uint64_t(1) << (2 * s - 1))) >> (2 * s);
    sum = (sum + (int64_t(1) << (s - 1))) >> s;
  }
  *sse_out = static_cast<uint32_t>(sse);
  // At 10 bits on a 4x4 block, fourteen differences of 3 and two of 2 give sum 46 and squared
  // error 134. These round to 12 and 8, while 144 >> 4 is 9, so the unsigned subtraction would
  // wrap without the test below.
  const uint64_t mean_sq = static_cast<uint64_t>(sum * sum) >> samples_log2;
  // The rounded sums of high bit depth may put the mean's share above the
  // rounded squared error.
  return sse > mean_sq ? static_cast<uint32_t>(sse - mean_sq) : 0;
}

namespace {

template <class T>
void sums(const T* src, int src_stride, const T* ref, int ref_stride, int w, int h, int64_t* sum, uint64_t* sse) {
  int64_t s = 0;
  // A 64x64 block of 12-bit samples can reach 4095 * 4095 * 4096, far above 32 bits, so the total
  // stays 64-bit until me_variance_of has scaled it.
  uint64_t q = 0;
  for (int r = 0; r < h; ++r, src += src_stride, ref += ref_stride)
    for (int c = 0; c < w; ++c) {
      const int d = src[c] - ref[c];
      s += d;
      q += static_cast<uint64_t>(d * d);
    }
  *sum = s;
  *sse = q;
}

// One pass of the bilinear filter at k eighths: a horizontal pass (step 1)
// or a vertical one (step = the row stride), out_h rows of w samples.
template <class T>
void bilinear_pass(const T* in, int in_stride, int step, int k, T* out, int w, int out_h) {
  // The taps add up to 128, so k = 0 returns the input unchanged, though in[c + step] is still
  // read. At k = 4, samples 10 and 13 give (640 + 832 + 64) >> 7 = 12.
  const int t0 = 128 - 16 * k, t1 = 16 * k;
  for (int r = 0; r < out_h; ++r, in += in_stride, out += w)
    for (int c = 0; c < w; ++c) out[c] = static_cast<T>((in[c] * t0 + in[c + step] * t1 + 64) >> 7);
}

// The shifted reference as a contiguous w x h block.
template <class T>
void bilinear_block(const T* ref, int ref_stride, int xoff, int yoff, int w, int h, T* out) {
  // Room for the widest block, 64 samples, and the one extra row the vertical pass needs below the
  // last. The first pass packs its rows, which is why the second uses w as both stride and step.
  T first[65 * 64];
  bilinear_pass(ref, ref_stride, 1, xoff, first, w, h + 1);
  bilinear_pass(first, w, w, yoff, out, w, h);
}

// Works in place on packed blocks and rounds halves up, as sad_avg_t does: 10 and 13 become 12.
template <class T>
void average_into(T* pred, const T* second, int n) {
  for (int i = 0; i < n; ++i) pred[i] = static_cast<T>((pred[i] + second[i] + 1) >> 1);
}

// Rounds down, so it is exact only for powers of two, which every W * H in the table is: 4x16
// gives 6.
constexpr int log2_of(int v) { return v <= 1 ? 0 : 1 + log2_of(v / 2); }

template <int W, int H>
struct portable {
  static constexpr int n = log2_of(W * H);

  static uint32_t sad(const uint8_t* s, int ss, const uint8_t* r, int rs) { return me_sad_c(s, ss, r, rs, W, H); }
  static uint32_t sad16(const uint16_t* s, int ss, const uint16_t* r, int rs) { return me_sad16_c(s, ss, r, rs, W, H); }
  template <class T>
  static uint32_t sad_avg_t(const T* s, int ss, const T* r, int rs, const T* second) {
    T avg[64 * 64];
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) avg[y * W + x] = static_cast<T>((r[y * rs + x] + second[y * W + x] + 1) >> 1);
    uint32_t sad = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) sad += static_cast<uint32_t>(std::abs(s[y * ss + x] - avg[y * W + x]));
    return sad;
  }
  static uint32_t sad_avg(const uint8_t* s, int ss, const uint8_t* r, int rs, const uint8_t* second) {
    return sad_avg_t(s, ss, r, rs, second);
  }
  static uint32_t sad_avg16(const uint16_t* s, int ss, const uint16_t* r, int rs, const uint16_t* second) {
    return sad_avg_t(s, ss, r, rs, second);
  }
  // Each entry equals a separate SAD at that position; the four references share one stride.
  static void sad_x4(const uint8_t* s, int ss, const uint8_t* const r[4], int rs, uint32_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = me_sad_c(s, ss, r[i], rs, W, H);
  }
  static void sad_x4_16(const uint16_t* s, int ss, const uint16_t* const r[4], int rs, uint32_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = me_sad16_c(s, ss, r[i], rs, W, H);
  }
  template <class T>
  static uint32_t variance_t(const T* s, int ss, const T* r, int rs, int bd, uint32_t* sse) {
    int64_t sum;
    uint64_t sq;
    sums(s, ss, r, rs, W, H, &sum, &sq);
    return me_variance_of(sum, sq, n, bd, sse);
  }
  static uint32_t variance(const uint8_t* s, int ss, const uint8_t* r, int rs, uint32_t* sse) {
    return variance_t(s, ss, r, rs, 8, sse);
  }
  static uint32_t variance16(const uint16_t* s, int ss, const uint16_t* r, int rs, int bd, uint32_t* sse) {
    return variance_t(s, ss, r, rs, bd, sse);
  }
  // The order matters: shift the reference, average it with the second prediction if there is one,
  // then take the variance against the source. pred is packed, hence the stride W.
  template <class T>
  static uint32_t subpel_t(const T* s, int ss, const T* r, int rs, int xoff, int yoff, const T* second, int bd,
                           uint32_t* sse) {
    T pred[64 * 64];
    bilinear_block(r, rs, xoff, yoff, W, H, pred);
    if (second) average_into(pred, second, W * H);
    return variance_t(s, ss, pred, W, bd, sse);
  }
  static uint32_t subpel_variance(const uint8_t* s, int ss, const uint8_t* r, int rs, int xoff, int yoff,
                                  uint32_t* sse) {
    // T is spelled out because it cannot be deduced from a nullptr argument.
    return subpel_t<uint8_t>(s, ss, r, rs, xoff, yoff, nullptr, 8, sse);
  }
  static uint32_t subpel_avg_variance(const uint8_t* s, int ss, const uint8_t* r, int rs, int xoff, int yoff,
                                      const uint8_t* second, uint32_t* sse) {
    return subpel_t(s, ss, r, rs, xoff, yoff, second, 8, sse);
  }
  static uint32_t subpel_variance16(const uint16_t* s, int ss, const uint16_t* r, int rs, int xoff, int yoff, int bd,
                                    uint32_t* sse) {
    return subpel_t<uint16_t>(s, ss, r, rs, xoff, yoff, nullptr, bd, sse);
  }
  static uint32_t subpel_avg_variance16(const uint16_t* s, int ss, const uint16_t* r, int rs, int xoff, int yoff,
                                        const uint16_t* second, int bd, uint32_t* sse) {
    return subpel_t(s, ss, r, rs, xoff, yoff, second, bd, sse);
  }

  // The entries are positional and must follow the field order of me_shape_kernels. All twelve
  // signatures differ, so a swapped pair does not compile.
  static me_shape_kernels table() {
    return {sad,   sad_avg,   sad_x4,    variance,   subpel_variance,   subpel_avg_variance,
            sad16, sad_avg16, sad_x4_16, variance16, subpel_variance16, subpel_avg_variance16};
  }
};

template <int W, int H>
void put(me_kernels* k, block_shape s) {
  k->shape[s - ME_FIRST_SHAPE] = portable<W, H>::table();
}

// A shape inside the table's range without a line here would keep the null pointers of the zeroed
// table in portable_table.
void fill_portable(me_kernels* k) {
  put<4, 4>(k, shape_4x4);
  put<4, 8>(k, shape_4x8);
  put<8, 4>(k, shape_8x4);
  put<8, 8>(k, shape_8x8);
  put<8, 16>(k, shape_8x16);
  put<16, 8>(k, shape_16x8);
  put<16, 16>(k, shape_16x16);
  put<16, 32>(k, shape_16x32);
  put<32, 16>(k, shape_32x16);
  put<32, 32>(k, shape_32x32);
  put<32, 64>(k, shape_32x64);
  put<64, 32>(k, shape_64x32);
  put<64, 64>(k, shape_64x64);
  put<4, 16>(k, shape_4x16);
  put<16, 4>(k, shape_16x4);
  put<8, 32>(k, shape_8x32);
  put<32, 8>(k, shape_32x8);
  put<16, 64>(k, shape_16x64);
  put<64, 16>(k, shape_64x16);
}

me_kernels portable_table() {
  me_kernels k{};
  fill_portable(&k);
  return k;
}

}  // namespace

me_kernels me_dsp = portable_table();

// The portable fill comes first so that every listed shape has a kernel whatever the flags, and so
// that a second call with fewer flags drops earlier SIMD entries. AVX2 runs last, so its entry
// stays where both sets fill the same one.
void me_dsp_init(unsigned cpu_flags, me_kernels* k) {
  fill_portable(k);
  if (cpu_flags & CPU_SSE2) me_fill_sse2(k);
  if (cpu_flags & CPU_AVX2) me_fill_avx2(k);
}

// Yields twelve slots per shape, grouped by shape. Each offset counts from the start of
// me_kernels: with 8-byte pointers a shape takes 96 bytes, so variance of the third shape lies at
// 2 * 96 + 3 * 8 = 216.
std::vector<kernel_slot> me_dsp_slots() {
  struct kind {
    me_slot_kind kind;
    const char* name;
    size_t offset;
  };
// Takes the name and the offset from one field token, so the two cannot disagree.
#define ME_KIND(k, f) \
  { k, #f, offsetof(me_shape_kernels, f) }
  static const kind kinds[] = {
      ME_KIND(ME_SLOT_SAD, sad),
      ME_KIND(ME_SLOT_SAD_AVG, sad_avg),
      ME_KIND(ME_SLOT_SAD_X4, sad_x4),
      ME_KIND(ME_SLOT_VARIANCE, variance),
      ME_KIND(ME_SLOT_SUBPEL_VARIANCE, subpel_variance),
      ME_KIND(ME_SLOT_SUBPEL_AVG_VARIANCE, subpel_avg_variance),
      ME_KIND(ME_SLOT_SAD16, sad16),
      ME_KIND(ME_SLOT_SAD_AVG16, sad_avg16),
      ME_KIND(ME_SLOT_SAD_X4_16, sad_x4_16),
      ME_KIND(ME_SLOT_VARIANCE16, variance16),
      ME_KIND(ME_SLOT_SUBPEL_VARIANCE16, subpel_variance16),
      ME_KIND(ME_SLOT_SUBPEL_AVG_VARIANCE16, subpel_avg_variance16),
  };
#undef ME_KIND
  std::vector<kernel_slot> slots;
  for (int i = 0; i < ME_SHAPES; ++i) {
    const int s = ME_FIRST_SHAPE + i;
    const std::string size = std::to_string(shape_width[s]) + "x" + std::to_string(shape_height[s]);
    for (const kind& k : kinds)
      slots.push_back({std::string(k.name) + "_" + size,
                       k.kind,
                       {s, 0},
                       offsetof(me_kernels, shape) + i * sizeof(me_shape_kernels) + k.offset});
  }
  return slots;
}

}  // namespace zeb
