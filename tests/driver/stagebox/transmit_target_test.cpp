// How long a sample the IO thread writes waits in the stagebox transport's transmit ring before its
// packet leaves: what the output stream reports as its latency.
#include <gtest/gtest.h>

#include "driver/stagebox/udp_stagebox_transport.h"
#include "tests/driver/stagebox/transport_test_support.h"

namespace kel::driver {
namespace {

TEST(TransmitTarget, IsWhatAnIoCycleLeavesWaitingForTheCyclesThatCompleteItsPacket) {
  struct Case {
    const char* what;
    uint32_t packet;
    uint32_t cycle;
    uint32_t frames;
  };
  const Case cases[] = {
      {"cycles of whole packets", 64, 256, 0},
      {"one packet a cycle", 64, 64, 0},
      {"two cycles a packet", 32, 16, 16},
      {"four cycles a packet", 64, 16, 48},
      {"a cycle that does not divide the packet", 64, 48, 48},
      {"a remainder waits for the next cycle", 64, 96, 96},
      {"IO size not known yet: up to a packet", 64, 0, 64},
  };
  for (const Case& c : cases) {
    test::ManualRig rig;
    auto t = rig.make();
    t->set_packet_frames(c.packet);
    t->set_host_buffer_frames(c.cycle);
    EXPECT_EQ(t->transmit_target_frames(), c.frames) << c.what;
  }
}

}  // namespace
}  // namespace kel::driver
