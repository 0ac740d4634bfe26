/* SPDX-License-Identifier: BSD-3-Clause */
/* A process that only runs the encoder on one opaque pixel, at the tool's
 * lossy settings, and keeps the result in memory: the start-up floor of a
 * 1 x 1 conversion. It links libwebp alone. Given a path, it also writes the
 * encoded file there, which the benchmark compares with the tool's. Exits 0
 * on success, 1 on any failure. */
#include <stdio.h>
#include <webp/encode.h>

int main(int argc, char* argv[]) {
  static const uint8_t pixel[4] = {200, 100, 50, 255};
  WebPConfig config;
  WebPPicture picture;
  WebPMemoryWriter writer;
  int ok = 0;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
    return 1;
  }
  config.quality = 82.5F;
  config.exact = 1;
  picture.use_argb = 0;
  picture.width = 1;
  picture.height = 1;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  ok = WebPPictureImportRGBA(&picture, pixel, 4) && WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  if (ok && argc > 1) {
    FILE* file = fopen(argv[1], "wb");
    ok = file != NULL && fwrite(writer.mem, 1, writer.size, file) == writer.size;
    ok = file != NULL && fclose(file) == 0 && ok;
  }
  WebPMemoryWriterClear(&writer);
  return ok ? 0 : 1;
}
