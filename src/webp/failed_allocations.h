// SPDX-License-Identifier: BSD-3-Clause
#ifndef RGBA_TO_WEBP_WEBP_FAILED_ALLOCATIONS_H
#define RGBA_TO_WEBP_WEBP_FAILED_ALLOCATIONS_H

// True when this program counts its failed allocations: the executable links
// libwebp statically with malloc and calloc wrapped at link time
// (failed_allocations.cpp). False in builds that link libwebp as a shared
// library, whose calls no link-time wrap can see.
bool failed_allocations_counted();

// How many malloc and calloc requests of a nonzero size have returned null in
// this process so far; always 0 when failed_allocations_counted() is false.
unsigned long failed_allocation_count();

#endif
