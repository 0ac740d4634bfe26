// SPDX-License-Identifier: BSD-3-Clause
#ifndef RGBA_TO_WEBP_HOOKS_FAILED_ALLOCATIONS_H
#define RGBA_TO_WEBP_HOOKS_FAILED_ALLOCATIONS_H

// True when this program counts the allocations that fail
// (docs/reliability.md says how). False in a build that cannot or does
// not (failed_allocations_uncounted.cpp), and in the test and fuzz programs.
bool failed_allocations_counted();

// How many malloc and calloc requests of a nonzero size have returned null in
// this process so far; always 0 when failed_allocations_counted() is false.
unsigned long failed_allocation_count();

#endif
