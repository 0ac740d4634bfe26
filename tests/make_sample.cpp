// make_sample WIDTH HEIGHT OUTPUT: writes the tests' photo-like sample image,
// with an alpha ramp and fully transparent areas, as raw RGBA.

#include "test_support.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
  if (argc != 4) {
    (void)std::fputs("usage: make_sample WIDTH HEIGHT OUTPUT\n", stderr);
    return 2;
  }
  const int width = static_cast<int>(std::strtol(argv[1], nullptr, 10));
  const int height = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  if (width < 1 || height < 1) {
    (void)std::fputs("make_sample: width and height must be positive\n", stderr);
    return 2;
  }
  write_bytes(argv[3], sample_image(width, height, alpha_kind::ramp_and_holes));
  return 0;
}
