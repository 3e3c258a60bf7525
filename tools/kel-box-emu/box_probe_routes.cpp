/*
 * Answers a probe request by running a whole UDP exchange with the asking host before it returns
 * the JSON verdict. box_probe_reply picks the mode, and the chosen probe validates its query,
 * binds a socket of its own to the box's address and talks to the peer. One probe sends a paced
 * burst and leaves the judging to the host; the other feeds the host's stream to one verifier per
 * channel and echoes it. Scripted faults are looked up by name where the damage is done. No state
 * outlives a call.
 */
#include "tools/kel-box-emu/box_probe_routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "common/test_signal/prbs_generator.h"
#include "common/test_signal/prbs_verifier.h"
#include "platform/rt_thread.h"

namespace kel::boxemu {
namespace {

using Clock = std::chrono::steady_clock;

// Splits at '&' and at the first '=' of a pair. Pairs without '=' are dropped, a repeated key
// keeps its last value, and percent escapes are not decoded. Clamping find's npos to the query's
// size makes the last pair end there, and at = end + 1 then ends the loop.
std::map<std::string, std::string> parse_query(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

// Accepts plain decimal digits, so signs and spaces are refused. The ten-character limit keeps
// stoull from throwing: 9999999999 still fits in 64 bits. A value above max is already stored in
// *out when false is returned, so callers must not use it.
bool number(const std::map<std::string, std::string>& q, const char* key, uint64_t max, uint64_t* out) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty() || it->second.size() > 10 ||
      it->second.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoull(it->second);
  return *out <= max;
}

bool has(const std::vector<std::string>& faults, const char* name) {
  return std::find(faults.begin(), faults.end(), name) != faults.end();
}

// Owns the descriptor, so the early and late returns of a probe all close it.
struct UdpSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
  }
  // Gives the port the kernel chose, which is known once the socket is bound to port 0.
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

// The address is already in network byte order and is copied as it is; the port comes in host
// order and is converted.
sockaddr_in address_of(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

// Writes little-endian at any alignment, which is why it copies instead of storing through a cast
// pointer.
void put32(uint8_t* at, uint32_t v) {
  v = htole32(v);
  std::memcpy(at, &v, 4);
}

std::pair<int, std::string> udp_echo(const std::map<std::string, std::string>& q, uint32_t peer, uint32_t local,
                                     const std::vector<std::string>& faults, bool realtime) {
  // dscp and pace_us keep these defaults when the query leaves them out; when present but
  // malformed they fail the request. The payload limit of 1472 is what a 1500-byte IPv4 packet
  // holds after 20 bytes of IP and 8 of UDP header.
  uint64_t port, packets, payload_bytes, dscp = 46, pace_us = 333;
  if (!number(q, "target_port", 65535, &port) || port == 0 || !number(q, "packets", 100000, &packets) ||
      !number(q, "payload_bytes", 1472, &payload_bytes) || (q.count("dscp") && !number(q, "dscp", 63, &dscp)) ||
      (q.count("pace_us") && !number(q, "pace_us", 1000000, &pace_us)))
    return {400, "{\"ok\":false,\"error\":\"bad_query\"}"};
  UdpSocket s;
  const sockaddr_in from = address_of(local, 0);
  ::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  // The DSCP is the upper six bits of the TOS byte: 46 << 2 gives 184.
  const int tos = has(faults, "no-dscp") ? 0 : int(dscp << 2);
  ::setsockopt(s.fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  // The first 24 bytes are the header, with the magic at 0 and the sequence number at 8, so a
  // smaller payload_bytes still sends 24. The rest holds float samples: 1472 bytes give (1472 -
  // 24) / 4 = 362 of them. One or two or three odd bytes at the end stay zero.
  std::vector<uint8_t> datagram(std::max<uint64_t>(24, payload_bytes), 0);
  std::memcpy(datagram.data(), "KELPROBE", 8);
  uint32_t state = driver::PrbsGenerator::initial_state(driver::PrbsGenerator::kDefaultSeed);
  for (size_t slot = 0; slot < (datagram.size() - 24) / 4; ++slot) {
    state = driver::PrbsGenerator::step(state);
    const float sample = driver::PrbsGenerator::sample_of(state);
    std::memcpy(datagram.data() + 24 + slot * 4, &sample, 4);
  }
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < packets; ++i)
    if (!(has(faults, "loss") && i == 3)) order.push_back(i);
  // Swaps the third and fourth datagram sent: 0, 1, 3, 2 normally, or 0, 1, 4, 2 when the loss
  // fault has already taken out 3.
  if (has(faults, "reorder") && order.size() > 3) std::swap(order[2], order[3]);
  const sockaddr_in to = address_of(peer, static_cast<uint16_t>(port));
  const auto send_burst = [&] {
    Clock::time_point next = Clock::now();
    for (uint32_t seq : order) {
      std::this_thread::sleep_until(next);
      // Deadlines advance from the previous deadline, not from the time of waking, so one late
      // wake-up does not delay the rest of the burst.
      next += std::chrono::microseconds(pace_us);
      std::vector<uint8_t> d = datagram;
      put32(d.data() + 8, seq);
      // Flips one bit in the fifth sample (bytes 40 to 43), leaving the header intact so the
      // datagram is still recognised.
      if (has(faults, "corrupt") && seq == 5 && d.size() > 40) d[40] ^= 0x10;
      ::sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  };
  if (realtime) {
    // The burst's gaps are what the host judges: its pacing runs under the real-time policy, as the
    // capture does, so a loaded machine does not hold the sender off.
    std::thread sender([&] {
      kel::platform::set_current_thread_realtime(pace_us * 1000, pace_us * 500, pace_us * 1000);
      send_burst();
    });
    // The burst uses this function's locals by reference, so the thread must finish before the
    // function returns.
    sender.join();
  } else {
    send_burst();
  }
  return {200, "{\"ok\":true,\"sent\":" + std::to_string(packets) + "}"};
}

std::pair<int, std::string> prbs_loopback(const std::map<std::string, std::string>& q, uint32_t peer,
                                          uint32_t local, const std::vector<std::string>& faults) {
  uint64_t port, frames, channels, seed;
  if (!number(q, "target_port", 65535, &port) || port == 0 || !number(q, "frames", 1 << 20, &frames) ||
      !number(q, "channels", 16, &channels) || channels == 0 || !number(q, "seed", 0xFFFFFFFFull, &seed))
    return {400, "{\"ok\":false,\"error\":\"bad_query\"}"};
  UdpSocket s;
  const sockaddr_in own = address_of(local, 0);
  ::bind(s.fd, reinterpret_cast<const sockaddr*>(&own), sizeof own);
  std::vector<std::unique_ptr<driver::PrbsVerifier>> verifiers;
  for (uint32_t k = 0; k < channels; ++k) {
    // Gives the channels different sequences from one requested seed; channel 0 uses the seed
    // itself. A result of zero is replaced, so seed 0 starts channel 0 with 44257. The host must
    // derive its seeds the same way or the verifiers will not match.
    uint32_t channel_seed = uint32_t(seed) ^ (k * 0x9E3779B9u);
    if (channel_seed == 0) channel_seed = 44257u + k;
    verifiers.push_back(std::make_unique<driver::PrbsVerifier>(false));
    verifiers.back()->start(k, channel_seed, 48000);
  }
  if (!has(faults, "no-ready")) {
    uint8_t ready[24] = {};
    std::memcpy(ready, "KELPBSRD", 8);
    put32(ready + 8, s.port());
    const sockaddr_in to = address_of(peer, static_cast<uint16_t>(port));
    ::sendto(s.fd, ready, sizeof ready, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  uint8_t buffer[4096];
  uint64_t received = 0;
  int datagrams = 0;
  // Bounds the whole exchange: a silent host costs 1.5 seconds, and the 20 ms poll lets the loop
  // look at the clock in between.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(1500);
  while (received < frames && Clock::now() < deadline) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(s.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // The sender is checked by address and not by port, so the host may stream from another port
    // than target_port.
    if (n < 24 || from.sin_addr.s_addr != peer || std::memcmp(buffer, "KELPBS01", 8) != 0) continue;
    uint16_t count, chans;
    std::memcpy(&count, buffer + 12, 2);
    std::memcpy(&chans, buffer + 14, 2);
    count = le16toh(count);
    chans = le16toh(chans);
    // The header's counts must fit the bytes received before they size a copy. With 16 channels a
    // frame takes 64 bytes, so 63 frames need 24 + 4032 = 4056 bytes and fit the buffer; 64 frames
    // need 4120, arrive cut short and are skipped.
    if (count == 0 || chans != channels || size_t(n) < 24 + size_t(count) * chans * 4) continue;
    std::vector<float> samples(size_t(count) * chans);
    std::memcpy(samples.data(), buffer + 24, samples.size() * 4);
    // The verifiers see the samples before the faults below touch the copy, so scripted damage
    // shows in the host's check and not in this verdict.
    for (auto& v : verifiers) v->capture(samples.data(), count, chans);
    received += count;
    ++datagrams;
    // The stream goes back to where it came from, damaged when a fault says so.
    std::vector<uint8_t> back(buffer, buffer + 24 + samples.size() * 4);
    if (datagrams == 5 && has(faults, "flip")) back[24 + 4 * chans * 20] ^= 0x01;
    // Removes the first frame and lowers the header's count to match, so the datagram stays well
    // formed while the stream skips one frame. With 64 frames of 2 channels, 536 bytes become 528
    // and the count 63.
    if (datagrams == 5 && has(faults, "slip") && count > 1) {
      const uint16_t shorter = htole16(uint16_t(count - 1));
      std::memcpy(back.data() + 12, &shorter, 2);
      back.erase(back.begin() + 24, back.begin() + 24 + chans * 4);
    }
    ::sendto(s.fd, back.data(), back.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }
  bool locked = true;
  uint64_t compared = 0, errors = 0;
  int64_t slip = 0;
  for (auto& v : verifiers) {
    v->drain();
    locked = locked && v->locked();
    compared += v->compared();
    errors += v->errors();
    slip += v->total_slip();
  }
  // A timeout is not an HTTP error: the reply is still 200, with ok false because received stayed
  // below frames.
  const bool ok = locked && errors == 0 && slip == 0 && received >= frames;
  return {200, std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"locked\":" + (locked ? "true" : "false") +
                   ",\"compared\":" + std::to_string(compared) + ",\"errors\":" + std::to_string(errors) +
                   ",\"total_slip\":" + std::to_string(slip) + ",\"received_frames\":" + std::to_string(received) + "}"};
}

}  // namespace

// These names must match the strings the probes pass to has(); a new fault has to be added in both
// places.
bool is_probe_fault(std::string_view name) {
  for (const char* f : {"loss", "reorder", "corrupt", "no-dscp", "flip", "slip", "no-ready"})
    if (name == f) return true;
  return false;
}

// Blocks the caller until the probe is over: 300 packets at the default pace take about 100 ms.
// The streaming test comes before the query is parsed, so a bad query gets 409 while audio runs.
std::pair<int, std::string> box_probe_reply(const std::string& method, const std::string& query, uint32_t peer_address,
                                            uint32_t local_address, bool streaming,
                                            const std::vector<std::string>& faults, bool realtime) {
  if (method != "POST") return {405, "{\"ok\":false,\"error\":\"method_not_allowed\"}"};
  if (streaming) return {409, "{\"ok\":false,\"error\":\"audio_active\"}"};
  const std::map<std::string, std::string> q = parse_query(query);
  auto mode = q.find("mode");
  if (mode != q.end() && mode->second == "udp_echo") return udp_echo(q, peer_address, local_address, faults, realtime);
  if (mode != q.end() && mode->second == "prbs_loopback") return prbs_loopback(q, peer_address, local_address, faults);
  return {400, "{\"ok\":false,\"error\":\"bad_mode\"}"};
}

}  // namespace kel::boxemu
