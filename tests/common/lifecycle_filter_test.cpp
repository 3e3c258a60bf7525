/*
 * Checks the filter that picks lifecycle lines out of a log: a line counts when it contains at
 * least one of a fixed set of substrings, compared case-sensitively. One test pins the keyword
 * table entry by entry, and the other runs whole lines through the filter, among them null, empty
 * text and near misses. Adding, removing or reordering a keyword therefore means changing the
 * expected list and the count here too.
 */
#include "common/text/lifecycle_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::driver {
namespace {

TEST(LifecycleFilter, KeywordTableHoldsTheEighteenSubstringsInOrder) {
  // The two keywords written as byte escapes are compared as raw bytes, so the result doesn't
  // depend on the encoding the compiler assumes for this source.
  const char* const expected[] = {
      "driver log started === build=",
      "StartIO",
      "StopIO",
      "start_io",
      "stop_io",
      "ASIO::init",
      "ASIO::start",
      "ASIO::stop",
      "createBuffers",
      "io period (driver QPC)",
      "apply_sample_rate",
      "set_buffer_frames",
      "[LatencySeg]",
      "\xd0\xb3\xd0\xb5\xd0\xbe\xd0\xbc\xd0\xb5\xd1\x82\xd1\x80\xd0\xb8\xd1\x8f",
      "\xd1\x80\xd0\xb5\xd0\xb6\xd0\xb8\xd0\xbc\x20\xd0\xb7\xd0\xb0\xd0\xb4\xd0\xb5\xd1\x80\xd0\xb6\xd0\xba\xd0\xb8",
      "stagebox selected in panel",
      "stagebox sample rate",
      "[FlightIncident]",
  };
  // Both sizes are asserted before the loop, which indexes expected up to kLifecycleKeywordCount.
  // With a longer keyword table it would read past the end of this array.
  ASSERT_EQ(kLifecycleKeywordCount, 18u);
  ASSERT_EQ(std::size(expected), kLifecycleKeywordCount);
  for (size_t i = 0; i < kLifecycleKeywordCount; ++i) {
    EXPECT_EQ(std::string(lifecycle_keywords[i]), std::string(expected[i])) << "entry " << i + 1;
    // A keyword contains itself, so each one must also pass as a whole line. This catches an entry
    // that is in the table but that the filter doesn't search for.
    EXPECT_TRUE(is_lifecycle_line(lifecycle_keywords[i])) << "entry " << i + 1;
  }
}

TEST(LifecycleFilter, PicksLinesContainingAKeywordCaseSensitively) {
  struct Case {
    const char* text;
    bool lifecycle;
  };
  // A match may start anywhere, so a "Stagebox#1 " prefix does no harm. The whole keyword has to
  // be there: "driver log started" fails because the table's entry goes on with " === build=".
  // "startio" fails against both StartIO, by case, and start_io, by the underscore. Null is a
  // permitted input and gives false.
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"=== KelvaneAudio driver log started === build=0.1.0-dev+20261216.local", true},
      {"StartIO: client=3 sr=48000 buf=128 bridge=RUNNING", true},
      {"Stagebox#1 StartIO: client=3 sr=96000 buf=64", true},
      {"Stagebox#1 StopIO: client=3", true},
      {"StopIO: client=3 cycles=1200", true},
      {"bridge start_io ok", true},
      {"x stop_io y", true},
      {"ASIO::init done", true},
      {"ASIO::start", true},
      {"ASIO::stop", true},
      {"createBuffers(8 in, 8 out)", true},
      {"io period (driver QPC) 1.333 ms", true},
      {"Stagebox#0 apply_sample_rate 48000 -> 96000", true},
      {"set_buffer_frames 256", true},
      {"[LatencySeg] {\"dev\":0}", true},
      {"StageboxDevice: \xd0\xb3\xd0\xb5\xd0\xbe\xd0\xbc\xd0\xb5\xd1\x82\xd1\x80\xd0\xb8\xd1\x8f 8x8", true},
      {"\xd1\x80\xd0\xb5\xd0\xb6\xd0\xb8\xd0\xbc\x20\xd0\xb7\xd0\xb0\xd0\xb4\xd0\xb5\xd1\x80\xd0\xb6\xd0\xba\xd0\xb8: low", true},
      {"stagebox selected in panel: Box A", true},
      {"stagebox sample rate 44100", true},
      {"Stagebox#0 [FlightIncident] kind=gap", true},
      // Near misses and the bridge's start lines stay out.
      {"Bridge: \xd1\x81\xd1\x82\xd0\xb0\xd1\x80\xd1\x82 10.0.0.2:6130 \xe2\x86\x92 :6131", false},
      {"Bridge started: 10.0.0.2:6130 \xe2\x86\x92 :6131 [ok]", false},
      {"startio", false},
      {"STOPIO", false},
      {"driver log started", false},
      {"[Flightincident]", false},
      {"\xd0\x93\xd0\xb5\xd0\xbe\xd0\xbc\xd0\xb5\xd1\x82\xd1\x80\xd0\xb8\xd1\x8f", false},
      {"DoIO[3]: dev=10 stream=11", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_lifecycle_line(c.text), c.lifecycle) << (c.text ? c.text : "(null)");
  }
}

}  // namespace
}  // namespace kel::driver
