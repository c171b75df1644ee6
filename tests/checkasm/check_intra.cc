// Intra kernels: every predictor on random edges and on the extremes that
// overflow narrow sums, into strided destinations with guard samples and
// unaligned starts; the directional predictor at every angle, size and
// doubling of either edge; the edge filter at every length and strength
// and the doubling at every length, lengths beyond the limits included.
// High-depth slots at 8, 10 and 12 bits.
#include <algorithm>
#include <vector>

#include "checkasm/checkasm.h"
#include "common/intra/intra_edge.h"
#include "common/intra/intra_pred.h"

namespace zeb::checkasm {
namespace {

// Predictor edges (index -1 is the above-left sample): every few rounds
// full scale, full against zero, alternating, both edges against the
// corner (the widest Paeth differences) or values so close that Paeth's
// distances tie often; random otherwise.
template <class T>
void make_edges(test::rng& rng, int round, int max, T* above, T* left) {
  for (int i = -1; i < 64; ++i) {
    int a, l;
    switch (round % 8) {
      case 0: a = l = max; break;
      case 1: a = max, l = 0; break;
      case 2: a = (i & 1) * max, l = max - a; break;
      case 3: a = l = i < 0 ? 0 : max; break;
      case 4: a = l = i < 0 ? max : 0; break;
      case 5: a = rng.range(0, 3), l = rng.range(0, 3); break;
      default: a = rng.range(0, max), l = rng.range(0, max); break;
    }
    above[i] = static_cast<T>(a);
    left[i] = static_cast<T>(l);
  }
}

// Whole edge arrays (margin included): zero, full, alternating, a ramp that
// changes fast, and random.
template <class T>
void fill_edge(test::rng& rng, int round, int max, T* buf, int n) {
  for (int i = 0; i < n; ++i) {
    int v;
    switch (round) {
      case 0: v = 0; break;
      case 1: v = max; break;
      case 2: v = (i & 1) * max; break;
      case 3: v = (i * 37) & max; break;
      default: v = rng.range(0, max); break;
    }
    buf[i] = static_cast<T>(v);
  }
}

const int kDepths8[] = {8};
const int kDepthsHbd[] = {8, 10, 12};

// Runs `predict(form, dst, above, left, bd)` for both forms into guarded
// destinations and compares them.
template <class T, class F, class Call>
void compare_pred(F want, F got, std::span<const int> depths, test::rng& rng, mismatch* m, Call call) {
  constexpr int stride = 80, rounds = 64;
  for (int bd : depths)
    for (int round = 0; round < rounds; ++round) {
      T above_buf[96], left_buf[96];
      T* above = above_buf + 16;
      T* left = left_buf + 16;
      make_edges(rng, round, (1 << bd) - 1, above, left);
      std::vector<T> a(stride * 40, static_cast<T>(0xA5)), b = a;
      const int offset = 2 * stride + 8 + round % 8;  // unaligned destinations too
      call(want, &a[offset], stride, above, left, bd);
      call(got, &b[offset], stride, above, left, bd);
      if (a != b) return m->set("bd ", bd, " round ", round);
    }
}

void check_pred(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_pred<uint8_t>(slot_fn<intra_pred_fn>(portable, slot), slot_fn<intra_pred_fn>(form, slot), kDepths8, rng, m,
                        [](intra_pred_fn f, uint8_t* d, int s, const uint8_t* a, const uint8_t* l, int) {
                          f(d, s, a, l);
                        });
}

void check_pred_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                    mismatch* m) {
  compare_pred<uint16_t>(slot_fn<intra_pred_hbd_fn>(portable, slot), slot_fn<intra_pred_hbd_fn>(form, slot),
                         kDepthsHbd, rng, m,
                         [](intra_pred_hbd_fn f, uint16_t* d, int s, const uint16_t* a, const uint16_t* l, int bd) {
                           f(d, s, a, l, bd);
                         });
}

// Every size, angle and doubling; the edges are whole prepared arrays.
template <class T, class F, class Call>
void compare_dr(F want, F got, std::span<const int> depths, int rounds, test::rng& rng, mismatch* m, Call call) {
  constexpr int stride = 48, rows = 40, offset = 3 * stride + 5;
  std::vector<T> a(stride * rows), b(stride * rows);
  for (int bd : depths)
    for (int round = 0; round < rounds; ++round) {
      const int max = (1 << bd) - 1;
      T above_buf[INTRA_EDGE_LEN], left_buf[INTRA_EDGE_LEN];
      fill_edge(rng, round, max, above_buf, INTRA_EDGE_LEN);
      fill_edge(rng, round == 2 ? 3 : round, max, left_buf, INTRA_EDGE_LEN);
      const T* above = above_buf + INTRA_EDGE_MARGIN;
      const T* left = left_buf + INTRA_EDGE_MARGIN;
      for (int s = 0; s < TSIZE_COUNT; ++s)
        for (int angle = 1; angle < 270; ++angle) {
          if (angle == 90 || angle == 180) continue;
          for (int up = 0; up < 4; ++up) {
            const int ua = up & 1, ul = up >> 1;
            std::fill(a.begin(), a.end(), static_cast<T>(0xA5A5));
            std::fill(b.begin(), b.end(), static_cast<T>(0xA5A5));
            const auto size = static_cast<transform_size>(s);
            call(want, &a[offset], stride, size, above, left, ua, ul, angle, bd);
            call(got, &b[offset], stride, size, above, left, ua, ul, angle, bd);
            if (a != b)
              return m->set("bd ", bd, " size ", s, " angle ", angle, " doubled above ", ua, " left ", ul, " round ",
                            round);
          }
        }
    }
}

void check_dr(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_dr<uint8_t>(slot_fn<dr_pred_fn>(portable, slot), slot_fn<dr_pred_fn>(form, slot), kDepths8, 7, rng, m,
                      [](dr_pred_fn f, uint8_t* d, int st, transform_size s, const uint8_t* a, const uint8_t* l,
                         int ua, int ul, int angle, int) { f(d, st, s, a, l, ua, ul, angle); });
}

void check_dr_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  compare_dr<uint16_t>(slot_fn<dr_pred_hbd_fn>(portable, slot), slot_fn<dr_pred_hbd_fn>(form, slot), kDepthsHbd, 5,
                       rng, m,
                       [](dr_pred_hbd_fn f, uint16_t* d, int st, transform_size s, const uint16_t* a,
                          const uint16_t* l, int ua, int ul, int angle, int bd) { f(d, st, s, a, l, ua, ul, angle, bd); });
}

