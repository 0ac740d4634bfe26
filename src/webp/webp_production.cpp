// SPDX-License-Identifier: BSD-3-Clause
#include "webp_production.h"

#include "failed_allocations.h"

#include <webp/decode.h>

#include <cstdint>

namespace {

// True when the stream in `writer` decodes in full.
bool stream_decodes(const WebPMemoryWriter* writer) {
  int width = 0;
  int height = 0;
  std::uint8_t* decoded = WebPDecodeARGB(writer->mem, writer->size, &width, &height);
  WebPFree(decoded);
  return decoded != nullptr;
}

}  // namespace

bool is_lossless(double quality) { return quality == 100.0; }

bool encode_pixels(const std::uint8_t* pixels, int width, int height, double quality,
                   WebPMemoryWriter* writer) {
  WebPConfig config;
  if (WebPConfigInit(&config) == 0) {
    return false;
  }
  WebPPicture picture;
  if (WebPPictureInit(&picture) == 0) {
    return false;
  }
  config.quality = static_cast<float>(quality);
  // In lossless mode the encoder reads `quality` as its effort, here 100.
  config.lossless = is_lossless(quality) ? 1 : 0;
  // Keep the colour under fully transparent pixels instead of flattening it.
  config.exact = 1;
  // Lossless encodes ARGB samples. A lossy picture takes the pixels straight
  // into YUV 4:2:0 planes with the library's default RGBA-to-YUV conversion,
  // the one WebPEncode would run on an ARGB picture at these settings, so the
  // file is the same byte for byte without the 4-byte samples held as well.
  picture.use_argb = config.lossless;
  picture.width = width;
  picture.height = height;
  WebPMemoryWriterInit(writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = writer;

  // A failed allocation libwebp lost still fails the encode: counted, or
  // where the build counts none, found by decoding (docs/reliability.md).
  const unsigned long failures_before = failed_allocation_count();
  if (WebPPictureImportRGBA(&picture, pixels, width * 4) == 0) {
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(writer);
    return false;
  }
  const int encoded = WebPEncode(&config, &picture);
  const bool check_by_decoding =
      !failed_allocations_counted() && (config.lossless != 0 || WebPPictureHasTransparency(&picture) != 0);
  WebPPictureFree(&picture);
  const bool failure_lost = failed_allocation_count() != failures_before ||
                            (encoded != 0 && check_by_decoding && !stream_decodes(writer));
  if (encoded == 0 || failure_lost) {
    WebPMemoryWriterClear(writer);
    return false;
  }
  return true;
}

WebPMux* open_container(const WebPMemoryWriter* writer) {
  const WebPData stream = {writer->mem, writer->size};
  return WebPMuxCreate(&stream, 1);
}

bool attach_profile(WebPMux* mux, const std::uint8_t* profile, std::size_t size) {
  const WebPData chunk = {profile, size};
  return WebPMuxSetChunk(mux, "ICCP", &chunk, 1) == WEBP_MUX_OK;
}

bool assemble_file(WebPMux* mux, WebPData* file) {
  WebPDataInit(file);
  return WebPMuxAssemble(mux, file) == WEBP_MUX_OK;
}
