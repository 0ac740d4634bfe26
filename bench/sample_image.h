// SPDX-License-Identifier: BSD-3-Clause
// The sample images of the tests, the demo and the benchmarks.
#ifndef RGBA_TO_WEBP_BENCH_SAMPLE_IMAGE_H
#define RGBA_TO_WEBP_BENCH_SAMPLE_IMAGE_H

#include <cstdint>
#include <vector>

enum class alpha_kind {
  opaque,         // every alpha byte 255
  one_below,      // one pixel at alpha 254, the rest opaque
  two_level,      // fully transparent areas whose colour varies, the rest opaque
  ramp_and_holes  // an alpha ramp and fully transparent areas whose colour varies
};

// A photo-like RGBA image: smooth gradients, a little noise and sharp edges,
// with the alpha of `kind`. Deterministic for the same arguments.
std::vector<std::uint8_t> sample_image(int width, int height, alpha_kind kind);

#endif
