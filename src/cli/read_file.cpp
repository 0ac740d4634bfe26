#include "read_file.h"

#include <cstdio>
#include <cstdlib>

std::uint8_t* read_file(const char* path, std::size_t* size) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    return nullptr;
  }
  if (std::fseek(file, 0, SEEK_END) != 0) {
    (void)std::fclose(file);
    return nullptr;
  }
  // ftell's failure value, -1, becomes the largest unsigned value and so
  // fails the limit test with every over-long file.
  const auto length = static_cast<unsigned long>(std::ftell(file));
  if (length > k_read_file_limit) {
    (void)std::fclose(file);
    return nullptr;
  }
  std::rewind(file);
  auto* block = static_cast<std::uint8_t*>(std::malloc(length > 0 ? length : 1));
  if (block == nullptr) {
    (void)std::fclose(file);
    return nullptr;
  }
  if (std::fread(block, 1, length, file) != length) {
    std::free(block);
    (void)std::fclose(file);
    return nullptr;
  }
  // The bytes are all in memory; a failing close of a file opened for
  // reading loses nothing.
  (void)std::fclose(file);
  *size = length;
  return block;
}
