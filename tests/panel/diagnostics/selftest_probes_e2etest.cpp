// The self-test's probes over the real network path to kel-box-emu in the peer namespace
// (10.77.0.2), with the emulator's scripted probe faults.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "panel/diagnostics/network_burst_probe.h"
#include "panel/diagnostics/prbs_loopback_probe.h"
#include "observation/box_http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"

namespace kel::driver::selftest {
namespace {

using namespace std::chrono_literals;

// No HTTP port is passed to the emulator, so 5106 has to be the one it opens by itself; otherwise
// ready() runs out of tries.
const BoxTarget kRemote{"10.77.0.2", "kel-box-emu", 5106, false};

// Starts the emulator inside the peer namespace and holds its process for the life of the object.
// The constructor does not wait for the server, so a test calls ready() before it probes.
class ProbeBox {
 public:
  ProbeBox(const test::PeerNamespace& peer, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {KEL_BOX_EMU_PATH, "--beacon-port", "0", "--quiet", "--realtime"};
    args.insert(args.end(), extra.begin(), extra.end());
    test::ChildSetup setup;
    setup.stdin_from_null = true;
    child_ = std::make_unique<test::ChildProcess>(test::in_namespace(peer.holder(), args), dir_.file("out"),
                                                  dir_.file("err"), setup);
  }
  // Waits until the box answers HTTP.
  bool ready() {
    // Sleeps 50 ms after each failed try, so a box that never answers costs at least 5 s.
    for (int i = 0; i < 100; ++i) {
      auto reply = http_request("GET", kRemote.ip, kRemote.port, "/api/v1/health", 200, "", 65536);
      if (reply && reply->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    // Puts the emulator's error output into the test log, since the caller's ASSERT would only
    // show that ready() was false.
    ADD_FAILURE() << test::read_file(dir_.file("err"));
    return false;
  }

 private:
  // Declared before child_ and so destroyed after it: the directory with the output files stays
  // until the process object is gone.
  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> child_;
};

TEST(SelfTestProbesE2e, CleanBurstAndBitExactLoop) {
  test::PeerNamespace peer;
  ProbeBox box(peer, {});
  ASSERT_TRUE(box.ready());
  // The empty hook leaves the request to the probe's own HTTP client, so this crosses the real
  // network path.
  const NetworkBurstResult burst = run_network_burst_probe(kRemote, 64, 1184, {}, 333);
  EXPECT_EQ(burst.skipped, "");
  EXPECT_EQ(burst.received, 64u);
  EXPECT_EQ(burst.lost, 0u);
  EXPECT_EQ(burst.out_of_order, 0u);
  EXPECT_EQ(burst.payload_bit_errors, 0u);
  EXPECT_TRUE(burst.ef_preserved) << burst.rx_tos;
  const PrbsLoopbackResult prbs = run_prbs_loopback_probe(kRemote, 4096, 2, 0x12345678, {}, {});
  EXPECT_EQ(prbs.skipped, "");
  EXPECT_TRUE(prbs.udp_closed_loop);
  EXPECT_TRUE(prbs.locked);
  EXPECT_EQ(prbs.errors, 0u);
  // 4096 frames * 2 channels = 8192 samples; the bar of 8000 leaves room for 192 that go
  // uncompared.
  EXPECT_GT(prbs.host_rx_compared, 8000u);
  EXPECT_TRUE(prbs.ok);
}

TEST(SelfTestProbesE2e, ScriptedDamageIsFound) {
  test::PeerNamespace peer;
  // One emulator carries all five faults. The first four show in the burst result as one lost, one
  // late and one damaged datagram and a cleared marking; flip touches only the returned PRBS
  // stream.
  ProbeBox box(peer, {"--probe-fault", "loss", "--probe-fault", "reorder", "--probe-fault", "corrupt", "--probe-fault",
                      "no-dscp", "--probe-fault", "flip"});
  ASSERT_TRUE(box.ready());
  const NetworkBurstResult burst = run_network_burst_probe(kRemote, 64, 1184, {}, 333);
  EXPECT_EQ(burst.lost, 1u);
  EXPECT_EQ(burst.out_of_order, 1u);
  EXPECT_EQ(burst.payload_bit_errors, 1u);
  EXPECT_EQ(burst.rx_tos, 0);
  EXPECT_FALSE(burst.ef_preserved);
  EXPECT_FALSE(burst.ok);
  const PrbsLoopbackResult prbs = run_prbs_loopback_probe(kRemote, 4096, 2, 0x12345678, {}, {});
  EXPECT_TRUE(prbs.udp_closed_loop);
  EXPECT_TRUE(prbs.locked);  // the box's own check of our stream is clean
  EXPECT_GT(prbs.host_rx_errors, 0u);
  EXPECT_FALSE(prbs.ok);
}

TEST(SelfTestProbesE2e, NoReadySlipAndOldFirmware) {
  test::PeerNamespace peer;
  {
    // Each box lives in a block of its own, so it is destroyed before the next one needs the same
    // address and port.
    ProbeBox box(peer, {"--probe-fault", "no-ready"});
    ASSERT_TRUE(box.ready());
    const PrbsLoopbackResult prbs = run_prbs_loopback_probe(kRemote, 4096, 2, 0x12345678, {}, {});
    EXPECT_FALSE(prbs.udp_closed_loop);
    EXPECT_FALSE(prbs.ok);  // the box saw no stream, so it did not lock
  }
  {
    ProbeBox box(peer, {"--probe-fault", "slip"});
    ASSERT_TRUE(box.ready());
    const PrbsLoopbackResult prbs = run_prbs_loopback_probe(kRemote, 4096, 2, 0x12345678, {}, {});
    EXPECT_TRUE(prbs.udp_closed_loop);
    // Only a slip other than 0 is asked for, so the test does not depend on its size or direction.
    EXPECT_NE(prbs.host_rx_slip, 0);
    EXPECT_FALSE(prbs.ok);
  }
  {
    // Only the probe path answers 404; the health path still works, so ready() succeeds. The probe
    // then counts as skipped and does not fail the burst.
    ProbeBox box(peer, {"--http-fault", "/api/v1/probe=404"});
    ASSERT_TRUE(box.ready());
    const NetworkBurstResult burst = run_network_burst_probe(kRemote, 64, 1184, {}, 333);
    EXPECT_EQ(burst.skipped, "unsupported_firmware");
    EXPECT_TRUE(burst.ok);
  }
}

}  // namespace
}  // namespace kel::driver::selftest
