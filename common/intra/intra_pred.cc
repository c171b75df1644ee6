/*
 * Holds the portable intra predictors for 8-bit and high-depth samples, and the table of function
 * pointers through which they are called. Each predictor is a template instance with kind and
 * block size fixed at compile time, and two macros lay these instances out as table rows. The
 * directional predictor is one run-time function per sample type, choosing among three angle
 * zones. Both kinds read edge arrays that must be assembled first, including the sample at index
 * -1. The shared table starts out with the portable forms, and the set-up function rewrites a
 * table from those before adding SIMD forms. A separate listing gives the name and byte offset of
 * each slot.
 */
#include "common/intra/intra_pred.h"

#include <cstddef>
#include <cstdlib>
#include <string>

#include "common/intra/intra_pred_simd.h"
#include "platform/cpu.h"

namespace zeb {

// Step along an edge, in 1/256 samples, for each row or column away from it: entry 45 is 256,
// exactly one sample. Only indexes 1 to 89 are meaningful, which is why angles 90 and 180 must not
// reach dr_predict: both would index entry 90, one past the end.
const uint16_t dr_derivative[90] = {
    1,    14666, 7330, 4884, 3660, 2926, 2435, 2084, 1821, 1616, 1451, 1317, 1204, 1108, 1026,
    955,  892,   837,  787,  743,  703,  666,  633,  603,  574,  548,  524,  502,  481,  461,
    443,  426,   409,  394,  379,  365,  352,  339,  327,  316,  305,  294,  284,  274,  265,
    256,  247,   238,  230,  222,  214,  207,  200,  192,  185,  179,  172,  166,  159,  153,
    147,  141,   136,  130,  124,  119,  113,  108,  103,  98,   93,   88,   83,   78,   73,
    68,   63,    59,   54,   49,   45,   40,   35,   31,   26,   22,   17,   13,   8,    4};

namespace {

// In these tables an entry is the share, in 256ths, of the nearer edge at that distance; the
// opposite corner sample gets 256 minus it. The top value is 255 so that entries fit a byte.
const uint8_t weights2[2] = {255, 128};
const uint8_t weights4[4] = {255, 149, 85, 64};
const uint8_t weights8[8] = {255, 197, 146, 105, 73, 50, 37, 32};
const uint8_t weights16[16] = {255, 225, 196, 170, 145, 123, 102, 84,
                               68,  54,  43,  33,  26,  20,  17,  16};
const uint8_t weights32[32] = {255, 240, 225, 210, 196, 182, 169, 157, 145, 133, 122,
                               111, 101, 92,  83,  74,  66,  59,  52,  45,  39,  34,
                               29,  25,  21,  17,  14,  12,  10,  9,   8,   8};

template <class T>
void fill_block(T* dst, ptrdiff_t stride, int w, int h, int value) {
  for (int r = 0; r < h; ++r, dst += stride)
    for (int c = 0; c < w; ++c) dst[c] = static_cast<T>(value);
}

// The if constexpr chain leaves one branch per instance, so nothing is tested per sample. Strides
// count samples, not bytes.
template <int K, class T, int W, int H>
void predict(T* dst, ptrdiff_t stride, const T* above, const T* left, int bd) {
  if constexpr (K == ipred_dc) {
    int sum = 0;
    for (int i = 0; i < W; ++i) sum += above[i];
    // For rectangular blocks W + H is not a power of two, so this is a true division: 4x8 adds 6
    // and divides by 12.
    for (int i = 0; i < H; ++i) sum += left[i];
    fill_block(dst, stride, W, H, (sum + (W + H) / 2) / (W + H));
  } else if constexpr (K == ipred_dc_top) {
    int sum = 0;
    for (int i = 0; i < W; ++i) sum += above[i];
    fill_block(dst, stride, W, H, (sum + W / 2) / W);
  } else if constexpr (K == ipred_dc_left) {
    int sum = 0;
    for (int i = 0; i < H; ++i) sum += left[i];
    fill_block(dst, stride, W, H, (sum + H / 2) / H);
  } else if constexpr (K == ipred_dc_128) {
    // 128 at 8 bits, 512 at 10 bits; neither edge is read.
    fill_block(dst, stride, W, H, 1 << (bd - 1));
  } else if constexpr (K == ipred_v) {
    for (int r = 0; r < H; ++r, dst += stride)
      for (int c = 0; c < W; ++c) dst[c] = above[c];
  } else if constexpr (K == ipred_h) {
    for (int r = 0; r < H; ++r, dst += stride)
      for (int c = 0; c < W; ++c) dst[c] = left[r];
  } else if constexpr (K == ipred_smooth) {
    const uint8_t* wx = smooth_weights(W);
    const uint8_t* wy = smooth_weights(H);
    // The last left and last above samples stand in for the unknown row below and column to the
    // right. The four weights below add up to 512, hence the rounding term 256 and the shift by 9,
    // and the result cannot exceed the largest input.
    const int bottom_left = left[H - 1], top_right = above[W - 1];
    for (int r = 0; r < H; ++r, dst += stride)
      for (int c = 0; c < W; ++c)
        dst[c] = static_cast<T>((wy[r] * above[c] + (256 - wy[r]) * bottom_left + wx[c] * left[r] +
                                 (256 - wx[c]) * top_right + 256) >>
                                9);
  } else if constexpr (K == ipred_smooth_v) {
    const uint8_t* wy = smooth_weights(H);
    const int bottom_left = left[H - 1];
    for (int r = 0; r < H; ++r, dst += stride)
      for (int c = 0; c < W; ++c)
        dst[c] = static_cast<T>((wy[r] * above[c] + (256 - wy[r]) * bottom_left + 128) >> 8);
  } else if constexpr (K == ipred_smooth_h) {
    const uint8_t* wx = smooth_weights(W);
    const int top_right = above[W - 1];
    for (int r = 0; r < H; ++r, dst += stride)
      for (int c = 0; c < W; ++c)
        dst[c] = static_cast<T>((wx[c] * left[r] + (256 - wx[c]) * top_right + 128) >> 8);
  } else {
    // A kind without a branch of its own stops compilation here instead of silently becoming
    // Paeth.
    static_assert(K == ipred_paeth);
    const int above_left = above[-1];
    for (int r = 0; r < H; ++r, dst += stride)
      for (int c = 0; c < W; ++c) {
        // With above 100, left 50 and above-left 90, base is 60 and the distances are 10, 40 and
        // 30, so left is taken. Ties prefer left, then above; the SIMD forms keep the same order.
        const int base = above[c] + left[r] - above_left;
        const int dl = std::abs(base - left[r]), da = std::abs(base - above[c]),
                  dal = std::abs(base - above_left);
        dst[c] = dl <= da && dl <= dal ? left[r] : da <= dal ? above[c] : static_cast<T>(above_left);
      }
  }
}

template <int K, int W, int H>
void predict8(uint8_t* dst, ptrdiff_t stride, const uint8_t* above, const uint8_t* left) {
  predict<K, uint8_t, W, H>(dst, stride, above, left, 8);
}
template <int K, int W, int H>
void predict16(uint16_t* dst, ptrdiff_t stride, const uint16_t* above, const uint16_t* left,
               int bd) {
  predict<K, uint16_t, W, H>(dst, stride, above, left, bd);
}

// Transform-size order of transform_types.h.
#define ZEB_IPRED_SIZES(F, K)                                                               \
  {F<K, 4, 4>,   F<K, 8, 8>,   F<K, 16, 16>, F<K, 32, 32>, F<K, 4, 8>,  F<K, 8, 4>,          \
   F<K, 8, 16>,  F<K, 16, 8>,  F<K, 16, 32>, F<K, 32, 16>, F<K, 4, 16>, F<K, 16, 4>,         \
   F<K, 8, 32>,  F<K, 32, 8>}
// The rows must follow the order of intra_kernel, and the sizes within a row that of
// transform_size, because the table is indexed by both.
#define ZEB_IPRED_KINDS(F)                                                                  \
  {ZEB_IPRED_SIZES(F, ipred_dc),      ZEB_IPRED_SIZES(F, ipred_dc_top),                      \
   ZEB_IPRED_SIZES(F, ipred_dc_left), ZEB_IPRED_SIZES(F, ipred_dc_128),                      \
   ZEB_IPRED_SIZES(F, ipred_v),       ZEB_IPRED_SIZES(F, ipred_h),                           \
   ZEB_IPRED_SIZES(F, ipred_smooth),  ZEB_IPRED_SIZES(F, ipred_smooth_v),                    \
   ZEB_IPRED_SIZES(F, ipred_smooth_h), ZEB_IPRED_SIZES(F, ipred_paeth)}

template <class T>
void dr_predict(T* dst, ptrdiff_t stride, transform_size size, const T* above, const T* left,
                int ua, int ul, int angle) {
  const int w = tsize_width[size], h = tsize_height[size];
  // A fraction f of 0 returns a unchanged, and the result always lies between a and b, so no
  // clipping to the bit depth is needed.
  auto blend = [](int a, int b, int f) { return static_cast<T>((a * (256 - f) + b * f + 128) >> 8); };
  if (angle < 90) {
    const int dx = dr_derivative[angle];
    // Index of the last edge sample used. At or beyond it the sample is repeated, so the blend
    // never reads past it through base + 1.
    const int max_base = (w + h - 1) << ua;
    for (int r = 0; r < h; ++r, dst += stride) {
      const int x = (r + 1) * dx;
      // On a doubled edge the index counts half samples, so the fraction doubles too. At 67
      // degrees dx is 108: row 0 gives base 0 and f 216 for column 0, since 108/128 equals
      // 216/256.
      const int f = (x << ua) & 255;
      for (int c = 0; c < w; ++c) {
        const int base = (x >> (8 - ua)) + (c << ua);
        dst[c] = base >= max_base ? above[max_base] : blend(above[base], above[base + 1], f);
      }
    }
  } else if (angle < 180) {
    const int dx = dr_derivative[180 - angle], dy = dr_derivative[angle - 90];
    // The above-left sample sits at -1, or at -2 on a doubled edge. A position before it has left
    // the above edge and is projected onto the left column instead.
    const int min_base_x = -(1 << ua);
    for (int r = 0; r < h; ++r, dst += stride)
      for (int c = 0; c < w; ++c) {
        // x counts 1/256 samples along the above edge and already holds the column.
        const int x = c * 256 - (r + 1) * dx;
        const int base_x = x >> (8 - ua);
        if (base_x >= min_base_x) {
          // x can be negative: the right shift rounds base_x down and the mask gives the distance
          // from there. Multiplying avoids left-shifting a negative value.
          dst[c] = blend(above[base_x], above[base_x + 1], (x * (1 << ua)) & 255);
        } else {
          // At 135 degrees, row 1 and column 0 give x = -512 and base_x = -2, so the left edge is
          // used: y = 0 selects left[0], the diagonal neighbour.
          const int y = r * 256 - (c + 1) * dy;
          const int base_y = y >> (8 - ul);
          dst[c] = blend(left[base_y], left[base_y + 1], (y * (1 << ul)) & 255);
        }
      }
  } else {
    const int dy = dr_derivative[270 - angle];
    const int max_base = (w + h - 1) << ul;
    // Columns form the outer loop because the offset and fraction along the left edge depend only
    // on the column.
    for (int c = 0; c < w; ++c) {
      const int y = (c + 1) * dy;
      const int f = (y << ul) & 255;
      T* d = dst + c;
      for (int r = 0; r < h; ++r, d += stride) {
        const int base = (y >> (8 - ul)) + (r << ul);
        *d = base >= max_base ? left[max_base] : blend(left[base], left[base + 1], f);
      }
    }
  }
}

}  // namespace

// Any n not listed gets the 32-entry table, so a larger side would read past its end.
const uint8_t* smooth_weights(int n) {
  switch (n) {
    case 2: return weights2;
    case 4: return weights4;
    case 8: return weights8;
    case 16: return weights16;
    default: return weights32;
  }
}

void dr_prediction_c(uint8_t* dst, ptrdiff_t stride, transform_size size, const uint8_t* above,
                     const uint8_t* left, int upsample_above, int upsample_left, int angle) {
  dr_predict(dst, stride, size, above, left, upsample_above, upsample_left, angle);
}

// The bit depth is unused; the parameter keeps the signature that the table slot needs.
void dr_prediction_hbd_c(uint16_t* dst, ptrdiff_t stride, transform_size size,
                         const uint16_t* above, const uint16_t* left, int upsample_above,
                         int upsample_left, int angle, int) {
  dr_predict(dst, stride, size, above, left, upsample_above, upsample_left, angle);
}

namespace {

// Entries are positional and must follow the field order of intra_kernels.
constexpr intra_kernels portable = {ZEB_IPRED_KINDS(predict8),
                                    ZEB_IPRED_KINDS(predict16),
                                    dr_prediction_c,
                                    dr_prediction_hbd_c,
                                    filter_intra_edge_c,
                                    filter_intra_edge_hbd_c,
                                    upsample_intra_edge_c,
                                    upsample_intra_edge_hbd_c};

}  // namespace

#undef ZEB_IPRED_KINDS
#undef ZEB_IPRED_SIZES

// Initialised from a constant, so the kernels can be called even before the set-up runs.
intra_kernels intra_dsp = portable;

// Resetting the whole table first means a repeated call with fewer flags leaves no SIMD form from
// an earlier one.
void intra_dsp_init(unsigned cpu_flags, intra_kernels* k) {
  *k = portable;
  // Best level last: AVX2 forms replace SSSE3 ones where both exist.
  if (cpu_flags & CPU_SSSE3) intra_fill_ssse3(k);
  // This fill covers only non-directional blocks 16 and 32 wide; other slots keep what they
  // already hold.
  if (cpu_flags & CPU_AVX2) intra_fill_avx2(k);
}

std::vector<kernel_slot> intra_dsp_slots() {
  // Indexed by intra_kernel, so the order must match the enum.
  static const char* const kind_names[IPRED_KINDS] = {"dc", "dc_top", "dc_left", "dc_128", "v",
                                                      "h",  "smooth", "smooth_v", "smooth_h", "paeth"};
  std::vector<kernel_slot> slots;
  for (int hbd = 0; hbd < 2; ++hbd)
    for (int k = 0; k < IPRED_KINDS; ++k)
      for (int s = 0; s < TSIZE_COUNT; ++s) {
        const std::string name = std::string(kind_names[k]) + "_" + std::to_string(tsize_width[s]) + "x" +
                                 std::to_string(tsize_height[s]) + (hbd ? "_hbd" : "");
        // Byte offset inside the two-dimensional array, row by row: kind 2, size 3 lies 2 *
        // TSIZE_COUNT + 3 pointers in. This relies on function pointers being as large as void*.
        const size_t entry = (k * TSIZE_COUNT + s) * sizeof(void*);
        slots.push_back({name, hbd ? INTRA_SLOT_PRED_HBD : INTRA_SLOT_PRED, {k, s},
                         (hbd ? offsetof(intra_kernels, pred_hbd) : offsetof(intra_kernels, pred)) + entry});
      }
  // The remaining slots serve every size, so their arguments are just zeros.
  slots.push_back({"directional", INTRA_SLOT_DR, {0, 0}, offsetof(intra_kernels, dr)});
  slots.push_back({"directional_hbd", INTRA_SLOT_DR_HBD, {0, 0}, offsetof(intra_kernels, dr_hbd)});
  slots.push_back({"edge_filter", INTRA_SLOT_EDGE_FILTER, {0, 0}, offsetof(intra_kernels, filter_edge)});
  slots.push_back({"edge_filter_hbd", INTRA_SLOT_EDGE_FILTER_HBD, {0, 0}, offsetof(intra_kernels, filter_edge_hbd)});
  slots.push_back({"edge_upsample", INTRA_SLOT_EDGE_UPSAMPLE, {0, 0}, offsetof(intra_kernels, upsample_edge)});
  slots.push_back(
      {"edge_upsample_hbd", INTRA_SLOT_EDGE_UPSAMPLE_HBD, {0, 0}, offsetof(intra_kernels, upsample_edge_hbd)});
  return slots;
}

}  // namespace zeb
