// The in-loop filter stage of a reconstructed frame, one piece of code for
// the encoder and the decoder: deblocking at hdr.lf.level, CDEF with
// hdr.cdef and cm->cdef_index, loop restoration with hdr.lr and
// cm->lr_units, then the border extension that later frames' motion
// compensation reads. The encoder chooses each filter's parameters just
// before that filter runs (through loop_filter_choosers); the decoder has
// them from the stream.
#pragma once
#include <cstdint>

#include "common/codec_common.h"
#include "common/filter/restoration.h"
#include "platform/frame_buffer.h"

namespace zeb {

// Time spent in the stage, choosers included, summed over every run.
struct loop_filter_times {
  int64_t deblock_us = 0;
  int64_t cdef_us = 0;
  int64_t restoration_us = 0;  // with the border extension
  int64_t total_us = 0;
  int runs = 0;
};

// What one encoder or decoder instance keeps for the stage.
struct loop_filter_stage {
  restoration_state restoration;  // rst_info, its work buffer and destination frame
  loop_filter_times times;
};

// Choices made just before each filter runs; each sees the frame as the
// filters before it left it. A null member leaves that filter's parameters
// as they are in cm.
struct loop_filter_choosers {
  void* ctx;
  void (*deblock)(void* ctx, frame_buffer* frame);  // sets hdr.lf
  void (*cdef)(void* ctx, frame_buffer* frame);     // sets hdr.cdef and cm->cdef_index
  // Sets hdr.lr and cm->lr_units; may size and use rs.
  void (*restoration)(void* ctx, frame_buffer* frame, restoration_state* rs);
};

// Whether any preset carries a non-zero strength (else CDEF changes nothing).
bool cdef_has_strength(const frame_header& h);

// Filters `frame` in place and extends its borders. Failures raise through
// cm->err: "Failed to allocate cm->cdef_linebuf" and the restoration
// buffers' messages (memory errors).
void run_loop_filter_stage(frame_buffer* frame, codec_common* cm, loop_filter_stage* stage,
                           const loop_filter_choosers* choose);

}  // namespace zeb
