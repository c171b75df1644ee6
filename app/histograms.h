// The quantizer histogram and the rate histogram printed at the end of a run.
#pragma once
#include <cstdint>

#include "codec_api/codec_interface.h"
#include "codec_api/enc_config.h"

namespace zeb {

struct hist_bucket {
  int from;  // smallest value that fell in
  int to;    // largest value that fell in
  int hits;
};

struct bitrate_histogram {
  int64_t* times;  // packet times in ms, a ring of window entries
  int* sizes;      // packet sizes in bytes
  int window;
  int count;  // packets seen
  hist_bucket buckets[100];
  int total;  // samples that landed in a bucket
};

// The window covers rc_buf_sz (plus a quarter) of frames at the given rate.
bitrate_histogram* rate_hist_create(const enc_config* cfg, rational framerate);
void rate_hist_update(bitrate_histogram* h, const enc_config* cfg, const codec_packet* pkt);
void rate_hist_print(bitrate_histogram* h, const enc_config* cfg, int max_buckets);
void rate_hist_destroy(bitrate_histogram* h);

void print_quantizer_histogram(const int counts[64], int max_buckets);

// Merges neighbours of the emptiest bucket until at most max_buckets remain;
// returns the largest hit count (the bar scale). count is updated.
int merge_buckets(hist_bucket* buckets, int max_buckets, int* count);
// One line per bucket on standard error: label, 40-character bar, hits and share.
void print_buckets(const hist_bucket* buckets, int count, int total, int scale);

}  // namespace zeb
