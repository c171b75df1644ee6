// Motion-vector candidates of a block for one reference type (a single
// reference or a reference pair): the weighted candidate stack, the
// nearest/near pair, the mode context and the compound mode context. The
// encoder's mode search and the decoder's block syntax call the same code,
// so both see identical lists.
#pragma once
#include <cstdint>

#include "common/block_context.h"
#include "common/inter/motion_field.h"
#include "common/inter/mv.h"

namespace zeb {

enum { MAX_MV_CANDIDATES = 16, NEAREST_WEIGHT_BONUS = 255 };

struct mv_candidate {
  mv first_mv;
  mv second_mv;                // second reference of a pair
  uint8_t vector_context[2];   // 1 or 2 per reference
  int32_t weight;
};
static_assert(sizeof(mv_candidate) == 16, "stack entries are 16 bytes");

// Mode-context bits.
enum : uint16_t {
  MODE_CTX_NEW_MASK = 7,          // bits 0..2: new-vector context 0..6
  MODE_CTX_GLOBAL = 1 << 3,       // global-vector context
  MODE_CTX_NEAR_SHIFT = 4,        // bits 4..7: near-vector context 0..5
  MODE_CTX_NEAR_MASK = 15 << 4,
  MODE_CTX_ALL_GLOBAL = 1 << 8,   // every candidate is the global vector
};

// What one block keeps per reference type while it is coded.
struct block_mv_lists {
  uint8_t count[REF_PAIR_TYPES];
  mv_candidate stack[REF_PAIR_TYPES][MAX_MV_CANDIDATES];
  mv nearest_near[REF_FRAMES][2];  // single references: nearest, then near
  uint16_t mode_context[REF_PAIR_TYPES];
  uint16_t pair_mode_context[REF_PAIR_TYPES];  // 0..6
};

// Blocks until the previous frame's motion field is complete up to cell
// row `cell_row` (the decoder's frame-parallel mode).
struct mv_sync {
  void (*wait)(void* data, int cell_row);
  void* data;
};

// References (r0, r1) of a reference type; r1 = ref_none for single
// references. False for a type that names no reference.
bool ref_pair_of(int ref_type, int* r0, int* r1);

// Keeps a vector near the frame: within the block's size plus 8 samples
// beyond each frame edge.
mv clamp_candidate_mv(mv v, const block_ctx* xd);

// Whether the block above-right of the block set in xd is coded before it
// (inside the superblock and in decoding order).
bool top_right_available(const block_ctx* xd);

// Builds the lists of reference type `ref_type` for the block set in xd
// (set_block_position), from the neighbours in xd->cm's grid inside the
// tile and, with the header's use_previous_mvs, the previous frame's field
// (previous_motion_field; null reads nothing). Cells not yet coded must be
// null in the grid.
void find_mv_candidates(const block_ctx* xd, int ref_type, const frame_mv_record* prev_field, const mv_sync* sync,
                        block_mv_lists* lists);

// Without high precision every odd component moves one step towards zero.
void select_nearest_near(bool allow_high_precision, const mv nearest_near[2], mv* nearest, mv* near);

// The lists of the block being coded, built on first use for each reference
// type the block's syntax asks for. Whoever starts a block clears `built`;
// an encoder that has built lists for its search may hand them over by
// setting the bits of the types it filled.
struct block_mv_cache {
  block_mv_lists lists;
  uint32_t built = 0;  // bit t: lists of reference type t are those of the current block
  const frame_mv_record* prev_field = nullptr;  // previous_motion_field of the frame
  const mv_sync* sync = nullptr;
};
const block_mv_lists& mv_lists_of(block_mv_cache* cache, const block_ctx* xd, int ref_type);

// Candidate k of reference type `ref_type` at the frame's precision: for a
// single reference the nearest/near pair for k < 2, else stack entry k
// (clamped); for a pair stack entry k, or the global vectors g[] where the
// stack has no entry k.
void candidate_vectors(const block_mv_lists& lists, int ref_type, int k, bool high_precision, const block_ctx* xd,
                       const mv g[2], mv out[2]);

// Context of the candidate-index bit that compares candidates i - 1 and i.
int candidate_index_context(const mv_candidate* stack, int count, int i);
// Vector context of a new vector coded against stack entry `index` for
// reference `which` of the type (0 when the entry is not a nearest one).
int new_vector_context(const mv_candidate* stack, int count, int index, int which);

}  // namespace zeb
