/*
 * Pins the memory layout of the flight records by copying them into raw bytes and reading fields
 * back at literal offsets, so moving or resizing a field fails here. An incident is a header, two
 * lists of eight samples and two fixed-size texts. Further tests check that unused room stays zero
 * and that over-long input is cut or refused.
 */
#include "common/audio/flight_incident.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kel::driver::FlightIncident;
using kel::driver::FlightSample;

// Builds the value from its lowest byte upwards, so the bytes 04 03 02 01 give 0x01020304 whatever
// the host's own byte order.
template <typename T>
T read_le(const unsigned char* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = T(v | (T(p[i]) << (8 * i)));
  return v;
}

TEST(FlightRecords, SampleBytesSitAtTheirFixedOffsets) {
  FlightSample s;
  s.rel_us = -2;
  s.headroom_us = 300;
  s.queued_frames = 0x01020304;
  s.seq = 77;
  s.kind = 6;
  s.marker = FlightSample::kMarkerEvent;
  unsigned char b[sizeof(FlightSample)];
  std::memcpy(b, &s, sizeof b);
  EXPECT_EQ(sizeof b, 20u);
  // rel_us is signed; -2 is stored in two's complement and reads back unsigned as 0xFFFFFFFE.
  EXPECT_EQ(read_le<uint32_t>(b + 0), 0xFFFFFFFEu);
  EXPECT_EQ(read_le<uint32_t>(b + 4), 300u);
  EXPECT_EQ(b[8], 0x04);
  EXPECT_EQ(b[11], 0x01);
  EXPECT_EQ(read_le<uint32_t>(b + 12), 77u);
  EXPECT_EQ(read_le<uint16_t>(b + 16), 6u);
  EXPECT_EQ(read_le<uint16_t>(b + 18), 2u);
}

TEST(FlightRecords, IncidentBytesSitAtTheirFixedOffsets) {
  FlightIncident inc{};
  inc.id = 0x1122334455667788ull;
  inc.mono_ns = 2;
  inc.wall_ms = 3;
  inc.epoch = 4;
  inc.seq = 5;
  inc.kind = 6;
  inc.pre = 7;
  inc.post = 8;
  inc.frames = 9;
  FlightSample s;
  s.seq = 0xAB;
  inc.add_pre_sample(s);
  s.seq = 0xCD;
  inc.add_post_sample(s);
  inc.set_stream("rx");
  inc.set_summary("Stagebox#0 [Event] t=1 kind=rx_pause value=5");
  std::vector<unsigned char> b(sizeof(FlightIncident));
  std::memcpy(b.data(), &inc, b.size());
  ASSERT_EQ(b.size(), 480u);
  EXPECT_EQ(read_le<uint64_t>(&b[0]), 0x1122334455667788ull);
  EXPECT_EQ(read_le<uint64_t>(&b[8]), 2u);
  EXPECT_EQ(read_le<uint64_t>(&b[16]), 3u);
  EXPECT_EQ(read_le<uint64_t>(&b[24]), 4u);
  EXPECT_EQ(read_le<uint32_t>(&b[32]), 5u);
  EXPECT_EQ(read_le<uint32_t>(&b[36]), 6u);
  EXPECT_EQ(read_le<uint32_t>(&b[40]), 7u);
  EXPECT_EQ(read_le<uint32_t>(&b[44]), 8u);
  EXPECT_EQ(read_le<uint32_t>(&b[48]), 9u);
  EXPECT_EQ(read_le<uint16_t>(&b[52]), 1u);
  EXPECT_EQ(read_le<uint16_t>(&b[54]), 1u);
  // The two sample counts, 16 bits each, fill bytes 52 to 55, so the samples start at 56.
  EXPECT_EQ(read_le<uint32_t>(&b[56 + 12]), 0xABu);
  // Eight samples of 20 bytes take 160 bytes: the first list runs from 56 to 216 and the second to
  // 376, where the 8-byte stream text starts. seq sits 12 bytes into a sample.
  EXPECT_EQ(read_le<uint32_t>(&b[216 + 12]), 0xCDu);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[376])), "rx");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[384])), "Stagebox#0 [Event] t=1 kind=rx_pause value=5");
}

TEST(FlightRecords, UnfilledSampleSlotsAndTextTailsStayZero) {
  FlightIncident inc{};
  FlightSample s;
  // Each field is set to all ones, so a filled slot is 20 bytes of 0xFF and the border to the
  // untouched slots shows at 56 + 3 × 20 = 116.
  s.rel_us = -1;
  s.headroom_us = -1;
  s.queued_frames = ~0u;
  s.seq = ~0u;
  s.kind = 0xFFFF;
  s.marker = 0xFFFF;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(inc.add_pre_sample(s));
  inc.set_stream("io");
  inc.set_summary("short");
  std::vector<unsigned char> b(sizeof(FlightIncident));
  std::memcpy(b.data(), &inc, b.size());
  EXPECT_EQ(read_le<uint16_t>(&b[52]), 3u);
  EXPECT_EQ(read_le<uint16_t>(&b[54]), 0u);
  for (size_t i = 56; i < 56 + 3 * 20; ++i) EXPECT_EQ(b[i], 0xFF) << i;
  for (size_t i = 56 + 3 * 20; i < 376; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 376 + 2; i < 384; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 384 + 5; i < 480; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(FlightRecords, TextsAreCutAndSampleListsStopAtEight) {
  FlightIncident inc{};
  inc.set_stream("a-very-long-stream");
  // The field has 8 bytes, so 7 characters and the terminating zero remain.
  EXPECT_EQ(std::string(inc.stream), "a-very-");
  inc.set_summary(std::string(200, 'x').c_str());
  EXPECT_EQ(std::string(inc.summary), std::string(95, 'x'));
  EXPECT_EQ(inc.summary[95], '\0');
  inc.set_summary("again");
  EXPECT_EQ(inc.summary[6], '\0');
  EXPECT_EQ(inc.summary[94], '\0');  // the earlier, longer text left nothing behind
  inc.set_stream(nullptr);
  EXPECT_EQ(inc.stream[0], '\0');
  FlightSample s;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(inc.add_post_sample(s));
  // The ninth sample is refused and the count stays at 8, so nothing is written past the list.
  EXPECT_FALSE(inc.add_post_sample(s));
  EXPECT_EQ(inc.post_count, 8);
}

}  // namespace
