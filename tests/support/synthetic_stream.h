// A small XR1 stream builder for decoder tests, independent of the encoder:
// it chooses random partitions, intra modes, angle deltas, palettes, skip
// flags and transform sizes and types, codes every block's residual
// against a source picture (exactly in lossless frames), keeps its own
// reconstruction and packs the frame with the bitstream writers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "common/codec_common.h"
#include "codec_api/image_desc.h"
#include "platform/frame_buffer.h"

namespace zeb::test {

// A picture as plain sample arrays (any bit depth).
struct plain_picture {
  int width = 0, height = 0, ss_x = 1, ss_y = 1, bit_depth = 8;
  std::vector<uint16_t> planes[3];
  int plane_width(int p) const { return p ? (width + ss_x) >> ss_x : width; }
  int plane_height(int p) const { return p ? (height + ss_y) >> ss_y : height; }
  uint16_t at(int p, int x, int y) const { return planes[p][(size_t)y * plane_width(p) + x]; }
};

// A picture with smooth gradients, edges and noise (so that every
// prediction mode leaves a residual).
plain_picture make_test_picture(int width, int height, int ss_x, int ss_y, int bit_depth, uint32_t seed);
// A random partition of the square at (row, col), as the writer can code it
// at the frame edges and in the chroma layout (large squares split more
// often, so that every size shows up); code_block(row, col, shape) codes
// each leaf, and false from it ends the walk with false.
bool random_partition(int cell_rows, int cell_cols, int ss_x, int ss_y, int row, int col, block_shape square,
                      const std::function<int(int, int)>& range,
                      const std::function<bool(int, int, block_shape)>& code_block);
// The base picture moved by (dx, dy) samples (chroma by the subsampled
// amount), wrapping around, so that inter prediction has something to find.
plain_picture moved(const plain_picture& base, int dx, int dy);
// The decoder's output picture as plain samples.
plain_picture picture_of(const image_desc& img);
// First difference as text, empty when equal.
std::string first_difference(const plain_picture& a, const plain_picture& b);
// The same for two pictures of the codec interface (their sample layout too).
std::string first_difference(const image_desc& a, const image_desc& b);

struct frame_options {
  enum kind_t { KEY, INTRA_ONLY } kind = KEY;
  bool shown = true;
  uint8_t refresh_mask = 0xFF;  // intra-only frames
  int base_q = 0;               // 0: lossless (residual coded exactly)
  bool qm = false;
  int tx_mode = 4;              // transform size mode when not lossless
  bool small_tx_set = false;
  bool palette = true;
  int tile_col_log2 = 0, tile_row_log2 = 0;
  int tile_groups = 1;
  bool error_resilient = false;
  bool no_backward_update = false;
  int context_slot = 0;
  int skip_percent = 15;
  // In-loop filter parameters the header carries (the builder never
  // filters its reconstruction).
  int lf_level = 0;
  int cdef_luma_strength = 0;
  uint32_t seed = 1;
};

class synthetic_encoder {
 public:
  synthetic_encoder();
  ~synthetic_encoder();
  synthetic_encoder(const synthetic_encoder&) = delete;
  synthetic_encoder& operator=(const synthetic_encoder&) = delete;

  // Codes src as one frame; returns its bytes (empty on failure, with the
  // reason in error()). The reconstruction is in last_recon() and in every
  // slot the frame refreshes.
  std::vector<uint8_t> encode(const plain_picture& src, const frame_options& opt);
  // A frame that only shows stored slot `slot`.
  std::vector<uint8_t> show_stored(int slot);
  // The headers of an inter frame that references slot 0 for every
  // reference and enables inter-intra prediction (which the decoder refuses
  // before its tiles), followed by `tile_bytes` filler bytes.
  std::vector<uint8_t> inter_frame(size_t tile_bytes);

  const plain_picture& last_recon() const { return last_recon_; }
  const plain_picture& slot_picture(int s) const { return slots_[s]; }
  const char* error() const { return err_.detail; }
  // The encoder-side frame state, for comparisons with the decoder's.
  const codec_common& common() const { return *cm_; }

 private:
  bool build_tiles(const plain_picture& src, const frame_options& opt);
  void finish_frame(const frame_header& h);

  fault_record err_{};
  std::unique_ptr<codec_common> cm_;
  struct state;
  std::unique_ptr<state> st_;
  plain_picture last_recon_;
  plain_picture slots_[REF_SLOTS];
  uint32_t frame_id_ = 0;
};

// A packet holding several frames behind a frame index.
std::vector<uint8_t> with_frame_index(const std::vector<std::vector<uint8_t>>& frames);

}  // namespace zeb::test
