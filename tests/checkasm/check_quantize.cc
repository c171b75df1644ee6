// Quantizers: every quantizer index at 8, 10 and 12 bits with and without
// delta-q; coefficients at the bin and rounding thresholds, at and beyond
// the magnitude clamps, transform output and sparse blocks; the real scan
// orders; both extra shifts, and the options the SIMD forms hand back to
// the portable ones (matrices, a larger shift).
#include <algorithm>
#include <memory>
#include <vector>

#include "checkasm/checkasm.h"
#include "common/transform/scan_tables.h"
#include "common/transform/txfm_dsp.h"
#include "encoder/quantize.h"

namespace zeb::checkasm {
namespace {

constexpr int kGuard = 8;
constexpr int32_t kGuardValue = 0x7E7E7E7E;

struct result {
  std::vector<int32_t> q, dq;
  uint16_t eob = 0xFFFF;
  bool operator==(const result&) const = default;
};

result run(quantize_fn f, const std::vector<int32_t>& c, const plane_quantizer& pq, const int16_t* scan,
           const quant_options& o) {
  const int n = static_cast<int>(c.size());
  result r;
  r.q.assign(n + kGuard, kGuardValue);
  r.dq.assign(n + kGuard, kGuardValue);
  f(c.data(), n, pq, r.q.data(), r.dq.data(), &r.eob, scan, o);
  return r;
}

// Coefficients that probe one block: the values around the thresholds of
// both quantizers, extremes, transform output and sparse blocks.
std::vector<int32_t> make_coeff(test::rng& rng, int pattern, transform_size size, const plane_quantizer& pq,
                                const quant_options& o) {
  const int n = tsize_coeffs[size];
  const int es = o.extra_shift;
  const int32_t limit = quant_magnitude_limit(o.bit_depth);
  std::vector<int32_t> c(n, 0);
  auto signed_of = [&](int64_t m) { return (int32_t)(rng.range(0, 1) ? m : -m); };
  switch (pattern) {
    case 0:  // around every threshold, DC and AC alike
      for (int i = 0; i < n; ++i) {
        const int k = i != 0;
        const int64_t fast = (((int64_t)pq.step_size[k] << (4 - es)) + 31) / 32;
        const int64_t zb = (pq.dead_zone[k] + ((1 << es) >> 1)) >> es;
        const int64_t base = rng.range(0, 1) ? fast : zb;
        c[i] = signed_of(std::max<int64_t>(0, base + rng.range(-1, 1)));
      }
      break;
    case 1:  // a few steps, so that rounding lands on both sides
      for (auto& v : c) v = signed_of((int64_t)pq.step_size[1] * rng.range(0, 40) / 8 + rng.range(-2, 2));
      break;
    case 2:  // extremes and clamp edges
      for (auto& v : c) {
        switch (rng.range(0, 6)) {
          case 0: v = INT32_MIN; break;
          case 1: v = INT32_MAX; break;
          case 2: v = signed_of(limit); break;
          case 3: v = signed_of((int64_t)limit + 1); break;
          case 4: v = signed_of((int64_t)limit - rng.range(0, 1 << (o.bit_depth - 4))); break;
          case 5: v = signed_of(rng.range(1 << 20, 1 << 30)); break;
          default: v = 0; break;
        }
      }
      break;
    case 3: {  // forward transform output of a full-range residual
      const int w = tsize_width[size];
      if (int(size) < int(TSIZE_SQUARES)) {
        std::vector<int16_t> res(n);
        for (auto& r : res) r = static_cast<int16_t>(rng.range(-(1 << o.bit_depth) + 1, (1 << o.bit_depth) - 1));
        forward_txfm_c(size, res.data(), c.data(), w, vdct_hdct, o.bit_depth);
      } else {
        for (auto& v : c) v = rng.range(-(limit >> 2), limit >> 2);
      }
      break;
    }
    default: {  // sparse: a few large values anywhere, the rest zero
      const int k = rng.range(1, 3);
      for (int j = 0; j < k; ++j) c[rng.range(0, n - 1)] = signed_of(rng.range(pq.step_size[1], 8 * pq.step_size[1]));
      break;
    }
  }
  return c;
}
constexpr int kPatterns = 5;

void check_quantize(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const quantize_fn want_fn = slot_fn<quantize_fn>(portable, slot);
  const quantize_fn got_fn = slot_fn<quantize_fn>(form, slot);
  auto tables = std::make_unique<quant_tables>();
  for (int bd : {8, 10, 12})
    for (int deltas = 0; deltas < 2; ++deltas) {
      const int dy = deltas ? rng.range(-15, 15) : 0, du = deltas ? rng.range(-15, 15) : 0,
                au = deltas ? rng.range(-15, 15) : 0;
      derive_quant_constants(tables.get(), bd, dy, du, au);
      for (int q = 0; q < QINDEX_COUNT; ++q) {
        const int plane = rng.range(0, 1);
        const plane_quantizer pq = plane_quantizer_of(*tables, plane, q);
        // Every size at a few indices, one random size elsewhere.
        const bool all = q < 3 || q % 64 == 0 || q == MAX_QINDEX;
        for (int s = 0; s < TSIZE_COUNT; ++s) {
          if (!all && s != rng.range(0, TSIZE_COUNT - 1)) continue;
          const auto size = static_cast<transform_size>(s);
          const int16_t* scan = get_scan(rng.range(0, 1), size, static_cast<transform_kind>(rng.range(0, 15))).scan;
          for (int es = 0; es <= 1; ++es) {
            const quant_options o{es, bd, nullptr, nullptr};
            for (int pattern = 0; pattern < kPatterns; ++pattern) {
              const std::vector<int32_t> c = make_coeff(rng, pattern, size, pq, o);
              if (!(run(want_fn, c, pq, scan, o) == run(got_fn, c, pq, scan, o)))
                return m->set("bd ", bd, " deltas ", deltas, " q ", q, " plane ", plane, " size ", s, " es ", es,
                              " pattern ", pattern);
            }
          }
        }
      }
    }

  // Options outside the SIMD forms' reach still give the portable result.
  derive_quant_constants(tables.get(), 10, 0, 0, 0);
  const plane_quantizer pq = plane_quantizer_of(*tables, 0, 120);
  const int n = 256;
  std::vector<uint16_t> qm(n), iqm(n);
  for (int i = 0; i < n; ++i) {
    qm[i] = static_cast<uint16_t>(rng.range(16, 64));
    iqm[i] = static_cast<uint16_t>(rng.range(16, 64));
  }
  std::vector<int16_t> scan(n);
  for (int i = 0; i < n; ++i) scan[i] = static_cast<int16_t>(i);
  std::vector<int32_t> c(n);
  for (auto& v : c) v = rng.range(-20000, 20000);
  for (const quant_options o : {quant_options{0, 10, qm.data(), iqm.data()}, quant_options{2, 10, nullptr, nullptr}})
    if (!(run(want_fn, c, pq, scan.data(), o) == run(got_fn, c, pq, scan.data(), o)))
      return m->set(o.qm ? "with matrices" : "extra shift 2");
}

double bench_quantize(const kernel_slot& slot, const void* table) {
  const transform_size size = tsize_16x16;
  const int n = tsize_coeffs[size];
  auto tables = std::make_unique<quant_tables>();
  derive_quant_constants(tables.get(), 8, 0, 0, 0);
  const plane_quantizer pq = plane_quantizer_of(*tables, 0, 100);
  test::rng rng(3);
  std::vector<int16_t> res(n);
  for (auto& r : res) r = static_cast<int16_t>(rng.range(-60, 60));
  std::vector<int32_t> coeff(n), q(n), dq(n);
  forward_txfm_c(size, res.data(), coeff.data(), 16, vdct_hdct, 8);
  const int16_t* scan = get_scan(false, size, vdct_hdct).scan;
  const quant_options o{0, 8, nullptr, nullptr};
  const quantize_fn f = slot_fn<quantize_fn>(table, slot);
  uint16_t eob = 0;
  return ns_per_call([&] { f(coeff.data(), n, pq, q.data(), dq.data(), &eob, scan, o); });
}

const checker kCheckers[] = {
    {QUANT_SLOT_QUANTIZE, check_quantize, bench_quantize, "16x16 DCT of an 8-bit residual, q 100"},
};

}  // namespace

const family_checks quantize_checks = {"quantize", kCheckers};

}  // namespace zeb::checkasm
