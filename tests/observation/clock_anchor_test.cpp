/*
 * Checks how host and peer clocks are paired. A peer's reply is read into a PeerClockReading,
 * clock_anchor_json combines it with the host times before and after the request, and
 * clock_anchors_snapshot does this for the boxes and then the mixer. The snapshot gets its clock
 * and its requests as functions, so these tests run on made-up time without a network.
 */
#include "observation/clock_anchor.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace kel::driver;
using namespace kel::driver::measure;

// The offset is the middle of the host times minus the middle of the peer times. In the first row
// that is 2000 - 600 = 1400. In the second the answer time 90 is raised to 100, giving 2000 - 100
// = 1900. In the third the round trip is 0 and the host middle stays at 1000.
TEST(ClockAnchorRecord, ArithmeticTable) {
  struct Case {
    uint64_t t0, t1, rx, tx;
    const char* want;
  };
  const Case cases[] = {
      {1000, 3000, 500, 700,
       R"({"ip":"b","node_id":"n","host_t0_ns":1000,"host_t1_ns":3000,"box_rx_mono_ns":500,"box_tx_mono_ns":700,"rtt_ns":2000,"offset_ns":1400})"},
      // The peer's answer time never lies before its receive time.
      {1000, 3000, 100, 90,
       R"({"ip":"b","node_id":"n","host_t0_ns":1000,"host_t1_ns":3000,"box_rx_mono_ns":100,"box_tx_mono_ns":100,"rtt_ns":2000,"offset_ns":1900})"},
      // A host time that went backwards gives no round trip; a peer clock far ahead a negative offset.
      {1000, 900, 5000000000, 5000000000,
       R"({"ip":"b","node_id":"n","host_t0_ns":1000,"host_t1_ns":900,"box_rx_mono_ns":5000000000,"box_tx_mono_ns":5000000000,"rtt_ns":0,"offset_ns":-4999999000})"},
  };
  for (const Case& c : cases) EXPECT_EQ(clock_anchor_json("b", "n", c.t0, c.t1, c.rx, c.tx, "").value_or("none"), c.want);
  // A start time or a peer receive time of 0 means there is no reading, so no record is made.
  EXPECT_FALSE(clock_anchor_json("b", "n", 0, 10, 5, 5, "").has_value());
  EXPECT_FALSE(clock_anchor_json("b", "n", 10, 20, 0, 5, "").has_value());
  // The wall time is escaped as a JSON string; when it is empty, as in the table above, its member
  // is left out.
  EXPECT_EQ(clock_anchor_json("b", "n", 1, 1, 1, 1, "t\"\x01").value(),
            R"({"ip":"b","node_id":"n","host_t0_ns":1,"host_t1_ns":1,"box_rx_mono_ns":1,"box_tx_mono_ns":1,"rtt_ns":0,"offset_ns":0,"box_wall_iso":"t\"\u0001"})");
}

TEST(ClockAnchorReply, MemberDefaultsAndWrongTypes) {
  PeerClockReading r;
  ASSERT_TRUE(read_box_clock_reply(R"({"box_mono_ns": 77})", &r));
  EXPECT_EQ(r.rx_mono_ns, 77u);
  EXPECT_EQ(r.tx_mono_ns, 77u);
  // A receive time of the wrong type counts as absent, so box_mono_ns takes its place; a wall time
  // that is not a string becomes empty.
  ASSERT_TRUE(read_box_clock_reply(R"({"box_rx_mono_ns": "9", "box_mono_ns": 50, "box_tx_mono_ns": 60,
      "box_wall_iso": 5})", &r));
  EXPECT_EQ(r.rx_mono_ns, 50u);
  EXPECT_EQ(r.tx_mono_ns, 60u);
  EXPECT_EQ(r.wall_iso, "");
  EXPECT_FALSE(read_box_clock_reply("[1]", &r));
  EXPECT_FALSE(read_box_clock_reply("not json", &r));
  // The mixer's reader does not fall back on box_mono_ns. As r is reused, the 0 also shows that
  // the old value is cleared.
  ASSERT_TRUE(read_mixer_clock_reply(R"({"box_mono_ns": 5})", &r));
  EXPECT_EQ(r.rx_mono_ns, 0u);
}

TEST(ClockAnchorsSnapshot, BoxesThenMixerInKeyOrderSkippingBadReplies) {
  std::map<std::string, HttpReply> replies = {
      {"10.0.0.1", {200, R"({"box_rx_mono_ns": 500, "box_tx_mono_ns": 700, "box_wall_iso": "w"})"}},
      {"10.0.0.2", {200, "oops"}},
      {"10.0.0.3", {503, R"({"box_rx_mono_ns": 1})"}},
      {"127.0.0.1", {200, R"({"box_rx_mono_ns": 900})"}},
  };
  std::vector<std::string> paths;
  uint64_t now = 1000;
  ClockAnchorInputs in;
  in.boxes = {{"10.0.0.1", "a"}, {"10.0.0.2", "b"}, {"10.0.0.3", "c"}, {"10.0.0.4", "d"}};
  in.mixer_port = 7100;
  in.steady_ns = [&] { return now; };
  in.request = [&](std::string_view method, const std::string& host, uint16_t port, std::string_view path, int32_t,
                   size_t) -> std::optional<HttpReply> {
    paths.push_back(std::string(method) + " " + host + ":" + std::to_string(port) + std::string(path));
    // Each request takes 2000 ns on the fake clock, answered or not. Four boxes come before the
    // mixer, so its start time is 1000 + 4 * 2000 = 9000.
    now += 2000;
    const auto it = replies.find(host);
    if (it == replies.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(clock_anchors_snapshot(in),
            R"([{"box_rx_mono_ns":500,"box_tx_mono_ns":700,"box_wall_iso":"w","host_t0_ns":1000,"host_t1_ns":3000,"ip":"10.0.0.1","node_id":"a","offset_ns":1400,"rtt_ns":2000},)"
            R"({"box_rx_mono_ns":900,"box_tx_mono_ns":900,"host_t0_ns":9000,"host_t1_ns":11000,"ip":"127.0.0.1:7100","node_id":"kel-server","offset_ns":9100,"rtt_ns":2000}])");
  ASSERT_EQ(paths.size(), 5u);
  // The t0 sent to the box is the same value as host_t0_ns in its record.
  EXPECT_EQ(paths[0], "POST 10.0.0.1:5106/api/v1/probe?mode=clock_anchor&t0=1000");
  EXPECT_EQ(paths[4], "GET 127.0.0.1:7100/api/v1/diag/snapshot");
}

TEST(ClockAnchorsSnapshot, NothingAnsweringGivesEmptyArray) {
  ClockAnchorInputs in;
  in.mixer_port = 7100;
  in.request = [](std::string_view, const std::string&, uint16_t, std::string_view, int32_t, size_t) {
    return std::optional<HttpReply>();
  };
  EXPECT_EQ(clock_anchors_snapshot(in), "[]");
}

}  // namespace
