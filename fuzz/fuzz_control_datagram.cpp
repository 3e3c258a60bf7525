// links: kel_stagebox kel_common
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/wire/control_datagram.h"
#include "driver/stagebox/echo_ring.h"

// Parses arbitrary bytes as a KERC control record: the length and magic checks must agree with
// each other, an accepted record must write back to exactly the bytes it was read from, and an
// echo reply is matched against a ring that has requests in flight.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::driver;
  ControlDatagram record{};
  const ControlParseStatus status = parse_control(data, size, &record);
  if (is_control_datagram(data, size) != (status == ControlParseStatus::Ok)) std::abort();
  if (status != ControlParseStatus::Ok) {
    if (size == kControlDatagramSize && std::memcmp(data, "KERC", 4) == 0) std::abort();
    return 0;
  }
  if (record.magic != kControlMagic) std::abort();
  uint8_t back[kControlDatagramSize];
  write_control(record, back);
  if (std::memcmp(back, data, kControlDatagramSize) != 0) std::abort();
  if ((uint64_t{record.high()} << 32 | record.low()) != record.value) std::abort();
  const ControlDatagram rebuilt = make_control(ControlType(record.type), record.value, record.arg);
  if (std::memcmp(&rebuilt, &record, sizeof record) != 0) std::abort();

  if (record.is(ControlType::EchoReply)) {
    EchoRing ring;
    for (int i = 0; i < 3; ++i) ring.begin_request(int64_t(i) * 1'000'000'000);
    int64_t rtt = -1;
    if (ring.take_reply(record.low(), 5'000'000'000, &rtt) && (rtt < 0 || record.low() == 0 || record.low() > 3)) {
      std::abort();
    }
  }
  return 0;
}
