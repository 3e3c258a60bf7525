#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "driver/core/hal_device_base.h"
#include "driver/stagebox/stagebox_object_ids.h"
#include "driver/stagebox/stagebox_output_gain.h"
#include "platform/cf/cf_types.h"

namespace kel::driver {

// The prefix of every stagebox device UID.
extern const char* const kStageboxUidPrefix;

// The audio device that stands for one stagebox on the LAN: its HAL-visible state (name, UID,
// rate, buffer size, channel counts and names, volume and mute) and its IO clients.
class StageboxDevice : public HalDeviceBase {
 public:
  static constexpr size_t kNameSlots = 64;
  static constexpr size_t kNameBytes = 64;

  StageboxDevice(size_t index, StageboxObjectIds ids);
  ~StageboxDevice() override;

  size_t index() const { return index_; }
  const StageboxObjectIds& ids() const { return ids_; }

  // Owned strings handed to property getters; null while the device has no identity yet.
  CFStringRef device_name() const;
  CFStringRef device_uid() const;
  CFStringRef model_uid() const;
  // The box's beacon name; empty when unassigned.
  std::string node() const;
  // Gives the device the box it serves (an empty name unassigns it; the UID stays).
  void set_identity(const std::string& node);

  double nominal_rate() const { return nominal_rate_.load(std::memory_order_relaxed); }
  uint32_t rate() const { return rate_.load(std::memory_order_relaxed); }
  uint32_t buffer_frames() const { return buffer_frames_.load(std::memory_order_relaxed); }
  uint32_t inputs() const { return inputs_.load(std::memory_order_relaxed); }
  uint32_t outputs() const { return outputs_.load(std::memory_order_relaxed); }
  bool io_running() const { return io_running_.load(std::memory_order_relaxed); }
  // Copies the current rate list into out (at most max entries); returns the count.
  size_t rate_list(double* out, size_t max) const;
  // The input count stored for a rate of the rate table; 0 when none is stored or the rate is another one.
  uint32_t inputs_for_rate(uint32_t rate) const;

  // HAL channel name n (1-based) of the input or output table; empty when out of range or unnamed.
  const char* input_name(uint32_t n) const;
  const char* output_name(uint32_t n) const;

  // Changes the nominal rate; 'unop' when the rate is not in the device's rate list.
  OSStatus apply_sample_rate(uint32_t rate, bool send_event);
  // Changes the IO buffer size; 'unop' outside 16..2048.
  OSStatus set_buffer_frames(uint32_t frames);

  // Ends one client's IO.
  void stop_client(uint32_t client_id);

  StageboxOutputGain& gain() { return gain_; }

 private:
  void set_strings(const char* name, const char* uid, const char* model_uid);

  const size_t index_;
  const StageboxObjectIds ids_;

  mutable std::mutex identity_lock_;
  std::string node_;
  CFStringRef device_name_ = nullptr;
  CFStringRef device_uid_ = nullptr;
  CFStringRef model_uid_ = nullptr;

  std::atomic<double> nominal_rate_{48000.0};
  std::atomic<uint32_t> rate_{48000};
  std::atomic<uint32_t> buffer_frames_{256};
  std::atomic<uint32_t> inputs_{18};
  std::atomic<uint32_t> outputs_{14};
  std::atomic<bool> io_running_{false};
  double rate_list_[3] = {48000.0, 96000.0, 0.0};
  size_t rate_count_ = 2;
  uint16_t per_rate_inputs_[6] = {};
  char input_names_[kNameSlots][kNameBytes] = {};
  char output_names_[kNameSlots][kNameBytes] = {};

  std::mutex clients_lock_;
  std::unordered_set<uint32_t> clients_;
  StageboxOutputGain gain_;
};

}  // namespace kel::driver
