/*
 * Turns transform coefficients into signed levels, dequantized values and an end of block, using
 * integer reciprocals instead of a division per coefficient. derive_quant_constants must fill the
 * tables first; set_block_quantizer then points a block at one row of them and at its matrices,
 * and quantize_block applies that state to each transform block. The block state holds pointers
 * into the tables, so they must outlive it. Fast and dead-zone calls go through quant_dsp when the
 * block is flat and extra_shift is at most 1, and otherwise to the portable templates.
 */
#include "encoder/quantize.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/quant/quant_matrix.h"
#include "encoder/quantize_simd.h"
#include "platform/cpu.h"

namespace zeb {

namespace {

// Finds the position of the highest set bit: 100 gives 6, and 0 gives 0 just as 1 does. v must not
// be negative, because the shifted value would then never reach zero.
int floor_log2(int v) {
  int l = 0;
  while ((v >> (l + 1)) != 0) ++l;
  return l;
}

// R(v, s) = (v + ((1 << s) >> 1)) >> s
inline int32_t round_by(int32_t v, int s) { return (v + ((1 << s) >> 1)) >> s; }

// The input is 64 bits wide because a magnitude plus its rounding can exceed int32_t. Callers pass
// non-negative sums, so only the upper bound takes effect.
inline int32_t clamp_magnitude(int64_t v, int32_t limit) {
  return (int32_t)std::clamp<int64_t>(v, -(int64_t)limit - 1, limit);
}

void clear_outputs(int count, int32_t* qcoeff, int32_t* dqcoeff, uint16_t* eob) {
  std::memset(qcoeff, 0, sizeof(int32_t) * count);
  std::memset(dqcoeff, 0, sizeof(int32_t) * count);
  *eob = 0;
}

}  // namespace

bool derive_quant_constants(quant_tables* t, int bit_depth, int dc_y_delta, int dc_uv_delta, int ac_uv_delta) {
  if (bit_depth != 8 && bit_depth != 10 && bit_depth != 12) return false;
  const int large_dc = 148 << (bit_depth - 8);  // 148, 592, 2368
  for (int q = 0; q < QINDEX_COUNT; ++q) {
    // z and r are fractions of a step in 128ths: 84 is about 0.66 and 48 is 0.375. The choice
    // between 84 and 80 looks at the DC step without its delta, and holds for both planes and all
    // lanes.
    const int z = q == 0 ? 64 : dc_step(q, 0, bit_depth) < large_dc ? 84 : 80;
    const int r = q == 0 ? 64 : 48;
    for (int plane = 0; plane < 2; ++plane) {
      const int steps[2] = {dc_step(q, plane == 0 ? dc_y_delta : dc_uv_delta, bit_depth),
                            ac_step(q, plane == 0 ? 0 : ac_uv_delta, bit_depth)};
      for (int lane = 0; lane < QUANT_LANES; ++lane) {
        const int s = steps[lane == 0 ? 0 : 1];
        const int l = floor_log2(s);
        // Subtracting 65536 makes the factor fit int16_t. For s = 100, l is 6 and the entry is 1 +
        // 41943 - 65536 = -23592. The added 1 offsets the truncated division: without it a rounded
        // magnitude of 200 would give level 1 instead of 2.
        t->zb_mult[plane][q][lane] = static_cast<int16_t>(1 + (1 << (16 + l)) / s - 65536);
        // Fits int16_t only for steps of 4 or more, where l is at least 2.
        t->zb_post[plane][q][lane] = static_cast<int16_t>(1 << (16 - l));
        t->fast_mult[plane][q][lane] = static_cast<int16_t>(65536 / s);
        t->fast_round[plane][q][lane] = static_cast<int16_t>(s >> 1);
        // The dead zone rounds to nearest while zb_round below truncates: s = 100 with z = 84 and
        // r = 48 gives 66 and 37.
        t->dead_zone[plane][q][lane] = static_cast<int16_t>((z * s + 64) >> 7);
        t->zb_round[plane][q][lane] = static_cast<int16_t>((r * s) >> 7);
        t->step_size[plane][q][lane] = static_cast<int16_t>(s);
      }
    }
  }
  return true;
}

plane_quantizer plane_quantizer_of(const quant_tables& t, int plane_type, int qindex) {
  // Out-of-range indices use the nearest end row. The result points into t, so refilling t changes
  // what it reads.
  const int p = plane_type ? 1 : 0, q = std::clamp(qindex, 0, MAX_QINDEX);
  return {t.zb_mult[p][q], t.zb_post[p][q], t.fast_mult[p][q], t.fast_round[p][q],
          t.dead_zone[p][q], t.zb_round[p][q], t.step_size[p][q]};
}

namespace {

// The loops are instantiated without and with matrices: the flat forms
// fold the weights 32 into shifts.
template <bool kMatrix>
void fast_loop(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff, int32_t* dqcoeff,
               uint16_t* eob, const int16_t* scan, const quant_options& opt) {
  const int es = opt.extra_shift;
  const int32_t limit = quant_magnitude_limit(opt.bit_depth);
  // Half a step, scaled by the flat weight 32 and halved again for each extra_shift. Step 100 with
  // extra_shift 0 gives 1600, so flat magnitudes below 50 stay zero.
  const int64_t threshold[2] = {(int64_t)pq.step_size[0] << (4 - es), (int64_t)pq.step_size[1] << (4 - es)};
  const int32_t rounding[2] = {round_by(pq.fast_round[0], es), round_by(pq.fast_round[1], es)};
  const int64_t mult[2] = {pq.fast_mult[0], pq.fast_mult[1]};
  const int32_t flat_step[2] = {dequant_step(pq.step_size[0], 32), dequant_step(pq.step_size[1], 32)};
  int last = -1;
  for (int i = 0; i < count; ++i) {
    const int pos = scan[i];
    const int k = pos != 0;
    const int wt = kMatrix ? opt.qm[pos] : 32;
    const int32_t c = coeff[pos];
    const int32_t sign = c >> 31;
    // sign is 0 or -1, so the xor and subtraction negate only negative values. Working in 64 bits
    // keeps the magnitude of the lowest int32_t value representable.
    const int64_t mag = ((int64_t)c ^ sign) - sign;
    if (mag * wt < threshold[k]) continue;
    const int32_t a = clamp_magnitude(mag + rounding[k], limit);
    // The shift of 21 removes 16 bits of reciprocal and 5 bits of weight. Step 100 has fast_mult
    // 655, so a flat coefficient of 130 is rounded up to 180, and 180 * 32 * 655 >> 21 gives level
    // 1.
    const int32_t t = (int32_t)(((int64_t)a * wt * mult[k]) >> (21 - es));
    const int32_t q = (t ^ sign) - sign;
    const int32_t step = kMatrix ? dequant_step(pq.step_size[k], opt.inverse_qm[pos]) : flat_step[k];
    qcoeff[pos] = q;
    dqcoeff[pos] = dequantize(q, step, es);
    // Passing the threshold does not ensure a non-zero level: at step 100, a coefficient of 50
    // gives 100 * 32 * 655 >> 21 = 0 and must not extend the end of block.
    if (t) last = i;
  }
  *eob = static_cast<uint16_t>(last + 1);
}

template <bool kMatrix>
void dead_zone_loop(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff,
                    int32_t* dqcoeff, uint16_t* eob, const int16_t* scan, const quant_options& opt) {
  const int es = opt.extra_shift;
  const int32_t limit = quant_magnitude_limit(opt.bit_depth);
  const int64_t zb32[2] = {(int64_t)round_by(pq.dead_zone[0], es) * 32, (int64_t)round_by(pq.dead_zone[1], es) * 32};
  const int32_t rounding[2] = {round_by(pq.zb_round[0], es), round_by(pq.zb_round[1], es)};
  const int64_t mult[2] = {pq.zb_mult[0], pq.zb_mult[1]}, post[2] = {pq.zb_post[0], pq.zb_post[1]};
  const int32_t flat_step[2] = {dequant_step(pq.step_size[0], 32), dequant_step(pq.step_size[1], 32)};
  // Trailing coefficients inside the zero bin never reach the quantizer.
  int end = count;
  // Walks back to the last scan position outside the zero bin; a value equal to the limit counts
  // as outside. If none is found, end reaches 0 and so does *eob.
  while (end > 0) {
    const int pos = scan[end - 1];
    const int64_t v = (int64_t)coeff[pos] * (kMatrix ? opt.qm[pos] : 32);
    const int64_t zb = zb32[pos != 0];
    if (v <= -zb || v >= zb) break;
    --end;
  }
  int last = -1;
  for (int i = 0; i < end; ++i) {
    const int pos = scan[i];
    const int k = pos != 0;
    const int wt = kMatrix ? opt.qm[pos] : 32;
    const int32_t c = coeff[pos];
    const int32_t sign = c >> 31;
    const int64_t mag = ((int64_t)c ^ sign) - sign;
    // Small coefficients can still lie between larger ones, so the bin is tested again here.
    // Skipped positions keep the zeros written by clear_outputs.
    if (mag * wt < zb32[k]) continue;
    const int64_t a = (int64_t)wt * clamp_magnitude(mag + rounding[k], limit);
    // Adding a back restores the 65536 taken off zb_mult. At step 100, a flat coefficient of 130
    // gives a = 32 * 167 = 5344, the inner sum is 3420, and 1024 * 3420 >> 21 is 1.
    const int32_t t = (int32_t)((post[k] * (a + ((a * mult[k]) >> 16))) >> (21 - es));
    const int32_t q = (t ^ sign) - sign;
    const int32_t step = kMatrix ? dequant_step(pq.step_size[k], opt.inverse_qm[pos]) : flat_step[k];
    qcoeff[pos] = q;
    dqcoeff[pos] = dequantize(q, step, es);
    if (t) last = i;
  }
  *eob = static_cast<uint16_t>(last + 1);
}

}  // namespace

// A matrix needs both weights; with either missing the block is flat.
void quantize_fast_c(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff,
                     int32_t* dqcoeff, uint16_t* eob, const int16_t* scan, const quant_options& opt) {
  // The loops write only positions that pass their threshold, so the zeros must be in place first.
  clear_outputs(count, qcoeff, dqcoeff, eob);
  if (opt.qm && opt.inverse_qm)
    fast_loop<true>(coeff, count, pq, qcoeff, dqcoeff, eob, scan, opt);
  else
    fast_loop<false>(coeff, count, pq, qcoeff, dqcoeff, eob, scan, opt);
}

void quantize_dead_zone_c(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff,
                          int32_t* dqcoeff, uint16_t* eob, const int16_t* scan, const quant_options& opt) {
  clear_outputs(count, qcoeff, dqcoeff, eob);
  if (opt.qm && opt.inverse_qm)
    dead_zone_loop<true>(coeff, count, pq, qcoeff, dqcoeff, eob, scan, opt);
  else
    dead_zone_loop<false>(coeff, count, pq, qcoeff, dqcoeff, eob, scan, opt);
}

void quantize_dc_only(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff,
                      int32_t* dqcoeff, uint16_t* eob, const int16_t*, const quant_options& opt) {
  clear_outputs(count, qcoeff, dqcoeff, eob);
  const int es = opt.extra_shift;
  const bool matrix = opt.qm && opt.inverse_qm;
  const int wt = matrix ? opt.qm[0] : 32;
  const int iwt = matrix ? opt.inverse_qm[0] : 32;
  const int32_t c = coeff[0];
  const int64_t mag = c < 0 ? -(int64_t)c : c;
  // There is no dead-zone test here; the zero-bin rounding, paired with the fast reciprocal,
  // decides alone. At step 100, flat and with extra_shift 0, a magnitude of 63 gives 0 and 64
  // gives 1.
  const int32_t a = clamp_magnitude(mag + round_by(pq.zb_round[0], es), quant_magnitude_limit(opt.bit_depth));
  const int32_t t = (int32_t)(((int64_t)a * wt * pq.fast_mult[0]) >> (21 - es));
  const int32_t q = c < 0 ? -t : t;
  qcoeff[0] = q;
  dqcoeff[0] = dequantize(q, dequant_step(pq.step_size[0], iwt), es);
  *eob = t != 0;
}

namespace {
constexpr quant_kernels portable_quantizers = {quantize_fast_c, quantize_dead_zone_c};
// Having just one of the two weights counts as flat, matching the test in the portable forms.
inline bool dispatchable(const quant_options& opt) { return !(opt.qm && opt.inverse_qm) && opt.extra_shift <= 1; }
}  // namespace

quant_kernels quant_dsp = portable_quantizers;

void quant_dsp_init(unsigned cpu_flags, quant_kernels* k) {
  *k = portable_quantizers;
  // Order matters: the AVX2 fill runs last, so its entries replace SSE4.1 ones, and slots neither
  // sets stay portable.
  if (cpu_flags & CPU_SSE4_1) quant_fill_sse41(k);
  if (cpu_flags & CPU_AVX2) quant_fill_avx2(k);
}

// Each entry carries the member's offset in quant_kernels, so a new kernel member needs its own
// entry here.
std::vector<kernel_slot> quant_dsp_slots() {
  return {{"fast", QUANT_SLOT_QUANTIZE, {QUANT_FAST, 0}, offsetof(quant_kernels, fast)},
          {"dead_zone", QUANT_SLOT_QUANTIZE, {QUANT_DEAD_ZONE, 0}, offsetof(quant_kernels, dead_zone)}};
}

void quantize_fast(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff, int32_t* dqcoeff,
                   uint16_t* eob, const int16_t* scan, const quant_options& opt) {
  (dispatchable(opt) ? quant_dsp.fast : quantize_fast_c)(coeff, count, pq, qcoeff, dqcoeff, eob, scan, opt);
}

void quantize_dead_zone(const int32_t* coeff, int count, const plane_quantizer& pq, int32_t* qcoeff,
                        int32_t* dqcoeff, uint16_t* eob, const int16_t* scan, const quant_options& opt) {
  (dispatchable(opt) ? quant_dsp.dead_zone : quantize_dead_zone_c)(coeff, count, pq, qcoeff, dqcoeff, eob, scan,
                                                                   opt);
}

void set_block_quantizer(block_quantizer* bq, const quant_tables& t, int plane_type, int qindex, int qm_level,
                         bool skip_block) {
  bq->q = plane_quantizer_of(t, plane_type, qindex);
  // Weights for every transform size are looked up once per call, leaving quant_options_of a plain
  // index per transform block.
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    bq->qm[s] = quant_weights(qm_level, plane_type, static_cast<transform_size>(s));
    bq->inverse_qm[s] = dequant_weights(qm_level, plane_type, static_cast<transform_size>(s));
  }
  bq->skip_block = skip_block;
  // Stored as passed in, whereas the rows in bq->q come from the clamped index.
  bq->qindex = qindex;
}

