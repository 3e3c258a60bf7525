#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

namespace kel::driver {

static_assert(std::endian::native == std::endian::little,
              "wire records are copied as little-endian host records");

// The bytes "KERC" read as a little-endian u32.
inline constexpr uint32_t kControlMagic = 0x4352454B;
inline constexpr size_t kControlDatagramSize = 16;

// Types of control record and who sends them.
enum class ControlType : uint16_t {
  RxDepth = 1,         // mixer server to bridge: low = target ms, high = trim ms
  Verifier = 2,        // mixer server to bridge: low = channel, high = seed
  TestSignal = 3,      // mixer server to bridge: low = outgoing channel, high = seed
  RoutingWindow = 4,   // mixer server to bridge: arg = server tag
  RateRequest = 7,     // host to box: value = sample rate in Hz
  Claim = 8,           // host to box: value = (host_uid << 32) | bound port
  Release = 9,         // host to box: value as for Claim
  BufferFrames = 10,   // mixer server to bridge: low = buffer frame count
  RateAndBuffer = 12,  // mixer server to bridge: low = sample rate, high = buffer frames
  EchoRequest = 13,    // host to box: value = request sequence number
  EchoReply = 14,      // box to host: low = sequence number answered
  LatencyMode = 15,    // control panel to box: 1 low, 0 reserve
  ResetPlayout = 16,   // control panel to box: value 0
};

// The 16-byte KERC control record.
struct ControlDatagram {
  uint32_t magic;
  uint16_t type;
  uint16_t arg;
  uint64_t value;

  uint32_t low() const { return uint32_t(value); }
  uint32_t high() const { return uint32_t(value >> 32); }
  bool is(ControlType t) const { return type == uint16_t(t); }
};

static_assert(sizeof(ControlDatagram) == kControlDatagramSize);
static_assert(offsetof(ControlDatagram, type) == 4);
static_assert(offsetof(ControlDatagram, arg) == 6);
static_assert(offsetof(ControlDatagram, value) == 8);

enum class ControlParseStatus : uint8_t {
  Ok,
  WrongLength,  // null or not exactly 16 bytes
  NotControl,   // does not start with "KERC"
};

// A record of the given type with value and arg and the KERC magic.
ControlDatagram make_control(ControlType type, uint64_t value, uint16_t arg = 0);
// The value of a claim or release: (host_uid << 32) | port.
constexpr uint64_t claim_value(uint32_t host_uid, uint16_t port) {
  return (uint64_t{host_uid} << 32) | port;
}
ControlDatagram make_claim(uint32_t host_uid, uint16_t bound_port);
ControlDatagram make_release(uint32_t host_uid, uint16_t bound_port);
ControlDatagram make_rate_request(uint32_t rate);
ControlDatagram make_echo_request(uint32_t sequence);
ControlDatagram make_echo_reply(uint32_t sequence);

// Writes the record's 16 bytes to out.
void write_control(const ControlDatagram& record, uint8_t* out);
// True for a 16-byte datagram starting with "KERC".
bool is_control_datagram(const uint8_t* data, size_t length);
// Reads a 16-byte KERC record; fills out only on Ok. Never reads past data + length.
ControlParseStatus parse_control(const uint8_t* data, size_t length, ControlDatagram* out);

}  // namespace kel::driver
