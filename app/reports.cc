/*
 * Writes the text reports around an encode to standard error, and can end the run when a
 * configuration warning is not accepted. Warnings are first gathered in a linked list, then
 * printed, freed and counted, so that one prompt covers them all. The settings dump and the PSNR
 * summary only read the stream state; the summary relies on psnr_of for its overall figure.
 */
#include "app/reports.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/messages.h"

namespace zeb {

namespace {

struct warning_node {
  const char* text;
  warning_node* next;
};

// Appends at the tail, so warnings print in the order they were added. The text pointer is stored
// without a copy and must outlive the list.
void add_warning(warning_node** list, const char* text) {
  auto* node = static_cast<warning_node*>(std::malloc(sizeof(warning_node)));
  if (!node) fail("Unable to allocate warning node.");
  node->text = text;
  node->next = nullptr;
  while (*list) list = &(*list)->next;
  *list = node;
}

const char* file_type_name(int type) {
  switch (type) {
    case INPUT_RAW:
      return "RAW";
    case INPUT_Y4M:
      return "Y4M";
    default:
      return "Other";
  }
}

const char* format_name(int format) {
  switch (format) {
    case I420:
      return "I420";
    case I422:
      return "I422";
    case I444:
      return "I444";
    case I440:
      return "I440";
    case YV12:
      return "YV12";
    case I42016:
      return "I42016";
    case I42216:
      return "I42216";
    case I44416:
      return "I44416";
    case I44016:
      return "I44016";
    default:
      return "Other";
  }
}

}  // namespace

void check_config_warnings(int disable_prompt, const global_config*, const enc_config* cfg) {
  warning_node* list = nullptr;
  const int min_q = (int)cfg->rc_min_quantizer, max_q = (int)cfg->rc_max_quantizer;
  const bool lossless = min_q == 0 && max_q == 0;
  // Quantizers 10 and 17 warn, 10 and 18 do not. Both at 0 means lossless, where equal values are
  // intended.
  if (!lossless && (min_q == max_q || std::abs(max_q - min_q) < 8))
    add_warning(&list,
                "Bad quantizer values. Quantizer values should not be equal, and should differ "
                "by at least 8.");
  int count = 0;
  while (list) {
    print_warning("%s", list->text);
    // The link must be read before the node is freed.
    warning_node* next = list->next;
    std::free(list);
    list = next;
    ++count;
  }
  if (count && !disable_prompt) {
    std::fprintf(stderr, "%d encoder configuration warning(s). Continue? (y to continue) ", count);
    std::fflush(stderr);
    // Only the first character counts, so "yes" continues, while "Y", an empty line or end of
    // input ends the run.
    if (std::getchar() != 'y') end_run(EXIT_FAILURE);
  }
}

void dump_stream_settings(const output_stream* s, const global_config* g, const input_source* in) {
  // These lines describe what all streams share, so only stream 0 prints them.
  if (s->index == 0) {
    std::fprintf(stderr, "Codec: %s\n", iface_name_of(g->codec->iface()));
    std::fprintf(stderr, "Source file: %s File Type: %s Format: %s\n", in->file_name,
                 file_type_name(in->file_type), format_name(in->format));
  }
  // A lone stream has index 0 and no next, and gets no index heading.
  if (s->next || s->index) std::fprintf(stderr, "\nStream Index: %d\n", s->index);
  std::fprintf(stderr, "Destination file: %s\n", s->options.output_path);
  std::fprintf(stderr, "Coding path: %s\n", s->options.use_16bit ? "HBD" : "LBD");
  std::fprintf(stderr, "Encoder parameters:\n");
  const enc_config& c = s->options.cfg;
// The field name is turned into its own label, so a new SHOW line needs no separate text. Values
// are printed as int.
#define SHOW(field) std::fprintf(stderr, "    %-28s = %d\n", #field, (int)c.field)
  SHOW(g_usage);
  SHOW(g_threads);
  SHOW(g_profile);
  SHOW(g_w);
  SHOW(g_h);
  SHOW(g_bit_depth);
  SHOW(g_input_bit_depth);
  SHOW(g_timebase.num);
  SHOW(g_timebase.den);
  SHOW(g_error_resilient);
  SHOW(g_pass);
  SHOW(g_lag_in_frames);
  SHOW(rc_dropframe_thresh);
  SHOW(rc_resize_mode);
  SHOW(rc_resize_denominator);
  SHOW(rc_resize_kf_denominator);
  SHOW(rc_end_usage);
  SHOW(rc_target_bitrate);
  SHOW(rc_min_quantizer);
  SHOW(rc_max_quantizer);
  SHOW(rc_undershoot_pct);
  SHOW(rc_overshoot_pct);
  SHOW(rc_buf_sz);
  SHOW(rc_buf_initial_sz);
  SHOW(rc_buf_optimal_sz);
  SHOW(rc_2pass_vbr_bias_pct);
  SHOW(rc_2pass_vbr_minsection_pct);
  SHOW(rc_2pass_vbr_maxsection_pct);
  SHOW(kf_mode);
  SHOW(kf_min_dist);
  SHOW(kf_max_dist);
#undef SHOW
}

double psnr_of(double samples, double peak, double sse) {
  // Avoids dividing by zero, and gives identical pictures the same 100 that caps the result below.
  if (sse <= 0) return 100.0;
  const double v = 10.0 * std::log10(samples * peak * peak / sse);
  return v > 100.0 ? 100.0 : v;
}

void print_psnr_summary(const output_stream* s, double peak) {
  if (!s->psnr_frames) return;
  std::fprintf(stderr, "Stream %d PSNR (Overall/Avg/Y/U/V)", s->index);
  // Overall PSNR comes from the pooled squared error, while the loop below averages sums over
  // frames. For two equal-sized frames at 30 and 50 dB the mean is 40, but the pooled figure is
  // about 33.
  std::fprintf(stderr, " %.3f", psnr_of((double)s->psnr_sample_sum, peak, (double)s->psnr_sse_sum));
  for (int i = 0; i < 4; ++i) std::fprintf(stderr, " %.3f", s->psnr_sums[i] / s->psnr_frames);
  std::fprintf(stderr, "\n");
}

}  // namespace zeb
