// What a stagebox device's streams report as latency, from what each direction holds.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/stagebox/stream_latency.h"

namespace kel::driver {
namespace {

// The input holds the level or setpoint, one box packet and half the round trip; the output holds
// the transmit remainder and the other half. The level counts only while IO runs with a setpoint
// and the level is a valid number, and it is rounded: 861.6 becomes 862, plus 64.
TEST(StreamLatency, EachDirectionReportsWhatItHolds) {
  struct Case {
    const char* what;
    StreamLatencyInputs in;
    StreamLatencies want;
  };
  // Fields a case leaves out take their defaults, so each entry names just what matters to it.
  const Case cases[] = {
      {"before IO: the setpoint the playout starts from",
       {.io_running = false, .held_level = 900.0, .running_setpoint = 640, .start_setpoint = 768, .box_packet_frames = 64},
       {.input_frames = 768 + 64, .output_frames = 0}},
      {"IO running, level not known yet: the setpoint held",
       {.io_running = true, .held_level = -1.0, .running_setpoint = 768, .start_setpoint = 768, .box_packet_frames = 64},
       {.input_frames = 768 + 64, .output_frames = 0}},
      {"IO running: the level held, above the setpoint after rebases",
       {.io_running = true, .held_level = 861.6, .running_setpoint = 384, .start_setpoint = 384, .box_packet_frames = 64},
       {.input_frames = 862 + 64, .output_frames = 0}},
      {"IO running with no setpoint yet: the one it starts from",
       {.io_running = true, .held_level = 500.0, .running_setpoint = 0, .start_setpoint = 768, .box_packet_frames = 64},
       {.input_frames = 768 + 64, .output_frames = 0}},
      {"the transmit ring's remainder waits on the output",
       {.io_running = true, .held_level = 768.0, .running_setpoint = 768, .box_packet_frames = 64,
        .transmit_hold_frames = 48},
       {.input_frames = 768 + 64, .output_frames = 48}},
      {"the network's way counts in each direction: half of a 1 ms round trip at 48 kHz",
       {.io_running = true, .held_level = 768.0, .running_setpoint = 768, .box_packet_frames = 64,
        .transmit_hold_frames = 0, .network_rtt_us = 1000.0, .rate = 48000},
       {.input_frames = 768 + 24 + 64, .output_frames = 24}},
      {"no rate: the network's frames are not known",
       {.io_running = true, .held_level = 768.0, .running_setpoint = 768, .box_packet_frames = 64,
        .network_rtt_us = 1000.0, .rate = 0},
       {.input_frames = 768 + 64, .output_frames = 0}},
      {"a round trip not measured adds nothing",
       {.io_running = true, .held_level = 768.0, .running_setpoint = 768, .box_packet_frames = 64,
        .network_rtt_us = -1.0, .rate = 48000},
       {.input_frames = 768 + 64, .output_frames = 0}},
      {"a level that is not a number: the setpoint held",
       {.io_running = true, .held_level = std::nan(""), .running_setpoint = 768, .box_packet_frames = 64},
       {.input_frames = 768 + 64, .output_frames = 0}},
  };
  // For the network case, 1000 microseconds at 48000 Hz are 48 frames, so 24 go to each direction:
  // 768 + 24 + 64 on the input and 24 on the output.
  for (const Case& c : cases) EXPECT_EQ(compute_stream_latencies(c.in), c.want) << c.what;
}

// Small changes are held back so that the reported latency does not follow each wobble of the
// level.
TEST(StreamLatency, AReportedLatencyMovesByAPacketOrMore) {
  struct Case {
    const char* what;
    // The values are unsigned, so a fall must not be computed as now minus reported, which would
    // wrap. The falls to 801 and 768 cover this.
    uint32_t reported, now, step;
    bool moved;
  };
  const Case cases[] = {
      {"unchanged", 832, 832, 64, false},
      {"a few frames up", 832, 863, 64, false},
      {"a few frames down", 832, 801, 64, false},
      {"a packet up", 832, 896, 64, true},
      {"a packet down", 832, 768, 64, true},
      {"step 0: any change", 832, 833, 0, true},
      {"step 0, unchanged", 832, 832, 0, false},
  };
  // The step itself already counts as a move: 832 to 896 is exactly 64 and moves, 832 to 863 is 31
  // and does not. With step 0 an unchanged value still must not count.
  for (const Case& c : cases) EXPECT_EQ(latency_moved(c.reported, c.now, c.step), c.moved) << c.what;
}

}  // namespace
}  // namespace kel::driver
