// The time estimate and the time fields of the progress line.
#pragma once
#include <cstdint>

namespace zeb {

struct eta_state {
  int64_t smoothed_rate = -1;  // frames (x 1000) or bytes per second; <= 0 until known
  int64_t eta = -1;            // seconds, -1 unknown
};

// With a frame limit the rate counts frames, otherwise input bytes; both
// leave out what went in before the first packet (lag_mark).
void update_eta(eta_state* s, unsigned limit, unsigned skip, int frames_after_skip,
                int64_t lag_mark, uint64_t encode_us, int64_t input_pos, int64_t input_length);

// "[ETA  unknown] " or "[ETA hh:mm:ss] " on standard error.
void print_time(const char* label, int64_t seconds);

// Frames per second from a time in microseconds (0 without time).
float fps_of(uint64_t us, int frames);

}  // namespace zeb
