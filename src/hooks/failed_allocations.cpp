// SPDX-License-Identifier: BSD-3-Clause
//
// Counts the allocations that fail. libwebp (1.5.0 and 1.6.0 at least) can
// lose an allocation failure inside its lossless encoder, which also
// compresses a lossy image's alpha plane, and report a successful encode with
// a truncated stream. encode_pixels compares this count before and after
// encoding, so a lost failure still fails the encode, at the cost of one
// comparison per allocation. The count is the one piece of global state in
// the tool: the failures happen deep inside libwebp, which has no way to
// report them to its caller.
//
// Every block still comes from the process's own allocator, whichever that
// is (glibc's, a preloaded jemalloc or tcmalloc, a heap checker), so the
// allocator that frees a block also made it. Two ways, chosen by the build:
//
// - RGBA_TO_WEBP_WRAP_ALLOCATOR (libwebp linked statically, a linker that
//   takes --wrap): the executable is linked with --wrap=malloc,--wrap=calloc,
//   which sends the calls of the objects linked into it (libwebp's archives
//   and the tool's own code) to __wrap_malloc and __wrap_calloc below, which
//   pass them on to the process's malloc and calloc. Nothing else in the
//   process is touched: the C library's own calls and every shared library's
//   go straight to the allocator.
//
// - Otherwise (a shared libwebp, whose calls no link-time wrap reaches): the
//   executable defines malloc and calloc, which come first in the dynamic
//   lookup order and so take every call in the process, and passes each on
//   to the next definition after it (RTLD_NEXT) in the object whose free
//   the process calls: a preloaded allocator's, else the C library's. A call
//   that arrives while that lookup runs gets null, never a block that
//   another allocator's free could receive; glibc's dlsym does not allocate
//   when it finds the symbol, so none arrives there. Where this stops
//   working: a tool that replaces the executable's own malloc as well
//   (valgrind does, unless told --soname-synonyms=somalloc=nouserintercepts)
//   takes the count's calls, and the tool then counts nothing, as a build
//   that decodes (below) would have to.
//
// A build with neither (no --wrap and no dlvsym, or the sanitizers, whose
// checks of the decode path are wanted) links failed_allocations_uncounted.cpp.

#include "failed_allocations.h"

#include <cstddef>

#if !defined(RGBA_TO_WEBP_WRAP_ALLOCATOR)
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#endif

namespace {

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
// from inside it) or when there is none.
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
