// The motion search on a real frame pair: frames 1 and 0 of the panning
// test clip (161x97, the camera moves 1.25 samples right and 0.5 down a
// frame, so most blocks match at row 4/8, column 10/8). Time per 16x16
// block of each full-sample method alone (with the best kernels of the
// processor or the portable ones) and followed by the sub-sample tree
// (bilinear or upsampled), and of each sub-sample variant after the
// n-step search; the counter `hit` is the share of blocks whose vector is the pan
// (whose full-sample part is (0, 1) for the full-sample searches alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/inter/convolve.h"
#include "common/quant/quant_tables.h"
#include "encoder/search/motion_search.h"
#include "entropy/frame_context.h"
#include "entropy/rate_tables.h"
#include "platform/cpu.h"
#include "platform/mem.h"

namespace zeb {
namespace {

constexpr int kBorder = 80;

// One luma plane with a replicated border.
struct plane {
  int w = 0, h = 0, stride = 0;
  std::vector<uint8_t> s;
  uint8_t* at(int x, int y) { return s.data() + size_t(y + kBorder) * stride + x + kBorder; }
};

// The luma planes of the first frames of a 4:2:0 Y4M file.
std::vector<plane> load_y4m(const std::string& path, int frames) {
  std::vector<plane> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char line[256];
  int w = 0, h = 0;
  if (std::fgets(line, sizeof line, f)) {
    for (char* p = line; *p; ++p) {
      if (*p == ' ' && p[1] == 'W') w = std::atoi(p + 2);
      if (*p == ' ' && p[1] == 'H') h = std::atoi(p + 2);
    }
  }
  const size_t chroma = size_t((w + 1) / 2) * ((h + 1) / 2);
  std::vector<uint8_t> skip(2 * chroma);
  for (int k = 0; k < frames && w > 0 && h > 0; ++k) {
    if (!std::fgets(line, sizeof line, f)) break;  // FRAME
    plane p;
    p.w = w, p.h = h, p.stride = w + 2 * kBorder;
    p.s.resize(size_t(p.stride) * (h + 2 * kBorder));
    bool ok = true;
    for (int y = 0; y < h; ++y) ok &= std::fread(p.at(0, y), 1, w, f) == size_t(w);
    ok &= std::fread(skip.data(), 1, skip.size(), f) == skip.size();
    if (!ok) break;
    for (int y = -kBorder; y < h + kBorder; ++y) {
      const int sy = std::clamp(y, 0, h - 1);
      if (y != sy) std::copy(p.at(0, sy), p.at(0, sy) + w, p.at(0, y));
      std::fill(p.at(-kBorder, y), p.at(0, y), *p.at(0, y));
      std::fill(p.at(w, y), p.at(w + kBorder, y), *p.at(w - 1, y));
    }
    out.push_back(std::move(p));
  }
  std::fclose(f);
  return out;
}

struct clip_pair {
  std::vector<plane> frames;
  std::unique_ptr<vector_cost_tables> costs = std::make_unique<vector_cost_tables>();
  int bit_error_weight = 1;
  clip_pair() {
    const std::string dir = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'));
    frames = load_y4m(dir + "/../data/odd_161x97_8.y4m", 2);
    frame_context fc{};
    load_default_context(&fc);
    mv_costs m{};
    fill_mv_costs(&m, fc, 0);
    fill_vector_cost_tables(costs.get(), m, true);
    const int q = dc_step(100, 0, 8);
    bit_error_weight = std::max(1, (q * q * 88 / 24) >> 6);
  }
};

const clip_pair& clip() {
  static const clip_pair c;
  return c;
}

// Searches every whole 16x16 block of frame 1 in frame 0.
void search_blocks(benchmark::State& state, const motion_search_settings& settings, bool full_only, bool simd) {
  const clip_pair& c = clip();
  set_dispatch_mask(simd ? ~0u : 0u);
  if (c.frames.size() < 2) {
    state.SkipWithError("test clip not found");
    return;
  }
  plane src = c.frames[1], ref = c.frames[0];
  inter_kernels dsp{};
  inter_dsp_init(cpu_features(), &dsp);
  const match_kernels k = match_kernels_for(shape_16x16, false, 8);
  search_sites sites;
  build_search_sites(&sites, ref.stride, true);
  search_counters counters;
  block_ptr<me_scratch> scratch(static_cast<me_scratch*>(block_alloc_aligned(32, sizeof(me_scratch))));
  const int cols = src.w / 16, rows = src.h / 16;
  int blocks = 0, hits = 0;
  for (auto _ : state) {
    for (int by = 0; by < rows; ++by)
      for (int bx = 0; bx < cols; ++bx) {
        me_block x;
        x.src = src.at(bx * 16, by * 16);
        x.src_stride = src.stride;
        x.ref = ref.at(bx * 16, by * 16);
        x.ref_stride = ref.stride;
        x.shape = shape_16x16;
        set_block_bounds(
            &x, block_vector_bounds(by * 16, bx * 16, 16, 16, ((src.w + 7) >> 2) & ~1, ((src.h + 7) >> 2) & ~1));
        x.costs = c.costs.get();
        x.sad_weight = sad_weight_16(100, 8);
        x.bit_error_weight = c.bit_error_weight;
        x.kernels = &k;
        x.sites = &sites;
        x.settings = &settings;
        x.counters = &counters;
        x.dsp = &dsp;
        x.scratch = scratch.get();
        reference_search_state states[REF_FRAMES];
        search_start_inputs in;
        in.states = states;
        in.frame_step = step_from_size(std::max(src.w, src.h));
        ++blocks;
        if (full_only) {
          set_search_window(&x, {});
          const int cost = full_sample_search(&x, {}, in.frame_step, x.sad_weight, nullptr, {}, INT_MAX, true);
          benchmark::DoNotOptimize(cost);
          hits += x.best_full == full_mv{0, 1};
        } else {
          const new_vector_result r = search_new_vector(&x, in);
          benchmark::DoNotOptimize(r);
          hits += r.vector == mv{4, 10};
        }
      }
  }
  state.SetItemsProcessed(blocks);
  state.counters["ns_per_block"] =
      benchmark::Counter(double(blocks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["hit"] = blocks ? double(hits) / blocks : 0;
}

const std::vector<int64_t> kFullMethods = {FULL_NSTEP,  FULL_HEXAGON,      FULL_BIG_DIAMOND,
                                           FULL_SQUARE, FULL_FAST_HEXAGON, FULL_FAST_DIAMOND};

void full_sample_only(benchmark::State& state) {
  motion_search_settings s;
  s.full_method = static_cast<uint8_t>(state.range(0));
  search_blocks(state, s, true, state.range(1) != 0);
}

// The whole new-vector search: full-sample method, then the tree.
void full_then_tree(benchmark::State& state) {
  motion_search_settings s;
  s.full_method = static_cast<uint8_t>(state.range(0));
  s.upsampled_refs = state.range(1) != 0;
  search_blocks(state, s, false, state.range(2) != 0);
}

void subsample_methods(benchmark::State& state) {
  motion_search_settings s;
  s.subsample_method = static_cast<uint8_t>(state.range(0));
  s.rounds_per_step = s.subsample_method == SUBSAMPLE_TREE ? 2 : 1;
  s.upsampled_refs = state.range(1) != 0;
  search_blocks(state, s, false, true);
}

BENCHMARK(full_sample_only)->ArgNames({"method", "simd"})->ArgsProduct({kFullMethods, {0, 1}});
BENCHMARK(full_then_tree)->ArgNames({"method", "upsampled", "simd"})->ArgsProduct({kFullMethods, {0, 1}, {1}});
BENCHMARK(subsample_methods)
    ->ArgNames({"method", "upsampled"})
    ->ArgsProduct({{SUBSAMPLE_TREE, SUBSAMPLE_PRUNED, SUBSAMPLE_PRUNED_MORE, SUBSAMPLE_PRUNED_MOST}, {0, 1}});

}  // namespace
}  // namespace zeb
