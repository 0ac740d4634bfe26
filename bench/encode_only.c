/* SPDX-License-Identifier: BSD-3-Clause
 *
 * bench_encode_only WIDTH HEIGHT QUALITY PIXELS PROFILE OUTPUT
 *
 * The job of one rgba_to_webp run and nothing more: read the pixel and
 * profile files, encode at the tool's settings, store the profile, assemble
 * and write the file. No argument checks, no guard against encoder failures
 * reported as success: the baseline the tool's own cost is measured against.
 * It tunes glibc's heap as the tool does for lossy runs, so the difference is
 * the tool's own code. Exits 0 on success, 1 on any failure. */
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "../src/cli/heap_tuning.h"

static uint8_t* slurp(const char* path, size_t* size) {
  FILE* file = fopen(path, "rb");
  uint8_t* block = NULL;
  long length = -1;
  if (file == NULL) {
    return NULL;
  }
  if (fseek(file, 0, SEEK_END) == 0) {
    length = ftell(file);
  }
  if (length >= 0 && fseek(file, 0, SEEK_SET) == 0) {
    block = malloc(length > 0 ? (size_t)length : 1);
    if (block != NULL && fread(block, 1, (size_t)length, file) != (size_t)length) {
      free(block);
      block = NULL;
    }
  }
  (void)fclose(file);
  *size = length > 0 ? (size_t)length : 0;
  return block;
}

int main(int argc, char* argv[]) {
  WebPConfig config;
  WebPPicture picture;
  WebPMemoryWriter writer;
  WebPData assembled = {NULL, 0};
  WebPMux* mux = NULL;
  size_t pixels_size = 0;
  size_t profile_size = 0;
  uint8_t* pixels = NULL;
  uint8_t* profile = NULL;
  int width = 0;
  int height = 0;
  double quality = 0;
  int ok = 0;
  if (argc != 7) {
    return 1;
  }
  width = (int)strtol(argv[1], NULL, 10);
  height = (int)strtol(argv[2], NULL, 10);
  quality = strtod(argv[3], NULL);
  if (quality != 100.0) {
    (void)mallopt(M_MMAP_THRESHOLD, k_heap_block_limit);
    (void)mallopt(M_TRIM_THRESHOLD, k_heap_block_limit);
  }
  pixels = slurp(argv[4], &pixels_size);
  if (pixels == NULL || !WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
    free(pixels);
    return 1;
  }
  config.quality = (float)quality;
  config.lossless = quality == 100.0;
  config.exact = 1;
  picture.use_argb = config.lossless;
  picture.width = width;
  picture.height = height;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  ok = WebPPictureImportRGBA(&picture, pixels, width * 4) && WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  free(pixels);
  if (ok) {
    const WebPData stream = {writer.mem, writer.size};
    mux = WebPMuxCreate(&stream, 1);
    profile = slurp(argv[5], &profile_size);
    ok = mux != NULL && profile != NULL;
  }
  if (ok && profile_size > 0) {
    const WebPData chunk = {profile, profile_size};
    ok = WebPMuxSetChunk(mux, "ICCP", &chunk, 1) == WEBP_MUX_OK;
  }
  free(profile);
  ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  WebPMuxDelete(mux);
  WebPMemoryWriterClear(&writer);
  if (ok) {
    FILE* file = fopen(argv[6], "wb");
    ok = file != NULL && fwrite(assembled.bytes, 1, assembled.size, file) == assembled.size;
    ok = file != NULL && fclose(file) == 0 && ok;
  }
  WebPDataClear(&assembled);
  return ok ? 0 : 1;
}
