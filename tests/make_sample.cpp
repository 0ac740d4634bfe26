// make_sample WIDTH HEIGHT OUTPUT: writes the tests' photo-like sample image,
// with an alpha ramp and fully transparent areas, as raw RGBA.

#include "test_support.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fputs("usage: make_sample WIDTH HEIGHT OUTPUT\n", stderr);
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  if (width < 1 || height < 1) {
    std::fputs("make_sample: width and height must be positive\n", stderr);
    return 2;
  }
  write_bytes(argv[3], sample_image(width, height, alpha_kind::ramp_and_holes));
  return 0;
}
