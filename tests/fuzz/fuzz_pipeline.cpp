// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target: the whole encoding pipeline, in the tool's order, on an
// image and profile cut from the input. Every run must succeed, and the
// file must decode to the image's size, carry the profile unchanged, and in
// lossless mode decode to the input bytes exactly.
//
// Input: width - 1 and height - 1 (each byte mod 64), a quality byte (200 or
// more: 100, lossless; else the byte / 2), the profile's length (one byte),
// the profile, then the pixels (short input repeats, none gives zeros).

#include "webp_production.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/mux.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  const int width = data[0] % 64 + 1;
  const int height = data[1] % 64 + 1;
  const double quality = data[2] >= 200 ? 100.0 : data[2] / 2.0;
  const std::size_t profile_size = std::min<std::size_t>(data[3], size - 4);
  const std::uint8_t* profile = data + 4;
  const std::uint8_t* rest = profile + profile_size;
  const std::size_t rest_size = size - 4 - profile_size;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4U);
  for (std::size_t i = 0; rest_size > 0 && i < pixels.size(); ++i) {
    pixels[i] = rest[i % rest_size];
  }

  WebPMemoryWriter writer;
  require(encode_pixels(pixels.data(), width, height, quality, &writer));
  WebPMux* mux = open_container(&writer);
  require(mux != nullptr);
  require(profile_size == 0 || attach_profile(mux, profile, profile_size));
  WebPData file;
  require(assemble_file(mux, &file));
  WebPMuxDelete(mux);
  WebPMemoryWriterClear(&writer);

  int decoded_width = 0;
  int decoded_height = 0;
  std::uint8_t* decoded = WebPDecodeRGBA(file.bytes, file.size, &decoded_width, &decoded_height);
  require(decoded != nullptr && decoded_width == width && decoded_height == height);
  require(!is_lossless(quality) || std::memcmp(decoded, pixels.data(), pixels.size()) == 0);
  WebPFree(decoded);

  WebPDemuxer* demux = WebPDemux(&file);
  require(demux != nullptr);
  WebPChunkIterator chunk;
  const bool has_profile = WebPDemuxGetChunk(demux, "ICCP", 1, &chunk) != 0;
  require(has_profile == (profile_size > 0));
  if (has_profile) {
    require(chunk.chunk.size == profile_size && std::memcmp(chunk.chunk.bytes, profile, profile_size) == 0);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  WebPDemuxDelete(demux);
  WebPDataClear(&file);
  return 0;
}
