// The bridge on real UDP sockets against a stand-in mixer server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "common/wire/node_status_datagram.h"
#include "driver/bridge/network_bridge.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

using Clock = std::chrono::steady_clock;

// The bridge sends to the first port and receives on the second.
constexpr uint16_t kServerPort = 6230;
constexpr uint16_t kBridgePort = 6231;

// A UDP socket on address:port (127.0.0.1 unless given) standing in for the mixer server.
class FakeServer {
 public:
  explicit FakeServer(uint16_t port, uint32_t address = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    // A failed socket or bind is only recorded here; the tests assert bound() before they rely on
    // the server.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~FakeServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // The next datagram within timeout; empty when none came.
  std::vector<uint8_t> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both give an empty result.
    if (::poll(&p, 1, int(timeout.count())) <= 0) return {};
    // Larger than any UDP payload over IPv4, so a datagram is never cut short.
    std::vector<uint8_t> b(65536);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  // The next status datagram within timeout, skipping audio; empty when none came.
  std::vector<uint8_t> receive_status(std::chrono::milliseconds timeout) {
    // One deadline covers the whole search, so a steady flow of audio cannot extend the wait.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto d = receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      // Length alone tells a status datagram from the rest.
      if (d.size() == kNodeStatusSize) return d;
    }
    return {};
  }
  // Sends from the bound socket, so the bridge sees this server's address and port as the source.
  void send_to(const std::vector<uint8_t>& d, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool tcp_port_open(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

struct NetRig {
  test::FakeClock clock;
  test::TempDir dir;
  test::CapturedLog log;
  // Declared last and so destroyed first: the bridge uses the clock, the directory and the log
  // above until it is gone.
  std::unique_ptr<NetworkBridge> bridge;

  NetRig() {
    NetworkBridgeCollaborators c;
    // The bridge's time stands still until a test advances it, while the sockets run in real time.
    // The lambda captures this, so the rig must stay where it was built.
    c.clock = [this] { return clock.now_ns(); };
    // These paths lie in the temporary directory, which keeps the tests apart from files of the
    // machine.
    c.rx_depth_path = dir.file("kel_rx_depth");
    c.node_uid_path = dir.file("node_uid");
    c.driver_config_path = dir.file("driver_config.json");
    c.realtime = false;
    bridge = std::make_unique<NetworkBridge>(log.log(), c);
  }
  static BridgeConfig config(uint32_t channels) {
    BridgeConfig c;
    c.server_ip = "127.0.0.1";
    c.server_port = kServerPort;
    c.local_port = kBridgePort;
    c.channels = channels;
    c.beacon_port = 0;
    return c;
  }
};

TEST(NetworkBridgeNet, StatusAtStartEveryFiveSecondsAndGoodbyeAtStop) {
  FakeServer server(kServerPort);
  ASSERT_TRUE(server.bound());
  NetRig rig;
  ASSERT_TRUE(rig.bridge->start(NetRig::config(8))) << rig.bridge->start_trace();
  EXPECT_EQ(rig.bridge->bound_port(), kBridgePort);

  auto first = server.receive_status(std::chrono::milliseconds(1000));
  ASSERT_EQ(first.size(), kNodeStatusSize);
  NodeStatusReading s = parse_node_status(first.data(), first.size());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.record.flags & kNodeStatusFlagGoodbye, 0);
  EXPECT_EQ(s.record.receive_port.load(), kBridgePort);
  // 200 ms of real time pass but the fake clock has not moved, so no further status may come.
  EXPECT_TRUE(server.receive_status(std::chrono::milliseconds(200)).empty());

  // Exactly five seconds on the fake clock makes the next status due.
  rig.clock.advance_ns(5'000'000'000ull);
  auto periodic = server.receive_status(std::chrono::milliseconds(1000));
  ASSERT_EQ(periodic.size(), kNodeStatusSize);
  EXPECT_EQ(parse_node_status(periodic.data(), periodic.size()).record.flags & kNodeStatusFlagGoodbye, 0);

  rig.bridge->stop();
  auto goodbye = server.receive_status(std::chrono::milliseconds(1000));
  ASSERT_EQ(goodbye.size(), kNodeStatusSize);
  EXPECT_EQ(parse_node_status(goodbye.data(), goodbye.size()).record.flags & kNodeStatusFlagGoodbye,
            kNodeStatusFlagGoodbye);
}

TEST(NetworkBridgeNet, AudioLoopedBackByTheServerReturnsBitExact) {
  FakeServer server(kServerPort);
  ASSERT_TRUE(server.bound());
  NetRig rig;
  constexpr uint32_t kChannels = 8;
  constexpr uint32_t kFrames = 64;
  constexpr uint32_t kBlocks = 40;
  ASSERT_TRUE(rig.bridge->start(NetRig::config(kChannels))) << rig.bridge->start_trace();

  std::vector<float> sent(size_t(kBlocks) * kFrames * kChannels);
  // The magnitudes rise from 0.00001 to about 0.2 and every third sample is negative, so a block
  // lost, repeated or moved to another place changes the comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = float(i + 1) * 1e-5f * ((i % 3) ? 1.0f : -1.0f);

  // The server echoes every audio datagram to the bridge's receive port, from its own port.
  std::atomic<bool> echoing{true};
  // The 20 ms timeout lets the thread look at echoing again when no traffic comes.
  std::thread echo([&] {
    while (echoing.load()) {
      auto d = server.receive(std::chrono::milliseconds(20));
      // Echoes only datagrams longer than the 32-byte audio header that carry two bytes of its
      // magic, which leaves the status datagrams out.
      if (d.size() > 32 && d[0] == '2' && d[3] == 'K') server.send_to(d, kBridgePort);
    }
  });
  for (uint32_t b = 0; b < kBlocks; ++b) {
    ASSERT_TRUE(rig.bridge->push_audio(sent.data() + size_t(b) * kFrames * kChannels, kFrames, kChannels));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // All 40 * 64 * 8 = 20480 samples must have come back before the pulls start; an earlier pull
  // could find less than a full block.
  while (rig.bridge->counters().rx_written_samples < sent.size() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(rig.bridge->counters().rx_written_samples, sent.size());

  std::vector<float> received(sent.size());
  for (uint32_t b = 0; b < kBlocks; ++b)
    ASSERT_TRUE(rig.bridge->pull_audio(received.data() + size_t(b) * kFrames * kChannels, kFrames, kChannels));
  // Compares bits, which is stricter than float equality: 0.0 and -0.0 would count as different.
  EXPECT_EQ(std::memcmp(received.data(), sent.data(), sent.size() * sizeof(float)), 0);
  echoing.store(false);
  echo.join();
  rig.bridge->stop();
  // Each block of 64 frames and 8 channels, 2048 bytes of samples, leaves as two datagrams, so 40
  // blocks make 80.
  EXPECT_EQ(rig.bridge->counters().tx_packets, kBlocks * 2);
  EXPECT_EQ(rig.bridge->counters().foreign_datagrams, 0u);
}

TEST(NetworkBridgeNet, ServerHeardFromAnyPortAndAThirdAddressIsNot) {
  FakeServer ephemeral(kServerPort + 10);            // the server's address, another port
  FakeServer stranger(kServerPort, 0x7F000002);      // 127.0.0.2
  ASSERT_TRUE(ephemeral.bound() && stranger.bound());
  NetRig rig;
  ASSERT_TRUE(rig.bridge->start(NetRig::config(2))) << rig.bridge->start_trace();
  AudioDatagramHeader h{};
  h.magic = kAudioMagicKel2;
  h.version = 1;
  h.channels = 2;
  h.frames = 4;
  // A 32-byte header and 4 frames * 2 channels * 4 bytes = 32 bytes of silent samples, so the
  // datagram is well formed and only its source can get it refused.
  std::vector<uint8_t> d(32 + 32, 0);
  std::memcpy(d.data(), &h, 32);
  stranger.send_to(d, kBridgePort);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (rig.bridge->counters().foreign_datagrams == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Settled before the second datagram is sent, so each counter change belongs to one known
  // sender. Both waits share the same two-second deadline.
  EXPECT_EQ(rig.bridge->counters().foreign_datagrams, 1u);
  EXPECT_EQ(rig.bridge->counters().rx_packets, 0u);
  ephemeral.send_to(d, kBridgePort);
  while (rig.bridge->counters().rx_packets == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(rig.bridge->counters().rx_packets, 1u);
  EXPECT_EQ(rig.bridge->counters().foreign_datagrams, 1u);
}

TEST(NetworkBridgeNet, PortHeldWithoutReuseFailsTheStartWithItsNumber) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kBridgePort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // The holder does not set SO_REUSEADDR, so the bridge's bind to the same port fails whatever
  // options its own socket uses.
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  NetRig rig;
  BridgeConfig config = NetRig::config(2);
  // Replaces the 0 of the shared configuration, so that the checks after the failed start have a
  // beacon to look at.
  config.beacon_port = 6163;
  EXPECT_FALSE(rig.bridge->start(config));
  const std::string trace = rig.bridge->start_trace();
  EXPECT_NE(trace.find("bind="), std::string::npos) << trace;
  // The trace is in Russian. It must carry the errno value of the failed bind and end with the
  // port number, here 6231.
  EXPECT_NE(trace.find("ОТКАЗ errno=" + std::to_string(EADDRINUSE)), std::string::npos) << trace;
  EXPECT_EQ(trace.substr(trace.size() - std::string(" порт=6231").size()), " порт=6231");
  // Nothing the failed start began is left running: no IPC port, no beacon.
  EXPECT_TRUE(rig.bridge->has_beacon());
  EXPECT_FALSE(rig.bridge->beacon_running());
  EXPECT_FALSE(tcp_port_open(5105));
  ::close(holder);
}

TEST(NetworkBridgeNet, IpcPortTakenIsLoggedAndTheBridgeRunsWithoutIt) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;  // earlier tests may leave connections to the port in TIME_WAIT
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5105);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  // On Linux two sockets that both set SO_REUSEADDR can bind the same TCP port as long as neither
  // listens. Listening makes the bridge's bind fail in any case.
  ASSERT_EQ(::listen(holder, 1), 0);
  NetRig rig;
  // Losing the IPC port is not fatal, unlike losing the UDP receive port: the start still
  // succeeds.
  ASSERT_TRUE(rig.bridge->start(NetRig::config(2))) << rig.bridge->start_trace();
  bool logged = false;
  for (const auto& line : rig.log.lines())
    logged = logged || line.rfind("[KelvaneBridge] IPC port 5105 not served: bind 127.0.0.1:5105: ", 0) == 0;
  EXPECT_TRUE(logged);
  rig.bridge->stop();
  ::close(holder);
}

}  // namespace
}  // namespace kel::driver
