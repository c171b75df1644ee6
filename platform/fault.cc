/*
 * Builds a fault with its formatted detail, then throws it when the record is armed or stores it
 * there when it is not.
 */
#include "platform/fault.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zeb {

void record_fault(fault_record* rec, const fault_exit& e) {
  rec->error_code = e.code;
  rec->has_detail = e.has_detail;
  std::memcpy(rec->detail, e.detail, sizeof rec->detail);
}

void raise_fault(fault_record* rec, int code, const char* format, ...) {
  // Formatted apart from the record: the arguments may point into it.
  fault_exit e{rec, code, 0, {}};
  if (format) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(e.detail, sizeof e.detail, format, ap);
    va_end(ap);
    e.has_detail = 1;
  }
  if (rec->armed) throw e;
  record_fault(rec, e);
}

void raise_recorded(fault_record* rec, const fault_record& from) {
  // The detail goes through "%s" because it is finished text, in which a percent sign must not be
  // read as a conversion.
  if (from.has_detail)
    raise_fault(rec, from.error_code, "%s", from.detail);
  else
    raise_fault(rec, from.error_code, nullptr);
}

}  // namespace zeb
