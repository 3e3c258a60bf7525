/*
 * Builds, writes and recognises the fixed-size control records. The specific makers pack their
 * arguments into the 64-bit value and go through make_control, which sets the magic; write_control
 * and parse_control then copy the record whole.
 */
#include "common/wire/control_datagram.h"

#include <cstring>

namespace kel::driver {

ControlDatagram make_control(ControlType type, uint64_t value, uint16_t arg) {
  return ControlDatagram{kControlMagic, uint16_t(type), arg, value};
}

ControlDatagram make_claim(uint32_t host_uid, uint16_t bound_port) {
  // Host uid 1 and port 5000 (0x1388) give the value 0x0000000100001388.
  return make_control(ControlType::Claim, claim_value(host_uid, bound_port));
}

ControlDatagram make_release(uint32_t host_uid, uint16_t bound_port) {
  return make_control(ControlType::Release, claim_value(host_uid, bound_port));
}

ControlDatagram make_rate_request(uint32_t rate) {
  return make_control(ControlType::RateRequest, rate);
}

ControlDatagram make_echo_request(uint32_t sequence) {
  return make_control(ControlType::EchoRequest, sequence);
}

ControlDatagram make_echo_reply(uint32_t sequence) {
  return make_control(ControlType::EchoReply, sequence);
}

void write_control(const ControlDatagram& record, uint8_t* out) {
  std::memcpy(out, &record, sizeof record);
}

bool is_control_datagram(const uint8_t* data, size_t length) {
  return data != nullptr && length == kControlDatagramSize && std::memcmp(data, "KERC", 4) == 0;
}

ControlParseStatus parse_control(const uint8_t* data, size_t length, ControlDatagram* out) {
  // The length is checked first so that the comparison and copy below stay within data.
  if (data == nullptr || length != kControlDatagramSize) return ControlParseStatus::WrongLength;
  if (std::memcmp(data, "KERC", 4) != 0) return ControlParseStatus::NotControl;
  if (out != nullptr) std::memcpy(out, data, sizeof *out);
  // The type is not checked, so a record with a number outside ControlType also gives Ok.
  return ControlParseStatus::Ok;
}

}  // namespace kel::driver
