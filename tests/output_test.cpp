// SPDX-License-Identifier: BSD-3-Clause
// What the written file holds, read back through libwebp's demux and decoder.

#include "exit_status.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs the tool on generated images and checks the WebP bytes it writes in three ways: container
// structure, decoded pixels, and equality with a file encoded in-process. The Output fixture makes
// a scratch directory before each test and removes it afterwards, and convert() turns pixels, a
// quality text and a profile into the file's bytes by way of that directory. Layout and Container
// build on it with one table row per test, while the plain Output tests loop over their own sizes
// and qualities. Helpers here report failure as an empty buffer or a null handle, so tests assert
// on those before indexing or dereferencing.
constexpr std::uint32_t kNoVp8x = 0xFFFFFFFFU;

struct layout_case {
  // Becomes part of the generated test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Kept as text because it goes to the tool's command line as spelled; "1e2" therefore exercises
  // the parser as well as lossless mode.
  const char* quality;
  alpha_kind alpha;
  bool profile;
  // In file order, four characters each, so "VP8 " needs its trailing space. The last tag also
  // tells the test whether to demand exact colours.
  std::vector<std::string> tags;
  std::uint32_t flags;  // VP8X flags exactly, or kNoVp8x for a file without VP8X
};

// Built on first call, so the table does not depend on the order of static initialisation. Lossy
// alpha needs an ALPH chunk and hence VP8X even without a profile, whereas VP8L carries alpha
// itself and stays a bare chunk.
const std::vector<layout_case>& layout_cases() {
  static const std::vector<layout_case> cases = {
      {"lossy_opaque_profile", "82.5", alpha_kind::opaque, true, {"VP8X", "ICCP", "VP8 "}, ICCP_FLAG},
      {"lossy_opaque", "82.5", alpha_kind::opaque, false, {"VP8 "}, kNoVp8x},
      {"lossy_alpha_profile",
       "82.5",
       alpha_kind::one_below,
       true,
       {"VP8X", "ICCP", "ALPH", "VP8 "},
       ICCP_FLAG | ALPHA_FLAG},
      {"lossy_alpha", "82.5", alpha_kind::one_below, false, {"VP8X", "ALPH", "VP8 "}, ALPHA_FLAG},
      {"lossy_quality_0", "0", alpha_kind::ramp_and_holes, false, {"VP8X", "ALPH", "VP8 "}, ALPHA_FLAG},
      {"nearly_100_stays_lossy",
       "99.9999999999",
       alpha_kind::opaque,
       true,
       {"VP8X", "ICCP", "VP8 "},
       ICCP_FLAG},
      {"just_below_100_lossy", "99.99", alpha_kind::opaque, false, {"VP8 "}, kNoVp8x},
      {"lossless_opaque_profile", "100", alpha_kind::opaque, true, {"VP8X", "ICCP", "VP8L"}, ICCP_FLAG},
      {"lossless_alpha_profile",
       "100",
       alpha_kind::ramp_and_holes,
       true,
       {"VP8X", "ICCP", "VP8L"},
       ICCP_FLAG | ALPHA_FLAG},
      {"lossless_alpha", "100", alpha_kind::ramp_and_holes, false, {"VP8L"}, kNoVp8x},
      {"lossless_opaque", "1e2", alpha_kind::opaque, false, {"VP8L"}, kNoVp8x},
  };
  return cases;
}

using demux_handle = std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)>;

// The demuxer points into `file` rather than copying it, so the buffer must outlive the handle.
// The handle is null when the file does not parse completely.
demux_handle demux(const bytes& file) {
  const WebPData data = {file.data(), file.size()};
  return demux_handle(WebPDemux(&data), &WebPDemuxDelete);
}

// Returns an empty buffer when decoding fails, so callers compare sizes before they index the
// result.
bytes decode_rgba(const bytes& file, int* width, int* height) {
  std::uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), width, height);
  if (rgba == nullptr) {
    return {};
  }
  // Widened before multiplying, so the product is not computed in int; the copy must come before
  // WebPFree releases the source.
  bytes pixels(rgba, rgba + static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height) * 4U);
  WebPFree(rgba);
  return pixels;
}

