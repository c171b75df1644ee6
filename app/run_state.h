// What one run of zebenc holds: the options for all streams, and per output
// stream its options, codec handles, container and statistics state, and the
// running counts that the reports print.
#pragma once
#include <cstdint>
#include <cstdio>

#include "app/codec_list.h"
#include "codec_api/codec_interface.h"
#include "codec_api/enc_config.h"
#include "codec_api/image_desc.h"
#include "io/ivf_writer.h"
#include "io/stats_store.h"
#include "io/webm_writer.h"

namespace zeb {

struct global_config {
  const codec_entry* codec;
  int passes;
  int pass;  // 0 = run all passes
  unsigned usage;
  unsigned deadline;  // microseconds per frame
  int input_format;   // 0 I420, 1 I422, 2 I444, 3 I440, 4 YV12
  int quiet;
  int verbose;
  unsigned limit;
  unsigned skip;
  int psnr;
  int test_decode;  // 0 off, 1 fatal, 2 warn
  int fps_given;
  rational framerate;
  int output_partitions;
  int debug;
  unsigned q_hist_buckets;
  unsigned rate_hist_buckets;
  int disable_warnings;
  int disable_warning_prompt;
};

struct control_setting {
  int id;
  int value;
};
constexpr int MAX_CONTROL_SETTINGS = 34;

struct stream_options {
  enc_config cfg;
  const char* output_path;
  const char* stats_path;
  int stereo_mode;
  control_setting controls[MAX_CONTROL_SETTINGS];
  int control_count;
  int use_webm;
  int use_16bit;
  FILE* file;
  int file_created;    // this run made the output file: it removes it when failing
  int file_has_frame;  // a frame has been written to it
  int rate_log;        // print rate control's record of every coded frame
};

struct bitrate_histogram;

struct output_stream {
  int index;
  output_stream* next;
  stream_options options;
  bitrate_histogram* bitrate_hist;
  webm_state webm;
  ivf_frame_state ivf_frame;  // the IVF frame being written, for partition patching
  uint64_t psnr_sse_sum;
  uint64_t psnr_sample_sum;
  double psnr_sums[4];
  int psnr_frames;
  int counts[64];  // quantizer counts, 0..63
  codec_handle encoder;
  int frames_written;
  uint64_t encode_us;
  uint64_t bytes_written;
  stats_store stats;
  image_desc* scaled_img;
  codec_handle decoder;
  int mismatch_frame;  // 1-based frame of the first check failure, or 0
  int frames_coded;    // frames the rate log has printed
};

}  // namespace zeb
