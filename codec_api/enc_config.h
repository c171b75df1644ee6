// Public encoder and decoder configuration records, their enumerations and
// the numbered controls that reach the codec-specific settings. Plain
// records and enumerations: usable from C as they stand.
#pragma once

#include "codec_api/linkage.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

XR1_NS_BEGIN

#ifndef __cplusplus
typedef struct rational rational;
typedef struct fixed_buf fixed_buf;
typedef struct enc_config enc_config;
typedef struct extra_config extra_config;
typedef struct dec_config dec_config;
typedef struct frame_rate_record frame_rate_record;
typedef struct frame_rate_log frame_rate_log;
#endif

struct rational {
  int num;
  int den;
};

// A caller-owned byte buffer handed to the encoder (first-pass statistics).
struct fixed_buf {
  void* buf;
  size_t sz;
};

enum XR1_BASE(int) { ZEB_RC_ONE_PASS = 0, ZEB_RC_FIRST_PASS = 1, ZEB_RC_LAST_PASS = 2 };
enum XR1_BASE(int) { ZEB_VBR = 0, ZEB_CBR = 1, ZEB_CQ = 2, ZEB_Q = 3 };
enum XR1_BASE(int) { ZEB_KF_DISABLED = 0, ZEB_KF_AUTO = 1 };
enum XR1_BASE(int) { ZEB_BITS_8 = 8, ZEB_BITS_10 = 10, ZEB_BITS_12 = 12 };
enum XR1_BASE(int) { ZEB_CONTENT_DEFAULT = 0, ZEB_CONTENT_SCREEN = 1, ZEB_CONTENT_INVALID = 2 };
enum XR1_BASE(int) {
  ZEB_CS_UNKNOWN = 0,
  ZEB_CS_BT_601 = 1,
  ZEB_CS_BT_709 = 2,
  ZEB_CS_SMPTE_170 = 3,
  ZEB_CS_SMPTE_240 = 4,
  ZEB_CS_BT_2020_NCL = 5,
  ZEB_CS_BT_2020_CL = 6,
  ZEB_CS_SRGB = 7,
  ZEB_CS_ICTCP = 8,
};
enum XR1_BASE(int) { ZEB_SUPERBLOCK_SIZE_64X64 = 0, ZEB_SUPERBLOCK_SIZE_DYNAMIC = 2 };

struct enc_config {
  unsigned g_usage;
  unsigned g_threads;
  unsigned g_profile;
  unsigned g_w;
  unsigned g_h;
  int g_bit_depth;
  unsigned g_input_bit_depth;
  rational g_timebase;
  unsigned g_error_resilient;
  int g_pass;
  unsigned g_lag_in_frames;
  unsigned rc_dropframe_thresh;
  unsigned rc_resize_mode;
  unsigned rc_resize_denominator;
  unsigned rc_resize_kf_denominator;
  int rc_reserved[5];  // kept for layout; this encoder reads none of them
  int rc_end_usage;
  fixed_buf rc_twopass_stats_in;
  fixed_buf rc_reserved_stats_in;  // not read by this encoder
  unsigned rc_target_bitrate;
  unsigned rc_min_quantizer;
  unsigned rc_max_quantizer;
  unsigned rc_undershoot_pct;
  unsigned rc_overshoot_pct;
  unsigned rc_buf_sz;
  unsigned rc_buf_initial_sz;
  unsigned rc_buf_optimal_sz;
  unsigned rc_2pass_vbr_bias_pct;
  unsigned rc_2pass_vbr_minsection_pct;
  unsigned rc_2pass_vbr_maxsection_pct;
  int kf_mode;
  unsigned kf_min_dist;
  unsigned kf_max_dist;
};

// Codec-specific settings, each reached by the numbered control beside it.
struct extra_config {
  int cpu_used;                               // 13
  unsigned enable_auto_alt_ref;               // 14
  unsigned enable_auto_bwd_ref;               // 50
  unsigned noise_sensitivity;                 // 37
  unsigned sharpness;                         // 16
  unsigned motion_threshold;                  // 17
  unsigned tile_columns;                      // 32
  unsigned tile_rows;                         // 33
  unsigned loop_filter_across_tiles_enabled;  // 60
  unsigned arnr_max_frames;                   // 21
  unsigned arnr_strength;                     // 22
  unsigned min_gf_interval;                   // 42
  unsigned max_gf_interval;                   // 43
  int tune;                                   // 24
  unsigned cq_level;                          // 25
  unsigned max_intra_rate;                    // 26
  unsigned max_inter_rate;                    // 28
  unsigned gf_cbr_boost;                      // 29
  unsigned lossless;                          // 31
  unsigned enable_qm;                         // 51
  unsigned qm_min;                            // 52
  unsigned qm_max;                            // 53
  unsigned enable_dist_8x8;                   // 54
  unsigned num_tile_groups;                   // 55
  unsigned mtu_size;                          // 56
  unsigned disable_tempmv;                    // 59
  unsigned parallel_frames;                   // 34
  int aq_mode;                                // 35
  unsigned deltaq_mode;                       // 61
  unsigned frame_periodic_boost;              // 36
  int reserved;                               // set by no control
  int content;                                // 38
  int color_space;                            // 39
  int transfer_function;                      // none: control 40 is refused
  int chroma_sample_position;                 // none: control 41 is refused
  int color_range;                            // 45
  int render_width;                           // 46
  int render_height;                          // 46
  int superblock_size;                        // 49
  unsigned motion_vector_unit_test;           // 63
  unsigned loop_filters_off;                  // 240 (testing): bit 0 deblocking, 1 CDEF, 2 restoration
};

