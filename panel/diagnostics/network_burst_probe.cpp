/*
 * Times and checks a burst of UDP datagrams that a box sends on request. run_network_burst_probe
 * opens a socket, starts a receiver thread, posts the request and, once that call returns, stops
 * and joins the thread before scoring what it gathered. The thread alone fills the lists, so they
 * need no lock, but they must not be read before the join. The functions that open the socket and
 * post the request also serve the PRBS loopback probe.
 */
#include "panel/diagnostics/network_burst_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/test_signal/prbs_generator.h"
#include "observation/json_readers.h"
#include "panel/diagnostics/probe_support.h"
#include "observation/box_http_client.h"
#include "observation/route_interface_binding.h"
#include "platform/net/udp_socket_options.h"

namespace kel::driver::selftest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProbeMagic[8] = {'K', 'E', 'L', 'P', 'R', 'O', 'B', 'E'};

// What the receiver thread fills; the caller reads the lists only after joining it.
struct BurstReceiver {
  int socket_fd = -1;
  uint32_t packets = 0;
  in_addr_t box_address = 0;  // network order; datagrams from elsewhere are ignored
  const std::vector<uint8_t>* payload = nullptr;
  std::vector<uint32_t> sequence;
  std::vector<double> gaps_us;
  std::atomic<int32_t> tos{-1};
  std::atomic<uint32_t> payload_errors{0};
  std::atomic<bool> stop{false};
  bool kernel_stamps = false;  // receive_time_ns is asked for on the socket

