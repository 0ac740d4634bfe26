// SPDX-License-Identifier: BSD-3-Clause
#ifndef RGBA_TO_WEBP_WEBP_WEBP_PRODUCTION_H
#define RGBA_TO_WEBP_WEBP_WEBP_PRODUCTION_H

#include <webp/encode.h>
#include <webp/mux.h>

#include <cstddef>
#include <cstdint>

// True when `quality` selects lossless encoding: exactly 100.
bool is_lossless(double quality);

// Encodes `width` x `height` pixels into `*writer`, which this initialises.
// `pixels` holds 4 bytes per pixel, red, green, blue, alpha, 8 bits each;
// rows run top to bottom with no padding, so the stride is width * 4 bytes.
// The colour bytes are taken as they are (not premultiplied).
// Quality exactly 100 encodes lossless; any other value in [0, 100] encodes
// lossy at that quality. Fully transparent pixels keep their colour.
// Returns true when `*writer` holds a complete WebP stream, which the caller
// then releases with WebPMemoryWriterClear. Returns false with nothing left
// to release, also when an allocation failed during import or encoding even
// though the encoder reported success (docs/reliability.md says how each
// build finds out). `pixels` stays the caller's.
bool encode_pixels(const std::uint8_t* pixels, int width, int height, double quality,
                   WebPMemoryWriter* writer);

// Opens the stream held by `writer` as a container holding its own copy of
// the stream. Returns the handle, which the caller releases with
// WebPMuxDelete, or null when the stream does not parse or memory runs out.
WebPMux* open_container(const WebPMemoryWriter* writer);

// Stores a copy of the `size` bytes at `profile` (size > 0) in `mux` as its
// one "ICCP" chunk, unchecked. Returns false when the container refuses.
// `profile` stays the caller's and may be released at once.
bool attach_profile(WebPMux* mux, const std::uint8_t* profile, std::size_t size);

// Assembles the complete WebP file from `mux` into `*file`. Returns true on
// success; the caller releases file->bytes with WebPFree. On failure `*file`
// is empty (null bytes, size 0).
bool assemble_file(WebPMux* mux, WebPData* file);

#endif
