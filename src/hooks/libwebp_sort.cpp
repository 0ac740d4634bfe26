// SPDX-License-Identifier: BSD-3-Clause
//
// The sort libwebp calls in the executable, in place of the C library's
// qsort. libwebp sorts palettes and Huffman trees with comparators that
// assert the two elements differ (Debian's libwebp keeps assertions on).
// glibc up to 2.38 allocates a buffer for a sort of 1 KiB or more and, when
// that allocation fails, falls back to a quicksort that compares an element
// with itself, so the process aborts. This heapsort allocates nothing and
// never compares an element with itself. Both of libwebp's comparators are
// strict total orders, so every correct sort gives the same order and the
// same file.
//
// With libwebp linked statically and a linker that takes --wrap
// (RGBA_TO_WEBP_WRAP_SORT), the executable is linked with --wrap=qsort, which
// sends libwebp's calls here and leaves every other library's qsort alone.
// Otherwise (shared libwebp, whose calls no link-time wrap reaches, or a
// linker without --wrap) the executable defines qsort itself.
//
// This file can go once the oldest glibc the tool is built for is 2.39 or
// later: from 2.39 qsort falls back to a heapsort of its own when the
// allocation fails.

#include <cstddef>

namespace {

using compare_function = int (*)(const void*, const void*);

void swap_elements(unsigned char* first, unsigned char* second, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char kept = first[i];
    first[i] = second[i];
    second[i] = kept;
  }
}

// Moves the element at `root` down the heap of the first `count` elements
// until neither child orders after it.
void sift_down(unsigned char* base, std::size_t size, std::size_t root, std::size_t count,
               compare_function compare) {
  for (;;) {
    std::size_t child = 2 * root + 1;
    if (child >= count) {
      return;
    }
    if (child + 1 < count && compare(base + child * size, base + (child + 1) * size) < 0) {
      ++child;
    }
    if (compare(base + root * size, base + child * size) >= 0) {
      return;
    }
    swap_elements(base + root * size, base + child * size, size);
    root = child;
  }
}

}  // namespace

#ifdef RGBA_TO_WEBP_WRAP_SORT
#define RGBA_TO_WEBP_SORT __wrap_qsort
#else
#define RGBA_TO_WEBP_SORT qsort
#endif

// Sorts `count` elements of `size` bytes at `base` into ascending order of
// `compare`. Not stable; allocates nothing.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void RGBA_TO_WEBP_SORT(void* base, std::size_t count, std::size_t size, compare_function compare) {
  if (count < 2 || size == 0) {
    return;
  }
  auto* bytes = static_cast<unsigned char*>(base);
  for (std::size_t start = count / 2; start-- > 0;) {
    sift_down(bytes, size, start, count, compare);
  }
  for (std::size_t end = count - 1; end > 0; --end) {
    swap_elements(bytes, bytes + end * size, size);
    sift_down(bytes, size, 0, end, compare);
  }
}
