#include "app/progress.h"

#include <cstdio>

namespace zeb {

void update_eta(eta_state* s, unsigned limit, unsigned skip, int frames_after_skip,
                int64_t lag_mark, uint64_t encode_us, int64_t input_pos, int64_t input_length) {
  const int64_t us = (int64_t)encode_us;
  int64_t rate, remaining;
  if (limit) {
    const int64_t frames_x1000 = (frames_after_skip - lag_mark) * 1000;
    rate = us ? frames_x1000 * 1000000 / us : 0;
    remaining = 1000 * ((int64_t)limit - (int64_t)skip - frames_after_skip + lag_mark);
  } else {
    rate = us ? (input_pos - lag_mark) * 1000000 / us : 0;
    remaining = input_length - input_pos + lag_mark;
  }
  s->smoothed_rate = s->smoothed_rate <= 0 ? rate : (7 * s->smoothed_rate + rate) / 8;
  s->eta = s->smoothed_rate ? remaining / s->smoothed_rate : -1;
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
