// Deblocking and CDEF: the portable edge, direction and block-filter
// kernels (checkasm --bench times every form), and both frame passes and
// searches on a 352x288 frame of 8x8 blocks, with the portable forms
// (arg 0) and the best forms of the processor (arg 1).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "codec_api/kernel_tables.h"
#include "common/codec_common.h"
#include "common/filter/cdef.h"
#include "common/filter/deblock.h"
#include "encoder/filter/cdef_search.h"
#include "encoder/filter/deblock_search.h"
#include "platform/frame_buffer.h"
#include "platform/mem.h"

namespace zeb {
namespace {

// args: length slot, vertical (1) or horizontal (0), bit depth
void deblock_edge(benchmark::State& state) {
  const int slot = int(state.range(0));
  const bool vertical = state.range(1) != 0;
  const int bd = int(state.range(2));
  deblock_info info;
  deblock_thresholds_update(&info, 0);
  const uint8_t level = 40;
  const deblock_dsp& k = deblock_dsp_portable();
  std::mt19937 rng(1);
  std::vector<uint16_t> b16(32 * 32);
  std::vector<uint8_t> b8(32 * 32);
  // Flat sides with a small step: the widest filter of the length runs.
  for (int i = 0; i < 32 * 32; ++i) {
    const int x = vertical ? i % 32 : i / 32;
    b8[i] = uint8_t(x < 16 ? 100 : 104);
    b16[i] = uint16_t(b8[i] << (bd - 8));
  }
  const int at = 8 * 32 + 16;
  for (auto _ : state) {
    if (bd == 8) {
      (vertical ? k.vertical[slot] : k.horizontal[slot])(&b8[vertical ? at : 16 * 32 + 8], 32, info.thr, &level, 1);
      benchmark::DoNotOptimize(b8.data());
    } else {
      (vertical ? k.vertical_hbd[slot] : k.horizontal_hbd[slot])(&b16[vertical ? at : 16 * 32 + 8], 32, info.thr,
                                                                &level, 1, bd);
      benchmark::DoNotOptimize(b16.data());
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(deblock_edge)->ArgsProduct({{DEBLOCK_LEN4, DEBLOCK_LEN8, DEBLOCK_LEN16}, {1, 0}, {8, 10}});

void cdef_direction(benchmark::State& state) {
  std::mt19937 rng(2);
  uint16_t blk[64];
  for (auto& v : blk) v = uint16_t(rng() % 256);
  int var = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cdef_dsp_portable().direction(blk, 8, &var, 0));
    benchmark::DoNotOptimize(var);
  }
}
BENCHMARK(cdef_direction);

// args: block size, 16-bit output
void cdef_block(benchmark::State& state) {
  const auto size = static_cast<cdef_block_size>(state.range(0));
  std::mt19937 rng(3);
  std::vector<uint16_t> work(CDEF_BUF_SIZE);
  for (auto& v : work) v = uint16_t(100 + rng() % 16);
  const uint16_t* in = work.data() + CDEF_VBORDER * CDEF_BSTRIDE + CDEF_HBORDER;
  uint8_t d8[64];
  uint16_t d16[64];
  for (auto _ : state) {
    if (state.range(1)) cdef_dsp_portable().filter16[size](d16, 8, in, 6, 2, 3, 5, 5, 0);
    else cdef_dsp_portable().filter8[size](d8, 8, in, 6, 2, 3, 5, 5, 0);
    benchmark::DoNotOptimize(d8);
    benchmark::DoNotOptimize(d16);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(cdef_block)->ArgsProduct({{CDEF_8X8, CDEF_4X4}, {0, 1}});

// A 352x288 4:2:0 frame of coded 8x8 blocks with 8x8 transforms and noise,
// at 8 or 10 bits: every block edge is filtered and every CDEF unit.
struct bench_frame {
  std::unique_ptr<codec_common> cm = std::make_unique<codec_common>();
  owned_frame_buffer pic;
  std::vector<int> original[3];
  explicit bench_frame(int bd = 8) {
    frame_header& h = cm->hdr;
    h.width = 352;
    h.height = 288;
    h.ss_x = h.ss_y = 1;
    h.bit_depth = bd;
    h.quant.base_q = 120;
    h.tiles.lf_across_tiles = 1;
    set_frame_dims(cm.get());
    alloc_frame_arrays(cm.get());
    compute_tile_layout(&h.tiles, cm->cell_cols, cm->cell_rows);
    derive_lossless(&h);
    clear_block_grid(cm.get());
    for (int r = 0; r < cm->cell_rows; r += 2)
      for (int c = 0; c < cm->cell_cols; c += 2) {
        block_info* bi = info_at(cm.get(), r, c);
        *bi = block_info{};
        bi->shape = shape_8x8;
        bi->tx_size = tsize_8x8;
        bi->ref[1] = ref_none;
        install_block(cm.get(), bi, r, c, shape_8x8);
      }
    fb_allocate(&pic.fb, 352, 288, 1, 1, bd > 8, 32, 32);
    pic.fb.bit_depth = unsigned(bd);
    std::mt19937 rng(4);
    for (int p = 0; p < 3; ++p) {
      const int w = fb_crop_w(pic.fb, p), ht = fb_crop_h(pic.fb, p);
      for (int y = 0; y < ht; ++y)
        for (int x = 0; x < w; ++x) original[p].push_back((60 + 6 * ((x / 8 + y / 8) % 4) + int(rng() % 5)) << (bd - 8));
    }
    restore();
    h.cdef.damping = 4;
    h.cdef.luma_strength[0] = (8 << 2) | 1;
    h.cdef.chroma_strength[0] = (4 << 2) | 1;
    for (int i = 0; i < cm->sb_rows * cm->sb_cols; ++i) cm->cdef_index[i] = 0;
  }
  void restore() {
    for (int p = 0; p < 3; ++p) {
      const int w = fb_crop_w(pic.fb, p), ht = fb_crop_h(pic.fb, p), stride = fb_stride(pic.fb, p);
      for (int y = 0; y < ht; ++y)
        for (int x = 0; x < w; ++x) {
          const int v = original[p][(size_t)y * w + x];
          if (fb_is_hbd(pic.fb)) samples16(fb_plane(pic.fb, p))[y * stride + x] = uint16_t(v);
          else fb_plane(pic.fb, p)[y * stride + x] = uint8_t(v);
        }
    }
  }
};

// Fills the kernel tables with the portable forms or the best ones.
void use_forms(bool simd) { set_dispatch_mask(simd ? ~0u : 0u); }

void deblock_frame_cif(benchmark::State& state) {
  use_forms(state.range(1) != 0);
  bench_frame f(int(state.range(2)));
  for (auto _ : state) {
    state.PauseTiming();
    f.restore();
    state.ResumeTiming();
    deblock_frame(&f.pic.fb, *f.cm, 32, state.range(0) != 0, false);
  }
}
// args: luma only, forms, bit depth
BENCHMARK(deblock_frame_cif)->ArgsProduct({{0, 1}, {0, 1}, {8, 10}})->Unit(benchmark::kMicrosecond);

void cdef_frame_cif(benchmark::State& state) {
  use_forms(state.range(0) != 0);
  bench_frame f(int(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    f.restore();
    state.ResumeTiming();
    cdef_filter_frame(&f.pic.fb, *f.cm, 3);
  }
}
// args: forms, bit depth
BENCHMARK(cdef_frame_cif)->ArgsProduct({{0, 1}, {8, 10}})->Unit(benchmark::kMicrosecond);

// Searches on the same frame against a copy of itself as the source. args:
// fast (CDEF) or method (deblocking), forms.
void cdef_search_cif(benchmark::State& state) {
  use_forms(state.range(1) != 0);
  bench_frame f, src;
  for (auto _ : state) cdef_pick_presets(f.pic.fb, src.pic.fb, f.cm.get(), 3, state.range(0) != 0);
}
BENCHMARK(cdef_search_cif)->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond);

void deblock_search_cif(benchmark::State& state) {
  use_forms(state.range(1) != 0);
  bench_frame f, src, saved;
  deblock_search_params p;
  p.method = int(state.range(0));
  p.previous_level = 20;
  for (auto _ : state) pick_deblock_level(src.pic.fb, &f.pic.fb, &saved.pic.fb, f.cm.get(), p);
}
BENCHMARK(deblock_search_cif)
    ->ArgsProduct({{DEBLOCK_PICK_FULL, DEBLOCK_PICK_PARTIAL}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zeb
