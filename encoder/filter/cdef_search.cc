/*
 * Picks the frame's CDEF presets and the preset each filter block uses, by measuring trial
 * filterings against the source. cdef_pick_presets works on 16-bit copies of both pictures, so
 * neither frame is changed, and fills two tables of error per candidate strength and block, one
 * for luma and one for chroma. From there on only the tables are read: best_so_far and choose_pair
 * build sets of 1, 2, 4 and 8 presets, and the cheapest set including its signalling cost wins.
 * The result goes into the header's cdef record and cm->cdef_index, and the quantizer, bit depth
 * and subsampling in that header must be set beforehand.
 */
#include "encoder/filter/cdef_search.h"

#include <algorithm>
#include <cmath>

#include "common/filter/cdef.h"
#include "common/quant/quant_tables.h"
#include "platform/mem.h"

namespace zeb {

// Primary indices tried in fast mode; each is combined with all four secondary values, which gives
// the 32 fast candidates.
const uint8_t cdef_fast_primary[8] = {0, 1, 2, 3, 4, 7, 12, 25};

namespace {

// Larger than any real sum, so the first candidate compared with it wins.
constexpr uint64_t NO_COST = UINT64_MAX;

// A plane as 16-bit samples over its block-info extent.
struct plane16 {
  block_ptr<uint16_t[]> data;
  int w = 0, h = 0;
};

// Widens 8-bit samples so that the search has one code path for all depths. The copy is packed,
// its stride being w. False means the allocation failed.
bool copy_plane(const frame_buffer& fb, int p, int w, int h, plane16* out) {
  out->w = w;
  out->h = h;
  out->data = block_array<uint16_t>((size_t)w * h, 32);
  if (!out->data) return false;
  const int stride = fb_stride(fb, p);
  const uint8_t* base = fb_plane(fb, p);
  for (int y = 0; y < h; ++y) {
    uint16_t* row = out->data.get() + (size_t)y * w;
    if (fb_is_hbd(fb)) {
      const uint16_t* src = samples16(base) + (ptrdiff_t)y * stride;
      std::copy(src, src + w, row);
    } else {
      const uint8_t* src = base + (ptrdiff_t)y * stride;
      std::copy(src, src + w, row);
    }
  }
  return true;
}

}  // namespace

namespace {

// Sums over the 64 samples of an 8x8 luma unit of the source s.
struct source_sums {
  int64_t s, s2;
};

source_sums sums_of(const uint16_t* s, int stride) {
  int64_t sum = 0, sq = 0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const int64_t a = s[r * stride + c];
      sum += a;
      sq += a * a;
    }
  return {sum, sq};
}

// Squared error weighted by the variances of both blocks (svar and dvar are 64 times the
// variance). The weight is about 1.41 when both are flat (0.5 * 400 / sqrt(20000) at 8 bits),
// nears 1 when both are equally busy, and grows when the filter changes the variance. The
// constants scale with the bit depth, so the weight does not depend on it, but the result still
// carries the factor 2^(2 * shift) of the squared error.
uint64_t luma_distortion(const source_sums& src, const uint16_t* s, int s_stride, const uint16_t* d, int d_stride,
                         int bit_depth) {
  const int shift = bit_depth - 8;
  // Samples have at most 12 bits: 64 products stay below 2^31.
  int32_t sd = 0, d2 = 0, sdp = 0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const int32_t a = s[r * s_stride + c], b = d[r * d_stride + c];
      sd += b;
      d2 += b * b;
      sdp += a * b;
    }
  const int64_t svar = src.s2 - ((src.s * src.s + 32) >> 6);
  // The sum can reach 64 * 4095 = 262080, whose square does not fit 32 bits, hence the widening
  // before the multiplication.
  const int64_t dvar = d2 - ((int64_t(sd) * sd + 32) >> 6);
  const double sse = double(d2 + src.s2 - 2 * int64_t(sdp));
  const double v = 0.5 * sse * double(svar + dvar + (int64_t(400) << (2 * shift))) /
                   std::sqrt(double(svar) * double(dvar) + double(int64_t(20000) << (4 * shift)));
  return uint64_t(std::floor(v + 0.5));
}

uint64_t unit_sse(const uint16_t* s, int s_stride, const uint16_t* d, int d_stride, int w, int h) {
  uint64_t e = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int64_t x = int64_t(s[r * s_stride + c]) - d[r * d_stride + c];
      e += uint64_t(x * x);
    }
  return e;
}

}  // namespace

