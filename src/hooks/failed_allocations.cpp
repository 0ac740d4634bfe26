// SPDX-License-Identifier: BSD-3-Clause
//
// Counts the allocations that fail, so that one libwebp loses (1.5.0 and
// 1.6.0 at least) still fails the encode. How, in which builds, and what
// they link instead: docs/reliability.md, "libwebp reports success after
// losing an allocation failure".

#include "failed_allocations.h"

#include <cstddef>

#if !defined(RGBA_TO_WEBP_WRAP_ALLOCATOR)
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#endif

namespace {

// Global: the failures happen deep inside libwebp, which cannot report them.
unsigned long failures = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void* counted(void* block, bool nonzero) {
  if (block == nullptr && nonzero) {
    ++failures;
  }
  return block;
}

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming,readability-inconsistent-declaration-parameter-name)
#if defined(RGBA_TO_WEBP_WRAP_ALLOCATOR)

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __real_calloc(std::size_t count, std::size_t size);

// Returns the process allocator's block of `size` bytes, or null (counted
// when size is not 0).
extern "C" void* __wrap_malloc(std::size_t size) { return counted(__real_malloc(size), size != 0); }

// Returns the process allocator's zeroed block of `count` * `size` bytes, or
// null (counted when neither is 0).
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
  return counted(__real_calloc(count, size), count != 0 && size != 0);
}

#else

namespace {

using malloc_function = void* (*)(std::size_t);
using calloc_function = void* (*)(std::size_t, std::size_t);

// The next malloc and calloc after the executable's, found at the first call.
struct next_allocator {
  malloc_function malloc_next;
  calloc_function calloc_next;
  bool looking_up;
};
next_allocator next = {nullptr, nullptr,
                       false};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// The next definition of `name` after the executable's that comes from the
// object defining the free the executable calls, so that the allocator that
// frees the tool's blocks also makes them. A plain look-up finds only a
// library's default version of a symbol, and glibc's libc_malloc_debug.so
// defines malloc under the C library's version alone, so the versioned
// look-up (by the version a program's calls carry, which the configure
// found) is asked too; an allocator without versions (jemalloc) answers the
// first. Where free's object cannot be told (a free reached through a PLT
// entry of the executable's own), the plain look-up's answer.
void* next_symbol(const char* name) {
  void* const plain = dlsym(RTLD_NEXT, name);
  void* const versioned = dlvsym(RTLD_NEXT, name, RGBA_TO_WEBP_MALLOC_VERSION);
  void (*const free_function)(void*) = &std::free;
  void* free_address = nullptr;
  std::memcpy(&free_address, &free_function, sizeof free_address);
  Dl_info provider;
  Dl_info found;
  if (versioned != nullptr && dladdr(free_address, &provider) != 0 && dladdr(versioned, &found) != 0 &&
      found.dli_fbase == provider.dli_fbase &&
      (plain == nullptr || dladdr(plain, &found) == 0 || found.dli_fbase != provider.dli_fbase)) {
    return versioned;
  }
  return plain;
}

// Finds the next allocator once; returns false while the look-up runs (a call
// from inside it, which so gets null rather than a block another allocator's
// free could receive) or when there is none.
bool find_next_allocator() {
  if (next.malloc_next != nullptr && next.calloc_next != nullptr) {
    return true;
  }
  if (next.looking_up) {
    return false;
  }
  next.looking_up = true;
  void* const found_malloc = next_symbol("malloc");
  void* const found_calloc = next_symbol("calloc");
  // A data pointer to a function pointer, as POSIX has dlsym's result read.
  std::memcpy(&next.calloc_next, &found_calloc, sizeof next.calloc_next);
  std::memcpy(&next.malloc_next, &found_malloc, sizeof next.malloc_next);
  next.looking_up = false;
  return next.malloc_next != nullptr && next.calloc_next != nullptr;
}

}  // namespace

// Returns the next allocator's block of `size` bytes, or null (counted when
// size is not 0 and the allocator was there to ask).
extern "C" void* malloc(std::size_t size) noexcept {
  if (!find_next_allocator()) {
    return nullptr;
  }
  return counted(next.malloc_next(size), size != 0);
}

// Returns the next allocator's zeroed block of `count` * `size` bytes, or
// null (counted when neither is 0 and the allocator was there to ask).
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  if (!find_next_allocator()) {
    return nullptr;
  }
  return counted(next.calloc_next(count, size), count != 0 && size != 0);
}

#endif
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming,readability-inconsistent-declaration-parameter-name)

bool failed_allocations_counted() { return true; }

unsigned long failed_allocation_count() { return failures; }
