// SPDX-License-Identifier: BSD-3-Clause
//
// The size up to which glibc serves blocks from its heap, and keeps freed
// memory there, in a lossy run (M_MMAP_THRESHOLD and M_TRIM_THRESHOLD). The
// tool sets it (main.cpp says why), and the benchmarks' encoder-only
// baseline sets it alike; C and C++ both read it.
#ifndef RGBA_TO_WEBP_HEAP_TUNING_H
#define RGBA_TO_WEBP_HEAP_TUNING_H

enum { k_heap_block_limit = 32 << 20 };

#endif
