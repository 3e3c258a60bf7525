// The panel's box registry and adapter lists on a two-host rig: kel-box-emu runs in the peer
// namespace (10.77.0.2) and announces itself across a veth pair whose near end is named like an
// Ethernet adapter (enkel0, 10.77.0.1/24).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "panel/app/box_registry.h"
#include "panel/app/network_adapter_lists.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Joining name and address as "name@ip" lets one vector comparison check the number of boxes, the
// name and the source address together.
std::vector<std::string> box_names() {
  std::vector<std::string> names;
  for (const kel::BeaconPeer& p : kel::driver::panel_box_snapshot()) names.push_back(p.name + "@" + p.ip);
  return names;
}

TEST(PanelTwoHosts, RegistryHearsTheBoxAndAdapterListsShowTheWiredLink) {
  if (!kel::test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
  // The veth pair comes up before the adapters are read, because its near end is the single wired
  // adapter expected below.
  kel::test::PeerNamespace peer("enkel0");
  ASSERT_GT(peer.holder(), 0);
  kel::test::TempDir dir;

  std::vector<kel::driver::WiredAdapter> wired = kel::driver::wired_adapters();
  ASSERT_EQ(wired.size(), 1u);
  EXPECT_EQ(wired[0].name, "enkel0");
  EXPECT_EQ(wired[0].address, "10.77.0.1");
  const std::set<std::string> addresses = kel::driver::local_ipv4_addresses();
  // Loopback counts as a local address here, although the wired adapter list above leaves it out.
  EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.1", "10.77.0.1"}));

  // The registry is process-wide, so a shutdown first makes the warm-up start a fresh listener
  // inside this namespace.
  kel::driver::panel_api_shutdown();
  kel::driver::panel_api_warm_up();
  ASSERT_TRUE(kel::driver::panel_discovery_state().listening());

  kel::test::ChildProcess box(
      kel::test::in_namespace(peer.holder(), {std::string(KEL_BUILD_DIR) + "/tools/kel-box-emu", "--name", "sb-far",
                                              "--quiet"}),
      dir.file("box.out"), dir.file("box.err"));
  ASSERT_TRUE(box.started());
  // The first announcement comes in the box's own time, so the list is polled every 50 ms for up
  // to 10 s. The whole vector has to match, so a second box or another source address would keep
  // this false.
  const bool heard = kel::test::wait_for(
      [] {
        const auto names = box_names();
        return names == std::vector<std::string>{"sb-far@10.77.0.2"};
      },
      10s, 50ms);
  EXPECT_TRUE(heard) << kel::test::read_file(dir.file("box.err"));
  EXPECT_TRUE(kel::driver::panel_box_ip_known("10.77.0.2"));
  EXPECT_EQ(kel::driver::panel_box_ips(), (std::vector<std::string>{"10.77.0.2"}));
  const auto boxes = kel::driver::panel_box_snapshot();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, 4);

  box.terminate();
  // An exit status of 0 shows that the box ended in an orderly way when asked to terminate.
  EXPECT_EQ(box.wait(5s), 0) << kel::test::read_file(dir.file("box.err"));
  kel::driver::panel_api_shutdown();
}

}  // namespace
