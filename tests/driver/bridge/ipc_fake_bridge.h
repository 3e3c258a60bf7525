#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "driver/bridge/driver_telemetry.h"
#include "driver/bridge/i_driver_ipc_handler.h"
#include "driver/bridge/ipc_command_action.h"

namespace kel::test {

// Stands in for the bridge behind the IPC port: keeps a server port that commands move, records
// every command, and can hold telemetry calls at a gate to show how requests overlap.
class IpcFakeBridge : public driver::IDriverIpcHandler {
 public:
  explicit IpcFakeBridge(uint16_t configured_port = 6130) : configured_port_(configured_port), port_(configured_port) {}

  void handle_ipc_command(const std::string& command) override {
    const int now_inside = inside_.fetch_add(1) + 1;
    int seen = most_inside_.load();
    while (now_inside > seen && !most_inside_.compare_exchange_weak(seen, now_inside)) {
    }
    const auto action = driver::parse_ipc_command_action(command);
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
    if (action.kind == driver::IpcCommandAction::Kind::kSetPort) port_ = action.port;
    if (action.kind == driver::IpcCommandAction::Kind::kReset) port_ = configured_port_;
  }

  driver::DriverTelemetry collect_telemetry() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++telemetry_calls_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !gate_closed_; });
    driver::DriverTelemetry t = base_;
    t.server_port = port_;
    inside_.fetch_sub(1);
    return t;
  }

  void set_base(const driver::DriverTelemetry& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    base_ = t;
  }
  void set_port(uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
  }
  uint16_t port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
  }
  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  // Telemetry calls wait while the gate is closed.
  void close_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_closed_ = true;
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_closed_ = false;
    changed_.notify_all();
  }
  // Waits until count telemetry calls have begun; false after timeout_ms.
  bool wait_for_telemetry_calls(int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return telemetry_calls_ >= count; });
  }
  // The most requests ever inside the handler at once.
  int most_inside() const { return most_inside_.load(); }

 private:
  const uint16_t configured_port_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint16_t port_;
  driver::DriverTelemetry base_;
  std::vector<std::string> commands_;
  int telemetry_calls_ = 0;
  bool gate_closed_ = false;
  std::atomic<int> inside_{0};
  std::atomic<int> most_inside_{0};
};

}  // namespace kel::test
