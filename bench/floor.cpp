// SPDX-License-Identifier: BSD-3-Clause
// bench_floor WIDTH HEIGHT QUALITY PIXELS [benchmark flags]
//
// The floor under the tool: configuration, import and WebPEncode alone, at
// the tool's own settings (its encode_pixels), in-process, on pixels read
// once beforehand.

#include "read_file.h"
#include "webp_production.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

void encode_floor(benchmark::State& state, const std::uint8_t* pixels, int width, int height,
                  double quality) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    WebPMemoryWriter writer;
    if (!encode_pixels(pixels, width, height, quality, &writer)) {
      state.SkipWithError("encode_pixels failed");
      break;
    }
    benchmark::DoNotOptimize(writer.size);
    WebPMemoryWriterClear(&writer);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  benchmark::Initialize(&argc, argv);
  if (argc != 5) {
    (void)std::fputs("usage: bench_floor WIDTH HEIGHT QUALITY PIXELS [--benchmark_...]\n", stderr);
    return 2;
  }
  const int width = static_cast<int>(std::strtol(argv[1], nullptr, 10));
  const int height = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  const double quality = std::strtod(argv[3], nullptr);
  std::size_t size = 0;
  const std::unique_ptr<std::uint8_t, void (*)(void*)> pixels(read_file(argv[4], &size), &std::free);
  if (!pixels || size != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4U) {
    (void)std::fprintf(stderr, "bench_floor: %s is not a %dx%d RGBA file\n", argv[4], width, height);
    return 1;
  }
  const std::string name = std::string("floor/") + argv[1] + "x" + argv[2] + "/q" + argv[3];
  // NOLINTNEXTLINE(readability-redundant-string-cstr): Google Benchmark before 1.8 takes a C string only.
  benchmark::RegisterBenchmark(name.c_str(), encode_floor, pixels.get(), width, height, quality)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
