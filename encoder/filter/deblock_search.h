// The encoder's choice of the deblocking level of a frame: minimal, from
// the quantizer, or a search that filters the luma plane at trial levels
// (the whole frame or a row band) and weighs the error against the source.
#pragma once
#include <cstdint>

#include "common/codec_common.h"
#include "platform/frame_buffer.h"

namespace zeb {

enum deblock_search_method : int {
  DEBLOCK_PICK_FULL = 0,     // trials on the whole frame
  DEBLOCK_PICK_PARTIAL = 1,  // trials on the partial row band
  DEBLOCK_PICK_FROM_Q = 2,   // guessed from the quantizer step
  DEBLOCK_PICK_MINIMAL = 3,  // level 0
};

// What the choice depends on besides the frame.
struct deblock_search_params {
  int method = DEBLOCK_PICK_FULL;
  bool key_frame = false;
  int sharpness = 0;             // --sharpness; key frames filter with 0
  bool second_pass = false;      // in the second pass of a two-pass encode
  int section_intra_rating = 0;  // of the current section (second pass only)
  int previous_level = 0;        // the level of the frame coded before
  bool tx_4x4_only = false;      // the frame's transform mode allows 4x4 only
};

struct deblock_choice {
  int level;
  int sharpness;
  int trials;  // levels filtered to measure their error
};

// Chooses the level and stores it, with the sharpness, in cm->hdr.lf.
// Trials filter `recon` and restore its luma from `saved` (a buffer of the
// same size that receives the unfiltered luma), so `recon` leaves
// unfiltered. Lossless frames get level 0 without trials.
deblock_choice pick_deblock_level(const frame_buffer& source, frame_buffer* recon, frame_buffer* saved,
                                  codec_common* cm, const deblock_search_params& params);

// The guess of the from-q method, before the clamp to the maximum level.
int deblock_level_from_q(int base_qindex, int bit_depth, bool key_frame);

}  // namespace zeb
