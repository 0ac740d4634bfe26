// SPDX-License-Identifier: BSD-3-Clause
#ifndef RGBA_TO_WEBP_WEBP_FAILED_ALLOCATIONS_H
#define RGBA_TO_WEBP_WEBP_FAILED_ALLOCATIONS_H

// True when this program counts its failed allocations: the executable
// defines malloc and calloc over glibc's allocator (failed_allocations.cpp).
// False where it cannot (no glibc, or the sanitizers' allocator in place),
// and in the test and fuzz programs.
bool failed_allocations_counted();

// How many malloc and calloc requests of a nonzero size have returned null in
// this process so far; always 0 when failed_allocations_counted() is false.
unsigned long failed_allocation_count();

#endif
