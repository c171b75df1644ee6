#include "decoder/decode_tiles.h"

namespace zeb {

const uint8_t* decode_all_tiles(decoder_instance* pbi, const uint8_t*, const uint8_t* end) {
  raise_fault(&pbi->err, STATUS_ERROR, "Tile decoding is not built yet");
  return end;
}

}  // namespace zeb
