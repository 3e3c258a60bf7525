/*
 * Converts between PTP messages and plain values at fixed byte offsets. Parsers check the pointer
 * and length before reading, and leave the version, message type and domain for the caller to
 * judge. Encoders check the capacity, let write_header clear the message and fill its first 34
 * bytes, then add the body. Numbers are big-endian, except the clock identity in a port identity,
 * which stands low byte first.
 */
#include "driver/bridge/ptp_message.h"

#include <cstring>
#include <limits>

namespace kel {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

uint16_t read_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Each step moves the earlier bytes up by eight bits, so n may be at most 8; beyond that the first
// bytes would be shifted out.
uint64_t read_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Stores the low n bytes of v and drops higher ones: 0x1234 with n = 2 gives 12 34.
void write_be(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[n - 1 - i] = uint8_t(v >> (8 * i));
}

// controlField by message type.
uint8_t control_of(PtpMessageType type) {
  switch (type) {
    case PtpMessageType::kSync: return 0;
    case PtpMessageType::kDelayReq: return 1;
    case PtpMessageType::kFollowUp: return 2;
    case PtpMessageType::kDelayResp: return 3;
    case PtpMessageType::kAnnounce: return 5;
  }
  // Reached only by a value cast to the enum that is none of its enumerators.
  return 0;
}

// Zeroes length bytes of out and writes the common header.
void write_header(const PtpSender& from, PtpMessageType type, size_t length, uint16_t sequence, int8_t log_interval,
                  uint8_t* out) {
  // Bytes not written later, such as 5 to 19, go out as zero. Body fields must therefore be
  // written after this call, or they would be wiped.
  std::memset(out, 0, length);
  out[0] = uint8_t(type) & 0x0F;
  out[1] = kPtpVersion;
  write_be(out + 2, length, 2);
  out[4] = uint8_t(from.domain);
  const PtpPortIdentity port = ptp_port_identity(from.clock_identity);
  std::memcpy(out + 20, port.data(), port.size());
  write_be(out + 30, sequence, 2);
  out[32] = control_of(type);
  out[33] = uint8_t(log_interval);
}

}  // namespace

PtpPortIdentity ptp_port_identity(uint64_t clock_identity) {
  PtpPortIdentity id{};
  // Low byte first: 0x0102030405060708 is stored as 08 07 06 05 04 03 02 01.
  for (size_t i = 0; i < 8; ++i) id[i] = uint8_t(clock_identity >> (8 * i));
  id[8] = 0;
  id[9] = 1;
  return id;
}

bool parse_ptp_header(const uint8_t* data, size_t length, PtpHeader& out) {
  if (data == nullptr || length < kPtpHeaderLength) return false;
  out.message_type = data[0] & 0x0F;
  out.version = data[1] & 0x0F;
  out.message_length = read_be16(data + 2);
  out.domain = data[4];
  out.clock_identity = 0;
  // The reverse of ptp_port_identity, so an identity sent by this engine reads back as the same
  // number. The identity in an Announce body has the opposite byte order, so compare the parsed
  // numbers and not the raw bytes.
  for (size_t i = 0; i < 8; ++i) out.clock_identity |= uint64_t(data[20 + i]) << (8 * i);
  std::memcpy(out.source_port.data(), data + 20, out.source_port.size());
  out.sequence_id = read_be16(data + 30);
  out.control = data[32];
  out.log_interval = int8_t(data[33]);
  return true;
}

bool parse_ptp_timestamp(const uint8_t* data, size_t length, int64_t& ns) {
  if (data == nullptr || length < kPtpSyncLength) return false;
  const uint64_t seconds = read_be(data + 34, 6);
  const uint64_t nanoseconds = read_be(data + 40, 4);
  if (nanoseconds >= uint64_t(kNsPerSecond)) return false;
  // One whole second is kept back so that any valid nanosecond part still fits. The limit is
  // 9223372035 seconds, and adding 999999999 ns to it stays below the int64_t maximum.
  constexpr uint64_t kMaxSeconds = uint64_t(std::numeric_limits<int64_t>::max() - kNsPerSecond) / kNsPerSecond;
  if (seconds > kMaxSeconds) return false;
  // Written only after every check has passed, so ns keeps its old value on failure.
  ns = int64_t(seconds) * kNsPerSecond + int64_t(nanoseconds);
  return true;
}

