#include "encoder/search/speed_features.h"

#include "encoder/encoder.h"

namespace zeb {

void apply_speed_settings(compressor* cpi) {
  speed_features& sf = cpi->sf;
  sf = speed_features{};
  const int speed = cpi->oxcf.speed;
  if (speed >= 2) sf.recode_loop = RECODE_KEY_GOLDEN_ALT;
  if (speed >= 4) sf.recode_loop = RECODE_AT_MAX_SIZE;
}

}  // namespace zeb