uint64_t cdef_luma_unit_distortion(const uint16_t* s, int s_stride, const uint16_t* d, int d_stride, int bit_depth) {
  return luma_distortion(sums_of(s, s_stride), s, s_stride, d, d_stride, bit_depth);
}

namespace {

// Distortions of one unit by strength pair, valid for the current unit
// only (a stamp per entry spares clearing the table for each unit).
class unit_memo {
 public:
  bool init() {
    stamp_ = block_array<uint32_t>(KEYS);
    value_ = block_array<uint64_t>(KEYS);
    if (!stamp_ || !value_) return false;
    std::fill(stamp_.get(), stamp_.get() + KEYS, 0u);
    return true;
  }
  // Must run before the first find: stamps start at 0 like now_, so without it every entry would
  // pass as valid.
  void next_unit() { ++now_; }
  // pri: the strength itself; sec: the secondary strength's step 0, 1, 2,
  // 4 or 7 (before the bit-depth scaling).
  uint64_t* find(int pri, int sec) {
    const int k = key(pri, sec);
    return stamp_[k] == now_ ? &value_[k] : nullptr;
  }
  uint64_t* store(int pri, int sec, uint64_t v) {
    const int k = key(pri, sec);
    stamp_[k] = now_;
    value_[k] = v;
    return &value_[k];
  }

 private:
  static constexpr int SECONDARY_STEPS = 5, MAX_PRIMARY = 19 << 4;
  static constexpr int KEYS = (MAX_PRIMARY + 1) * SECONDARY_STEPS;
  // Packs the five secondary steps into 0..4: primary 3 with step 7 gives 3 * 5 + 4 = 19.
  static int key(int pri, int sec) {
    const int step = sec == 7 ? 4 : sec == 4 ? 3 : sec;
    return pri * SECONDARY_STEPS + step;
  }
  block_ptr<uint32_t[]> stamp_;
  block_ptr<uint64_t[]> value_;
  uint32_t now_ = 0;
};

struct pair_choice {
  int luma, chroma;
};

// The (luma, chroma) pair that most lowers sum over blocks of
// min(best so far, luma + chroma); first pair in luma-major order on ties.
// Tables are [candidate][block].
uint64_t choose_pair(const uint64_t* lt, const uint64_t* ct, int blocks, int cands, const uint64_t* so_far,
                     pair_choice* out) {
  uint64_t best = NO_COST;
  *out = {0, 0};
  for (int l = 0; l < cands; ++l) {
    const uint64_t* lrow = lt + (size_t)l * blocks;
    for (int c = 0; c < cands; ++c) {
      const uint64_t* crow = ct + (size_t)c * blocks;
      uint64_t sum = 0;
      // Stops adding once the pair can no longer win, which matters with up to 128 * 128 pairs to
      // try.
      for (int b = 0; b < blocks && sum < best; ++b) sum += std::min(so_far[b], lrow[b] + crow[b]);
      if (sum < best) {
        best = sum;
        *out = {l, c};
      }
    }
  }
  return best;
}

// Cost of each block under the best of the first n presets. With n = 0 each entry is NO_COST, so
// choose_pair then judges a pair by its own cost alone.
void best_so_far(const uint64_t* lt, const uint64_t* ct, int blocks, const pair_choice* presets, int n,
                 uint64_t* out) {
  for (int b = 0; b < blocks; ++b) {
    uint64_t m = NO_COST;
    for (int i = 0; i < n; ++i)
      m = std::min(m, lt[(size_t)presets[i].luma * blocks + b] + ct[(size_t)presets[i].chroma * blocks + b]);
    out[b] = m;
  }
}

}  // namespace

