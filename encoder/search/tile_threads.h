// The tiles of a frame and the threads that code them: the search's
// frame-wide state, each thread's search data (the main thread's and every
// tile worker's), the per-tile adaptive state and token stores, the split
// of the tile columns over the workers and the merge of what each thread
// gathered. The search itself (partition_search.h) knows nothing of threads.
#pragma once

namespace zeb {

struct compressor;
struct search_context;

// The search's frame-wide state, made on first use.
search_context* search_context_of(compressor* cpi);

// Per-tile adaptive state and token stores for the frame's tile layout.
void prepare_tile_data(compressor* cpi, search_context* sc);

// Codes every tile: on the tile workers and the calling thread when there
// is one tile row and more than one tile column and thread, else on the
// calling thread alone in raster order; the workers' counts are then added
// to the main thread's. A fault in any tile comes back on cpi->err once
// every thread has stopped working on the frame.
void code_all_tiles(compressor* cpi, search_context* sc);

}  // namespace zeb