class Output : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_scratch_dir(); }
  void TearDown() override { remove_tree(dir_); }

  // Runs the tool on `pixels` and returns the file it wrote; an empty
  // profile when `profile` is empty.
  bytes convert(int width, int height, const std::string& quality, const bytes& pixels,
                const bytes& profile) {
    // The names are fixed, so a test that converts in a loop overwrites its earlier inputs.
    write_bytes(dir_ + "/in.rgba", pixels);
    write_bytes(dir_ + "/in.icc", profile);
    const tool_run run = run_tool({std::to_string(width), std::to_string(height), quality, dir_ + "/in.rgba",
                                   dir_ + "/in.icc", dir_ + "/out.webp"});
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, k_exit_ok);
    // Joined, so the comparison holds only if both streams were silent.
    EXPECT_EQ(run.out + run.err, "");
    return read_bytes(dir_ + "/out.webp");
  }

  std::string dir_;
};

// Output already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class Layout : public Output, public ::testing::WithParamInterface<layout_case> {};

TEST_P(Layout, ChunksFlagsAndProfile) {
  const layout_case& c = GetParam();
  // Three bytes is an odd length, so the ICCP chunk is also padded in these files.
  const bytes profile = c.profile ? bytes{'a', 'b', 'c'} : bytes{};
  // The smallest image, then one whose sides are not multiples of the 16-pixel macroblock: 37 is 2
  // * 16 + 5 and 21 is 16 + 5.
  for (const auto& [width, height] : {std::pair{1, 1}, std::pair{37, 21}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const bytes pixels = sample_image(width, height, c.alpha);
    const bytes file = convert(width, height, c.quality, pixels, profile);

    EXPECT_EQ(chunk_tags(file), c.tags);
    const demux_handle parsed = demux(file);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(WebPDemuxGetI(parsed.get(), WEBP_FF_CANVAS_WIDTH), static_cast<std::uint32_t>(width));
    EXPECT_EQ(WebPDemuxGetI(parsed.get(), WEBP_FF_CANVAS_HEIGHT), static_cast<std::uint32_t>(height));
    // Rows without VP8X have no stored flags to compare; the tag list above already proves the
    // chunk absent.
    if (c.flags != kNoVp8x) {
      EXPECT_EQ(WebPDemuxGetI(parsed.get(), WEBP_FF_FORMAT_FLAGS), c.flags);
    }

    WebPChunkIterator iccp;
    const bool has_iccp = WebPDemuxGetChunk(parsed.get(), "ICCP", 1, &iccp) != 0;
    EXPECT_EQ(has_iccp, c.profile);
    // The iterator is filled, and needs releasing, only when the chunk was found.
    if (has_iccp) {
      EXPECT_EQ(bytes(iccp.chunk.bytes, iccp.chunk.bytes + iccp.chunk.size), profile);
      EXPECT_EQ(iccp.num_chunks, 1);
      WebPDemuxReleaseChunkIterator(&iccp);
    }

    int decoded_width = 0;
    int decoded_height = 0;
    const bytes decoded = decode_rgba(file, &decoded_width, &decoded_height);
    // Fatal, because the alpha loop below indexes `decoded` by the size of `pixels`.
    ASSERT_EQ(decoded.size(), pixels.size());
    EXPECT_EQ(decoded_width, width);
    EXPECT_EQ(decoded_height, height);
    const bool lossless = c.tags.back() == "VP8L";
    if (lossless) {
      EXPECT_EQ(decoded, pixels);
    }
    // Alpha must survive exactly even in lossy files, where colours may change. Alpha is the
    // fourth byte of each pixel, so i = 7 belongs to pixel 1.
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
      ASSERT_EQ(decoded[i], pixels[i]) << "alpha of pixel " << i / 4;
    }
  }
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// layout_case.
void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

std::string layout_name(const ::testing::TestParamInfo<layout_case>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, Layout, ::testing::ValuesIn(layout_cases()), layout_name);

// The container's little-endian fields, read back by libwebp's demuxer on
// whatever byte order the test runs: the RIFF size (the demuxer finishes on
// the whole file and not on one byte less), VP8X's 24-bit canvas at the
// widest and tallest images, the ICCP chunk's length (odd, so padded), and
// the frame's own size.
struct container_case {
  const char* name;
  int width;
  int height;
  const char* quality;
};

// 16383 is WebP's largest side. VP8X stores the side minus one, 16382 or 0x3FFE, as the bytes FE
// 3F 00, so a wrong byte order changes the value read back.
const container_case k_container_cases[] = {
    {"widest_lossy", 16383, 1, "75"},
    {"widest_lossless", 16383, 1, "100"},
    {"tallest_lossy", 1, 16383, "75"},
    {"tallest_lossless", 1, 16383, "100"},
};

class Container : public Output, public ::testing::WithParamInterface<container_case> {};

TEST_P(Container, LittleEndianFieldsReadBack) {
  const container_case& c = GetParam();
  bytes profile(37);
  for (std::size_t i = 0; i < profile.size(); ++i) {
    // Runs from 1 to 36 * 7 + 1 = 253 without wrapping, so all 37 bytes differ and a shifted or
    // reordered copy shows.
    profile[i] = static_cast<std::uint8_t>(i * 7U + 1U);
  }
  const bytes file =
      convert(c.width, c.height, c.quality, sample_image(c.width, c.height, alpha_kind::opaque), profile);
  const WebPData whole = {file.data(), file.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  // The partial form reports how far parsing got, which WebPDemux would reduce to a null result.
  WebPDemuxer* parsed = WebPDemuxPartial(&whole, &state);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(state, WEBP_DEMUX_DONE);
  EXPECT_EQ(WebPDemuxGetI(parsed, WEBP_FF_CANVAS_WIDTH), static_cast<std::uint32_t>(c.width));
  EXPECT_EQ(WebPDemuxGetI(parsed, WEBP_FF_CANVAS_HEIGHT), static_cast<std::uint32_t>(c.height));
  EXPECT_EQ(WebPDemuxGetI(parsed, WEBP_FF_FORMAT_FLAGS), static_cast<std::uint32_t>(ICCP_FLAG));
  WebPChunkIterator iccp;
  ASSERT_NE(WebPDemuxGetChunk(parsed, "ICCP", 1, &iccp), 0);
  EXPECT_EQ(bytes(iccp.chunk.bytes, iccp.chunk.bytes + iccp.chunk.size), profile);
  WebPDemuxReleaseChunkIterator(&iccp);
  WebPIterator frame;
  // Frame numbers start at 1.
  ASSERT_NE(WebPDemuxGetFrame(parsed, 1, &frame), 0);
  EXPECT_EQ(frame.width, c.width);
  EXPECT_EQ(frame.height, c.height);
  int width = 0;
  int height = 0;
  // Reads the size from the image bitstream itself, independently of the canvas fields in VP8X.
  EXPECT_NE(WebPGetInfo(frame.fragment.bytes, frame.fragment.size, &width, &height), 0);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  WebPDemuxReleaseIterator(&frame);
  WebPDemuxDelete(parsed);

  // One byte short of the size the RIFF header gives: not done.
  const WebPData short_by_one = {file.data(), file.size() - 1};
  // Reset, so that DONE from the first parse cannot linger.
  state = WEBP_DEMUX_PARSE_ERROR;
  WebPDemuxer* partial = WebPDemuxPartial(&short_by_one, &state);
  EXPECT_NE(state, WEBP_DEMUX_DONE);
  // Accepts null, so it does not matter whether the cut file yielded a demuxer.
  WebPDemuxDelete(partial);
}

void PrintTo(const container_case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, Container, ::testing::ValuesIn(k_container_cases),
                         [](const ::testing::TestParamInfo<container_case>& each) {
                           return each.param.name;
                         });

TEST_F(Output, ProfileStoredUnchangedWithPadding) {
  const bytes pixels = sample_image(8, 8, alpha_kind::opaque);
  // Three odd sizes that need a padding byte and one even size that does not.
  for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{3145}, std::size_t{60000}}) {
    SCOPED_TRACE(size);
    bytes profile(size);
    for (std::size_t i = 0; i < size; ++i) {
      // 131 is odd, so the pattern goes through all 256 byte values before it repeats.
      profile[i] = static_cast<std::uint8_t>(i * 131U + 7U);
    }
    const bytes file = convert(8, 8, "75", pixels, profile);
    const std::vector<chunk> chunks = webp_chunks(file);
    ASSERT_GE(chunks.size(), 2U);
    // VP8X comes first, so the profile is the second chunk.
    ASSERT_EQ(chunks[1].tag, "ICCP");
    // The stored size leaves out the padding: a 1-byte profile records 1 although it takes up 2.
    EXPECT_EQ(chunks[1].size, size);
    EXPECT_EQ(bytes(file.begin() + static_cast<std::ptrdiff_t>(chunks[1].payload),
                    file.begin() + static_cast<std::ptrdiff_t>(chunks[1].payload + size)),
              profile);
  }
}

