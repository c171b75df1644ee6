// The per-instance error record shared by every module of one encoder or
// decoder, and the way a module abandons the whole operation: raise_fault
// throws to the interface entry that armed the record, so the destructors of
// everything between run on the way out.
#pragma once
#include <new>
#include <utility>

#include "platform/status.h"

namespace zeb {

enum { FAULT_DETAIL_BYTES = 80 };

struct fault_record {
  int error_code;
  int has_detail;
  char detail[FAULT_DETAIL_BYTES];
  int armed;
};

// What raise_fault throws; only run_armed and the job runner catch it. It
// carries the code and detail itself, so that a fault raised on a worker
// thread never writes the record the other threads share: the catching
// entry records it.
struct fault_exit {
  const fault_record* record;
  int code;
  int has_detail;
  char detail[FAULT_DETAIL_BYTES];
};

// Formats the detail (at most 79 characters; none when format is null).
// Armed: leaves for the arming entry, which records code and detail. Not
// armed: records them and returns.
void raise_fault(fault_record* rec, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Raises on rec the code and detail another record holds.
void raise_recorded(fault_record* rec, const fault_record& from);

// Stores what a caught fault carried.
void record_fault(fault_record* rec, const fault_exit& e);

// Runs body (returning a status) with rec armed and returns its status, or
// the code of a fault raised inside it. An allocation failure that escapes
// as std::bad_alloc is reported as a memory error.
template <class Body>
int run_armed(fault_record* rec, Body&& body) {
  const int was_armed = rec->armed;
  rec->armed = 1;
  int res;
  try {
    res = std::forward<Body>(body)();
  } catch (const fault_exit& e) {
    if (e.record != rec) {
      rec->armed = was_armed;
      throw;
    }
    record_fault(rec, e);
    res = e.code;
  } catch (const std::bad_alloc&) {
    rec->error_code = STATUS_NO_MEMORY;
    rec->has_detail = 0;
    rec->detail[0] = '\0';
    res = rec->error_code;
  }
  rec->armed = was_armed;
  return res;
}

}  // namespace zeb
