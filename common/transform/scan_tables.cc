#include "common/transform/scan_tables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zeb {

const uint8_t band_4x4[16] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 5, 5, 5};

namespace {

// Fixed seeds; the rules of the header continue them.
const int16_t seed_default_4x4[16] = {0, 4, 1, 5, 8, 2, 12, 9, 3, 6, 13, 10, 7, 14, 11, 15};
const int16_t seed_row_4x4[16] = {0, 1, 4, 2, 5, 3, 6, 8, 9, 7, 12, 10, 13, 11, 14, 15};
const int16_t seed_col_4x4[16] = {0, 4, 8, 1, 12, 5, 9, 2, 13, 6, 10, 3, 7, 14, 11, 15};
const int16_t seed_default_8x8[20] = {0, 8, 1, 16, 9, 2, 17, 24, 10, 3, 18, 25, 32, 11, 4, 26, 33, 19, 40, 12};

struct scan_storage {
  int16_t scan[TSIZE_COUNT][SCAN_KINDS][1024];
  int16_t iscan[TSIZE_COUNT][SCAN_KINDS][1024];
  int16_t neighbors[TSIZE_COUNT][SCAN_KINDS][2 * 1025];
  scan_order orders[TSIZE_COUNT][SCAN_KINDS];
};

scan_storage* g_scans = nullptr;
std::once_flag g_scans_once;

struct sort_key {
  int primary, secondary, tertiary;
  int index;
};

void order_by_rule(int16_t* out, int w, int h, scan_kind kind) {
  const int n = w * h;
  sort_key keys[1024];
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      sort_key& k = keys[r * w + c];
      k.index = r * w + c;
      switch (kind) {
        case SCAN_RASTER_ROW:
          k.primary = r * w + c;
          k.secondary = k.tertiary = 0;
          break;
        case SCAN_RASTER_COL:
          k.primary = c * h + r;
          k.secondary = k.tertiary = 0;
          break;
        case SCAN_ROW_BIASED:
          k.primary = 2 * r * w + c * h;
          k.secondary = 0;
          k.tertiary = -r;
          break;
        case SCAN_COL_BIASED:
          k.primary = r * w + 2 * c * h;
          k.secondary = 0;
          k.tertiary = -r;
          break;
        case SCAN_DEFAULT:
          k.primary = r * w + c * h;
          k.secondary = std::abs(r * w - c * h);
          k.tertiary = -r;
          break;
        case SCAN_ALT_DIAG:
        default:
          k.primary = r * w + c * h;
          k.secondary = std::abs(r * w - c * h);
          k.tertiary = r;
          break;
      }
    }
  }
  std::sort(keys, keys + n, [](const sort_key& a, const sort_key& b) {
    if (a.primary != b.primary) return a.primary < b.primary;
    if (a.secondary != b.secondary) return a.secondary < b.secondary;
    if (a.tertiary != b.tertiary) return a.tertiary < b.tertiary;
    return a.index < b.index;
  });
  for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(keys[i].index);
}

void build_scan(int16_t* scan, int w, int h, transform_size size, scan_kind kind) {
  const int n = w * h;
  const int16_t* seed = nullptr;
  int seed_len = 0;
  if (size == tsize_4x4) {
    if (kind == SCAN_DEFAULT) seed = seed_default_4x4, seed_len = 16;
    if (kind == SCAN_ROW_BIASED) seed = seed_row_4x4, seed_len = 16;
    if (kind == SCAN_COL_BIASED) seed = seed_col_4x4, seed_len = 16;
  } else if (size == tsize_8x8 && kind == SCAN_DEFAULT) {
    seed = seed_default_8x8, seed_len = 20;
  }
  int16_t ruled[1024];
  order_by_rule(ruled, w, h, kind);
  // Seed first, then the rule's order of everything the seed left out.
  bool used[1024] = {};
  int k = 0;
  for (int i = 0; i < seed_len; ++i) {
    scan[k++] = seed[i];
    used[seed[i]] = true;
  }
  for (int i = 0; i < n; ++i)
    if (!used[ruled[i]]) scan[k++] = ruled[i];
}

