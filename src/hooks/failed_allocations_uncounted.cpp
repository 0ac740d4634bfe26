// SPDX-License-Identifier: BSD-3-Clause
//
// The builds that count nothing, and decode instead (docs/reliability.md
// says which).

#include "failed_allocations.h"

bool failed_allocations_counted() { return false; }

unsigned long failed_allocation_count() { return 0; }
