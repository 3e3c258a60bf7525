/*
 * Checks the telemetry page byte by byte: the first test copies a stamped header to raw bytes, the
 * second takes a whole page from the shared test helpers. Both read the numbers at literal offsets
 * instead of through the struct, so a moved, resized or reordered field fails here. The header
 * fills bytes 0 to 127 and the snapshot the rest up to 8704.
 */
#include "common/telemetry/telemetry_page_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/telemetry/telemetry_page.h"
#include "tests/common/telemetry_test_pages.h"

namespace {

using kel::driver::TelemetryPage;
using kel::driver::TelemetryPageHeader;
using kel::test::read_le;

TEST(TelemetryPageHeader, StampedHeaderBytes) {
  TelemetryPageHeader h = TelemetryPageHeader::stamped();
  // Four different bytes, so both a wrong place and a wrong byte order show.
  h.sequence = 0x0A0B0C0D;
  uint8_t b[sizeof h];
  std::memcpy(b, &h, sizeof b);
  ASSERT_EQ(sizeof b, 128u);
  // The magic is the letters KELTSHM2 as a big-endian number, stored little-endian.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 8), "2MHSTLEK");
  EXPECT_EQ(read_le<uint64_t>(b), 0x4B454C5453484D32ull);
  EXPECT_EQ(read_le<uint32_t>(b + 8), 2u);
  EXPECT_EQ(read_le<uint32_t>(b + 12), 8704u);
  EXPECT_EQ(read_le<uint32_t>(b + 64), 0x0A0B0C0Du);
  // Apart from the sequence, bytes 16 to 127 must stay zero.
  for (size_t i = 16; i < 64; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  for (size_t i = 68; i < 128; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
}

TEST(TelemetryPageHeader, PageHoldsSnapshotFromOffset128ToItsEnd) {
  const auto bytes = kel::test::page_bytes(kel::test::snapshot_for(77), 4);
  ASSERT_EQ(bytes.size(), 8704u);
  EXPECT_EQ(read_le<uint32_t>(&bytes[64]), 4u);
  EXPECT_EQ(read_le<uint64_t>(&bytes[128]), 77u);                  // mono_ns
  EXPECT_EQ(read_le<uint64_t>(&bytes[128 + 56]), 77u * 11);        // io_cycles
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[128 + 7984])), "macos-hal");
  // The snapshot's last fields fill the page's last 16 bytes.
  EXPECT_EQ(read_le<uint64_t>(&bytes[8688]), 77u + 26);            // box_audio_datagrams
  EXPECT_EQ(read_le<uint32_t>(&bytes[8696]), 77u + 27);            // box_audio_last_sequence
  EXPECT_EQ(read_le<uint16_t>(&bytes[8700]), 77u % 18);            // box_audio_last_first_channel
  EXPECT_EQ(read_le<uint16_t>(&bytes[8702]), 1u);                  // box_audio_taken
}

}  // namespace
