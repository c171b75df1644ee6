// Every kernel family of the codec library, and the one set-up that fills
// their tables for the processor. Encoder and decoder creation call
// kernel_tables_init; afterwards the tables are only read.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "platform/dispatch.h"

namespace zeb {

// A family as the set-up (and a tool that walks every table) sees it: its
// live table, the table's size, its init function, which fills a table of
// that layout for the given flags, and the list of its slots.
struct kernel_family {
  const char* name;
  void* live;
  size_t table_size;
  void (*init)(unsigned cpu_flags, void* table);
  std::vector<kernel_slot> (*slots)();
};

std::span<const kernel_family> kernel_families();

// Fills every family's live table for dispatch_cpu_flags(), once per
// process however many threads call it at a time.
void kernel_tables_init();

// Limits the SIMD forms to the given CPU_* bits (0: portable forms only)
// and refills every table. For tests and start-up only: no codec may be
// running while the slots change.
void set_dispatch_mask(unsigned mask);

// How many times the tables have been filled (lets tests see the once
// guarantee).
int kernel_table_fills();

}  // namespace zeb
