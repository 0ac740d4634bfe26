// SPDX-License-Identifier: BSD-3-Clause
//
// Counts the allocations that fail in this process. libwebp (1.5.0 and 1.6.0
// at least) can lose an allocation failure inside its lossless encoder, which
// also compresses a lossy image's alpha plane, and report a successful encode
// with a truncated stream. encode_pixels compares this count before and after
// encoding, so a lost failure still fails the encode, at the cost of one
// comparison per allocation.
//
// The executable is linked with --wrap=malloc and --wrap=calloc, which sends
// every call of those in the statically linked libwebp, and in the tool's own
// code, here first. The count is the one piece of process-wide state in the
// tool: the failures happen deep inside libwebp, which has no way to report
// them to its caller.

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
extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __real_calloc(std::size_t count, std::size_t size);

extern "C" void* __wrap_malloc(std::size_t size) { return counted(__real_malloc(size), size != 0); }

extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
  return counted(__real_calloc(count, size), count != 0 && size != 0);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

bool failed_allocations_counted() { return true; }

unsigned long failed_allocation_count() { return failures; }
