// links: kel_bridge
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "driver/bridge/driver_telemetry.h"
#include "driver/bridge/driver_telemetry_json.h"
#include "driver/bridge/i_driver_ipc_handler.h"
#include "driver/bridge/ipc_command_action.h"
#include "driver/bridge/ipc_command_match.h"
#include "driver/bridge/ipc_request_answer.h"

namespace {

// Takes the next size bytes of the input, fewer at its end.
std::string_view take(const uint8_t*& data, size_t& size, size_t wanted) {
  const size_t n = wanted < size ? wanted : size;
  std::string_view out(reinterpret_cast<const char*>(data), n);
  data += n;
  size -= n;
  return out;
}

double take_double(const uint8_t*& data, size_t& size) {
  double value = 0.0;
  const std::string_view bytes = take(data, size, sizeof value);
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

// A bridge whose snapshot comes from the input: arbitrary strings and any double bit pattern.
class InputBridge : public kel::driver::IDriverIpcHandler {
 public:
  explicit InputBridge(const kel::driver::DriverTelemetry& t) : telemetry_(t) {}
  void handle_ipc_command(const std::string& command) override {
    if (command.size() > kel::driver::kIpcMaxRequestBytes) std::abort();
    const auto action = kel::driver::parse_ipc_command_action(command);
    if (action.kind == kel::driver::IpcCommandAction::Kind::kSetPort) {
      if (action.port == 0) std::abort();
      telemetry_.server_port = action.port;
    }
  }
  kel::driver::DriverTelemetry collect_telemetry() override { return telemetry_; }

 private:
  kel::driver::DriverTelemetry telemetry_;
};

// The reply to any request carries the same fields as the reply for an empty snapshot.
size_t reply_field_count() {
  static const size_t count =
      nlohmann::json::parse(kel::driver::driver_telemetry_json(kel::driver::DriverTelemetry{})).size();
  return count;
}

}  // namespace

// Feeds arbitrary request bytes and an arbitrary snapshot through the IPC port's request handling;
// every reply must parse as one JSON object.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kel::driver::DriverTelemetry t;
  const size_t ip_length = size > 0 ? data[0] % 40 : 0;
  take(data, size, 1);
  t.server_ip = std::string(take(data, size, ip_length));
  const size_t name_length = size > 0 ? data[0] % 80 : 0;
  take(data, size, 1);
  t.cluster.active_master_id = std::string(take(data, size, name_length));
  t.tx_peak = static_cast<float>(take_double(data, size));
  t.domain_rate_ppb = take_double(data, size);
  t.rate_raw_ppb = take_double(data, size);
  t.ptp_drift_ms = take_double(data, size);

  InputBridge bridge(t);
  const std::string reply = kel::driver::answer_ipc_request(take(data, size, size), bridge);
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.size() != reply_field_count()) std::abort();
  if (json["server_ip"].get<std::string>().size() < t.server_ip.size()) std::abort();
  return 0;
}
