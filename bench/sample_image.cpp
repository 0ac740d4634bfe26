// SPDX-License-Identifier: BSD-3-Clause
#include "sample_image.h"

#include <cstddef>

// Fills the RGBA buffer row by row, giving each pixel a position-based gradient plus grain from
// one running generator, then an alpha chosen by `kind` that leaves the colour bytes as they are.
std::vector<std::uint8_t> sample_image(int width, int height, alpha_kind kind) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4U);
  // Must not be zero: the xorshift steps below would keep a zero state at zero.
  std::uint32_t noise = 0x2545F491U;
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, i += 4) {
      noise ^= noise << 13U;
      noise ^= noise >> 17U;
      noise ^= noise << 5U;
      const int grain = static_cast<int>(noise & 15U) - 8;
      const int fx = width > 1 ? x * 255 / (width - 1) : 0;
      const int fy = height > 1 ? y * 255 / (height - 1) : 0;
      // Every fifth diagonal of 8 x 8 blocks: on row 0, x from 0 to 7, then 40 to 47.
      const bool edge = ((x / 8) + (y / 8)) % 5 == 0;
      const auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
      pixels[i + 0] = clamp(fx + grain);
      pixels[i + 1] = clamp(edge ? 255 - fy : fy + grain);
      pixels[i + 2] = clamp((fx + fy) / 2 + grain);
      std::uint8_t alpha = 255;
      if (kind == alpha_kind::one_below && x == width / 2 && y == height / 2) {
        alpha = 254;
      } else if (kind == alpha_kind::two_level || kind == alpha_kind::ramp_and_holes) {
        // No hole when either side is under 3, as the integer division gives 0.
        const bool hole = x < width / 3 && y < height / 3;
        const auto level = kind == alpha_kind::two_level ? std::uint8_t{255} : static_cast<std::uint8_t>(fx);
        alpha = hole ? 0 : level;
      }
      pixels[i + 3] = alpha;
    }
  }
  return pixels;
}