struct dec_config {
  unsigned threads;
  unsigned w;
  unsigned h;
  int allow_lowbitdepth;
};

// Control ids the front end uses.
enum XR1_BASE(int) {
  CTRL_SET_CPUUSED = 13,
  CTRL_SET_ENABLEAUTOALTREF = 14,
  CTRL_SET_SHARPNESS = 16,
  CTRL_SET_STATIC_THRESHOLD = 17,
  CTRL_GET_LAST_QUANTIZER_64 = 20,
  CTRL_SET_ARNR_MAXFRAMES = 21,
  CTRL_SET_ARNR_STRENGTH = 22,
  CTRL_SET_TUNING = 24,
  CTRL_SET_CQ_LEVEL = 25,
  CTRL_SET_MAX_INTRA_BITRATE_PCT = 26,
  CTRL_SET_MAX_INTER_BITRATE_PCT = 28,
  CTRL_SET_GF_CBR_BOOST_PCT = 29,
  CTRL_SET_LOSSLESS = 31,
  CTRL_SET_TILE_COLUMNS = 32,
  CTRL_SET_TILE_ROWS = 33,
  CTRL_SET_FRAME_PARALLEL_DECODING = 34,
  CTRL_SET_AQ_MODE = 35,
  CTRL_SET_FRAME_PERIODIC_BOOST = 36,
  CTRL_SET_NOISE_SENSITIVITY = 37,
  CTRL_SET_TUNE_CONTENT = 38,
  CTRL_SET_COLOR_SPACE = 39,
  CTRL_SET_TRANSFER_FUNCTION = 40,
  CTRL_SET_CHROMA_SAMPLE_POSITION = 41,
  CTRL_SET_MIN_GF_INTERVAL = 42,
  CTRL_SET_MAX_GF_INTERVAL = 43,
  CTRL_SET_ENABLE_QM = 51,
  CTRL_SET_QM_MIN = 52,
  CTRL_SET_QM_MAX = 53,
  CTRL_SET_ENABLE_DIST_8X8 = 54,
  CTRL_SET_NUM_TG = 55,
  CTRL_SET_MTU = 56,
  CTRL_SET_DISABLE_TEMPMV = 59,
  CTRL_SET_TILE_LOOPFILTER = 60,
  CTRL_SET_DELTAQ_MODE = 61,
  CTRL_GET_NEW_FRAME_IMAGE = 192,
  // Testing and measurement: in-loop filters coded as off (bit mask), and
  // the time of the encoder's filter stage (filter_stage_time*).
  CTRL_SET_LOOP_FILTERS_OFF = 240,
  CTRL_GET_FILTER_STAGE_TIME = 241,
  // Measurement: rate control's record of each frame the last encode call
  // coded or dropped (frame_rate_log*).
  CTRL_GET_FRAME_RATE_LOG = 242,
};

// Time an encoder or decoder spent in its in-loop filter stage, summed over
// its frames (parameter searches included on the encoder side).
struct filter_stage_time {
  int64_t deblock_us;
  int64_t cdef_us;
  int64_t restoration_us;  // with the border extension
  int64_t total_us;
  int runs;
};

// Rate control's view of one coded (or dropped) frame, after its
// post-encode update. Sizes and levels in bits.
struct frame_rate_record {
  uint32_t flags;         // frame flags: bit 0 key, 1 golden, 2 backward, 3 alt-ref refreshed
  int shown;
  int overlay;            // the shown copy of an alt-ref
  int dropped;            // dropped by the buffer model: nothing below but the levels is new
  int qindex;
  int q_floor, q_ceiling; // the range the frame's q-index was regulated in
  int recodes;
  int target_bits;
  int size_bits;
  int mean_frame_bits;    // the per-frame bandwidth
  int64_t buffer_level;
  int64_t buffer_optimal;
  int64_t buffer_max;
};

enum { FRAME_RATE_LOG_SIZE = 16 };
struct frame_rate_log {
  int count;
  frame_rate_record frames[FRAME_RATE_LOG_SIZE];
};

XR1_NS_END
