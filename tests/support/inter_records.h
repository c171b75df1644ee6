// Random block records that the inter-frame syntax can code, for the
// bitstream tests and the inter stream maker: segment ids (with
// prediction), skip flags, block deltas, intra blocks, single and compound
// references, every mode with its candidate index, vectors derived from the
// block's candidate lists (new ones at a random distance), inter-intra,
// motion modes, compound types, filters, transform trees and types.
#pragma once
#include <cstdint>

#include "common/block_context.h"
#include "common/inter/mv_candidates.h"
#include "support/test_util.h"

namespace zeb::test {

struct inter_record_options {
  int intra_percent = 15;
  int skip_percent = 15;
  int compound_percent = 40;  // of blocks that may be compound, with ref_mode 2
  int new_mv_range = 64;      // largest new-vector difference component, 1/8 sample
  int far_mv_percent = 5;     // new vectors far outside the frame
  uint8_t allowed_refs = 0x7F;  // bit r - 1: reference r may be used
  bool palettes = true;         // intra blocks may take palettes
  bool motion_modes = false;    // overlapped and warped motion may be chosen
  bool interintra = true;       // inter-intra and masked compounds where the header enables them
  bool masked_compound = true;
  int split_percent = 40;       // transform tree nodes that split
};

// Running block-delta state of a tile, as the writer will see it.
struct delta_state {
  int q = 0, lf = 0;
  bool sb_first = true;
};

// Fills xd->bi (cleared, with its shape set; xd set by set_block_position)
// with random decisions the block syntax codes as they are (intra blocks
// only on key and intra-only frames), reading
// candidate lists through mvs as the writer will (the grid must hold the
// blocks coded before this one and no later ones).
void random_inter_record(rng& r, block_ctx* xd, block_mv_cache* mvs, delta_state* deltas,
                         const inter_record_options& opt);

// The vectors of xd->bi's mode, once its references, mode and candidate
// index are set: non-new vectors become their candidates, new ones the
// candidate plus diff[k] (the vector each was predicted from goes to
// predicted_mv). False when a vector falls out of range.
bool set_mode_vectors(block_ctx* xd, block_mv_cache* mvs, const mv diff[2]);

// Largest candidate index the mode of bi can code with its lists.
int max_candidate_index(const block_ctx* xd, block_mv_cache* mvs, const block_info& bi);

}  // namespace zeb::test