// Returns false when an allocation fails; the header's cdef record has been reset by then, and
// cdef_index may be too.
bool cdef_pick_presets(const frame_buffer& frame, const frame_buffer& source, codec_common* cm, int planes,
                       bool fast) {
  frame_header& h = cm->hdr;
  const int bd = h.bit_depth, shift = bd - 8;
  const int np = planes > 1 ? 3 : 1;
  const bool chroma_filtered = np > 1 && cdef_chroma_filtered(h);
  h.cdef = {};
  // Grows from 3 to 6 over q-indices 0..255; 130 gives 5.
  h.cdef.damping = 3 + (h.quant.base_q >> 6);
  // The step is brought to 8-bit scale, as the tables are, so lambda weighs signalling against
  // error equally at all depths. A step of 100 gives 0.12 * 10000 / 256 = 4.6875.
  const double q = double(ac_step(h.quant.base_q, 0, bd) >> shift);
  const double lambda = 0.12 * q * q / 256;

  plane16 rec[3], src[3];
  for (int p = 0; p < np; ++p) {
    const int sx = p ? h.ss_x : 0, sy = p ? h.ss_y : 0;
    const int w = (cm->cell_cols >> sx) * 4, ht = (cm->cell_rows >> sy) * 4;
    if (!copy_plane(frame, p, w, ht, &rec[p]) || !copy_plane(source, p, w, ht, &src[p])) return false;
  }

  const int cands = fast ? 32 : 128;
  // Maps a candidate number to the coded strength, primary index above two secondary bits. In fast
  // mode candidate 21 has entry 5, which is 7, and secondary 1: (7 << 2) | 1 = 29.
  auto value_of = [&](int k) { return fast ? (cdef_fast_primary[k >> 2] << 2) | (k & 3) : k; };

  // Filter blocks with something coded; the others take no preset.
  const int sb_total = cm->sb_rows * cm->sb_cols;
  std::fill(cm->cdef_index.get(), cm->cdef_index.get() + sb_total, int8_t(-1));
  cdef_unit units[CDEF_UNITS];
  block_ptr<int[]> listed = block_array<int>((size_t)std::max(sb_total, 1));
  if (!listed) return false;
  int blocks = 0;
  for (int i = 0; i < sb_total; ++i)
    if (cdef_block_units(*cm, i / cm->sb_cols, i % cm->sb_cols, false, units) > 0) listed[blocks++] = i;

  block_ptr<uint64_t[]> lt = block_array<uint64_t>((size_t)cands * std::max(blocks, 1));
  block_ptr<uint64_t[]> ct = block_array<uint64_t>((size_t)cands * std::max(blocks, 1));
  block_ptr<uint16_t[]> work = block_array<uint16_t>((size_t)CDEF_BUF_SIZE * 3, 32);
  block_ptr<uint64_t[]> so_far = block_array<uint64_t>((size_t)std::max(blocks, 1));
  unit_memo memo;
  if (!lt || !ct || !work || !so_far || !memo.init()) return false;

  cdef_strength cand[128];
  for (int k = 0; k < cands; ++k) cand[k] = cdef_decode_strength(value_of(k), bd);
  const cdef_dsp& kern = cdef_kernels;
  cdef_directions dirs;
  for (int b = 0; b < blocks; ++b) {
    const int sbr = listed[b] / cm->sb_cols, sbc = listed[b] % cm->sb_cols;
    const int count = cdef_block_units(*cm, sbr, sbc, true, units);
    // Planes that are not measured stay at zero for all candidates. The tie rule of choose_pair
    // then leaves chroma at candidate 0, which is strength 0.
    uint64_t dist[3][128] = {};
    for (int p = 0; p < np; ++p) {
      const int sx = p ? h.ss_x : 0, sy = p ? h.ss_y : 0;
      const int x0 = (sbc * 64) >> sx, y0 = (sbr * 64) >> sy;
      const int bw = std::min(64 >> sx, rec[p].w - x0), bh = std::min(64 >> sy, rec[p].h - y0);
      uint16_t* wk = work.get() + p * CDEF_BUF_SIZE;
      cdef_copy_block(wk, rec[p].data.get(), rec[p].w, rec[p].w, rec[p].h, x0, y0, bw, bh);
      // Directions and variances come from luma and are reused for both chroma planes, so plane 0
      // has to be handled first.
      if (p == 0) cdef_find_directions(wk, units, count, shift, &dirs);
      // Chroma that is not filtered keeps its error whatever the candidate.
      const bool filtered = p == 0 || chroma_filtered;
      const int uw = 8 >> sx, uh = 8 >> sy;
      const cdef_block_size size = cdef_size_of(uw, uh);
      const int damping = h.cdef.damping + shift - (p ? 1 : 0);
      for (int i = 0; i < count; ++i) {
        const cdef_unit& u = units[i];
        const int ui = u.row * 8 + u.col;
        const uint16_t* in = wk + (CDEF_VBORDER + u.row * uh) * CDEF_BSTRIDE + CDEF_HBORDER + u.col * uw;
        const uint16_t* s = src[p].data.get() + (size_t)(y0 + u.row * uh) * src[p].w + x0 + u.col * uw;
        const source_sums ss = p ? source_sums{} : sums_of(s, src[p].w);
        // Candidates that come to the same strengths on this unit (the
        // skipped-units bit, the luma adjustment) share one filtering.
        memo.next_unit();
        for (int k = 0; k < cands; ++k) {
          int pri = 0, sec = 0;
          // A skipped unit is filtered only by candidates that ask for it; for the others it still
          // adds its unfiltered error, so the candidates are compared over the same units.
          if (filtered && (!u.skipped || cand[k].filter_skipped)) {
            pri = p ? cand[k].primary : cdef_adjust_luma_strength(cand[k].primary, dirs.var[ui]);
            sec = cand[k].secondary;
          }
          uint64_t* d = memo.find(pri, sec >> shift);
          if (!d) {
            const uint16_t* f = in;
            int f_stride = CDEF_BSTRIDE;
            uint16_t out[64];
            // With both strengths zero the filter would change nothing, so the unfiltered samples
            // are measured directly.
            if (pri || sec) {
              kern.filter16[size](out, 8, in, pri, sec, dirs.dir[ui], damping, damping, shift);
              f = out;
              f_stride = 8;
            }
            d = memo.store(pri, sec >> shift,
                           p ? unit_sse(s, src[p].w, f, f_stride, uw, uh)
                             : luma_distortion(ss, s, src[p].w, f, f_stride, bd));
          }
          dist[p][k] += *d;
        }
      }
    }
    // Removes the bit-depth factor from the squared errors: at 10 bits they are 16 times as large,
    // hence a shift by 4. Shifting the block's sum rather than each unit loses less to rounding.
    for (int k = 0; k < cands; ++k) {
      lt[(size_t)k * blocks + b] = dist[0][k] >> (2 * shift);
      ct[(size_t)k * blocks + b] = (dist[1][k] >> (2 * shift)) + (dist[2][k] >> (2 * shift));
    }
  }

  // Preset count: greedy choice with refinement rounds, plus the cost of
  // signalling the presets and the per-block indices.
  pair_choice best_presets[CDEF_MAX_PRESETS] = {};
  int best_bits = 0;
  uint64_t best_total = NO_COST;
  for (int bits = 0; bits <= 3; ++bits) {
    const int n = 1 << bits;
    pair_choice presets[CDEF_MAX_PRESETS] = {};
    // Greedy start: each new preset is the pair that helps most given those already chosen.
    for (int i = 0; i < n; ++i) {
      best_so_far(lt.get(), ct.get(), blocks, presets, i, so_far.get());
      choose_pair(lt.get(), ct.get(), blocks, cands, so_far.get(), &presets[i]);
    }
    // Drops the oldest preset, moves the rest down and chooses the last one anew, so each
    // position's pair is reconsidered four times. The dropped pair is itself among the choices, so
    // a round cannot raise the total.
    for (int round = 0; round < 4 * n; ++round) {
      std::copy(presets + 1, presets + n, presets);
      best_so_far(lt.get(), ct.get(), blocks, presets, n - 1, so_far.get());
      choose_pair(lt.get(), ct.get(), blocks, cands, so_far.get(), &presets[n - 1]);
    }
    best_so_far(lt.get(), ct.get(), blocks, presets, n, so_far.get());
    uint64_t total = 0;
    for (int b = 0; b < blocks; ++b) total += so_far[b];
    // Each block pays for its index and each preset for its strengths. With lambda 4.6875 and 300
    // blocks, one preset costs 32 and two cost 1406 + 65 = 1471, so the second must save more than
    // 1439 in error.
    total += uint64_t(std::floor(blocks * lambda * bits)) + uint64_t(std::floor(n * lambda * 7));
    // A tie keeps the smaller count. With no listed blocks only the signalling cost is left, so a
    // single preset of strength 0 is written.
    if (total < best_total) {
      best_total = total;
      best_bits = bits;
      std::copy(presets, presets + n, best_presets);
    }
  }

  const int n = 1 << best_bits;
  h.cdef.index_bits = best_bits;
  for (int i = 0; i < n; ++i) {
    // The header takes the coded strengths, not candidate numbers, which differ in fast mode.
    h.cdef.luma_strength[i] = value_of(best_presets[i].luma);
    h.cdef.chroma_strength[i] = value_of(best_presets[i].chroma);
  }
  // Gives each listed block its cheapest preset, the lowest index on ties. Blocks that were not
  // listed keep the -1 set above.
  for (int b = 0; b < blocks; ++b) {
    int best = 0;
    uint64_t best_cost = NO_COST;
    for (int i = 0; i < n; ++i) {
      const uint64_t c =
          lt[(size_t)best_presets[i].luma * blocks + b] + ct[(size_t)best_presets[i].chroma * blocks + b];
      if (c < best_cost) {
        best_cost = c;
        best = i;
      }
    }
    cm->cdef_index[listed[b]] = int8_t(best);
  }
  return true;
}

}  // namespace zeb
