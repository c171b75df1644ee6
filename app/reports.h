// The reports around an encode: configuration warnings with their prompt,
// the verbose settings dump, the PSNR summary, and the encode/decode check.
#pragma once
#include "app/run_state.h"
#include "codec_api/enc_config.h"
#include "io/input_source.h"

namespace zeb {

// Prints each warning about the configuration and, unless disable_prompt,
// asks on standard input whether to continue; any answer but "y" exits 1.
void check_config_warnings(int disable_prompt, const global_config* g, const enc_config* cfg);

void dump_stream_settings(const output_stream* stream, const global_config* g,
                          const input_source* input);

// min(100, 10 log10(samples peak^2 / sse)), 100 for sse 0.
double psnr_of(double samples, double peak, double sse);
void print_psnr_summary(const output_stream* stream, double peak);

// Compares the encoder's and the decoder's last reconstruction and reports
// the first differing sample of each plane; test_decode 1 makes it fatal.
void compare_reconstruction(output_stream* stream, int test_decode);

}  // namespace zeb
