// SPDX-License-Identifier: BSD-3-Clause
//
// rgba_to_webp WIDTH HEIGHT QUALITY PIXELS PROFILE OUTPUT
//
// Encodes a raw RGBA file as WebP with an ICC profile and writes it to
// OUTPUT. Prints nothing; the exit status is the whole report.

#include "arguments.h"
#include "exit_status.h"
#include "heap_tuning.h"
#include "read_file.h"
#include "webp_production.h"

#include <webp/encode.h>
#include <webp/mux.h>
#include <webp/mux_types.h>

#include <csignal>
#include <cstdint>
#include <cstdio>  // defines __GLIBC__ where glibc is the C library
#include <cstdlib>
#include <memory>

// The heap tuning below is glibc's; elsewhere the tool runs untuned.
#if defined(__GLIBC__)
#define RGBA_TO_WEBP_TUNE_GLIBC_HEAP 1
#include <malloc.h>
#endif

namespace {

using byte_buffer = std::unique_ptr<std::uint8_t, void (*)(void*)>;
using writer_handle = std::unique_ptr<WebPMemoryWriter, decltype(&WebPMemoryWriterClear)>;
using mux_handle = std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)>;
using webp_data_handle = std::unique_ptr<WebPData, decltype(&WebPDataClear)>;

// Has glibc serve blocks up to k_heap_block_limit from its heap and keep as
// much freed memory there. The lossy encoder frees and allocates many blocks
// of that size; by default each comes from a fresh mapping whose pages fault in
// again, which in a one-shot process costs several percent of the run (glibc
// raises its threshold by itself only after the first large free). Not for
// lossless runs: their large zeroed blocks are cheaper as fresh mappings,
// which come zeroed.
void tune_allocator() {
#if defined(RGBA_TO_WEBP_TUNE_GLIBC_HEAP)
  (void)mallopt(M_MMAP_THRESHOLD, k_heap_block_limit);
  (void)mallopt(M_TRIM_THRESHOLD, k_heap_block_limit);
#endif
}

// Creates or truncates `path` and writes `size` bytes to it in one request,
// which an unbuffered stream hands to the system as one write call (a
// buffered one would split it at the buffer's size, giving another writer
// of the same path a moment to interleave). Returns true only when every
// byte was taken and the close succeeded.
bool write_output(const char* path, const std::uint8_t* bytes, std::size_t size) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    return false;
  }
  // Cannot fail before any other operation on the stream; if it did, the
  // buffered write would still write every byte.
  (void)std::setvbuf(file, nullptr, _IONBF, 0);
  const std::size_t written = std::fwrite(bytes, 1, size, file);
  const int closed = std::fclose(file);
  return written == size && closed == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A write to a closed pipe or past the file-size limit must fail as a
  // write (status 6), not kill the process: the status is the only report.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  if (argc != 7) {
    return k_exit_usage;
  }
  long width = 0;
  long height = 0;
  double quality = 0.0;
  if (!parse_dimension(argv[1], &width) || !parse_dimension(argv[2], &height) ||
      !parse_quality(argv[3], &quality)) {
    return k_exit_usage;
  }
  if (!is_lossless(quality)) {
    tune_allocator();
  }

  // Each handle below releases what it holds when the run ends; they are
  // declared in the order of acquisition, so an early return releases the
  // profile, then the container, then the stream. Releases that must come
  // sooner are explicit resets.

  static_assert(static_cast<std::size_t>(k_max_dimension) * static_cast<std::size_t>(k_max_dimension) * 4U <=
                    k_read_file_limit,
                "the largest pixel file must fit the reader's limit");
  const auto expected_size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4U;
  std::size_t pixels_size = 0;
  byte_buffer pixels(read_file(argv[4], &pixels_size), &std::free);
  if (!pixels || pixels_size != expected_size) {
    return k_exit_pixels;
  }

  WebPMemoryWriter writer;
  const bool encoded =
      encode_pixels(pixels.get(), static_cast<int>(width), static_cast<int>(height), quality, &writer);
  pixels.reset();
  if (!encoded) {
    return k_exit_encoding;
  }
  // Clears the stream's buffer; the writer itself lives here.
  writer_handle stream(&writer, &WebPMemoryWriterClear);

  // The container's failure is acted on only together with the profile's:
  // both are status 5, and the profile is read either way.
  mux_handle mux(open_container(&writer), &WebPMuxDelete);
  std::size_t profile_size = 0;
  byte_buffer profile(read_file(argv[5], &profile_size), &std::free);
  if (!mux || !profile) {
    return k_exit_profile;
  }
  const bool attached = profile_size == 0 || attach_profile(mux.get(), profile.get(), profile_size);
  profile.reset();
  if (!attached) {
    return k_exit_output;
  }

  WebPData assembled;
  const bool assembled_ok = assemble_file(mux.get(), &assembled);
  mux.reset();
  stream.reset();
  const webp_data_handle output(&assembled, &WebPDataClear);
  if (!assembled_ok) {
    return k_exit_output;
  }
  if (!write_output(argv[6], assembled.bytes, assembled.size)) {
    return k_exit_output;
  }
  return k_exit_ok;
}
