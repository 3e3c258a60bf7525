// PTP engines on real sockets, ports 319 and 320, each case in a private network namespace
// (tests/netns-run); the two-host case adds a peer namespace joined by a veth pair
// (tests/netns-peer) and runs the far engine there, from this binary again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/peer_namespace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/bridge/ptp_sync.h"
#include "driver/bridge/socket_interface_binding.h"
#include "driver/bridge/wired_interface_choice.h"
#include "platform/net/udp_socket_options.h"
#include "tests/driver/bridge/ptp_test_rig.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace kel {
namespace {

namespace pn = platform::net;
using Clock = std::chrono::steady_clock;

using kel::test::wait_for;

using kel::test::in_test_namespace;

// System sockets, a captured console, and interface tables read afresh on every question (links
// made after this process first cached its table are seen).
PtpCollaborators real_sockets(std::shared_ptr<test::CapturedPtpConsole> console) {
  PtpCollaborators c;
  c.console = std::move(console);
  c.interface_table = [](bool) { return std::make_shared<const net::InterfaceTable>(net::build_interface_table()); };
  return c;
}

// An empty string means the socket is bound to no device. A failed query gives "?" instead, so the
// two cannot be confused in an assertion.
std::string bound_device(int fd) {
  char name[IF_NAMESIZE] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, sizeof name));
}

// The address stays in network byte order, as ipv4() below returns it, so the two compare
// directly. 0 means either a failed query or no interface chosen.
uint32_t multicast_interface(int fd) {
  in_addr a{};
  socklen_t len = sizeof a;
  if (::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, &len) != 0) return 0;
  return a.s_addr;
}

uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(PtpSyncNet, LoneEngineOnlyOnLoopbackBecomesMasterAndStaysIt) {
  auto console = std::make_shared<test::CapturedPtpConsole>();
  PtpSync engine(PtpConfig{}, real_sockets(console));
  ASSERT_TRUE(engine.initialize());
  EXPECT_GE(engine.event_socket(), 0);
  EXPECT_GE(engine.general_socket(), 0);
  EXPECT_EQ(engine.port_state(), PtpPortState::kListening);
  ASSERT_TRUE(engine.start());
  // Time for the engine to find that nobody else announces and to take the master role. The exact
  // console list below would also show a later change of role.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(engine.is_master.load());
  engine.stop();
  EXPECT_EQ(console->texts(), (std::vector<std::string>{"[KEL:PTP] Initialized on eth0 (domain 0)",
                                                        "[KEL:PTP] Started",
                                                        "[KEL:PTP] BMCA: Becoming MASTER (no master detected)"}));
}

TEST(PtpSyncNet, APortHeldWithoutReuseLeavesTheEngineFreerun) {
  std::string error;
  // The holder takes 320 without asking for address reuse, so the engine's own bind to that port
  // fails.
  const int holder = pn::open_udp_socket(error);
  ASSERT_GE(holder, 0) << error;
  ASSERT_TRUE(pn::bind_wildcard(holder, 320, error)) << error;
  auto console = std::make_shared<test::CapturedPtpConsole>();
  PtpSync engine(PtpConfig{}, real_sockets(console));
  // initialize() returns true even when the sockets could not be opened. Only port_state() tells
  // the difference, which is why the two-host tests assert kListening after it.
  EXPECT_TRUE(engine.initialize());
  pn::close_socket(holder);
  EXPECT_EQ(engine.port_state(), PtpPortState::kFreerun);
  EXPECT_EQ(console->texts(),
            (std::vector<std::string>{"[KEL:PTP] ERROR: Failed to bind PTP port 320. Is macOS AVB (IOTimeSyncFamily) "
                                      "enabled? Disable it in Audio MIDI Setup to use Kelvane PTP without panics.",
                                      "[KEL:PTP] Failed to create sockets, running freerun"}));
}

TEST(PtpSyncNet, InterfaceBindingRefusesLoopbackAndUnknownNames) {
  std::string error;
  const int fd = pn::open_udp_socket(error);
  ASSERT_GE(fd, 0) << error;
  for (const char* name : {"", "lo", "lo0", "127.0.0.1", "nosuch9"}) EXPECT_FALSE(driver::bind_socket_to_interface(fd, name)) << name;
  EXPECT_FALSE(driver::bind_socket_to_interface(-1, "kel0"));
  // All the names were tried on this one socket, so a single check shows that no refused call left
  // it bound.
  EXPECT_EQ(bound_device(fd), "");
  pn::close_socket(fd);
  // Only loopback here: no wired interface to choose.
  EXPECT_EQ(driver::pick_wired_interface(), "");
}

