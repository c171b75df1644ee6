#include "platform/fault.h"

#include <cstdarg>
#include <cstdio>

namespace zeb {

void raise_fault(fault_record* rec, int code, const char* format, ...) {
  rec->error_code = code;
  rec->has_detail = 0;
  rec->detail[0] = '\0';
  if (format) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(rec->detail, sizeof rec->detail, format, ap);
    va_end(ap);
    rec->has_detail = 1;
  }
  if (rec->armed) throw fault_exit{rec, code};
}

}  // namespace zeb
