// The sample transpose against the definition, over the shapes the packetizer and the block
// assembler give it and the odd edges around them, with unaligned and padded rows.
#include "common/audio/sample_transpose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using kel::driver::transpose_samples;
using kel::driver::transpose_samples_as;
using kel::driver::transpose_samples_in_range;
using kel::driver::transpose_version_runs;
using kel::driver::TransposeVersion;

struct Shape {
  const char* name;
  size_t rows;
  size_t cols;
  size_t src_pad;  // samples beyond cols in each source row
  size_t dst_pad;  // samples beyond rows in each destination row
};

// The shapes the packetizer and the block assembler give the transpose, and the odd edges around them.
const Shape kShapes[] = {
    {.name = "interleaved slice of 4 from 80", .rows = 64, .cols = 4, .src_pad = 76, .dst_pad = 0},
    {.name = "planar slice of 4 to frame-major", .rows = 4, .cols = 64, .src_pad = 0, .dst_pad = 0},
    {.name = "channel-major slice of 4 into 80 columns", .rows = 4, .cols = 64, .src_pad = 0, .dst_pad = 76},
    {.name = "slice of 2", .rows = 2, .cols = 64, .src_pad = 0, .dst_pad = 16},
    {.name = "interleaved slice of 2", .rows = 64, .cols = 2, .src_pad = 16, .dst_pad = 0},
    {.name = "slice of 32", .rows = 32, .cols = 32, .src_pad = 0, .dst_pad = 0},
    {.name = "wide odd", .rows = 7, .cols = 45, .src_pad = 3, .dst_pad = 1},
    {.name = "tall odd", .rows = 45, .cols = 7, .src_pad = 1, .dst_pad = 3},
    {.name = "three rows", .rows = 3, .cols = 13, .src_pad = 0, .dst_pad = 5},
    {.name = "one row", .rows = 1, .cols = 9, .src_pad = 0, .dst_pad = 0},
    {.name = "one column", .rows = 9, .cols = 1, .src_pad = 2, .dst_pad = 0},
    {.name = "single sample", .rows = 1, .cols = 1, .src_pad = 0, .dst_pad = 0},
    {.name = "nothing", .rows = 0, .cols = 5, .src_pad = 0, .dst_pad = 0},
    {.name = "four rows to rows back to back, odd length", .rows = 4, .cols = 45, .src_pad = 3, .dst_pad = 0},
    {.name = "tall, sixteen rows and an odd rest", .rows = 37, .cols = 4, .src_pad = 5, .dst_pad = 2},
};

