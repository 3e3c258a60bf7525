/*
 * Exchanges a pseudo-random sample stream with a box over one UDP socket and has it checked at
 * both ends. The caller's thread posts the request and waits for the box's own verdict, while a
 * worker thread waits for a ready datagram naming the port to send to, streams the frames and
 * feeds what comes in to one verifier per channel. After the join the two verdicts are combined.
 * Generators and verifiers must both take their seeds from prbs_channel_seed, or the comparison
 * would fail.
 */
#include "panel/diagnostics/prbs_loopback_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/test_signal/prbs_generator.h"
#include "common/test_signal/prbs_verifier.h"
#include "observation/json_readers.h"
#include "panel/diagnostics/network_burst_probe.h"
#include "panel/diagnostics/probe_support.h"
#include "observation/box_http_client.h"
#include "observation/route_interface_binding.h"

namespace kel::driver::selftest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kReadyMagic[8] = {'K', 'E', 'L', 'P', 'B', 'S', 'R', 'D'};
constexpr char kStreamMagic[8] = {'K', 'E', 'L', 'P', 'B', 'S', '0', '1'};
constexpr uint32_t kMaxFramesPerDatagram = 64;

// The pointers are borrowed from run_prbs_loopback_probe, which keeps their targets alive and
// untouched until the join.
struct PrbsStream {
  int socket_fd = -1;
  in_addr_t box_address = 0;
  uint32_t frames = 0;
  uint16_t channels = 0;
  uint32_t seed = 0;
  const PrbsFrameObserver* observer = nullptr;
  std::vector<std::unique_ptr<PrbsVerifier>>* verifiers = nullptr;
  std::atomic<uint64_t> received_frames{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
};

void put32(uint8_t* at, uint32_t v) {
  v = htole32(v);
  std::memcpy(at, &v, 4);
}
void put16(uint8_t* at, uint16_t v) {
  v = htole16(v);
  std::memcpy(at, &v, 2);
}

// Sends and receives in one loop, which ends when the wanted number of frames has come in, after
// 1.6 s, or a short while after stop. With frames at 0 it ends at once.
void prbs_stream_loop(PrbsStream& s) {
  std::vector<PrbsGenerator> generators;
  // Each generator carries its state from one datagram to the next, so the sequence runs on
  // without a break at datagram bounds.
  for (uint16_t k = 0; k < s.channels; ++k) generators.emplace_back(prbs_channel_seed(s.seed, k), 48000);
  std::vector<uint8_t> out(24 + size_t(kMaxFramesPerDatagram) * s.channels * 4);
  std::vector<float> samples;
  std::vector<float> scratch(256);
  uint8_t in[4096];
  sockaddr_in target{};
  uint32_t sent_frames = 0, sequence = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(1600);
  std::optional<Clock::time_point> stop_seen;
  while (s.received_frames.load(std::memory_order_relaxed) < s.frames) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const bool ready = s.ready.load(std::memory_order_relaxed);
    if (s.stop.load(std::memory_order_acquire)) {
      if (!stop_seen) stop_seen = now;
      // Once the box is ready, frames may still be on their way and get 80 ms; before that only a
      // late ready datagram is waited for, for 25 ms.
      if (now - *stop_seen > std::chrono::milliseconds(ready ? 80 : 25)) break;
    }
    const bool streaming = ready && sent_frames < s.frames;
    // At most eight datagrams, 512 frames, go out before the socket is read again, so incoming
    // data does not pile up behind the sending.
    for (int d = 0; streaming && d < 8 && sent_frames < s.frames; ++d) {
      // The last datagram may be short: 100 frames go as 64 and 36.
      const uint32_t n = std::min(kMaxFramesPerDatagram, s.frames - sent_frames);
      std::memcpy(out.data(), kStreamMagic, 8);
      put32(out.data() + 8, sequence++);
      put16(out.data() + 12, static_cast<uint16_t>(n));
      put16(out.data() + 14, s.channels);
      put32(out.data() + 16, s.seed);
      put32(out.data() + 20, 0);
      float* body = reinterpret_cast<float*>(out.data() + 24);
      // Samples are interleaved: channel k begins at slot k and advances by the channel count.
      for (uint16_t k = 0; k < s.channels; ++k) generators[k].generate(body + k, n, s.channels);
      ::sendto(s.socket_fd, out.data(), 24 + size_t(n) * s.channels * 4, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&target), sizeof target);
      sent_frames += n;
    }
    if (wait_readable(s.socket_fd, streaming ? 1 : 10) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t got;
    do {
      got = ::recvfrom(s.socket_fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    } while (got < 0 && errno == EINTR);
    if (got < 24) continue;
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != s.box_address) continue;
    if (std::memcmp(in, kReadyMagic, 8) == 0) {
      // A repeated ready datagram must not redirect a stream already under way.
      if (ready) continue;
      const std::optional<uint16_t> port = read_prbs_ready(in, static_cast<size_t>(got));
      if (!port) continue;
      target.sin_family = AF_INET;
      target.sin_addr.s_addr = s.box_address;
      target.sin_port = htons(*port);
      s.ready.store(true, std::memory_order_relaxed);
      continue;
    }
    const uint16_t n = read_prbs_stream_frames(in, static_cast<size_t>(got), s.channels);
    if (n == 0) continue;
    const uint16_t channels = s.channels;
    // The copy gives the floats proper alignment, which the byte buffer does not promise.
    samples.resize(size_t(n) * channels);
    std::memcpy(samples.data(), in + 24, samples.size() * 4);
    if (*s.observer) (*s.observer)(samples.data(), n, channels);
    for (auto& v : *s.verifiers) v->capture(samples.data(), n, channels);
    s.received_frames.fetch_add(n, std::memory_order_relaxed);
  }
}

}  // namespace

