// Deblocking edge kernels: runs of every length from 1 to 16 segments, each
// segment with its own level (0 and 63 included) at every sharpness, on
// lines built to take each filter (flat sides with small steps for the
// flat and wide filters, noisy steps for the narrow one, large steps for
// none) and on the extremes: all zero, all full scale, alternating, full
// steps. The whole patch is compared, so writes beyond the run or beyond
// the samples a length may touch show. High-depth slots at 8, 10 and 12 bits.
#include <algorithm>
#include <vector>

#include "checkasm/checkasm.h"
#include "common/filter/deblock.h"

namespace zeb::checkasm {
namespace {

// Patch: lines across the edge at x (vertical) or y (horizontal), the edge
// in the middle, a guard line before and after the run.
constexpr int kPatch = 80, kEdge = 32, kFirstLine = 4;

template <class T>
void fill_line(test::rng& rng, int round, int max, int shift, T* line, int step) {
  // line[i * step] for i = -16..15, the edge between -1 and 0.
  const int base = rng.range(0, max);
  int jump, noise;
  switch (round % 9) {
    case 0: jump = 0, noise = 0; break;                                      // flat
    case 1: jump = rng.range(-2, 2) << shift, noise = 0; break;              // flat, wide filter
    case 2: jump = rng.range(-12, 12) << shift, noise = rng.range(0, 1) << shift; break;
    case 3: jump = rng.range(-40, 40) << shift, noise = rng.range(0, 3) << shift; break;
    case 4: jump = rng.range(-max, max), noise = rng.range(0, 8) << shift; break;
    default: jump = rng.range(-6, 6) << shift, noise = rng.range(0, 2) << shift; break;
  }
  for (int i = -16; i < 16; ++i)
    line[i * step] = T(std::clamp(base + (i >= 0 ? jump : 0) + rng.range(-noise, noise), 0, max));
}

template <class T>
void fill_patch(test::rng& rng, int round, int max, int shift, bool vertical, std::vector<T>& buf) {
  // Extremes every few rounds, else lines of the chosen kind.
  for (int l = 0; l < kPatch; ++l) {
    T* line = vertical ? &buf[l * kPatch + kEdge] : &buf[kEdge * kPatch + l];
    const int step = vertical ? 1 : kPatch;
    switch (round % 12) {
      case 9:
        for (int i = -16; i < 16; ++i) line[i * step] = T(max);
        break;
      case 10:
        for (int i = -16; i < 16; ++i) line[i * step] = T((i & 1) * max);
        break;
      case 11:
        for (int i = -16; i < 16; ++i) line[i * step] = T(i < 0 ? 0 : max);
        break;
      default:
        fill_line(rng, round + l / 4, max, shift, line, step);
        break;
    }
  }
}

const int kDepths8[] = {8};
const int kDepthsHbd[] = {8, 10, 12};

template <class T, class F, class Call>
void compare_edges(const kernel_slot& slot, F want, F got, std::span<const int> depths, test::rng& rng,
                   mismatch* m, Call call) {
  const bool vertical = slot.arg[1] == EDGE_VERTICAL;
  for (int bd : depths) {
    const int max = (1 << bd) - 1;
    for (int round = 0; round < 96; ++round) {
      std::vector<T> a(kPatch * kPatch);
      fill_patch(rng, round, max, bd - 8, vertical, a);
      std::vector<T> b = a;
      deblock_info info;
      deblock_thresholds_update(&info, round % 8);
      const int count = 1 + round % 16;
      uint8_t level[16];
      for (auto& l : level) {
        const int r = rng.range(0, 9);
        l = uint8_t(r == 0 ? 0 : r == 1 ? 63 : rng.range(1, 63));
      }
      const int at = vertical ? kFirstLine * kPatch + kEdge : kEdge * kPatch + kFirstLine;
      call(want, &a[at], kPatch, info.thr, level, count, bd);
      call(got, &b[at], kPatch, info.thr, level, count, bd);
      if (a != b) {
        const auto d = std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin();
        return m->set("bd ", bd, " round ", round, " count ", count, " first difference at x ", d % kPatch, " y ",
                      d / kPatch);
      }
    }
  }
}

void check_edge(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_edges<uint8_t>(slot, slot_fn<deblock_edge_fn>(portable, slot), slot_fn<deblock_edge_fn>(form, slot),
                         kDepths8, rng, m,
                         [](deblock_edge_fn f, uint8_t* s, int pitch, const deblock_thresholds* thr,
                            const uint8_t* level, int count, int) { f(s, pitch, thr, level, count); });
}

void check_edge_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_edges<uint16_t>(slot, slot_fn<deblock_edge_hbd_fn>(portable, slot),
                          slot_fn<deblock_edge_hbd_fn>(form, slot), kDepthsHbd, rng, m,
                          [](deblock_edge_hbd_fn f, uint16_t* s, int pitch, const deblock_thresholds* thr,
                             const uint8_t* level, int count, int bd) { f(s, pitch, thr, level, count, bd); });
}

// Benchmarks: one superblock edge (16 segments, level 32) across flat sides
// with a step within the flat threshold, so that the widest filter of the
// length runs (and keeps running on the smoothed patch of later calls).
template <class T, class Call>
double bench_run(const kernel_slot& slot, int shift, Call call) {
  const bool vertical = slot.arg[1] == EDGE_VERTICAL;
  std::vector<T> src(kPatch * kPatch);
  for (int y = 0; y < kPatch; ++y)
    for (int x = 0; x < kPatch; ++x) src[y * kPatch + x] = T(((vertical ? x : y) < kEdge ? 100 : 101) << shift);
  deblock_info info;
  deblock_thresholds_update(&info, 0);
  uint8_t level[16];
  std::fill(level, level + 16, uint8_t(32));
  const int at = vertical ? kFirstLine * kPatch + kEdge : kEdge * kPatch + kFirstLine;
  return ns_per_call([&] { call(&src[at], kPatch, info.thr, level); });
}

double bench_edge(const kernel_slot& slot, const void* table) {
  const auto f = slot_fn<deblock_edge_fn>(table, slot);
  return bench_run<uint8_t>(slot, 0, [&](uint8_t* s, int pitch, const deblock_thresholds* thr,
                                           const uint8_t* level) { f(s, pitch, thr, level, 16); });
}

double bench_edge_hbd(const kernel_slot& slot, const void* table) {
  const auto f = slot_fn<deblock_edge_hbd_fn>(table, slot);
  return bench_run<uint16_t>(slot, 2, [&](uint16_t* s, int pitch, const deblock_thresholds* thr,
                                             const uint8_t* level) { f(s, pitch, thr, level, 16, 10); });
}

const checker kCheckers[] = {
    {DEBLOCK_SLOT_EDGE, check_edge, bench_edge, "16 segments, flat sides"},
    {DEBLOCK_SLOT_EDGE_HBD, check_edge_hbd, bench_edge_hbd, "16 segments 10-bit, flat sides"},
};

}  // namespace

const family_checks deblock_checks = {"deblock", kCheckers};

}  // namespace zeb::checkasm
