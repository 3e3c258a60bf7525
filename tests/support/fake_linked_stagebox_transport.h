/*
 * Extends the recording fake with addressing state held behind its own mutex: settings, peer
 * table, queued first-audio results, requested bindings and callbacks. A test loads that state
 * through the setters, the device reads and edits it through the interface overrides, and the test
 * inspects what remains. Overrides that both log and edit do the logging before they take this
 * class's mutex, so the base's lock and this one are not nested. Callbacks are copied under the
 * lock and invoked after it is released.
 */
#pragma once
// A fake stagebox transport that also offers the box addressing of a UDP transport: it hands out
// the peers and settings the test gives it, records what the device and the registry change, and
// lets the test fire the callbacks the device installed.
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/stagebox/i_stagebox_box_link.h"
#include "tests/support/fake_stagebox_transport.h"

namespace kel::test {

class FakeLinkedStageboxTransport : public FakeStageboxTransport, public kel::driver::IStageboxBoxLink {
 public:
  // ---- What the test sets ----
  void set_settings(kel::driver::StageboxBoxSettings settings) {
    std::lock_guard<std::mutex> l(mutex_);
    settings_ = std::move(settings);
  }
  // Gives the transport a beacon with this peer table.
  void set_peers(std::vector<kel::BeaconPeer> peers) {
    std::lock_guard<std::mutex> l(mutex_);
    peers_ = std::move(peers);
    has_beacon_ = true;
  }
  // Results queue up in order, and take_first_audio hands each one out once.
  void queue_first_audio(int32_t ms, kel::driver::ReturnState state) {
    std::lock_guard<std::mutex> l(mutex_);
    first_audio_.push_back({ms, state});
  }
  void set_bound_port(uint16_t port) { bound_port_.store(port); }

  // ---- What the test reads or fires ----
  kel::driver::StageboxBoxSettings settings() const {
    std::lock_guard<std::mutex> l(mutex_);
    return settings_;
  }
  std::vector<uint32_t> bindings() const {
    std::lock_guard<std::mutex> l(mutex_);
    return bindings_;
  }
  bool has_callbacks() const {
    std::lock_guard<std::mutex> l(mutex_);
    return bool(callbacks_.return_changed) && bool(callbacks_.interface_bound);
  }
  void fire_return_changed(kel::driver::ReturnState state, const char* owner) {
    // The copy lets the callback run with the mutex free; one that calls back into this object,
    // say settings(), would otherwise deadlock on the non-recursive mutex.
    kel::driver::StageboxLinkCallbacks c;
    {
      std::lock_guard<std::mutex> l(mutex_);
      c = callbacks_;
    }
    if (c.return_changed) c.return_changed(state, owner);
  }
  void fire_interface_bound(uint32_t index) {
    kel::driver::StageboxLinkCallbacks c;
    {
      std::lock_guard<std::mutex> l(mutex_);
      c = callbacks_;
    }
    if (c.interface_bound) c.interface_bound(index);
  }

  // ---- IStageboxBoxLink ----
  void set_callbacks(kel::driver::StageboxLinkCallbacks callbacks) override {
    std::lock_guard<std::mutex> l(mutex_);
    callbacks_ = std::move(callbacks);
  }
  void set_node(const std::string& node) override {
    record("set_node " + node);
    std::lock_guard<std::mutex> l(mutex_);
    settings_.node = node;
  }
  void set_interface_name(const std::string& name) override {
    record("set_interface_name " + name);
    std::lock_guard<std::mutex> l(mutex_);
    settings_.interface_name = name;
  }
  // Answers from the same struct set_settings fills, so earlier set_node, set_interface_name and
  // adopt_box_address edits show here until another set_settings replaces them all.
  kel::driver::StageboxBoxSettings box_settings() const override { return settings(); }
  void adopt_box_address(const std::string& address) override {
    record("adopt_box_address " + address);
    std::lock_guard<std::mutex> l(mutex_);
    settings_.box_address = address;
  }
  bool beacon_peers(std::vector<kel::BeaconPeer>* out) const override {
    std::lock_guard<std::mutex> l(mutex_);
    // Before any set_peers call the answer is false and out stays untouched; an empty table given
    // there still counts as a beacon and returns true.
    if (!has_beacon_) return false;
    *out = peers_;
    return true;
  }
  bool bind_to_interface(uint32_t index) override {
    {
      std::lock_guard<std::mutex> l(mutex_);
      // Each request is kept in bindings_, but only a changed index fires the callback and returns
      // true: 3, 3, 5 leaves three entries and returns true, false, true. As bound_ starts at 0, a
      // first request for 0 counts as no change.
      bindings_.push_back(index);
      if (index == bound_) return false;
      bound_ = index;
    }
    fire_interface_bound(index);
    return true;
  }
  bool take_first_audio(int32_t* first_audio_ms, kel::driver::ReturnState* state_at_claim) override {
    std::lock_guard<std::mutex> l(mutex_);
    if (first_audio_.empty()) return false;
    *first_audio_ms = first_audio_.front().first;
    *state_at_claim = first_audio_.front().second;
    first_audio_.pop_front();
    return true;
  }
  uint16_t bound_port() const override { return bound_port_.load(); }
  void use_steady_transmit_clock() override { record("use_steady_transmit_clock"); }
  void enable_flight_recorders() override { record("enable_flight_recorders"); }
  // Appears in the log as an ordinary "start" line and obeys start_succeeds.
  bool start_without_waiting(uint32_t rate, uint32_t buffer_frames) override { return start(rate, buffer_frames); }

 private:
  mutable std::mutex mutex_;
  kel::driver::StageboxBoxSettings settings_;
  std::vector<kel::BeaconPeer> peers_;
  bool has_beacon_ = false;
  std::vector<uint32_t> bindings_;
  uint32_t bound_ = 0;
  std::deque<std::pair<int32_t, kel::driver::ReturnState>> first_audio_;
  std::atomic<uint16_t> bound_port_{0};
  kel::driver::StageboxLinkCallbacks callbacks_;
};

}  // namespace kel::test
