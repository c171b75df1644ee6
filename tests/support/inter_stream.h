// A small XR1 stream maker for inter decoding tests, independent of the
// encoder's searches: key, intra-only and inter frames from block records
// chosen at random within what each frame allows (references, modes,
// candidate indices, vectors, filters, transform trees, skip flags,
// segments, intra blocks), with hand-chosen decisions laid over them where
// a test wants them. Every block is coded through the writer instance of
// the block syntax and rebuilt with the shared reconstruction (inter blocks
// through reconstruct_inter_block); the maker keeps its reference slots,
// motion fields and segment maps exactly as a decoder must.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/codec_common.h"
#include "common/inter/mv_candidates.h"
#include "platform/fault.h"
#include "support/inter_records.h"
#include "support/synthetic_stream.h"

namespace zeb::test {

struct stream_frame {
  enum kind_t { KEY, INTRA_ONLY, INTER } kind = INTER;
  bool shown = true;                 // intra-only frames are never shown
  uint8_t refresh_mask = 0x01;       // intra-only and inter frames
  int ref_slot[REF_FRAMES] = {-1, 0, 1, 2, 3, 4, 5, 6};  // [1..7]
  uint8_t ref_sign[REF_FRAMES] = {0, 0, 0, 0, 0, 1, 1, 1};
  bool eighth_pel_mv = true;
  int frame_filter = FILTER_SWITCHABLE;
  bool use_previous_mvs = false;
  int ref_mode = REF_SELECT;
  int tx_mode = policy_select;
  bool small_tx_set = false;
  int base_q = 60;                   // 0: lossless
  bool error_resilient = false;
  bool no_backward_update = false;
  int context_slot = 0;
  int context_reset = 0;             // inter frames
  bool palette = true;               // key and intra-only frames
  int tile_col_log2 = 0, tile_row_log2 = 0;
  segmentation_params seg{};
  bool interintra_enabled = false, masked_compound_enabled = false;
  warp_model global_motion[REF_FRAMES];  // identity unless a test sets one
  inter_record_options records;
  // Hand-chosen decisions, laid over the random record of every block
  // (which is codable as it stands; set_mode_vectors re-derives vectors).
  std::function<void(block_ctx*, block_mv_cache*, block_info*)> choose;
  // Blocks the shared reconstruction refuses are left as predicted so far
  // (for streams made only to be refused).
  bool tolerate_unbuilt = false;
  uint32_t seed = 1;
  stream_frame();
};

// A key frame with the maker's defaults.
inline stream_frame key_frame() {
  stream_frame f;
  f.kind = stream_frame::KEY;
  return f;
}

// An inter frame with all seven references in slots 0..6 by default; `last`
// names the slot of ref_last.
inline stream_frame inter_frame(int last, uint8_t refresh, uint32_t seed) {
  stream_frame f;
  f.ref_slot[ref_last] = last;
  f.refresh_mask = refresh;
  f.seed = seed;
  return f;
}

// What the blocks of the frames so far used, so that tests can show they
// covered what they claim.
struct stream_stats {
  int modes[MODE_COUNT] = {};
  int compound = 0, single = 0, intra = 0, skipped = 0;
  int tree_splits = 0;       // inter blocks with a transform tree that split
  int dual_filters = 0;      // blocks whose two directions differ
  int subsample_mvs = 0;     // vectors with a fractional part in both components
  int outside_mvs = 0;       // blocks predicted partly from beyond the frame
  int predicted_segments = 0;
};

class inter_stream_maker {
 public:
  inter_stream_maker();
  ~inter_stream_maker();
  inter_stream_maker(const inter_stream_maker&) = delete;
  inter_stream_maker& operator=(const inter_stream_maker&) = delete;

  // Codes src as one frame (its size is the frame's); returns the frame's
  // bytes, empty on failure with the reason in error().
  std::vector<uint8_t> frame(const plain_picture& src, const stream_frame& opt);
  // A frame that only shows stored slot `slot`.
  std::vector<uint8_t> show_stored(int slot);

  // The reconstruction of the last coded frame and of every slot.
  const plain_picture& last_recon() const { return last_recon_; }
  plain_picture slot_picture(int slot) const;
  const stream_stats& stats() const { return stats_; }
  const char* error() const { return err_.detail; }
  const codec_common& common() const { return *cm_; }

 private:
  struct state;
  bool code_tiles(const plain_picture& src, const stream_frame& opt);
  void finish_frame();

  fault_record err_{};
  std::unique_ptr<codec_common> cm_;
  std::unique_ptr<state> st_;
  plain_picture last_recon_;
  stream_stats stats_;
  uint32_t frame_id_ = 0;
};

}  // namespace zeb::test
