// The encoder's in-loop filter stage: on the reconstruction of the frame
// being coded, each filter's parameters are searched (deblocking level,
// CDEF presets and block indices, restoration types and units) and the
// filter applied, through the stage the decoder runs with the parameters it
// reads. Lossless frames, the first pass and the filters switched off by
// compressor_config::loop_filters_off code the filters as off.
#pragma once

#include "encoder/encoder.h"

namespace zeb {

// Filters cur_frame(&cpi->common) in place against cpi->src and leaves the
// choices in cpi->common (hdr.lf, hdr.cdef, hdr.lr, cdef_index, lr_units)
// for the packer. Raises through cpi->err on allocation failure.
void filter_frame(compressor* cpi);

// The filter fields of a frame whose filters are all off: level 0 with the
// frame's sharpness, one CDEF preset of strength 0 with the frame's
// damping, no restoration. The block coder codes against these until the
// stage sets the real ones.
void set_filters_off(compressor* cpi);

// Sharpness and damping the header carries for the frame being coded.
int frame_sharpness(const compressor* cpi);
int frame_cdef_damping(int base_qindex);

}  // namespace zeb
