#include "encoder/encoder.h"
#include "encoder/search/frame_coder.h"

namespace zeb {

void code_frame_blocks(compressor* cpi) {
  raise_fault(&cpi->err, STATUS_ERROR, "Block coding is not available");
}

}  // namespace zeb
