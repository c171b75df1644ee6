// Tile decoding of one frame: locating the tiles of every tile group,
// per-tile state, and the superblock loop with the reconstruction of each
// block.
#pragma once
#include <cstdint>

#include "decoder/decoder.h"

namespace zeb {

// Decodes every tile of the frame whose data starts at `data` (the start of
// the uncompressed header) and ends at `end`. Returns the end of the last
// tile's data; faults through pbi->err.
const uint8_t* decode_all_tiles(decoder_instance* pbi, const uint8_t* data, const uint8_t* end);

}  // namespace zeb