TEST_F(Output, LosslessKeepsColourUnderFullTransparency) {
  bytes pixels = sample_image(5, 3, alpha_kind::opaque);
  const bytes hidden = {10, 20, 30, 0};
  constexpr std::ptrdiff_t kAt = 28;  // the eighth pixel, at 4 bytes a pixel
  std::copy(hidden.begin(), hidden.end(), pixels.begin() + kAt);
  const bytes file = convert(5, 3, "100", pixels, {'a', 'b', 'c'});
  int width = 0;
  int height = 0;
  const bytes decoded = decode_rgba(file, &width, &height);
  ASSERT_EQ(decoded.size(), pixels.size());
  EXPECT_EQ(bytes(decoded.begin() + kAt, decoded.begin() + kAt + 4), hidden);
  EXPECT_EQ(decoded, pixels);
}

// The same image encoded here with libwebp directly: the default preset,
// then quality in single precision, lossless exactly at 100, exact colour,
// an ARGB picture, and the profile set as ICCP on the container.
bytes reference_file(int width, int height, double quality, const bytes& pixels, const bytes& profile,
                     int exact) {
  WebPConfig config;
  WebPPicture picture;
  if (WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.0F) == 0 || WebPPictureInit(&picture) == 0) {
    return {};
  }
  // Narrowing turns 99.9999999999 into 100.0F, yet the next line tests the double, so that case is
  // encoded lossy at quality 100.
  config.quality = static_cast<float>(quality);
  config.lossless = quality == 100.0 ? 1 : 0;
  config.exact = exact;
  picture.width = width;
  picture.height = height;
  // Must be set before the import, which converts the pixels to whichever representation this
  // selects.
  picture.use_argb = 1;
  WebPMemoryWriter stream;
  WebPMemoryWriterInit(&stream);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &stream;
  const bool encoded =
      WebPPictureImportRGBA(&picture, pixels.data(), width * 4) != 0 && WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);

  bytes file;
  const WebPData image = {stream.mem, stream.size};
  WebPMux* mux = encoded ? WebPMuxCreate(&image, 1) : nullptr;
  const WebPData icc = {profile.data(), profile.size()};
  // Starts empty so that WebPDataClear below is valid even if assembly never ran.
  WebPData assembled = {nullptr, 0};
  if (mux != nullptr && WebPMuxSetChunk(mux, "ICCP", &icc, 1) == WEBP_MUX_OK &&
      WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK) {
    file.assign(assembled.bytes, assembled.bytes + assembled.size);
  }
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  WebPMemoryWriterClear(&stream);
  return file;
}