// The edge kernels work in place on an edge inside a wider array, so that
// writes outside the edge show.
template <class T, class Call>
void compare_edges(std::span<const int> depths, bool doubling, test::rng& rng, mismatch* m, Call call) {
  constexpr int margin = 24, n = INTRA_EDGE_LEN + 2 * margin;
  for (int bd : depths)
    for (int round = 0; round < 8; ++round) {
      std::vector<T> src(n);
      fill_edge(rng, round, (1 << bd) - 1, src.data(), n);
      // Lengths past the array and past the doubling limit must change nothing.
      for (int length = 0; length <= (doubling ? 40 : INTRA_EDGE_LEN); ++length)
        for (int strength = 0; strength <= (doubling ? 0 : 4); ++strength) {
          std::vector<T> a = src, b = src;
          call(true, &a[margin], length, strength, bd);
          call(false, &b[margin], length, strength, bd);
          if (a != b) return m->set("bd ", bd, " length ", length, " strength ", strength, " round ", round);
        }
    }
}

void check_filter(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const auto want = slot_fn<intra_edge_filter_fn>(portable, slot), got = slot_fn<intra_edge_filter_fn>(form, slot);
  compare_edges<uint8_t>(kDepths8, false, rng, m,
                         [&](bool w, uint8_t* e, int n, int s, int) { (w ? want : got)(e, n, s); });
}

void check_filter_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                      mismatch* m) {
  const auto want = slot_fn<intra_edge_filter_hbd_fn>(portable, slot);
  const auto got = slot_fn<intra_edge_filter_hbd_fn>(form, slot);
  compare_edges<uint16_t>(kDepthsHbd, false, rng, m,
                          [&](bool w, uint16_t* e, int n, int s, int) { (w ? want : got)(e, n, s); });
}

void check_upsample(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng, mismatch* m) {
  const auto want = slot_fn<intra_edge_upsample_fn>(portable, slot);
  const auto got = slot_fn<intra_edge_upsample_fn>(form, slot);
  compare_edges<uint8_t>(kDepths8, true, rng, m, [&](bool w, uint8_t* e, int n, int, int) { (w ? want : got)(e, n); });
}

void check_upsample_hbd(const kernel_slot& slot, const void* portable, const void* form, test::rng& rng,
                        mismatch* m) {
  const auto want = slot_fn<intra_edge_upsample_hbd_fn>(portable, slot);
  const auto got = slot_fn<intra_edge_upsample_hbd_fn>(form, slot);
  compare_edges<uint16_t>(kDepthsHbd, true, rng, m,
                          [&](bool w, uint16_t* e, int n, int, int bd) { (w ? want : got)(e, n, bd); });
}