bool parse_ptp_delay_resp(const uint8_t* data, size_t length, PtpDelayResponse& out) {
  if (data == nullptr || length < kPtpDelayRespLength) return false;
  // The time stamp lies at the same offset in both message kinds, so the Sync parser serves here
  // too; the stricter length check above covers the port identity behind it.
  if (!parse_ptp_timestamp(data, length, out.receive_ns)) return false;
  std::memcpy(out.requesting_port.data(), data + 44, out.requesting_port.size());
  return true;
}

bool parse_ptp_announce(const uint8_t* data, size_t length, PtpDataset& out) {
  if (data == nullptr || length < kPtpAnnounceLength) return false;
  out.priority1 = data[47];
  out.clock_class = data[48];
  out.clock_accuracy = data[49];
  out.variance = read_be16(data + 50);
  out.priority2 = data[52];
  out.identity = read_be(data + 53, 8);
  out.steps_removed = read_be16(data + 61);
  return true;
}

// Needs ten writable bytes at out. For example, 1500000000 ns becomes 1 second and 500000000 ns.
void write_ptp_timestamp(uint8_t* out, int64_t ns) {
  if (ns < 0) ns = 0;
  const uint64_t seconds = uint64_t(ns / kNsPerSecond);
  out[0] = 0;
  // The largest int64_t is about 9.2 thousand million seconds, which fits in 34 bits, so five
  // bytes lose nothing.
  write_be(out + 1, seconds, 5);
  write_be(out + 6, uint64_t(ns % kNsPerSecond), 4);
}

size_t encode_ptp_sync(const PtpSender& from, uint16_t sequence, int8_t log_interval, int64_t origin_ns,
                       uint8_t* out, size_t capacity) {
  if (out == nullptr || capacity < kPtpSyncLength) return 0;
  write_header(from, PtpMessageType::kSync, kPtpSyncLength, sequence, log_interval, out);
  write_ptp_timestamp(out + 34, origin_ns);
  return kPtpSyncLength;
}

size_t encode_ptp_follow_up(const PtpSender& from, uint16_t sequence, int8_t log_interval, int64_t precise_origin_ns,
                            uint8_t* out, size_t capacity) {
  if (out == nullptr || capacity < kPtpSyncLength) return 0;
  write_header(from, PtpMessageType::kFollowUp, kPtpSyncLength, sequence, log_interval, out);
  write_ptp_timestamp(out + 34, precise_origin_ns);
  return kPtpSyncLength;
}

size_t encode_ptp_delay_req(const PtpSender& from, uint16_t sequence, int64_t origin_ns, uint8_t* out,
                            size_t capacity) {
  if (out == nullptr || capacity < kPtpSyncLength) return 0;
  write_header(from, PtpMessageType::kDelayReq, kPtpSyncLength, sequence, 0, out);
  write_ptp_timestamp(out + 34, origin_ns);
  return kPtpSyncLength;
}

size_t encode_ptp_delay_resp(const PtpSender& from, const uint8_t* request, size_t request_length,
                             int64_t receive_ns, uint8_t* out, size_t capacity) {
  if (out == nullptr || capacity < kPtpDelayRespLength || request == nullptr || request_length < kPtpHeaderLength)
    return 0;
  // The sequence passed here is a placeholder that the request's own bytes replace below. Since
  // this call clears out first, request must not overlap it.
  write_header(from, PtpMessageType::kDelayResp, kPtpDelayRespLength, 0, 0, out);
  out[30] = request[30];
  out[31] = request[31];
  write_ptp_timestamp(out + 34, receive_ns);
  // Returns the requester's port identity, which together with the sequence lets it match the
  // answer to its own request.
  std::memcpy(out + 44, request + 20, 10);
  return kPtpDelayRespLength;
}

size_t encode_ptp_announce(const PtpSender& from, uint16_t sequence, int8_t log_interval, uint8_t priority1,
                           uint8_t priority2, uint8_t* out, size_t capacity) {
  if (out == nullptr || capacity < kPtpAnnounceLength) return 0;
  write_header(from, PtpMessageType::kAnnounce, kPtpAnnounceLength, sequence, log_interval, out);
  out[47] = priority1;
  out[48] = kPtpOwnClockClass;
  out[49] = kPtpOwnClockAccuracy;
  write_be(out + 50, kPtpOwnVariance, 2);
  out[52] = priority2;
  // Zero steps removed, because the sender offers itself and not a clock it follows.
  write_be(out + 53, from.clock_identity, 8);
  write_be(out + 61, 0, 2);
  out[63] = kPtpTimeSourceInternalOscillator;
  return kPtpAnnounceLength;
}

}  // namespace kel
