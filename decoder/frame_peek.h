// A light look at the start of a frame header: the fields that decide
// whether a frame can start a stream and how large its picture is, read
// before any state changes or memory is committed to the frame.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zeb {

struct frame_peek {
  int profile;             // 0..4 (4: the reserved profile bit was set)
  int show_stored_frame;
  int is_inter;
  int intra_only;
  int error_resilient;
  int size_coded;          // the frame codes its size (w, h below)
  unsigned width, height;  // coded size when size_coded
  // The colour format is one the header reader refuses: what follows it,
  // the size included, is not a header's.
  int color_refused;
  int truncated;           // the data ended before the fields above
};

// What a frame header depends on from earlier headers (inter frames only).
struct peek_context {
  int frame_ids_present;
  int frame_id_bits;
  int delta_id_bits;
};

// Returns false when the data is too short for the marker or does not carry
// a frame marker of 2; otherwise fills out as far as the data goes. ctx may
// be null, in which case inter frames are read only up to error_resilient.
bool peek_frame_header(const uint8_t* data, size_t size, const peek_context* ctx, frame_peek* out);

}  // namespace zeb
