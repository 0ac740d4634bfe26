// SPDX-License-Identifier: BSD-3-Clause
// make_sample [--smooth | --noise] WIDTH HEIGHT OUTPUT: writes a raw RGBA
// image. By default the tests' photo-like sample (sample_image.h), with an alpha ramp and
// fully transparent areas; --smooth an opaque gradient with no noise;
// --noise opaque pixels of random colour. The last two are written a row at a
// time, so they take little memory at any size.

#include "sample_image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

enum class pattern { photo, smooth, noise };

bool write_rows(const char* path, int width, int height, pattern kind) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    return false;
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4U);
  std::uint32_t noise = 0x2545F491U;
  bool ok = true;
  for (int y = 0; y < height && ok; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = &row[static_cast<std::size_t>(x) * 4U];
      if (kind == pattern::noise) {
        noise ^= noise << 13U;
        noise ^= noise >> 17U;
        noise ^= noise << 5U;
        pixel[0] = static_cast<std::uint8_t>(noise);
        pixel[1] = static_cast<std::uint8_t>(noise >> 8U);
        pixel[2] = static_cast<std::uint8_t>(noise >> 16U);
      } else {
        pixel[0] = static_cast<std::uint8_t>(width > 1 ? x * 255L / (width - 1) : 0);
        pixel[1] = static_cast<std::uint8_t>(height > 1 ? y * 255L / (height - 1) : 0);
        pixel[2] = static_cast<std::uint8_t>((pixel[0] + pixel[1]) / 2);
      }
      pixel[3] = 255;
    }
    ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
  }
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char* argv[]) {
  pattern kind = pattern::photo;
  int first = 1;
  if (argc == 5 && std::strcmp(argv[1], "--smooth") == 0) {
    kind = pattern::smooth;
    first = 2;
  } else if (argc == 5 && std::strcmp(argv[1], "--noise") == 0) {
    kind = pattern::noise;
    first = 2;
  } else if (argc != 4) {
    (void)std::fputs("usage: make_sample [--smooth | --noise] WIDTH HEIGHT OUTPUT\n", stderr);
    return 2;
  }
  const int width = static_cast<int>(std::strtol(argv[first], nullptr, 10));
  const int height = static_cast<int>(std::strtol(argv[first + 1], nullptr, 10));
  const char* output = argv[first + 2];
  if (width < 1 || height < 1) {
    (void)std::fputs("make_sample: width and height must be positive\n", stderr);
    return 2;
  }
  if (kind == pattern::photo) {
    const std::vector<std::uint8_t> pixels = sample_image(width, height, alpha_kind::ramp_and_holes);
    std::FILE* file = std::fopen(output, "wb");
    const bool written =
        file != nullptr && std::fwrite(pixels.data(), 1, pixels.size(), file) == pixels.size();
    if (file == nullptr || std::fclose(file) != 0 || !written) {
      (void)std::fprintf(stderr, "make_sample: cannot write %s\n", output);
      return 1;
    }
  } else if (!write_rows(output, width, height, kind)) {
    (void)std::fprintf(stderr, "make_sample: cannot write %s\n", output);
    return 1;
  }
  return 0;
}