TEST(SampleTranspose, EveryShapeMovesEachSampleToItsMirrorAndTouchesNothingElseInEveryVersionThatRuns) {
  // Each version this processor runs, and the one transpose_samples chose.
  const struct {
    const char* name;
    TransposeVersion version;
    bool chosen;
  } versions[] = {{.name = "baseline", .version = TransposeVersion::kBaseline, .chosen = false},
                  {.name = "avx2", .version = TransposeVersion::kAvx2, .chosen = false},
                  {.name = "chosen", .version = TransposeVersion::kBaseline, .chosen = true}};
  for (const auto& v : versions) {
    const bool chosen = v.chosen;
    if (!transpose_version_runs(v.version)) continue;
    for (const Shape& s : kShapes) {
      const size_t ss = s.cols + s.src_pad;
      const size_t ds = s.rows + s.dst_pad;
      // One byte of offset makes both buffers unaligned, as datagram payloads may be.
      std::vector<uint8_t> src(1 + 4 * ss * (s.rows ? s.rows : 1));
      std::vector<uint8_t> dst(1 + 4 * ds * s.cols + 8, 0xEE);
      for (size_t r = 0; r < s.rows; ++r)
        for (size_t c = 0; c < s.cols; ++c) {
          const uint32_t v = uint32_t(0x7FC00000u | (r << 10) | c);  // NaN patterns too move unchanged
          std::memcpy(src.data() + 1 + 4 * (r * ss + c), &v, 4);
        }
      if (chosen)
        transpose_samples(src.data() + 1, ss, dst.data() + 1, ds, s.rows, s.cols);
      else
        transpose_samples_as(v.version, src.data() + 1, ss, dst.data() + 1, ds, s.rows, s.cols);
      for (size_t c = 0; c < s.cols; ++c)
        for (size_t r = 0; r < ds; ++r) {
          uint32_t got = 0;
          std::memcpy(&got, dst.data() + 1 + 4 * (c * ds + r), 4);
          const uint32_t want = r < s.rows ? uint32_t(0x7FC00000u | (r << 10) | c) : 0xEEEEEEEEu;
          ASSERT_EQ(got, want) << v.name << ": " << s.name << " row " << r << " column " << c;
        }
      EXPECT_EQ(dst[0], 0xEE) << v.name << ": " << s.name;
      for (size_t i = 1 + 4 * ds * s.cols; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << v.name << ": " << s.name;
    }
  }
}

TEST(SampleTranspose, InRangeTransposeFindsAnOutOfRangeSampleWhereverItLiesAndMovesTheSameBits) {
  // One sample beyond the guard's limit at each place in turn, of each kind the guard changes.
  const uint32_t out_of_range[] = {0x7FC00000u /* NaN */, 0xFF800000u /* -inf */, 0x40900000u /* 4.5 */,
                                   0xF149F2CAu /* -1e30 */, 0x40800001u /* just above 4 */};
  for (const Shape& s : kShapes) {
    const size_t ss = s.cols + s.src_pad;
    const size_t ds = s.rows + s.dst_pad;
    std::vector<uint8_t> src(1 + 4 * ss * (s.rows ? s.rows : 1));
    const auto value = [&](size_t r, size_t c) {
      const float v = float(int(r * 37 + c) % 801 - 400) * 0.01f;  // within +-4
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      return bits;
    };
    for (size_t r = 0; r < s.rows; ++r)
      for (size_t c = 0; c < s.cols; ++c) {
        const uint32_t v = value(r, c);
        std::memcpy(src.data() + 1 + 4 * (r * ss + c), &v, 4);
      }
    // The limits themselves and the padding beyond cols (never moved) do not count.
    const uint32_t edges[] = {0x40800000u, 0xC0800000u};
    for (size_t r = 0; r < s.rows && s.cols != 0; ++r) std::memcpy(src.data() + 1 + 4 * (r * ss), &edges[r % 2], 4);
    for (size_t r = 0; r < s.rows; ++r)
      for (size_t c = s.cols; c < ss; ++c) std::memcpy(src.data() + 1 + 4 * (r * ss + c), &out_of_range[0], 4);
    std::vector<uint8_t> want(1 + 4 * ds * s.cols + 8, 0xEE), got(want.size(), 0xEE);
    transpose_samples(src.data() + 1, ss, want.data() + 1, ds, s.rows, s.cols);
    EXPECT_TRUE(transpose_samples_in_range(src.data() + 1, ss, got.data() + 1, ds, s.rows, s.cols)) << s.name;
    ASSERT_EQ(got, want) << s.name;

    size_t k = 0;
    for (size_t r = 0; r < s.rows; ++r)
      for (size_t c = 0; c < s.cols; ++c, ++k) {
        uint8_t* at = src.data() + 1 + 4 * (r * ss + c);
        uint32_t kept;
        std::memcpy(&kept, at, 4);
        std::memcpy(at, &out_of_range[k % std::size(out_of_range)], 4);
        transpose_samples(src.data() + 1, ss, want.data() + 1, ds, s.rows, s.cols);
        ASSERT_FALSE(transpose_samples_in_range(src.data() + 1, ss, got.data() + 1, ds, s.rows, s.cols))
            << s.name << " row " << r << " column " << c;
        ASSERT_EQ(got, want) << s.name << " row " << r << " column " << c;
        std::memcpy(at, &kept, 4);
      }
  }
}

}  // namespace
