// SPDX-License-Identifier: BSD-3-Clause
//
// For builds that cannot count failed allocations (failed_allocations.h says
// which): nothing is counted, and encode_pixels checks the stream by decoding
// it instead.

#include "failed_allocations.h"

bool failed_allocations_counted() { return false; }

unsigned long failed_allocation_count() { return 0; }
