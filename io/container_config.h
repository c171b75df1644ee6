// What the IVF and WebM writers take from a stream's encoder configuration.
#pragma once

namespace zeb {

struct container_config {
  unsigned g_w, g_h;                // coded size
  int timebase_num, timebase_den;   // g_timebase: unit of the packet time stamps
};

}  // namespace zeb
