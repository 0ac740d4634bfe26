// SPDX-License-Identifier: BSD-3-Clause
//
// For builds that link libwebp as a shared library: its allocations cannot be
// wrapped at link time, so nothing is counted and encode_pixels checks the
// stream by decoding it instead.

#include "failed_allocations.h"

bool failed_allocations_counted() { return false; }

unsigned long failed_allocation_count() { return 0; }
