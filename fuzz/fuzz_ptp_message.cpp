// links: kel_bridge
// Feeds the PTP message parsers arbitrary bytes (at most the 256 the engine reads) and hands the
// same bytes to engines in every port state, on sockets that go nowhere. Checks what the parsers
// promise: nothing read past the end, time stamps that are valid nanosecond counts, a Delay_Resp
// only from 54 bytes and an Announce only from 64, and finite engine results.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "driver/bridge/ptp_best_master.h"
#include "driver/bridge/ptp_message.h"
#include "driver/bridge/ptp_sync.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class NullSockets final : public kel::IPtpSocketLayer {
 public:
  int open_socket() override { return next_++; }
  bool bind_to_interface(int, const std::string&) override { return true; }
  bool bind_port(int, uint16_t) override { return true; }
  bool set_multicast_interface(int, uint32_t) override { return true; }
  bool join_group(int, uint32_t, uint32_t) override { return true; }
  bool enable_send_times(int) override { return true; }
  bool send(int, const uint8_t* data, size_t length, uint32_t, uint16_t) override {
    check(data != nullptr && length >= kel::kPtpSyncLength && length <= kel::kPtpMaxMessageLength);
    return true;
  }
  int64_t send_timed(int fd, const uint8_t* data, size_t length, uint32_t group, uint16_t port) override {
    send(fd, data, length, group, port);
    return 0;
  }
  int wait_readable(const int*, size_t, int, bool*) override { return 0; }
  long receive(int, uint8_t*, size_t, int64_t& kernel_receive_ns) override {
    kernel_receive_ns = 0;
    return -1;
  }
  void close_socket(int) override {}

 private:
  int next_ = 3;
};

class NullConsole final : public kel::IPtpConsole {
 public:
  void out(std::string_view line) override { check(line.size() < 256); }
  void err(std::string_view line) override { check(line.size() < 256); }
};

std::unique_ptr<kel::PtpSync> make_engine() {
  kel::PtpCollaborators c;
  c.sockets = std::make_shared<NullSockets>();
  c.console = std::make_shared<NullConsole>();
  c.steady_ns = [] { return uint64_t(5'000'000'000); };
  c.wall_ns = [] { return int64_t(1'700'000'000'000'000'000); };
  c.pick_interface = [] { return std::string(); };
  c.interface_table = [](bool) { return std::make_shared<const kel::net::InterfaceTable>(); };
  c.process_id = 7;
  auto engine = std::make_unique<kel::PtpSync>(kel::PtpConfig{}, c);
  engine->initialize();
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kel::PtpSync::kReceiveBufferSize) size = kel::PtpSync::kReceiveBufferSize;
  // An exact-size copy, so a read past the message is caught by the address sanitizer.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* p = bytes.empty() ? nullptr : bytes.data();

  kel::PtpHeader header;
  check(kel::parse_ptp_header(p, size, header) == (size >= kel::kPtpHeaderLength));
  int64_t ns = 0;
  if (kel::parse_ptp_timestamp(p, size, ns)) {
    check(size >= kel::kPtpSyncLength && ns >= 0);
    // A valid time stamp writes back to the same bytes (the first seconds byte is always 0 as written).
    uint8_t again[10];
    kel::write_ptp_timestamp(again, ns);
    if (p[34] == 0) check(std::equal(again, again + 10, p + 34));
  }
  kel::PtpDelayResponse response;
  if (kel::parse_ptp_delay_resp(p, size, response)) check(size >= kel::kPtpDelayRespLength);
  kel::PtpDataset dataset;
  if (kel::parse_ptp_announce(p, size, dataset)) {
    check(size >= kel::kPtpAnnounceLength);
    check(!kel::ptp_candidate_is_better(dataset, dataset));
  }
  uint8_t reply[kel::kPtpMaxMessageLength];
  check(kel::encode_ptp_delay_resp(kel::PtpSender{1, 0}, p, size, 0, reply, sizeof reply) ==
        (size >= kel::kPtpHeaderLength ? kel::kPtpDelayRespLength : 0u));

  // Engines as listener, master and slave take the bytes as a timed and as an untimed message.
  static auto listener = make_engine();
  static auto master = [] {
    auto e = make_engine();
    e->transmit_pass();
    return e;
  }();
  static auto slave = [] {
    auto e = make_engine();
    uint8_t announce[kel::kPtpAnnounceLength];
    kel::encode_ptp_announce(kel::PtpSender{1, 0}, 0, 1, 0, 0, announce, sizeof announce);
    e->handle_message(announce, sizeof announce, 0);
    return e;
  }();
  for (kel::PtpSync* e : {listener.get(), master.get(), slave.get()}) {
    e->handle_message(p, size, 1'700'000'000'000'000'000);
    e->handle_message(p, size, 0);
    e->transmit_pass();
    check(std::isfinite(e->offset_ns.load()) && std::isfinite(e->drift_ppb.load()));
  }
  return 0;
}