quant_options quant_options_of(const block_quantizer& bq, transform_size size, transform_kind kind,
                               int bit_depth) {
  const bool matrix = kind_uses_matrix(kind);
  // Null weights send kinds without a matrix down the flat path, even when the block has a matrix
  // level.
  return {dequant_shift(size), bit_depth, matrix ? bq.qm[size] : nullptr, matrix ? bq.inverse_qm[size] : nullptr};
}

void quantize_block(quant_mode mode, const block_quantizer& bq, transform_size size, transform_kind kind,
                    int bit_depth, const int32_t* coeff, int32_t* qcoeff, int32_t* dqcoeff, uint16_t* eob,
                    const int16_t* scan) {
  const int count = tsize_coeffs[size];
  // Returns before scan, coeff or the quantizer rows are read.
  if (bq.skip_block) {
    clear_outputs(count, qcoeff, dqcoeff, eob);
    return;
  }
  const quant_options opt = quant_options_of(bq, size, kind, bit_depth);
  switch (mode) {
    case QUANT_FAST: quantize_fast(coeff, count, bq.q, qcoeff, dqcoeff, eob, scan, opt); break;
    case QUANT_DEAD_ZONE: quantize_dead_zone(coeff, count, bq.q, qcoeff, dqcoeff, eob, scan, opt); break;
    case QUANT_DC_ONLY: quantize_dc_only(coeff, count, bq.q, qcoeff, dqcoeff, eob, scan, opt); break;
  }
}

}  // namespace zeb
