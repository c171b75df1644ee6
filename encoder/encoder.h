// The compressor instance `cpi`: everything one encoder keeps between
// calls. Sub-records live in their own headers: rate control
// (ratecontrol/rate_control.h), the lookahead (lookahead.h), reference
// bookkeeping (ref_slots.h), and the per-thread block state and speed
// features of the block search (search/).
#pragma once
#include <cstdint>

#include "codec_api/enc_config.h"
#include "platform/fault.h"
#include "common/codec_common.h"
#include "common/filter/loop_filter_stage.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol/rate_control.h"
#include "encoder/ref_slots.h"
#include "encoder/search/block_state.h"
#include "encoder/search/speed_features.h"
#include "platform/frame_buffer.h"

namespace zeb {

struct token_store;
struct quant_tables;
struct pack_state;

// What the interface hands to the compressor, named after the options the
// values come from.
struct compressor_config {
  int profile;
  int max_threads;
  int width, height;
  int bit_depth;
  int input_bit_depth;
  double init_framerate;
  int pass;  // 0 one pass, 1 first, 2 last
  int lag_in_frames;
  int rc_mode;  // ZEB_VBR .. ZEB_Q
  int64_t target_bandwidth;  // bit/s
  int max_intra_rate, max_inter_rate, gf_cbr_boost;
  int best_quality, worst_quality, cq_level;  // q-indices
  int fixed_q;
  int enable_qm, qm_min, qm_max;
  int enable_dist_8x8;
  int num_tile_groups, mtu_size, disable_tempmv;
  int undershoot_pct, overshoot_pct;
  int resize_mode, resize_denominator, resize_kf_denominator;
  int64_t buf_sz_ms, buf_initial_sz_ms, buf_optimal_sz_ms;
  int drop_frames_water_mark;
  int two_pass_vbr_bias_pct, two_pass_vbr_min_section, two_pass_vbr_max_section;
  int auto_key;
  int key_freq;
  // --disable-kf: no key frames but the first and the requested ones.
  int kf_disabled;
  int speed;
  int enable_auto_alt_ref, enable_auto_bwd_ref;
  int noise_sensitivity, sharpness;
  fixed_buf two_pass_stats_in;
  int color_space, color_range;
  int render_width, render_height;
  int arnr_max_frames, arnr_strength;
  int min_gf_interval, max_gf_interval;
  int tuning, content;
  int tile_columns, tile_rows, loop_filter_across_tiles;
  int error_resilient_mode;
  int frame_parallel_decoding_mode;
  int aq_mode, deltaq_mode, frame_periodic_boost;
  int motion_vector_unit_test;
  int use_highbitdepth;
  int superblock_size;
  // Testing: in-loop filters coded as off (FILTER_OFF_* bits), so that
  // each filter's gain can be measured.
  int loop_filters_off;
};

enum : int { FILTER_OFF_DEBLOCK = 1, FILTER_OFF_CDEF = 2, FILTER_OFF_RESTORATION = 4 };

enum { MBGRAPH_ARRAYS = 25, MB_STATS_BYTES = 64, INACTIVE_SEGMENT = 7 };
enum : uint32_t {
  FRAMEFLAGS_KEY = 1,
  FRAMEFLAGS_GOLDEN = 2,
  FRAMEFLAGS_BWDREF = 4,
  FRAMEFLAGS_ALTREF = 8,
};

// PSNR of a shown frame against its source over the visible area: index 0
// the whole frame, 1..3 Y, U, V.
struct frame_psnr {
  uint32_t samples[4];
  uint64_t sse[4];
  double psnr[4];
};

// What one step of the frame driver produced; the interface wraps it into
// packets.
struct coded_frame {
  size_t size = 0;     // bytes written at dest; 0 when the frame was dropped
  uint32_t flags = 0;  // FRAMEFLAGS_*
  int64_t ts_start = 0, ts_end = 0;  // the source's time stamps
  int shown = 0;
  int droppable = 0;  // the last frame of non-zero size may be dropped
  int has_psnr = 0;   // with compute_psnr, for shown frames
  frame_psnr psnr{};
};

struct active_map {
  int enabled;
  int update;  // pending
  block_ptr<uint8_t[]> map;  // one byte per 4x4 cell
};

// Storage behind the main thread's block state (td.mb and td.pc_tree
// point into it).
struct block_scratch_store {
  block_ptr<uint16_t[]> above_pred, left_pred;
  block_ptr<int32_t[]> wsrc, mask;
  block_ptr<int16_t[]> residual;
  block_ptr<int32_t[]> coeff, qcoeff, dqcoeff;
  block_ptr<uint8_t[]> palette;
  block_obj<partition_tree> pc_tree;
};

// Saved before each trial encode and restored after measuring it: what
// writing the frame changes in the persistent state.
struct coding_context {
  int8_t lf_ref_deltas[LF_REF_DELTAS];
  int8_t lf_mode_deltas[LF_MODE_DELTAS];
  ref_slot_info slots[REF_SLOTS];
  block_ptr<frame_context> fc_copy;      // a full copy of cm->fc
  block_ptr<frame_context> stored_copy;  // the stored context the frame uses
  int stored_index = 0;
};

struct timing {
  int64_t first_time_stamp_ever;
  int64_t last_start, last_end;
};

// Recode-loop figures of the last frame.
struct recode_stats {
  int loops;
  int q_first, q_final;
  int q_floor, q_ceiling;  // the range rate control allowed
};

// Hooks the driver codes a frame with. The block search and the packer sit
// behind them; tests may put their own in place.
struct frame_coding_ops {
  // Codes every block of the frame at the quantizer in cpi->common.hdr.
  void (*code_frame)(compressor* cpi);
  // Writes the frame's bytes (headers and tiles, or the re-display header
  // when hdr.show_stored_frame is set) into dest and returns the size.
  size_t (*pack_frame)(compressor* cpi, uint8_t* dest, size_t room);
  // Key, intra-only and error-resilient frames: default probabilities in
  // cm->fc and every stored context. Other frames: cm->fc from the stored
  // context hdr.context_slot.
  void (*setup_context)(compressor* cpi);
  // After a frame with backward adaptation: merge the tile statistics and
  // adapt cm->fc.
  void (*adapt_context)(compressor* cpi);
  // Whether code_frame can code inter frames; without, every frame is
  // coded as a key frame.
  int codes_inter_frames;
};

struct compressor {
  // Gives back the pool references and the packer's and the probability
  // contexts' storage; every other buffer has its own owner.
  ~compressor();