  // A datagram's arrival in ns: the kernel's stamp when the socket gives them (a datagram that
  // lacks one starts the gaps anew, since the two clocks do not compare), else the time now.
  std::optional<int64_t> arrival_ns(const platform::net::ReceivedDatagramInfo& info) const {
    if (kernel_stamps) return info.receive_time_ns != 0 ? std::optional<int64_t>(info.receive_time_ns) : std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
};

// Ends when as many datagrams have come as were asked for, 1.5 s after the start, or 80 ms after
// stop was first seen, so the caller's join returns in bounded time.
void burst_receiver_loop(BurstReceiver& r) {
  uint8_t buffer[2048];
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(1500);
  std::optional<Clock::time_point> stop_seen;
  std::optional<int64_t> previous_ns;
  while (r.sequence.size() < r.packets) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    if (r.stop.load(std::memory_order_acquire)) {
      // The reply can overtake datagrams still in flight or queued, and the grace period lets
      // those in. Its start is noted once, or it would begin again on every pass.
      if (!stop_seen) stop_seen = now;
      if (now - *stop_seen > std::chrono::milliseconds(80)) break;
    }
    if (wait_readable(r.socket_fd, 20) <= 0) continue;
    platform::net::ReceivedDatagramInfo info;
    if (platform::net::receive_datagram(r.socket_fd, buffer, sizeof buffer, info) !=
            platform::net::ReceiveStatus::kDatagram ||
        info.length == 0)
      continue;
    if (info.source_address != r.box_address) continue;
    if (info.tos >= 0) r.tos.store(info.tos, std::memory_order_relaxed);
    const std::optional<BurstDatagram> datagram = read_burst_datagram(buffer, info.length, *r.payload);
    if (!datagram) continue;
    // The kernel's receive stamp times the gap on the wire; a stamp taken here would add the time
    // this thread waited to run, which a loaded machine makes longer than any network stall.
    const std::optional<int64_t> arrival_ns = r.arrival_ns(info);
    // Stamps of 1000000 and 1250000 ns give a gap of 250 microseconds. The first datagram has no
    // predecessor, so n datagrams give at most n-1 gaps.
    if (previous_ns && arrival_ns) r.gaps_us.push_back(static_cast<double>(*arrival_ns - *previous_ns) / 1000.0);
    previous_ns = arrival_ns;
    r.sequence.push_back(datagram->sequence);
    // A damaged datagram still counts as received; it adds one error however many of its bytes
    // differ.
    if (!datagram->payload_matches) r.payload_errors.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// The descriptor stays local until every step has succeeded, and each failing step after its
// creation closes it; on success the caller owns it and must close it.
bool open_probe_socket(const BoxTarget& box, bool send_buffer, bool receive_tos, int& socket_fd, uint16_t& port,
                       std::string* error) {
  if (error) error->clear();
  socket_fd = -1;
  port = 0;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = "socket_failed";
    return false;
  }
  // A larger receive buffer holds datagrams while the receiver thread waits to run. The results of
  // these options are not checked, so a refused one leaves the system's setting in force.
  const int size = 262144, on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (send_buffer) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (receive_tos) ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  if (bind_to_route_interface(fd, box.ip, 0, true) != 0) {
    ::close(fd);
    if (error) *error = "bind_failed";
    return false;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    ::close(fd);
    if (error) *error = "getsockname_failed";
    return false;
  }
  socket_fd = fd;
  port = ntohs(local.sin_port);
  return true;
}

// On success skipped and ok are left as they were, and the open socket is the caller's to close.
bool begin_probe(const BoxTarget& box, bool send_buffer, bool receive_tos, int& socket_fd, uint16_t& port,
                 std::string& skipped, bool& ok) {
  std::string error;
  if (box.no_local_address) {
    skipped = "no_local_address";
  } else if (!open_probe_socket(box, send_buffer, receive_tos, socket_fd, port, &error)) {
    skipped = error.empty() ? "socket_failed" : error;
  } else {
    return true;
  }
  ok = false;
  return false;
}

std::optional<BurstDatagram> read_burst_datagram(const uint8_t* data, size_t size,
                                                 const std::vector<uint8_t>& payload) {
  if (size < 24 || std::memcmp(data, kProbeMagic, 8) != 0) return std::nullopt;
  BurstDatagram datagram;
  uint32_t sequence;
  std::memcpy(&sequence, data + 8, 4);
  datagram.sequence = le32toh(sequence);
  // A payload of 1000 bytes against a datagram of 524 compares the first 500; a bare head compares
  // nothing and matches.
  const size_t compare = std::min(payload.size(), size - 24);
  datagram.payload_matches = compare == 0 || std::memcmp(data + 24, payload.data(), compare) == 0;
  return datagram;
}

uint32_t burst_reply_sent(const std::string& body, uint32_t packets) {
  uint64_t sent = json_member_uint_or(parse_json_object_or_empty(body), "sent", packets);
  // A zero would make score_burst find no loss even when nothing came.
  if (sent == 0) sent = packets;
  return static_cast<uint32_t>(std::min<uint64_t>(sent, UINT32_MAX));
}

std::vector<uint8_t> burst_probe_payload(uint32_t payload_bytes) {
  // Without this test the unsigned subtraction below would wrap to a huge size. For 1027 bytes it
  // leaves 1003: 250 floats and three zero bytes.
  if (payload_bytes <= 24) return {};
  std::vector<uint8_t> payload(payload_bytes - 24, 0);
  uint32_t state = PrbsGenerator::initial_state(PrbsGenerator::kDefaultSeed);
  for (size_t slot = 0; slot < payload.size() / 4; ++slot) {
    state = PrbsGenerator::step(state);
    const float sample = PrbsGenerator::sample_of(state);
    std::memcpy(payload.data() + slot * 4, &sample, 4);
  }
  return payload;
}

std::optional<HttpReply> post_probe_request(const BoxTarget& box, const std::string& path, int timeout_ms,
                                            const BoxPostHook& box_post) {
  if (box_post) return box_post(box, box.port, path, timeout_ms);
  return http_request("POST", box.ip, box.port, path, timeout_ms, "", 4194304);
}

// For 1, 2, 5, 3, 4, 6 the result is 2, for the 3 and the 4. Missing numbers do not count, nor
// does a repeat of the highest.
uint32_t count_out_of_order(const std::vector<uint32_t>& sequence) {
  uint32_t count = 0;
  if (sequence.empty()) return 0;
  uint32_t highest = sequence.front();
  for (size_t i = 1; i < sequence.size(); ++i) {
    if (sequence[i] < highest) ++count;
    highest = std::max(highest, sequence[i]);
  }
  return count;
}

void score_burst(NetworkBurstResult& result, uint32_t sent, const std::vector<uint32_t>& sequence,
                 const std::vector<double>& gaps_us, uint32_t payload_errors, int32_t tos) {
  result.sent = sent;
  result.received = static_cast<uint32_t>(sequence.size());
  // More datagrams can arrive than the box says it sent, and the unsigned difference would then
  // wrap.
  result.lost = result.received >= result.sent ? 0 : result.sent - result.received;
  result.out_of_order = count_out_of_order(sequence);
  result.payload_bit_errors = payload_errors;
  if (!gaps_us.empty()) {
    result.gap_p50_us = percentile(gaps_us, 0.5);
    result.gap_p99_us = percentile(gaps_us, 0.99);
    result.gap_p999_us = percentile(gaps_us, 0.999);
    result.gap_max_us = *std::max_element(gaps_us.begin(), gaps_us.end());
  }
  result.rx_tos = tos;
  // DSCP 46 sits in the upper six bits of the TOS byte, 46 * 4 = 184; the lower two are ECN and
  // may change on the way. A TOS of 185 passes, -1 does not.
  result.ef_preserved = (result.rx_tos & ~3) == 184;
  // The marking is reported without affecting ok; a single gap above 15 ms does fail the burst.
  result.ok = result.received > 0 && result.lost == 0 && result.out_of_order == 0 && result.payload_bit_errors == 0 &&
              result.gap_max_us <= 15000.0;
}

NetworkBurstResult run_network_burst_probe(const BoxTarget& box, uint32_t packets, uint32_t payload_bytes,
                                           const BoxPostHook& box_post, uint32_t pace_us) {
  NetworkBurstResult result;
  result.ip = box.ip;
  result.node = box.name;
  BurstReceiver receiver;
  uint16_t local_port = 0;
  if (!begin_probe(box, false, true, receiver.socket_fd, local_port, result.skipped, result.ok)) return result;
  const std::optional<uint32_t> box_address = parse_ipv4_literal(box.ip);
  receiver.box_address = box_address.value_or(0);
  receiver.kernel_stamps = platform::net::enable_receive_time_ns(receiver.socket_fd);
  const std::vector<uint8_t> payload = burst_probe_payload(payload_bytes);
  receiver.payload = &payload;
  receiver.packets = packets;
  receiver.sequence.reserve(packets);
  receiver.gaps_us.reserve(packets);
  // Started before the request so that the first datagrams find a reader; everything the thread
  // uses has to be set by now.
  std::thread thread(burst_receiver_loop, std::ref(receiver));

  const uint32_t pace = std::clamp<uint32_t>(pace_us, 50, 5000);
  const std::string path = "/api/v1/probe?mode=udp_echo&target_port=" + std::to_string(local_port) +
                           "&packets=" + std::to_string(packets) + "&payload_bytes=" + std::to_string(payload_bytes) +
                           "&dscp=46&pace_us=" + std::to_string(pace);
  std::optional<HttpReply> reply = post_probe_request(box, path, 2000, box_post);
  // The order matters: stop ends the thread early, the join makes its lists readable, and only
  // then may the descriptor be closed, since its number could be reused while the thread still
  // reads.
  receiver.stop.store(true, std::memory_order_release);
  thread.join();
  ::close(receiver.socket_fd);

  if (!probe_reply_usable(reply, false, result.skipped, result.ok)) return result;
  score_burst(result, burst_reply_sent(reply->body, packets), receiver.sequence, receiver.gaps_us,
              receiver.payload_errors.load(), receiver.tos.load());
  return result;
}

}  // namespace kel::driver::selftest
