// Speed features: the switches that --cpu-used selects and that the
// frame driver and the searches consult. The block search extends this
// record with its own switches; the frame driver reads only the recode ones.
#pragma once

namespace zeb {

struct compressor;

enum recode_policy : int {
  RECODE_NONE = 0,           // no recode loop
  RECODE_AT_MAX_SIZE = 1,    // only frames that reach the maximum frame size
  RECODE_KEY_GOLDEN_ALT = 2, // key, golden and alt-ref frames
  RECODE_ALL = 3,            // every frame
};

struct speed_features {
  int recode_loop = RECODE_ALL;
  int recode_tolerance_pct = 25;
};

// Defaults, then the cumulative changes of each speed step up to cpu_used.
void apply_speed_settings(compressor* cpi);

}  // namespace zeb