// The far end of the two-host case: a master (priority1 128) that runs until its standard input
// closes. It must never have taken another clock as master.
TEST(PtpSyncPeerSide, ServesAsMasterUntilTold) {
  // A plain run of the binary reaches this test too; without the variable it would sit waiting for
  // a near end that does not exist.
  const char* mode = std::getenv("KEL_PTP_PEER_MODE");
  if (mode == nullptr || std::string(mode) != "1") GTEST_SKIP() << "runs only as the far end of the two-host case";
  ASSERT_TRUE(in_test_namespace());
  auto console = std::make_shared<test::CapturedPtpConsole>();
  PtpSync engine(PtpConfig{}, real_sockets(console));
  ASSERT_TRUE(engine.initialize());
  ASSERT_EQ(engine.port_state(), PtpPortState::kListening) << "sockets did not open";
  EXPECT_EQ(bound_device(engine.event_socket()), "kel1");
  ASSERT_TRUE(engine.start());
  // Covers the near end's longest waits, 10 s for the lock and 4 s for the finish, and still ends
  // this process if the near end dies without closing the pipe.
  const auto deadline = Clock::now() + std::chrono::seconds(14);
  bool closed = false;
  while (!closed && Clock::now() < deadline) {
    pollfd p{0, POLLIN, 0};
    // A closed pipe wakes poll() with a hang-up even though only POLLIN is requested. The read
    // then returns 0, while a byte of real data is dropped and the loop goes on.
    if (::poll(&p, 1, 20) > 0) {
      char c;
      closed = ::read(0, &c, 1) <= 0;
    }
  }
  engine.stop();
  EXPECT_TRUE(closed) << "the near end never closed the pipe";
  // stop() leaves the role as it was, so it can still be read here. This shows only the final
  // role; the console check below covers the whole run.
  EXPECT_TRUE(engine.is_master.load());
  EXPECT_EQ(console->count_prefix("[KEL:PTP] BMCA: Becoming SLAVE"), 0u);
}

TEST(PtpSyncNet, EnginesInTwoNamespacesSettleOnOneMasterAndTheSlaveLocks) {
  if (!in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
  // The link to the peer must exist before the near engine initializes, because that is when its
  // sockets are bound to kel0.
  test::PeerNamespace peer;
  ASSERT_GT(peer.holder(), 0);

  // This end is configured as the bridge configures it: "eth0" (the wired interface), priority1 255.
  auto console = std::make_shared<test::CapturedPtpConsole>();
  PtpSync near(PtpConfig{}, real_sockets(console));
  // The lower priority1 wins the election, so 255 against the far end's 128 settles the outcome
  // whatever the two identities are.
  near.set_priority1(255);
  ASSERT_TRUE(near.initialize());
  ASSERT_EQ(near.port_state(), PtpPortState::kListening) << "sockets did not open";
  EXPECT_EQ(bound_device(near.event_socket()), "kel0");
  EXPECT_EQ(bound_device(near.general_socket()), "kel0");
  EXPECT_EQ(multicast_interface(near.event_socket()), ipv4("10.77.0.1"));

  // Starts this same binary again in the peer namespace, limited to the far-end test and with its
  // mode variable set.
  test::FarEnd far(peer, "KEL_PTP_PEER_MODE", "PtpSyncPeerSide.ServesAsMasterUntilTold");
  ASSERT_TRUE(far.started());

  ASSERT_TRUE(near.start());
  const bool locked = wait_for([&] { return near.locked.load(); }, std::chrono::seconds(10));
  // These values are taken while the engine runs. It is then stopped before the far end is told to
  // finish: once the announces cease, a running engine could become master itself and spoil the
  // role checks below.
  const double offset = near.offset_ns.load();
  const uint64_t master = near.current_master();
  const uint32_t updates = near.servo_updates();
  near.stop();
  const bool far_ok = far.finish(std::chrono::seconds(4));

  EXPECT_FALSE(near.is_master.load());
  EXPECT_EQ(near.port_state(), PtpPortState::kSlave);
  // The top byte checked next does not tell the engines apart. Both are built from the same
  // default configuration, and changing priority1 afterwards leaves the identity alone, so the
  // near engine's own identity is ruled out here.
  EXPECT_NE(master, near.clock_identity());
  EXPECT_EQ(master >> 56, 0x80u) << "the far engine (priority1 128) is the master";
  // Exactly one such line means the engine chose its master once and did not switch back and
  // forth.
  EXPECT_EQ(console->count("[KEL:PTP] BMCA: Becoming SLAVE to " + std::to_string(master)), 1u);
  EXPECT_TRUE(locked) << "offset " << offset << " ns after " << updates << " exchanges";
  EXPECT_LT(std::abs(offset), 1000.0);
  // The lock takes four estimates in a row within the bound, so a locked engine cannot have made
  // fewer updates.
  EXPECT_GE(updates, 4u);
  EXPECT_TRUE(far_ok) << "the far end did not finish cleanly";
}

}  // namespace
}  // namespace kel
