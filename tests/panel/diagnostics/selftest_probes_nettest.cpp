/*
 * Runs the burst and PRBS probes against a box scripted in the test, over real UDP sockets on
 * loopback. A post hook plays the box: it reads the probe's receiving port from target_port in the
 * request path, sends datagrams there and then returns the HTTP reply. The burst hook only sends,
 * while the loop hook first announces a port and then sends back the stream it receives. The box's
 * sockets live only inside the hook call, so the traffic has to happen before the reply is
 * returned. Order counting, scoring and channel seeds are tested directly, without sockets.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_signal/prbs_generator.h"
#include "panel/diagnostics/network_burst_probe.h"
#include "panel/diagnostics/prbs_loopback_probe.h"

namespace kel::driver::selftest {
namespace {

// A UDP socket of the scripted box, bound to address (port 0 picks one).
struct BoxSocket {
  int fd = -1;
  uint16_t port = 0;
  explicit BoxSocket(const char* address, int tos = -1) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Set before the first send so that each datagram carries the mark; -1 leaves the system's
    // default.
    if (tos >= 0) ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The system chose the port during bind, so it has to be read back before it can be announced
    // to the probe.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // The object owns fd. A copy would close the same descriptor twice, so use it in place.
  ~BoxSocket() { ::close(fd); }
  void send_to(uint16_t to_port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons(to_port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

// 12 is the length of "target_port=", and stoul stops at the & that follows the digits. The path
// must contain the parameter.
uint16_t target_port(const std::string& path) {
  const size_t at = path.find("target_port=");
  return static_cast<uint16_t>(std::stoul(path.substr(at + 12)));
}

std::vector<uint8_t> probe_datagram(uint32_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> d(24 + payload.size(), 0);
  std::memcpy(d.data(), "KELPROBE", 8);
  // Copies in the host's byte order, which matches the little-endian word of the head on
  // little-endian machines.
  std::memcpy(d.data() + 8, &seq, 4);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(d.data() + 24, payload.data(), payload.size());
  return d;
}

// The address matters, as the probe counts datagrams from it and not those from 127.0.0.2. The
// port is not contacted, because the probe calls here all pass a hook.
const BoxTarget kBox{"127.0.0.1", "box-a", 5106, false};

// A box that sends the given sequence numbers with the probe payload (optionally damaged), and
// more datagrams from a third address, then answers with status.
BoxPostHook burst_box(std::vector<uint32_t> sequence, int status, int tos, std::string* seen_path = nullptr,
                      bool damage_payload = false, bool third_party = false) {
  // The copy capture takes the seen_path pointer and not the string, so that string must outlive
  // the probe call.
  return [=](const BoxTarget&, uint16_t, const std::string& path, int) -> std::optional<HttpReply> {
    if (seen_path) *seen_path = path;
    BoxSocket box("127.0.0.1", tos);
    BoxSocket other("127.0.0.2", tos);
    std::vector<uint8_t> payload = burst_probe_payload(1184);
    if (damage_payload) payload[100] ^= 1;
    const uint16_t port = target_port(path);
    for (uint32_t seq : sequence) box.send_to(port, probe_datagram(seq, payload));
    // Well-formed datagrams whose only strange traits are the sender and the high numbers.
    // Counting them would make received 18 instead of 8.
    if (third_party)
      for (uint32_t seq = 100; seq < 110; ++seq) other.send_to(port, probe_datagram(seq, payload));
    // Status 0 stands for a box that never replied. The datagrams are already sent by now, so the
    // probe has to drop what it received.
    if (status == 0) return std::nullopt;
    return HttpReply{status, "{\"sent\":" + std::to_string(sequence.size()) + "}"};
  };
}

TEST(BurstProbe, OrderTable) {
  EXPECT_EQ(count_out_of_order({0, 1, 3, 2, 4}), 1u);
  // A number is out of order when it is below the highest one seen before it: after 5, each of 1,
  // 2 and 3 is late, which gives 3. A repeated number is not counted.
  EXPECT_EQ(count_out_of_order({0, 5, 1, 2, 3}), 3u);
  EXPECT_EQ(count_out_of_order({0, 0, 1}), 0u);
  EXPECT_EQ(count_out_of_order({}), 0u);
}

TEST(BurstProbe, GapLimitIsInclusive) {
  NetworkBurstResult a, b;
  // 184 is DSCP 46 shifted past the two ECN bits (46 * 4). The two results differ only in the gap,
  // 15000.0 against 15000.5 us.
  score_burst(a, 2, {0, 1}, {15000.0}, 0, 184);
  score_burst(b, 2, {0, 1}, {15000.5}, 0, 184);
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(b.ok);
  NetworkBurstResult one;
  // A single datagram has no gap, so the empty list must score as 0 and pass. The unknown marking
  // (-1) clears ef_preserved but leaves ok true.
  score_burst(one, 1, {0}, {}, 0, -1);
  EXPECT_TRUE(one.ok);
  EXPECT_EQ(one.gap_max_us, 0.0);
  EXPECT_FALSE(one.ef_preserved);
}

TEST(BurstProbe, CleanBurstWithMarkingKeptAndOutsideDatagramsIgnored) {
  std::string path;
  // 0xB9 is 184 + 1: DSCP 46 in the upper six bits and a 1 in the ECN bits. ef_preserved must
  // ignore the lower two bits.
  const NetworkBurstResult r = run_network_burst_probe(kBox, 8, 1184, burst_box({0, 1, 2, 3, 4, 5, 6, 7}, 200, 0xB9, &path, false, true), 333);
  EXPECT_EQ(r.skipped, "");
  EXPECT_EQ(r.sent, 8u);
  EXPECT_EQ(r.received, 8u);
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(r.payload_bit_errors, 0u);
  EXPECT_EQ(r.rx_tos, 0xB9);
  EXPECT_TRUE(r.ef_preserved);
  // The scripted box sends back to back, but a loaded machine may deschedule the sender or the
  // receiver for longer than the gap limit; the limit itself is judged in GapLimitIsInclusive.
  // Here nothing but such a gap may fail the burst.
  EXPECT_EQ(r.ok, r.gap_max_us <= 15000.0) << r.gap_max_us;
  EXPECT_NE(path.find("/api/v1/probe?mode=udp_echo&target_port="), std::string::npos);
  EXPECT_NE(path.find("&packets=8&payload_bytes=1184&dscp=46&pace_us=333"), std::string::npos) << path;
}

TEST(BurstProbe, LossReorderDamageAndStrippedMarking) {
  // Six packets are asked for but the box reports five, and sent follows the box. The flipped
  // payload bit is in each datagram, hence five errors.
  const NetworkBurstResult r = run_network_burst_probe(kBox, 6, 1184, burst_box({0, 1, 3, 2, 4}, 200, 0, nullptr, true), 333);
  EXPECT_EQ(r.sent, 5u);
  EXPECT_EQ(r.received, 5u);
  EXPECT_EQ(r.out_of_order, 1u);
  EXPECT_EQ(r.payload_bit_errors, 5u);
  EXPECT_EQ(r.rx_tos, 0);
  EXPECT_FALSE(r.ef_preserved);
  EXPECT_FALSE(r.ok);
}

TEST(BurstProbe, RepliesOtherThanSuccess) {
  // 404 and 503 both read as firmware without the probe and do not fail the result; a box playing
  // audio, a server error and a missing reply do.
  struct Case {
    int status;
    const char* skipped;
    bool ok;
  };
  for (const Case& c : {Case{404, "unsupported_firmware", true}, Case{503, "unsupported_firmware", true},
                        Case{409, "audio_active", false}, Case{500, "probe_http_500", false}, Case{0, "box_offline", false}}) {
    const NetworkBurstResult r = run_network_burst_probe(kBox, 4, 1184, burst_box({0, 1, 2, 3}, c.status, 0xB8), 333);
    EXPECT_EQ(r.skipped, c.skipped) << c.status;
    EXPECT_EQ(r.ok, c.ok) << c.status;
    EXPECT_EQ(r.received, 0u) << c.status;  // counters stay 0 even when datagrams arrived
  }
}

TEST(BurstProbe, PaceIsClampedAndABoxWithoutLocalAddressIsNotAsked) {
  std::string path;
  // 404 ends the probe right after its request, so the path is all this needs. The pace is held
  // between 50 and 5000 us: 10 is raised and 20000 is lowered.
  run_network_burst_probe(kBox, 1, 24, burst_box({}, 404, 0, &path), 10);
  EXPECT_NE(path.find("pace_us=50"), std::string::npos) << path;
  run_network_burst_probe(kBox, 1, 24, burst_box({}, 404, 0, &path), 20000);
  EXPECT_NE(path.find("pace_us=5000"), std::string::npos) << path;
  bool asked = false;
  // Only the flag differs from kBox, whose address is reachable, so the flag alone must keep the
  // probe from asking.
  BoxTarget far = kBox;
  far.no_local_address = true;
  const NetworkBurstResult r = run_network_burst_probe(far, 4, 1184, [&](const BoxTarget&, uint16_t, const std::string&, int) {
    asked = true;
    return std::optional<HttpReply>();
  }, 333);
  EXPECT_FALSE(asked);
  EXPECT_EQ(r.skipped, "no_local_address");
  EXPECT_FALSE(r.ok);
}

// A box that announces ready_ports in KELPBSRD datagrams, then returns what it receives (after
// the given change), and answers with body.
struct LoopBox {
  // 32-bit values, so that a list can also hold numbers that are no port, such as 70000.
  std::vector<uint32_t> ready_ports = {0};  // 0 is replaced by the box socket's port
  bool flip_sample = false;
  bool three_channels = false;
  // When false, the box skips the return loop too, and only its HTTP reply is left to judge.
  bool send_ready = true;
  std::string body = "{\"ok\":true,\"locked\":true,\"compared\":4096,\"errors\":0}";
};

// The hook holds a copy of spec, so later changes to the caller's LoopBox do not reach it.
BoxPostHook loop_box(const LoopBox& spec) {
  return [spec](const BoxTarget&, uint16_t, const std::string& path, int) -> std::optional<HttpReply> {
    BoxSocket box("127.0.0.1");
    const uint16_t port = target_port(path);
    if (spec.send_ready) {
      for (uint32_t p : spec.ready_ports) {
        std::vector<uint8_t> ready(24, 0);
        std::memcpy(ready.data(), "KELPBSRD", 8);
        const uint32_t value = p == 0 ? box.port : p;
        std::memcpy(ready.data() + 8, &value, 4);
        box.send_to(port, ready);
      }
    }
    uint8_t buffer[4096];
    int returned = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    // Returns datagrams until 100 ms pass without one, or 800 ms in all. The reply waits for this
    // loop, so a probe that never streams costs only the one 100 ms poll.
    while (spec.send_ready && std::chrono::steady_clock::now() < until) {
      pollfd pfd{box.fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) break;
      const ssize_t n = ::recv(box.fd, buffer, sizeof buffer, 0);
      if (n < 24) continue;
      std::vector<uint8_t> back(buffer, buffer + n);
      // Flips the lowest bit of sample 30 in the fifth datagram; with two channels that is channel
      // 0 of frame 15. The datagram must be longer than 24 + 120 = 144 bytes.
      if (spec.flip_sample && ++returned == 5) back[24 + 4 * 30] ^= 0x01;  // well after the lock
      if (spec.three_channels) {
        const uint16_t three = 3;
        // Changes only the channel count at byte 14; the samples stay as they came.
        std::memcpy(back.data() + 14, &three, 2);
      }
      box.send_to(port, back);
    }
    return HttpReply{200, spec.body};
  };
}

TEST(PrbsProbe, ReturnedStreamIsCheckedBitForBit) {
  LoopBox spec;
  spec.ready_ports = {0, 70000, 0};  // a second ready is ignored once streaming
  const PrbsLoopbackResult r = run_prbs_loopback_probe(kBox, 4096, 2, 0x12345678, {}, loop_box(spec));
  EXPECT_EQ(r.skipped, "");
  EXPECT_TRUE(r.udp_closed_loop);
  EXPECT_TRUE(r.locked);
  // 4096 frames * 2 channels = 8192 samples, of which up to 191 may go uncompared.
  EXPECT_GT(r.host_rx_compared, 2u * 4000);
  EXPECT_EQ(r.host_rx_errors, 0u);
  EXPECT_EQ(r.host_rx_slip, 0);
  EXPECT_TRUE(r.ok);
}

TEST(PrbsProbe, ReadyPortsOutOfRangeAreIgnoredUntilAValidOne) {
  LoopBox spec;
  spec.ready_ports = {0};
  LoopBox bad = spec;
  // Cut to 16 bits, 70000 would become port 4464, so the range has to be checked on the full word.
  bad.ready_ports = {70000};
  const PrbsLoopbackResult ignored = run_prbs_loopback_probe(kBox, 512, 2, 0x12345678, {}, loop_box(bad));
  EXPECT_FALSE(ignored.udp_closed_loop);
  EXPECT_TRUE(ignored.ok);  // follows the box's reply alone
  LoopBox later = spec;
  // A rejected ready must not end the wait for a good one.
  later.ready_ports = {70000, 0};
  const PrbsLoopbackResult r = run_prbs_loopback_probe(kBox, 512, 2, 0x12345678, {}, loop_box(later));
  EXPECT_TRUE(r.udp_closed_loop);
}

TEST(PrbsProbe, FlippedSampleFailsTheHostCheck) {
  LoopBox spec;
  spec.flip_sample = true;
  const PrbsLoopbackResult r = run_prbs_loopback_probe(kBox, 4096, 2, 0x12345678, {}, loop_box(spec));
  EXPECT_TRUE(r.udp_closed_loop);
  EXPECT_GT(r.host_rx_errors, 0u);
  // The box's body reports 0 errors, so the total here comes from the host's own check.
  EXPECT_EQ(r.errors, r.host_rx_errors);
  EXPECT_FALSE(r.ok);
}

TEST(PrbsProbe, ThreeChannelDatagramsAreNotCounted) {
  LoopBox spec;
  spec.three_channels = true;
  const PrbsLoopbackResult r = run_prbs_loopback_probe(kBox, 1024, 2, 0x12345678, {}, loop_box(spec));
  EXPECT_TRUE(r.udp_closed_loop);
  EXPECT_EQ(r.host_rx_compared, 0u);
  EXPECT_FALSE(r.ok);  // ready but nothing came back
}

TEST(PrbsProbe, BoxReplyRules) {
  LoopBox slip;
  slip.send_ready = false;
  slip.body = "{\"ok\":true,\"locked\":true,\"errors\":0,\"slip\":5}";
  PrbsLoopbackResult r = run_prbs_loopback_probe(kBox, 512, 2, 0x12345678, {}, loop_box(slip));
  EXPECT_EQ(r.box_slip, 5);
  EXPECT_FALSE(r.ok);
  // A body without ok counts as failed, even with a lock and no errors.
  LoopBox no_ok = slip;
  no_ok.body = "{\"locked\":true,\"errors\":0}";
  EXPECT_FALSE(run_prbs_loopback_probe(kBox, 512, 2, 0x12345678, {}, loop_box(no_ok)).ok);
  r = run_prbs_loopback_probe(kBox, 512, 2, 0x12345678, {},
                              [](const BoxTarget&, uint16_t, const std::string&, int) { return std::optional<HttpReply>(); });
  // A box that does not answer passes here, whereas the burst probe fails the same case.
  EXPECT_EQ(r.skipped, "box_offline");
  EXPECT_TRUE(r.ok);
}

TEST(PrbsProbe, ChannelSeeds) {
  // Channel 0 uses the base seed itself. Channel 1 XORs it with 0x9E3779B9, and the generator
  // keeps the lower 31 bits as its state.
  EXPECT_EQ(prbs_channel_seed(0x12345678, 0), 0x12345678u);
  EXPECT_EQ(PrbsGenerator::initial_state(prbs_channel_seed(0x12345678, 1)), (0x12345678u ^ 0x9E3779B9u) & 0x7FFFFFFFu);
  // The XOR gives 0 for this seed. A shift register that starts at 0 never leaves it, so a fixed
  // seed takes its place.
  EXPECT_EQ(prbs_channel_seed(0x9E3779B9u, 1), 44258u);
}

}  // namespace
}  // namespace kel::driver::selftest