// Benchmarks: smooth edges of the working range into a 64-wide block,
// aligned as the blocks of a picture are, so that the figures do not
// depend on where the stack puts it.
template <class T>
struct bench_edges {
  T above_buf[INTRA_EDGE_LEN], left_buf[INTRA_EDGE_LEN];
  alignas(64) T dst[64 * 64];
  explicit bench_edges(int max) {
    for (int i = 0; i < INTRA_EDGE_LEN; ++i) {
      above_buf[i] = static_cast<T>((i * 7) & max);
      left_buf[i] = static_cast<T>((i * 13) & max);
    }
  }
  const T* above() const { return above_buf + INTRA_EDGE_MARGIN; }
  const T* left() const { return left_buf + INTRA_EDGE_MARGIN; }
};

double bench_pred(const kernel_slot& slot, const void* table) {
  bench_edges<uint8_t> e(255);
  const auto f = slot_fn<intra_pred_fn>(table, slot);
  return ns_per_call([&] { f(e.dst, 64, e.above(), e.left()); });
}

double bench_pred_hbd(const kernel_slot& slot, const void* table) {
  bench_edges<uint16_t> e(1023);
  const auto f = slot_fn<intra_pred_hbd_fn>(table, slot);
  return ns_per_call([&] { f(e.dst, 64, e.above(), e.left(), 10); });
}

// One angle per zone, in turn.
constexpr int kBenchAngles[3] = {51, 135, 203};

double bench_dr(const kernel_slot& slot, const void* table) {
  bench_edges<uint8_t> e(255);
  const auto f = slot_fn<dr_pred_fn>(table, slot);
  int i = 0;
  return ns_per_call([&] { f(e.dst, 64, tsize_16x16, e.above(), e.left(), 0, 0, kBenchAngles[i++ % 3]); });
}

double bench_dr_hbd(const kernel_slot& slot, const void* table) {
  bench_edges<uint16_t> e(1023);
  const auto f = slot_fn<dr_pred_hbd_fn>(table, slot);
  int i = 0;
  return ns_per_call([&] { f(e.dst, 64, tsize_16x16, e.above(), e.left(), 0, 0, kBenchAngles[i++ % 3], 10); });
}

// The edge kernels change their input, so each call starts from a copy of
// what they touch (the doubling writes up to twice the length).
template <class T, class Call>
double bench_edge(int max, int length, Call call) {
  bench_edges<T> e(max);
  T work[INTRA_EDGE_LEN];
  const int touched = INTRA_EDGE_MARGIN + 2 * length;
  return ns_per_call([&] {
    std::copy(e.above_buf, e.above_buf + touched, work);
    call(work + INTRA_EDGE_MARGIN, length);
  });
}

double bench_filter(const kernel_slot& slot, const void* table) {
  const auto f = slot_fn<intra_edge_filter_fn>(table, slot);
  return bench_edge<uint8_t>(255, 33, [&](uint8_t* p, int n) { f(p, n, 3); });
}
double bench_filter_hbd(const kernel_slot& slot, const void* table) {
  const auto f = slot_fn<intra_edge_filter_hbd_fn>(table, slot);
  return bench_edge<uint16_t>(1023, 33, [&](uint16_t* p, int n) { f(p, n, 3); });
}
double bench_upsample(const kernel_slot& slot, const void* table) {
  const auto f = slot_fn<intra_edge_upsample_fn>(table, slot);
  return bench_edge<uint8_t>(255, 8, [&](uint8_t* p, int n) { f(p, n); });
}
double bench_upsample_hbd(const kernel_slot& slot, const void* table) {
  const auto f = slot_fn<intra_edge_upsample_hbd_fn>(table, slot);
  return bench_edge<uint16_t>(1023, 8, [&](uint16_t* p, int n) { f(p, n, 10); });
}

const checker kCheckers[] = {
    {INTRA_SLOT_PRED, check_pred, bench_pred, "8-bit edges"},
    {INTRA_SLOT_PRED_HBD, check_pred_hbd, bench_pred_hbd, "10-bit edges"},
    {INTRA_SLOT_DR, check_dr, bench_dr, "16x16, angles 51, 135, 203"},
    {INTRA_SLOT_DR_HBD, check_dr_hbd, bench_dr_hbd, "16x16 10-bit, angles 51, 135, 203"},
    {INTRA_SLOT_EDGE_FILTER, check_filter, bench_filter, "33 samples, strength 3, with the copy of what it touches"},
    {INTRA_SLOT_EDGE_FILTER_HBD, check_filter_hbd, bench_filter_hbd, "33 10-bit samples, strength 3, with the copy of what it touches"},
    {INTRA_SLOT_EDGE_UPSAMPLE, check_upsample, bench_upsample, "8 samples, with the copy of what it touches"},
    {INTRA_SLOT_EDGE_UPSAMPLE_HBD, check_upsample_hbd, bench_upsample_hbd, "8 10-bit samples, with the copy of what it touches"},
};

}  // namespace

const family_checks intra_checks = {"intra", kCheckers};

}  // namespace zeb::checkasm
