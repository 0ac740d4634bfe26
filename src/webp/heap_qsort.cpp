// The executable's qsort, which the libwebp it links calls in place of the C
// library's. libwebp sorts palettes and Huffman trees with comparators that
// assert the two elements differ. glibc's qsort allocates a buffer for a
// sort of 1 KiB or more; when that allocation fails it falls back to an
// in-place quicksort that compares an element with itself, and with
// assertions on (as in Debian's libwebp) the process aborts. This heapsort
// allocates nothing and never compares an element with itself. Both of
// libwebp's comparators are strict total orders, so every correct sort,
// this one and glibc's, gives the same order and the same file.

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

// Sorts `count` elements of `size` bytes at `base` into ascending order of
// `compare`. Not stable; allocates nothing.
extern "C" void qsort(void* base, std::size_t count, std::size_t size, compare_function compare) {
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