void build_neighbors(int16_t* nb, const int16_t* scan, const int16_t* iscan, int w, int h) {
  const int n = w * h;
  for (int p = 0; p < n; ++p) {
    const int idx = scan[p];
    const int r = idx / w, c = idx % w;
    int a, b;
    const auto coded = [&](int rr, int cc) { return rr >= 0 && rr < h && cc >= 0 && cc < w && iscan[rr * w + cc] < p; };
    if (r == 0 && c == 0) {
      a = b = 0;
    } else if (r == 0) {
      const int left = c - 1;
      if (coded(1, c - 1)) {
        a = w + c - 1;  // below-left
        b = left;
      } else {
        a = b = left;
      }
    } else if (c == 0) {
      const int above = (r - 1) * w;
      if (coded(r - 1, 1)) {
        a = above;
        b = (r - 1) * w + 1;  // above-right
      } else {
        a = b = above;
      }
    } else {
      a = (r - 1) * w + c;
      b = r * w + c - 1;
    }
    nb[2 * p] = static_cast<int16_t>(a);
    nb[2 * p + 1] = static_cast<int16_t>(b);
  }
  nb[2 * n] = nb[2 * n + 1] = 0;
}

void build_scan_tables() {
  g_scans = new scan_storage;
  for (int s = 0; s < TSIZE_COUNT; ++s) {
    const int w = tsize_width[s], h = tsize_height[s], n = w * h;
    for (int k = 0; k < SCAN_KINDS; ++k) {
      int16_t* scan = g_scans->scan[s][k];
      int16_t* iscan = g_scans->iscan[s][k];
      build_scan(scan, w, h, static_cast<transform_size>(s), static_cast<scan_kind>(k));
      for (int p = 0; p < n; ++p) iscan[scan[p]] = static_cast<int16_t>(p);
      build_neighbors(g_scans->neighbors[s][k], scan, iscan, w, h);
      g_scans->orders[s][k] = {scan, iscan, g_scans->neighbors[s][k]};
    }
  }
}

}  // namespace

void init_scan_tables() { std::call_once(g_scans_once, build_scan_tables); }

const scan_order& scan_of(transform_size size, scan_kind kind) {
  init_scan_tables();
  return g_scans->orders[size][kind];
}

scan_kind scan_kind_of(bool is_inter, transform_size size, transform_kind kind) {
  if (size == tsize_32x32) {
    switch (kind) {
      case vdct_hdct: return SCAN_DEFAULT;
      case vadst_hdct:
      case vfadst_hdct: return SCAN_ROW_BIASED;
      case vdct_hadst:
      case vdct_hfadst: return SCAN_COL_BIASED;
      case vadst_hadst:
      case vfadst_hfadst:
      case vadst_hfadst:
      case vfadst_hadst: return SCAN_ALT_DIAG;
      case vidt_hidt:
      case vdct_hidt:
      case vadst_hidt:
      case vfadst_hidt: return SCAN_RASTER_ROW;
      default: return SCAN_RASTER_COL;
    }
  }
  const bool identity_rows = kind == vidt_hidt || kind == vdct_hidt || kind == vadst_hidt || kind == vfadst_hidt;
  const bool identity_cols = kind == vidt_hdct || kind == vidt_hadst || kind == vidt_hfadst;
  if (is_inter) {
    if (identity_rows) return SCAN_RASTER_ROW;
    if (identity_cols) return SCAN_RASTER_COL;
    return SCAN_DEFAULT;
  }
  const bool square = tsize_width[size] == tsize_height[size];
  if (square) {
    if (kind == vadst_hdct) return SCAN_ROW_BIASED;
    if (kind == vdct_hadst) return SCAN_COL_BIASED;
    if (kind == vidt_hidt) return SCAN_RASTER_ROW;
    if (identity_rows) return SCAN_ROW_BIASED;
    if (identity_cols) return SCAN_COL_BIASED;
    return SCAN_DEFAULT;
  }
  if (kind == vadst_hdct || identity_rows) return SCAN_RASTER_ROW;
  if (kind == vdct_hadst || identity_cols) return SCAN_RASTER_COL;
  return SCAN_DEFAULT;
}

}  // namespace zeb
