// SPDX-License-Identifier: BSD-3-Clause
#include "read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Opens `path` for reading as a stream, refusing a FIFO or a socket. The
// open itself does not wait (a FIFO opened for reading would wait for a
// writer, perhaps forever), and the type is taken from the descriptor
// opened, so a path swapped for a FIFO meanwhile cannot block the run;
// neither kind can be sized by seeking. Returns null on any failure; the
// caller owns the stream and closes it with fclose.
std::FILE* open_for_reading(const char* path) {
  const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return nullptr;
  }
  struct stat status = {};
  if (fstat(descriptor, &status) != 0 || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    (void)close(descriptor);
    return nullptr;
  }
  // Reads from here on wait for their bytes, as a stream's reads expect.
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    (void)close(descriptor);
    return nullptr;
  }
  std::FILE* file = fdopen(descriptor, "rb");
  if (file == nullptr) {
    (void)close(descriptor);
  }
  return file;
}

}  // namespace

std::uint8_t* read_file(const char* path, std::size_t* size) {
  std::FILE* file = open_for_reading(path);
  if (file == nullptr) {
    return nullptr;
  }
  if (fseeko(file, 0, SEEK_END) != 0) {
    (void)std::fclose(file);
    return nullptr;
  }
  // The length in off_t, 64 bits wide on every target (32-bit ones build
  // with large-file support), so a file of 4 GiB and a few bytes is that
  // long and over the limit, never a few bytes; ftello's failure value, -1,
  // fails the test too.
  const off_t position = ftello(file);
  if (position < 0 || static_cast<std::uintmax_t>(position) > k_read_file_limit) {
    (void)std::fclose(file);
    return nullptr;
  }
  const auto length = static_cast<std::size_t>(position);
  // A failed rewind leaves the stream at the end, where the read comes up short.
  // NOLINTNEXTLINE(bugprone-unsafe-functions,cert-msc24-c,cert-msc33-c)
  std::rewind(file);
  auto* block = static_cast<std::uint8_t*>(std::malloc(length > 0 ? length : 1));
  if (block == nullptr) {
    (void)std::fclose(file);
    return nullptr;
  }
  // An empty file is asked for one byte too: /proc files, /dev/zero and the
  // like seek to 0 as well, and a byte arriving shows the size was wrong. A
  // read that fails is a failure at any length: a directory on /proc seeks
  // to 0 and then fails its read, which must not pass for an empty file.
  if (std::fread(block, 1, length > 0 ? length : 1, file) != length || std::ferror(file) != 0) {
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
