// The time estimate and the time fields of the progress line.
#pragma once
#include <cstdint>

namespace zeb {

// Pictures of a regular input file: what follows the stream header, in
// records the size of the first (frame header and samples; frame_end is the
// file position after the first picture). -1 when unknown.
int64_t frames_in_file(int64_t length, int64_t data_start, int64_t first_frame_end);

// Pictures one pass will encode: those the input holds (-1 unknown), cut
// at --limit, less the skipped ones. -1 when neither the input nor a limit
// tells.
int64_t frames_to_encode(unsigned limit, unsigned skip, int64_t input_frames);

struct eta_state {
  int64_t eta = -1;       // seconds, -1 unknown
  int64_t first_done = 0;  // frames out when the first ones came out
  uint64_t first_us = 0;   // the encoding time then
};

// Time left from the encoding time per frame coded: total and done count
// frames over all streams. The rate is taken after the first frames out,
// since what comes before (filling the lookahead, the first key frame)
// costs more than a frame does later; until a second lot is out, it is the
// average so far. Unknown without a total or before any frame is out.
void update_eta(eta_state* s, int64_t total, int64_t done, uint64_t encode_us);

// "[ETA  unknown] " or "[ETA hh:mm:ss] " on standard error.
void print_time(const char* label, int64_t seconds);

// Frames per second from a time in microseconds (0 without time).
float fps_of(uint64_t us, int frames);

}  // namespace zeb
