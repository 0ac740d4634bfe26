// SPDX-License-Identifier: BSD-3-Clause
//
// Counts the allocations that fail in this process. libwebp (1.5.0 and 1.6.0
// at least) can lose an allocation failure inside its lossless encoder, which
// also compresses a lossy image's alpha plane, and report a successful encode
// with a truncated stream. encode_pixels compares this count before and after
// encoding, so a lost failure still fails the encode, at the cost of one
// comparison per allocation.
//
// Built where the C library is glibc, which exports its allocator as
// __libc_malloc and __libc_calloc: the executable defines malloc and calloc
// itself and passes every call on to those. An executable's definitions come
// first in the dynamic lookup order, so every call in the process reaches
// them, from a statically linked libwebp, a shared one, the C library or the
// tool's own code. The blocks are glibc's own, so its free, realloc and heap
// tuning apply to them unchanged. The count is the one piece of process-wide
// state in the tool: the failures happen deep inside libwebp, which has no
// way to report them to its caller.

#include "failed_allocations.h"

#include <cstddef>

namespace {

unsigned long failures = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void* counted(void* block, bool nonzero) {
  if (block == nullptr && nonzero) {
    ++failures;
  }
  return block;
}

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" void* __libc_malloc(std::size_t size) noexcept;
extern "C" void* __libc_calloc(std::size_t count, std::size_t size) noexcept;

// Returns glibc's block of `size` bytes, or null (counted when size is not 0).
extern "C" void* malloc(std::size_t size) noexcept { return counted(__libc_malloc(size), size != 0); }

// Returns glibc's zeroed block of `count` * `size` bytes, or null (counted
// when neither is 0).
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  return counted(__libc_calloc(count, size), count != 0 && size != 0);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

bool failed_allocations_counted() { return true; }

unsigned long failed_allocation_count() { return failures; }
