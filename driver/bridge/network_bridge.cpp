#include "driver/bridge/network_bridge.h"

namespace kel::driver {

NetworkBridge::NetworkBridge() = default;

NetworkBridge::~NetworkBridge() { stop(); }

bool NetworkBridge::start(const BridgeConfig& config) {
  config_ = config;
  std::lock_guard<std::mutex> l(trace_mutex_);
  start_trace_ = "streaming engine not available";
  return false;
}

void NetworkBridge::stop() { running_.store(false, std::memory_order_release); }

std::string NetworkBridge::start_trace() const {
  std::lock_guard<std::mutex> l(trace_mutex_);
  return start_trace_;
}

void NetworkBridge::set_channel_count(uint32_t channels) {
  channel_count_.store(channels, std::memory_order_relaxed);
  status_dirty_.store(true, std::memory_order_relaxed);
}

void NetworkBridge::add_client(int32_t pid, const std::string& name, uint32_t client_id) {
  std::lock_guard<std::mutex> l(client_mutex_);
  for (auto& c : clients_) {
    if (c.pid != pid) continue;
    if (c.name == name && c.client_id == client_id) return;
    c.name = name;
    if (client_id != 0) c.client_id = client_id;
    status_dirty_.store(true, std::memory_order_relaxed);
    return;
  }
  if (clients_.size() >= kMaxClients) return;
  clients_.push_back(BridgeClient{name, pid, client_id, false});
  status_dirty_.store(true, std::memory_order_relaxed);
}

void NetworkBridge::remove_client(int32_t pid) {
  std::lock_guard<std::mutex> l(client_mutex_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->pid != pid) continue;
    clients_.erase(it);
    status_dirty_.store(true, std::memory_order_relaxed);
    return;
  }
}

std::vector<BridgeClient> NetworkBridge::clients() const {
  std::lock_guard<std::mutex> l(client_mutex_);
  return clients_;
}

bool NetworkBridge::set_client_io_running(uint32_t client_id, bool running) {
  std::lock_guard<std::mutex> l(client_mutex_);
  for (auto& c : clients_) {
    if (c.client_id != client_id || c.io_running == running) continue;
    c.io_running = running;
    status_dirty_.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool NetworkBridge::any_client_io_running() const {
  std::lock_guard<std::mutex> l(client_mutex_);
  for (const auto& c : clients_)
    if (c.io_running) return true;
  return false;
}

std::string NetworkBridge::channel_name(uint32_t element, bool input) const {
  if (element < 1 || element > kChannelNames) return {};
  std::lock_guard<std::mutex> l(channel_name_mutex_);
  return input ? input_names_[element - 1] : output_names_[element - 1];
}

void NetworkBridge::set_channel_name(uint32_t element, bool input, const std::string& name) {
  if (element < 1 || element > kChannelNames) return;
  std::lock_guard<std::mutex> l(channel_name_mutex_);
  (input ? input_names_ : output_names_)[element - 1] = name;
}

void NetworkBridge::set_hal_callback(std::function<void(uint32_t, uint32_t)> callback) {
  hal_callback_ = std::move(callback);
}

}  // namespace kel::driver
