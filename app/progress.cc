/*
 * Turns file sizes, frame counts and encoding times into a frame total, a time estimate and text
 * for standard error. An unknown total is carried as -1: given one, update_eta sets eta to -1,
 * which print_time shows as unknown.
 */
#include "app/progress.h"

#include <algorithm>
#include <cstdio>

namespace zeb {

int64_t frames_in_file(int64_t length, int64_t data_start, int64_t first_frame_end) {
  const int64_t record = first_frame_end - data_start;
  if (length <= 0 || data_start < 0 || record <= 0 || length < first_frame_end) return -1;
  // Division drops a partial last record: length 1050, data_start 50 and first_frame_end 150 give
  // 10.
  return (length - data_start) / record;
}

int64_t frames_to_encode(unsigned limit, unsigned skip, int64_t input_frames) {
  int64_t frames = input_frames;
  // The limit counts skipped frames too: limit 10 and skip 3 leave 7.
  if (limit) frames = frames < 0 ? (int64_t)limit : std::min<int64_t>(frames, limit);
  if (frames < 0) return -1;
  return std::max<int64_t>(0, frames - (int64_t)skip);
}

void update_eta(eta_state* s, int64_t total, int64_t done, uint64_t encode_us) {
  if (total < 0 || done <= 0) {
    s->eta = -1;
    return;
  }
  // Zero means no baseline yet; it is set once and kept.
  if (!s->first_done) {
    s->first_done = done;
    s->first_us = encode_us;
  }
  double us_per_frame = (double)encode_us / (double)done;
  if (done > s->first_done)
    us_per_frame = (double)(encode_us - s->first_us) / (double)(done - s->first_done);
  // A first pass ends with one statistics record more than it has frames.
  const int64_t remaining = std::max<int64_t>(0, total - done);
  s->eta = (int64_t)(us_per_frame * (double)remaining / 1e6 + 0.5);
}

void print_time(const char* label, int64_t t) {
  if (t < 0) {
    std::fprintf(stderr, "[%3s  unknown] ", label);
    return;
  }
  std::fprintf(stderr, "[%3s %2lld:%02lld:%02lld] ", label, (long long)(t / 3600),
               (long long)((t % 3600) / 60), (long long)(t % 60));
}

float fps_of(uint64_t us, int frames) { return us ? (float)(frames * 1000000.0 / us) : 0.0f; }

}  // namespace zeb
