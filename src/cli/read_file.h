// SPDX-License-Identifier: BSD-3-Clause
#ifndef RGBA_TO_WEBP_CLI_READ_FILE_H
#define RGBA_TO_WEBP_CLI_READ_FILE_H

#include <cstddef>
#include <cstdint>

// The longest file read_file accepts: 1 GiB. One byte more is refused.
constexpr std::size_t k_read_file_limit = std::size_t{1} << 30U;

// Reads the whole file at `path` into one block from malloc and stores its
// length in `*size`. An empty file gives a one-byte block and length 0, so
// success is never null. Returns null, leaving `*size` untouched, when the
// file cannot be opened, sized or read in full, is longer than
// k_read_file_limit, reads past a size of 0 (a /proc file, a device), fails
// a read at any length (a directory on /proc), or is a FIFO or a socket
// (refused by the descriptor's type, from an open that never waits), or
// when the block cannot be allocated. The caller owns the block and
// releases it with free.
std::uint8_t* read_file(const char* path, std::size_t* size);

#endif