// The tool imports lossy pixels straight into YUV; the reference always
// goes through an ARGB picture. Equal files over these images show that the
// two paths give the same bytes.
TEST_F(Output, MatchesLibwebpAtTheToolsSettings) {
  const bytes profile(517, 0x42);
  // 16 x 16 gives a lossless palette of 256 colours, which libwebp sorts with
  // the executable's own qsort and the reference with the C library's.
  const std::pair<int, int> sizes[] = {{1, 1}, {2, 3}, {16, 16}, {64, 48}, {97, 31}, {16, 255}};
  for (const alpha_kind alpha : {alpha_kind::opaque, alpha_kind::one_below, alpha_kind::ramp_and_holes}) {
    for (const auto& [width, height] : sizes) {
      const bytes pixels = sample_image(width, height, alpha);
      for (const double quality : {0.0, 25.0, 50.0, 82.5, 99.9999999999, 100.0}) {
        // std::to_string keeps six decimals, so 99.9999999999 appears in this trace as 100.000000.
        SCOPED_TRACE("alpha kind " + std::to_string(static_cast<int>(alpha)) + ", quality " +
                     std::to_string(quality) + " at " + std::to_string(width) + "x" + std::to_string(height));
        // Seventeen significant digits let the tool parse back the very same double; fewer could
        // turn 99.9999999999 into 100 and switch it to lossless.
        char text[32];
        (void)std::snprintf(text, sizeof text, "%.17g", quality);
        const bytes file = convert(width, height, text, pixels, profile);
        const bytes expected = reference_file(width, height, quality, pixels, profile, 1);
        // An empty reference means that encoding or assembly failed here, not in the tool.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(file, expected);
        if (width == 64 && alpha == alpha_kind::ramp_and_holes) {
          // An image where exact colour changes the file, so the comparison
          // above does see that setting.
          EXPECT_NE(file, reference_file(width, height, quality, pixels, profile, 0));
        }
      }
    }
  }
}

}  // namespace
