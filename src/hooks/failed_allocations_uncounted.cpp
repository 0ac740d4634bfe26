// SPDX-License-Identifier: BSD-3-Clause
//
// For builds that do not count failed allocations, which
// cmake/libwebp_with_hooks.cmake chooses (the sanitizer build, and one that can neither wrap
// a static libwebp's calls with --wrap nor look the allocator up with
// dlvsym): nothing is counted, and encode_pixels checks the stream by
// decoding it instead.

#include "failed_allocations.h"

bool failed_allocations_counted() { return false; }

unsigned long failed_allocation_count() { return 0; }
