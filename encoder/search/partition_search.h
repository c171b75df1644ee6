// The walk over a frame: frame set-up, the superblock rows of each tile
// (the tiles and their threads are tile_threads.h's), the recursive
// partition search of each superblock and the commit of its result, dry
// runs and the final output run.
#pragma once
#include <cstdint>

#include "common/block_geometry.h"
#include "common/rd_cost.h"

namespace zeb {

struct compressor;
struct search_thread;
struct partition_node;
struct token_store;

// Frame set-up, then every tile; adds the elapsed microseconds to the
// search's running total.
void prepare_and_code_tiles(compressor* cpi);

// Codes one tile with the thread data `th`; touches no other tile's state,
// so tiles may be coded on several threads at once.
void code_one_tile(compressor* cpi, search_thread* th, int tile_row, int tile_col);

// Recursive search of the square `shape` at (row, col); returns the best
// cost below rd_budget or an invalid cost.
rd_outcome search_partition(compressor* cpi, search_thread* th, token_store* tokens, int row, int col,
                            block_shape shape, int64_t rd_budget, partition_node* node);

// Commits the partition stored in the tree: trial_only 1 reconstructs
// only, 0 also writes tokens (the superblock's final run).
void commit_partition(compressor* cpi, search_thread* th, token_store* tokens, int row, int col, bool trial_only,
                      block_shape shape, partition_node* node);

// Tiles the superblock at (row, col) of the block-info grid with blocks of
// `shape` (smaller at the frame edges).
void fill_fixed_partition(compressor* cpi, int row, int col, block_shape shape);

// Evaluates the partition the grid holds at (row, col) for `shape`;
// commits it when `reconstruct` (output at 64x64, dry run below).
rd_outcome evaluate_given_partition(compressor* cpi, search_thread* th, token_store* tokens, int row, int col,
                                    block_shape shape, bool reconstruct, partition_node* node);

// Relaxed partition-range tables by block shape.
extern const uint8_t relaxed_min_shape[SHAPE_COUNT];
extern const uint8_t relaxed_max_shape[SHAPE_COUNT];
extern const uint8_t largest_square_inside[SHAPE_COUNT];

// Breakout test after the whole-block candidate.
bool partition_breakout(int64_t dist, int rate, block_shape shape, int64_t stop_dist, int stop_rate);

// Screen-content test of a source plane: whether palettes are worth
// allowing (width * height < 2560 * blocks of 2..4 distinct values).
bool screen_content_likely(const uint8_t* plane, int stride, int width, int height, bool hbd);

}  // namespace zeb
