// links: kel_panel_diagnostics
// What a box sends back to the self-test's probes, as any host on the subnet may send it: the
// burst probe's KELPROBE datagrams and the count its probe reply says it sent, the loopback's
// KELPBSRD ready datagram, its KELPBS01 stream back and the box's check in its probe reply. The
// first byte chooses the reader; the rest is the datagram or the reply body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "panel/diagnostics/network_burst_probe.h"
#include "panel/diagnostics/prbs_loopback_probe.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t le32_at(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// The payload of the burst the self-test asks for by default.
const std::vector<uint8_t>& burst_payload() {
  static const std::vector<uint8_t> payload = kel::driver::selftest::burst_probe_payload(1184);
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace st = kel::driver::selftest;
  if (size == 0) return 0;
  const uint8_t chooser = data[0];
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
  switch (chooser % 5) {
    case 0: {
      const std::optional<st::BurstDatagram> datagram = st::read_burst_datagram(bytes, length, burst_payload());
      if (!datagram) return 0;
      check(length >= 24 && std::memcmp(bytes, "KELPROBE", 8) == 0);
      check(datagram->sequence == le32_at(bytes + 8));
      // A datagram of the head alone has nothing to compare.
      if (length == 24) check(datagram->payload_matches);
      return 0;
    }
    case 1: {
      const uint32_t packets = chooser >> 3;
      const uint32_t sent = st::burst_reply_sent(std::string(reinterpret_cast<const char*>(bytes), length), packets);
      // A box never reads as having sent nothing when the probe asked for packets.
      if (packets != 0) check(sent != 0);
      return 0;
    }
    case 2: {
      const std::optional<uint16_t> port = st::read_prbs_ready(bytes, length);
      if (!port) return 0;
      check(*port != 0 && length >= 24 && std::memcmp(bytes, "KELPBSRD", 8) == 0 && le32_at(bytes + 8) == *port);
      return 0;
    }
    case 3: {
      const uint16_t channels = uint16_t(1 + (chooser >> 3));
      // The stream loop receives into 4096 bytes; a longer datagram arrives cut.
      const size_t received = std::min<size_t>(length, 4096);
      const uint16_t frames = st::read_prbs_stream_frames(bytes, received, channels);
      if (frames == 0) return 0;
      check(received >= 24 + size_t(frames) * channels * 4);
      // As the stream loop takes the samples: frame-major floats after the head.
      static float samples[4096 / sizeof(float)];
      check(size_t(frames) * channels <= sizeof samples / sizeof samples[0]);
      std::memcpy(samples, bytes + 24, size_t(frames) * channels * 4);
      return 0;
    }
    default: {
      st::PrbsLoopbackResult result;
      const bool box_ok = st::read_prbs_box_reply(std::string(reinterpret_cast<const char*>(bytes), length), result);
      if (box_ok) check(result.locked && result.errors == 0 && result.box_slip == 0);
      return 0;
    }
  }
}
