// An encoder-side and a decoder-side frame state that code frames to each
// other through the bitstream syntax, for the bitstream tests.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "common/codec_common.h"
#include "entropy/frame_packing.h"
#include "entropy/superblock_syntax.h"

namespace zeb::test {

struct codec_side {
  std::unique_ptr<codec_common> cm = std::make_unique<codec_common>();
  fault_record err{};
  codec_side();
};

// A header that codes as given: key frame, 8-bit 4:2:0, w x h.
frame_header key_frame_header(int w, int h);

// Every field the syntax carries must agree; reports the first difference.
::testing::AssertionResult same_header(const frame_header& a, const frame_header& b);

// After a coded frame: slots of refresh_mask take the frame (buffer index 0,
// no pool), and the previous-frame state moves on.
void finish_frame(codec_common* cm);

// The uncompressed header of a key or intra-only frame's bytes, read on a
// fresh frame state; false when it does not parse.
bool read_intra_frame_header(const uint8_t* data, size_t size, frame_header* out);

// Reads a whole frame the way the decoder does (headers, context set-up,
// every tile's blocks, the end-of-frame adaptation) without reconstructing
// it; on_block sees each decoded block. STATUS_OK, or STATUS_ERROR when a
// step fails (the raised fault carries the detail). Call it armed.
int read_frame_blocks(codec_common* cm, const std::vector<uint8_t>& frame, block_decoded_fn on_block, void* user);

// Which in-loop filters a header codes as doing something.
struct coded_filters {
  bool deblock, cdef, restoration;
  bool any() const { return deblock || cdef || restoration; }
};
coded_filters filters_of(const frame_header& h);

// Runs fn with the fault record armed; returns its status or the raised one.
template <class Fn>
int armed(codec_side& s, Fn&& fn) {
  return run_armed(&s.err, [&] { return fn(); });
}

}  // namespace zeb::test
