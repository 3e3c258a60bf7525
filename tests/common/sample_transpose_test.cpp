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
using kel::driver::transpose_version_runs;
using kel::driver::TransposeVersion;

struct Shape {
  const char* name;
  size_t rows;
  size_t cols;
  size_t src_pad;  // samples beyond cols in each source row
  size_t dst_pad;  // samples beyond rows in each destination row
};

TEST(SampleTranspose, EveryShapeMovesEachSampleToItsMirrorAndTouchesNothingElseInEveryVersionThatRuns) {
  const Shape shapes[] = {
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
    for (const Shape& s : shapes) {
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

}  // namespace
