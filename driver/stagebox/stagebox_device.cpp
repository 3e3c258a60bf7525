#include "driver/stagebox/stagebox_device.h"

#include <cstdio>
#include <string>

#include "driver/core/mach_host_clock.h"
#include "driver/profiles/stagebox_profile_matcher.h"

namespace kel::driver {

const char* const kStageboxUidPrefix = "com.kelvane.audio.stagebox-";

namespace {
constexpr uint32_t kRateTable[6] = {44100, 48000, 88200, 96000, 176400, 192000};
}

StageboxDevice::StageboxDevice(size_t index, StageboxObjectIds ids)
    : HalDeviceBase(default_mach_clock(), 48000, 16384, 1024), index_(index), ids_(ids) {
  const StageboxProfile profile = match_stagebox_profile("UltraLiteMk3", 48000, 18, 14);
  for (uint32_t n = 0; n < kNameSlots; ++n) {
    if (n < 18 && n < profile.inputs.size())
      std::snprintf(input_names_[n], kNameBytes, "%s", profile.inputs[n].name.c_str());
    else
      std::snprintf(input_names_[n], kNameBytes, "In %u", n + 1);
    if (n < 14 && n < profile.outputs.size())
      std::snprintf(output_names_[n], kNameBytes, "%s", profile.outputs[n].name.c_str());
    else
      std::snprintf(output_names_[n], kNameBytes, "Out %u", n + 1);
  }
  const std::string uid = std::string(kStageboxUidPrefix) + "motu";
  set_strings("Kelvane Audio Stagebox (MOTU UltraLite-mk3)", uid.c_str(), "MOTU-UltraLite-mk3");
}

StageboxDevice::~StageboxDevice() {
  std::lock_guard<std::mutex> l(identity_lock_);
  if (device_name_) CFRelease(device_name_);
  if (device_uid_) CFRelease(device_uid_);
  if (model_uid_) CFRelease(model_uid_);
}

void StageboxDevice::set_strings(const char* name, const char* uid, const char* model) {
  std::lock_guard<std::mutex> l(identity_lock_);
  if (device_name_) CFRelease(device_name_);
  if (device_uid_) CFRelease(device_uid_);
  if (model_uid_) CFRelease(model_uid_);
  device_name_ = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
  device_uid_ = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
  model_uid_ = CFStringCreateWithCString(nullptr, model, kCFStringEncodingUTF8);
}

CFStringRef StageboxDevice::device_name() const {
  std::lock_guard<std::mutex> l(identity_lock_);
  return device_name_ ? static_cast<CFStringRef>(CFRetain(device_name_)) : nullptr;
}

CFStringRef StageboxDevice::device_uid() const {
  std::lock_guard<std::mutex> l(identity_lock_);
  return device_uid_ ? static_cast<CFStringRef>(CFRetain(device_uid_)) : nullptr;
}

CFStringRef StageboxDevice::model_uid() const {
  std::lock_guard<std::mutex> l(identity_lock_);
  return model_uid_ ? static_cast<CFStringRef>(CFRetain(model_uid_)) : nullptr;
}

std::string StageboxDevice::node() const {
  std::lock_guard<std::mutex> l(identity_lock_);
  return node_;
}

void StageboxDevice::set_identity(const std::string& node) {
  std::lock_guard<std::mutex> l(identity_lock_);
  node_ = node;
}

size_t StageboxDevice::rate_list(double* out, size_t max) const {
  size_t n = rate_count_ < max ? rate_count_ : max;
  for (size_t i = 0; i < n; ++i) out[i] = rate_list_[i];
  return n;
}

uint32_t StageboxDevice::inputs_for_rate(uint32_t rate) const {
  for (size_t i = 0; i < 6; ++i)
    if (kRateTable[i] == rate) return per_rate_inputs_[i];
  return 0;
}

const char* StageboxDevice::input_name(uint32_t n) const {
  return (n >= 1 && n <= kNameSlots) ? input_names_[n - 1] : "";
}

const char* StageboxDevice::output_name(uint32_t n) const {
  return (n >= 1 && n <= kNameSlots) ? output_names_[n - 1] : "";
}

OSStatus StageboxDevice::apply_sample_rate(uint32_t rate, bool send_event) {
  bool listed = false;
  for (size_t i = 0; i < rate_count_; ++i)
    if (uint32_t(rate_list_[i]) == rate) listed = true;
  if (!listed) return kAudioHardwareUnsupportedOperationError;
  rate_.store(rate, std::memory_order_relaxed);
  nominal_rate_.store(double(rate), std::memory_order_relaxed);
  clock().reset(rate);
  if (send_event) send_hal_config_event(buffer_frames(), rate);
  return kAudioHardwareNoError;
}

OSStatus StageboxDevice::set_buffer_frames(uint32_t frames) {
  if (frames < 16 || frames > 2048) return kAudioHardwareUnsupportedOperationError;
  buffer_frames_.store(frames, std::memory_order_relaxed);
  return kAudioHardwareNoError;
}

void StageboxDevice::stop_client(uint32_t client_id) {
  std::lock_guard<std::mutex> l(clients_lock_);
  clients_.erase(client_id);
  if (clients_.empty()) io_running_.store(false, std::memory_order_relaxed);
}

}  // namespace kel::driver
