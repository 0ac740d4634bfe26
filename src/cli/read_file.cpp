// SPDX-License-Identifier: BSD-3-Clause
#include "read_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace {

// True when `path` names a FIFO or a socket. Opening a FIFO for reading waits
// for a writer, perhaps forever, and neither can be sized by seeking, so
// such a read could only block and then fail.
bool is_stream_endpoint(const char* path) {
  struct stat status = {};
  return stat(path, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

}  // namespace

std::uint8_t* read_file(const char* path, std::size_t* size) {
  if (is_stream_endpoint(path)) {
    return nullptr;
  }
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
  // An empty file is asked for one byte too: /proc files, /dev/zero and the
  // like seek to 0 as well, and a byte arriving shows the size was wrong.
  if (std::fread(block, 1, length > 0 ? length : 1, file) != length) {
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