std::optional<uint16_t> read_prbs_ready(const uint8_t* data, size_t size) {
  if (size < 24 || std::memcmp(data, kReadyMagic, 8) != 0) return std::nullopt;
  uint32_t port;
  std::memcpy(&port, data + 8, 4);
  port = le32toh(port);
  // The port travels in 32 bits; without the range test 65536 would be cut to 0.
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

uint16_t read_prbs_stream_frames(const uint8_t* data, size_t size, uint16_t channels) {
  if (size < 24 || std::memcmp(data, kStreamMagic, 8) != 0) return 0;
  uint16_t n, named;
  std::memcpy(&n, data + 12, 2);
  std::memcpy(&named, data + 14, 2);
  n = le16toh(n);
  named = le16toh(named);
  // Two channels of 64 frames need 24 + 64 * 2 * 4 = 536 bytes. Without the size test a truncated
  // datagram would make the caller copy past the received bytes.
  if (n == 0 || named != channels || size < 24 + size_t(n) * channels * 4) return 0;
  return n;
}

bool read_prbs_box_reply(const std::string& body, PrbsLoopbackResult& result) {
  const nlohmann::json reply = parse_json_object_or_empty(body);
  result.locked = json_member_bool_or(reply, "locked", false);
  result.compared = json_member_uint_or(reply, "compared", 0);
  result.errors = json_member_uint_or(reply, "errors", 0);
  result.box_slip = json_member_int_or(reply, "total_slip", json_member_int_or(reply, "slip", 0));
  return json_member_bool_or(reply, "ok", false) && result.locked && result.errors == 0 && result.box_slip == 0;
}

// Channel 0 keeps a nonzero seed as it is. The odd multiplier gives each channel a different value
// before the zero check. Zero is replaced because a shift-register generator would stay at zero:
// seed 0, channel 0 gives 44257.
uint32_t prbs_channel_seed(uint32_t seed, uint32_t channel) {
  const uint32_t s = seed ^ (channel * 0x9E3779B9u);
  return s == 0 ? 44257u + channel : s;
}

PrbsLoopbackResult run_prbs_loopback_probe(const BoxTarget& box, uint32_t frames, uint16_t channels, uint32_t seed,
                                           const PrbsFrameObserver& observer, const BoxPostHook& box_post) {
  PrbsLoopbackResult result;
  result.ip = box.ip;
  result.node = box.name;
  PrbsStream stream;
  uint16_t local_port = 0;
  if (!begin_probe(box, true, false, stream.socket_fd, local_port, result.skipped, result.ok)) return result;
  std::vector<std::unique_ptr<PrbsVerifier>> verifiers;
  for (uint16_t k = 0; k < channels; ++k) {
    verifiers.push_back(std::make_unique<PrbsVerifier>(false));
    verifiers.back()->start(k, prbs_channel_seed(seed, k), 48000);
  }
  stream.box_address = parse_ipv4_literal(box.ip).value_or(0);
  stream.frames = frames;
  stream.channels = channels;
  stream.seed = seed;
  stream.observer = &observer;
  stream.verifiers = &verifiers;
  std::thread thread(prbs_stream_loop, std::ref(stream));

  const std::string path = "/api/v1/probe?mode=prbs_loopback&target_port=" + std::to_string(local_port) +
                           "&frames=" + std::to_string(frames) + "&channels=" + std::to_string(channels) +
                           "&seed=" + std::to_string(seed);
  std::optional<HttpReply> reply = post_probe_request(box, path, 2500, box_post);
  stream.stop.store(true, std::memory_order_release);
  thread.join();
  ::close(stream.socket_fd);

  // An unreachable box does not fail this probe: reachability is judged by the preflight and burst.
  if (!probe_reply_usable(reply, true, result.skipped, result.ok)) return result;
  const bool box_ok = read_prbs_box_reply(reply->body, result);
  // Without a ready datagram nothing was streamed from here, so the box's word alone decides and
  // udp_closed_loop is not set.
  if (!stream.ready.load()) {
    result.ok = box_ok;
    return result;
  }
  result.udp_closed_loop = true;
  bool all_locked = stream.received_frames.load() > 0;
  for (auto& v : verifiers) {
    // The thread is joined, so nothing captures while the verifiers are drained and read. One
    // channel that did not lock or that slipped fails the whole probe.
    v->drain();
    result.host_rx_compared += v->compared();
    result.host_rx_errors += v->errors();
    result.host_rx_slip += v->total_slip();
    all_locked = all_locked && v->locked() && v->total_slip() == 0;
  }
  // box_ok was settled from the box's count alone, so adding ours now changes the reported number
  // and not that verdict.
  result.errors += result.host_rx_errors;
  result.ok = box_ok && result.host_rx_errors == 0 && all_locked && result.host_rx_slip == 0;
  return result;
}

}  // namespace kel::driver::selftest