  fault_record err{};
  codec_common common;  // "cm"
  compressor_config oxcf{};
  rate_state rc{};
  speed_features sf{};
  const frame_coding_ops* ops = nullptr;

  // Frame rate and time stamps.
  double frame_rate = 0;
  timing ts{};

  queue_ptr lookahead;
  lookahead_entry* source = nullptr;       // entry being coded
  lookahead_entry* last_source = nullptr;  // the one popped before it
  const frame_buffer* src = nullptr;       // what the blocks are coded from
  owned_frame_buffer alt_ref_buffer;
  const lookahead_entry* alt_ref_source = nullptr;
  int ext_ss_x = -1, ext_ss_y = -1, ext_hbd = -1;  // sampling of the first picture

  // Reference bookkeeping.
  reference_map refs{};
  refresh_flags refresh{};
  golden_group group{};
  uint8_t ref_use_mask = REF_FLAG_ALL;  // control 7 and the frame flags
  int ext_refresh_pending = 0;
  refresh_flags ext_refresh{};
  int ext_refresh_context = 0;
  int ext_context_pending = 0;
  int allow_multi_altref = 0;

  // The frame being coded.
  int frame_is_key = 1;
  // The block coder codes no inter frames (see frame_coding_ops): every
  // coded frame is a key frame and no hidden alt-reference is coded.
  int force_all_key = 1;
  int intra_only = 0;
  // What the block search of an inter frame predicts from, set with the
  // frame's header before code_frame runs: ref_frame_flags holds the names
  // it may use (REF_FLAG_* bits, 0 on intra frames), reference_buffer()
  // gives each name's frame, and the header carries what the blocks are
  // coded against (ref_slot, ref_sign, eighth_pel_mv, use_previous_mvs with
  // the previous frame in cm, frame_filter, ref_mode, global_motion). The
  // frame's role is the current group entry's update type; rc.is_overlay
  // marks a picture that an alt-ref holds already.
  uint8_t ref_frame_flags = 0;
  // The global-motion models of the frame were estimated; the driver clears
  // it with the models at the start of every frame. Per reference 1..7: the
  // 4x4 cells of the frame coded with its model, and the model's header
  // cost in bits (the estimation fills it); the recode loop drops models
  // that fewer than one cell per 192 bits use.
  int global_motion_searched = 0;
  int global_motion_uses[REF_FRAMES] = {};
  int global_motion_cost[REF_FRAMES] = {};
  int frame_context_index = 0;
  // No name holds a frame of the next inter frame's size: it is coded as a
  // key frame instead.
  int key_for_size = 0;
  int baseline_gf_interval = 10;
  int num_tile_groups = 1;
  int lf_delta_update = 0;
  int refresh_frame_context = 1;
  int base_qindex = 0;
  int last_qindex = -1;  // control 19
  int coded_width = 0, coded_height = 0;
  int initial_width = 0, initial_height = 0, initial_mbs = 0;
  int pending_width = 0, pending_height = 0;  // control 11
  int scaling_h = 0, scaling_v = 0;
  uint32_t resize_state = 0;
  int64_t ambient_error = 0;
  int droppable = 0;
  int compute_psnr = 0;
  int frames_coded = 0;
  int restart_frame_ids = 0;
  uint32_t frame_id = 0;
  int last_frame_type_key = 1;
  int64_t time_compress_total = 0;
  recode_stats recode{};
  // Deblocking level of the frame coded last: where the next search starts.
  int lf_last_level = 0;
  // Intra rating of the current two-pass section; 0 until two-pass
  // allocation provides it (and in one pass).
  int section_intra_rating = 0;

  // Buffers.
  block_ptr<uint8_t[]> segmentation_map;
  active_map amap;
  block_ptr<uint8_t[]> cyclic_refresh;
  block_ptr<uint8_t[]> mbgraph_stats[MBGRAPH_ARRAYS];
  block_ptr<mode_info_ext[]> mbmi_ext_base;
  pack_state* pack = nullptr;  // token stores per tile and packer buffers
  block_ptr<quant_tables> quant;
  int quant_bit_depth = 0;
  owned_frame_buffer last_frame_uf, last_frame_db, trial_restored, scaled_source, scaled_last_source;
  loop_filter_stage filters;  // restoration buffers and the stage's timings
  coding_context snapshot;

  block_scratch_store scratch_store;
  thread_data td;
  int alloc_cells = 0;  // cells the size-dependent buffers were made for
  // Runs before each tile is coded, on the thread that codes it; null in
  // use. Tests fault a chosen tile through it.
  void (*tile_job_probe)(compressor* cpi, int tile_row, int tile_col) = nullptr;
};

// Allocation with the failing path as the message on failure.
void* alloc_or_raise(compressor* cpi, size_t size, const char* what);

}  // namespace zeb
