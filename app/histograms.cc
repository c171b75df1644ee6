/*
 * Turns packet sizes and quantizer counts into bar charts on standard error. For the rate chart,
 * rate_hist_create sizes a ring of recent packets, rate_hist_update stores a packet and files the
 * resulting average bitrate in a bucket, and rate_hist_print squeezes out unused buckets. Both
 * charts then share one path: merge_buckets shortens the list and returns the bar scale, and
 * print_buckets draws it. Printing rewrites the rate buckets in place, so it belongs after the
 * last update.
 */
#include "app/histograms.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/messages.h"

namespace zeb {

namespace {
// Must equal the length of bitrate_histogram::buckets. The target rate falls on bucket 50, so one
// bucket spans 2% of the target.
constexpr int RATE_BUCKETS = 100;
constexpr int BAR_WIDTH = 40;
// An absurd --buf-sz must not turn into an absurd allocation; a window this
// long already spans hours of video.
constexpr int64_t MAX_WINDOW = 1 << 20;
}  // namespace

bitrate_histogram* rate_hist_create(const enc_config* cfg, rational framerate) {
  auto* h = static_cast<bitrate_histogram*>(std::calloc(1, sizeof(bitrate_histogram)));
  if (!h) fail("Failed to allocate rate histogram");
  // Frames in 1.25 buffer lengths: 6000 ms at 30/1 gives 6000 * 5 / 4 * 30 / 1 / 1000 = 225
  // entries.
  int64_t window = 0;
  if (framerate.num > 0 && framerate.den > 0)
    window = (int64_t)cfg->rc_buf_sz * 5 / 4 * framerate.num / framerate.den / 1000;
  // The ring index is taken modulo window, so it must not be zero, even without a usable frame
  // rate.
  if (window < 1) window = 1;
  if (window > MAX_WINDOW) window = MAX_WINDOW;
  h->window = (int)window;
  h->times = static_cast<int64_t*>(std::calloc(h->window, sizeof(int64_t)));
  h->sizes = static_cast<int*>(std::calloc(h->window, sizeof(int)));
  if (!h->times || !h->sizes) fail("Failed to allocate rate histogram");
  // INT_MAX in from marks a bucket that was never hit and lets the first sample replace it.
  for (hist_bucket& b : h->buckets) b = {INT_MAX, 0, 0};
  return h;
}

void rate_hist_destroy(bitrate_histogram* h) {
  if (!h) return;
  std::free(h->times);
  std::free(h->sizes);
  std::free(h);
}

void rate_hist_update(bitrate_histogram* h, const enc_config* cfg, const codec_packet* pkt) {
  if (cfg->g_timebase.den == 0) return;
  const int64_t now = (int64_t)cfg->g_timebase.num * pkt->frame.pts * 1000 / cfg->g_timebase.den;
  const int slot = h->count % h->window;
  h->times[slot] = now;
  h->sizes[slot] = (int)pkt->frame.size;
  ++h->count;
  // The packet is already in the ring, so packets from the initial buffering period still feed
  // later averages.
  if (now < (int64_t)cfg->rc_buf_initial_sz || !cfg->rc_target_bitrate) return;

  int64_t then = now;
  int64_t sum = 0;
  // Walks back from the newest packet, at most one lap of the ring. then moves before the break,
  // so the span reaches the first packet outside the buffer while that packet's bytes stay out of
  // sum.
  for (int i = h->count; i > 0 && h->count - i < h->window; --i) {
    const int e = (i - 1) % h->window;
    then = h->times[e];
    if (now - then > (int64_t)cfg->rc_buf_sz) break;
    sum += h->sizes[e];
  }
  if (now == then) return;
  // Bytes per millisecond to bits per second: 125000 bytes in 1000 ms give 1000000, which lands in
  // bucket 50 for a 1000 kbps target.
  int64_t avg = sum * 8000 / (now - then);
  if (avg > INT_MAX) avg = INT_MAX;
  if (avg < INT_MIN) avg = INT_MIN;
  int64_t idx = avg * (RATE_BUCKETS / 2) / ((int64_t)cfg->rc_target_bitrate * 1000);
  if (idx < 0) idx = 0;
  if (idx > RATE_BUCKETS - 1) idx = RATE_BUCKETS - 1;
  hist_bucket& b = h->buckets[idx];
  if (b.from > avg) b.from = (int)avg;
  if (b.to < avg) b.to = (int)avg;
  ++b.hits;
  ++h->total;
}

// Buckets must be in ascending order, since a merge joins adjacent ranges. Hits 5, 1, 3 with a
// limit of 2: the 1 joins its smaller neighbour, leaving 5, 4 and a returned scale of 5.
int merge_buckets(hist_bucket* buckets, int max_buckets, int* count) {
  if (max_buckets < 1) max_buckets = 1;
  int n = *count;
  int small = 0, big = 0;
  for (int i = 0; i < n; ++i) {
    if (buckets[i].hits < buckets[small].hits) small = i;
    if (buckets[i].hits > buckets[big].hits) big = i;
  }
  while (n > max_buckets) {
    const int last = n - 1;
    int other;
    if (small == 0)
      other = 1;
    else if (small == last)
      other = last - 1;
    else if (buckets[small - 1].hits < buckets[small + 1].hits)
      other = small - 1;
    else
      other = small + 1;
    const int lower = other < small ? other : small;
    const int upper = other < small ? small : other;
    buckets[lower].to = buckets[upper].to;
    buckets[lower].hits += buckets[upper].hits;
    --n;
    for (int i = upper; i < n; ++i) buckets[i] = buckets[i + 1];
    // The shift moved the entries and the merge changed a count, so both indices are searched
    // afresh.
    small = big = 0;
    for (int i = 0; i < n; ++i) {
      if (buckets[i].hits < buckets[small].hits) small = i;
      if (buckets[i].hits > buckets[big].hits) big = i;
    }
  }
  *count = n;
  return n > 0 ? buckets[big].hits : 0;
}

void print_buckets(const hist_bucket* buckets, int count, int total, int scale) {
  if (count <= 0) return;
  const int last_to = buckets[count - 1].to;
  const int digits = last_to >= 1 ? (int)(std::log((double)last_to) / std::log(10.0)) : 0;
  const char* single;
  const char* range;
  switch (digits) {
    case 0:
    case 1:
      single = "%4d %2s: ";
      range = "%4d-%2d: ";
      break;
    case 2:
      single = "%5d %3s: ";
      range = "%5d-%3d: ";
      break;
    case 3:
      single = "%6d %4s: ";
      range = "%6d-%4d: ";
      break;
    case 4:
      single = "%7d %5s: ";
      range = "%7d-%5d: ";
      break;
    case 5:
      single = "%8d %6s: ";
      range = "%8d-%6d: ";
      break;
    case 6:
      single = "%9d %7s: ";
      range = "%9d-%7d: ";
      break;
    default:
      single = "%12d %10s: ";
      range = "%12d-%10d: ";
      break;
  }
  for (int i = 0; i < count; ++i) {
    const hist_bucket& b = buckets[i];
    const float pct = total ? (float)(100.0 * b.hits / total) : 0.0f;
    // The fullest bucket fills the bar: 3 hits at scale 12 give 40 * 3 / 12 = 10 characters. Any
    // listed bucket shows at least one.
    int len = scale ? (int)((int64_t)BAR_WIDTH * b.hits / scale) : 0;
    if (len < 1) len = 1;
    if (len > BAR_WIDTH) len = BAR_WIDTH;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The single form pads an empty string where the upper bound would stand, which keeps the bars
    // aligned.
    if (b.from == b.to)
      std::fprintf(stderr, single, b.from, "");
    else
      std::fprintf(stderr, range, b.from, b.to);
#pragma GCC diagnostic pop
    for (int j = 0; j < BAR_WIDTH; ++j) std::fputc(j < len ? '=' : ' ', stderr);
    std::fprintf(stderr, "\t%5d (%6.2f%%)\n", b.hits, pct);
  }
}

void rate_hist_print(bitrate_histogram* h, const enc_config* cfg, int max_buckets) {
  int n = 0;
  // Compacts in place; n never runs ahead of i, so no unread bucket is overwritten.
  for (int i = 0; i < RATE_BUCKETS; ++i)
    if (h->buckets[i].from != INT_MAX) h->buckets[n++] = h->buckets[i];
  std::fprintf(stderr, "\nRate (over %dms window):\n", (int)cfg->rc_buf_sz);
  const int scale = merge_buckets(h->buckets, max_buckets, &n);
  print_buckets(h->buckets, n, h->total, scale);
}

void print_quantizer_histogram(const int counts[64], int max_buckets) {
  hist_bucket buckets[64];
  int n = 0, total = 0;
  for (int q = 0; q < 64; ++q) {
    if (!counts[q]) continue;
    buckets[n++] = {q, q, counts[q]};
    total += counts[q];
  }
  std::fprintf(stderr, "\nQuantizer Selection:\n");
  const int scale = merge_buckets(buckets, max_buckets, &n);
  print_buckets(buckets, n, total, scale);
}

}  // namespace zeb
