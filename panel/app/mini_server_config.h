#pragma once
// What the panel's loopback server does: its port, the folder of the page files, the replaceable
// hooks (an empty hook means the built-in behaviour), the diagnostic runners and the report folder.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/wire/control_datagram.h"

namespace kel::driver {

struct HttpReply;
namespace measure {
class Measurement;
}
namespace selftest {
class SelfTestRunner;
}

using BoxRequestHook =
    std::function<std::optional<HttpReply>(const std::string& ip, uint16_t port, const std::string& path, int timeout_ms)>;

struct MiniServerConfig {
  uint16_t port = 0;
  std::string ui_root;
  std::function<std::pair<bool, std::string>()> export_diagnostics;
  std::function<std::string()> status_json;
  std::function<std::pair<bool, std::string>(const std::vector<std::string>&)> cli_bundle;
  std::function<std::string(const std::string& request)> grant_config;
  std::function<std::string(const std::string&)> run_command;
  std::function<bool(const std::string& driver_name, const std::string& class_id)> check_registration;
  std::function<bool()> fix_firewall;
  BoxRequestHook box_post;
  BoxRequestHook box_get;
  std::function<bool(const std::string& ip, const ControlDatagram& datagram)> send_control;
  std::function<std::optional<std::string>(const std::string& node)> resolve_node;
  std::function<std::optional<std::string>(const std::string& node)> reboot_token;
  std::shared_ptr<measure::Measurement> measurement_runner;
  std::shared_ptr<selftest::SelfTestRunner> selftest_runner;
  std::string report_dir;
};

}  // namespace kel::driver
