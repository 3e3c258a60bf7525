/*
 * Callbacks the plug-in calls on its host, and the queues and storage behind them. Each static
 * callback checks its arguments, recovers the instance from the table pointer and changes shared
 * state under one mutex. Notifications and configuration requests are queued and wake a waiter;
 * the control loop then calls wait and empties both queues with the take methods. Settings live in
 * a map keyed by UTF-8 text, which holds its own CF reference to a stored value.
 */
#include "tools/kel-hal-host/host_interface.h"

#include <cstddef>

namespace kel::halhost {
namespace {

// The key's text; false when it is null or cannot be read.
bool key_text(CFStringRef key, std::string* out) {
  if (!key) return false;
  // CFStringGetCString fails when the text and its terminator do not fit, so a key longer than
  // 1023 bytes of UTF-8 is refused, not cut short.
  char text[1024];
  if (!CFStringGetCString(key, text, sizeof text, kCFStringEncodingUTF8)) return false;
  *out = text;
  return true;
}

}  // namespace

HostInterface::HostInterface() {
  table_.iface.PropertiesChanged = &HostInterface::properties_changed;
  table_.iface.CopyFromStorage = &HostInterface::copy_from_storage;
  table_.iface.WriteToStorage = &HostInterface::write_to_storage;
  table_.iface.DeleteFromStorage = &HostInterface::delete_from_storage;
  table_.iface.RequestDeviceConfigurationChange = &HostInterface::request_config_change;
  table_.self = this;
}

// The plug-in hands back the address of iface, which is also the address of the enclosing Table
// because iface is its first member. The assertion stops the build if a field is ever put before
// it.
HostInterface& HostInterface::self_of(AudioServerPlugInHostRef host) {
  static_assert(offsetof(Table, iface) == 0);
  return *reinterpret_cast<const Table*>(host)->self;
}

OSStatus HostInterface::properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                           const AudioObjectPropertyAddress* addresses) {
  if (!host) return kAudioHardwareIllegalOperationError;
  // A null list is accepted with a count of 0, and is then kept as a notification without
  // addresses.
  if (count > 0 && !addresses) return kAudioHardwareIllegalOperationError;
  HostInterface& self = self_of(host);
  {
    std::lock_guard<std::mutex> lock(self.mu_);
    // Counts dropped notifications too, so received minus dropped is the number that were queued.
    ++self.received_;
    // When the queue is full the newest notification is lost and the older ones stay, until
    // take_notifications empties it.
    if (self.notifications_.size() >= kMaxKeptNotifications) {
      ++self.dropped_;
    } else {
      PropertyNotification n;
      n.object = object;
      n.addresses.assign(addresses, addresses + count);
      self.notifications_.push_back(std::move(n));
    }
  }
  self.cv_.notify_all();
  return kAudioHardwareNoError;
}

OSStatus HostInterface::copy_from_storage(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef* out) {
  if (!host || !out) return kAudioHardwareIllegalOperationError;
  *out = nullptr;
  std::string k;
  if (!key_text(key, &k)) return kAudioHardwareIllegalOperationError;
  HostInterface& self = self_of(host);
  std::lock_guard<std::mutex> lock(self.mu_);
  auto it = self.storage_.find(k);
  // Retained while the lock is held, so a concurrent write or delete cannot release the value
  // first. The caller owns this reference. A key that was not found still returns success, with
  // *out left null.
  if (it != self.storage_.end()) *out = CFRetain(it->second);
  return kAudioHardwareNoError;
}

OSStatus HostInterface::write_to_storage(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef data) {
  if (!host) return kAudioHardwareIllegalOperationError;
  std::string k;
  if (!key_text(key, &k)) return kAudioHardwareIllegalOperationError;
  HostInterface& self = self_of(host);
  CFTypeRef old = nullptr;
  {
    std::lock_guard<std::mutex> lock(self.mu_);
    CFTypeRef& slot = self.storage_[k];
    // The old value is only swapped out here and released after unlocking, so no CF teardown runs
    // under the mutex. The new value is retained before that release, so storing the same object
    // again keeps it alive.
    old = slot;
    slot = data ? CFRetain(data) : nullptr;
  }
  if (old) CFRelease(old);
  return kAudioHardwareNoError;
}

OSStatus HostInterface::delete_from_storage(AudioServerPlugInHostRef host, CFStringRef key) {
  if (!host) return kAudioHardwareIllegalOperationError;
  std::string k;
  if (!key_text(key, &k)) return kAudioHardwareIllegalOperationError;
  HostInterface& self = self_of(host);
  CFTypeRef old = nullptr;
  {
    std::lock_guard<std::mutex> lock(self.mu_);
    auto it = self.storage_.find(k);
    // Deleting a key that is not stored counts as success.
    if (it != self.storage_.end()) {
      old = it->second;
      self.storage_.erase(it);
    }
  }
  if (old) CFRelease(old);
  return kAudioHardwareNoError;
}

OSStatus HostInterface::request_config_change(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                              void* info) {
  if (!host) return kAudioHardwareIllegalOperationError;
  HostInterface& self = self_of(host);
  {
    std::lock_guard<std::mutex> lock(self.mu_);
    ++self.requests_received_;
    // Unlike notifications, requests have no limit and are not dropped. Success tells the plug-in
    // only that the request is queued, not that the change was made.
    self.requests_.push_back(ConfigChangeRequest{device, action, info});
  }
  self.cv_.notify_all();
  return kAudioHardwareNoError;
}

std::vector<PropertyNotification> HostInterface::take_notifications() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PropertyNotification> out;
  // Swapping with an empty vector hands over the whole queue in one short step, so plug-in threads
  // are hardly held up.
  out.swap(notifications_);
  return out;
}

std::vector<ConfigChangeRequest> HostInterface::take_config_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ConfigChangeRequest> out;
  out.swap(requests_);
  return out;
}

bool HostInterface::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers spurious wake-ups and entries queued before the call. Nothing is consumed
  // here: until both queues are taken, the next wait returns true at once.
  return cv_.wait_for(lock, timeout, [this] { return !notifications_.empty() || !requests_.empty(); });
}

uint64_t HostInterface::notifications_received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

uint64_t HostInterface::notifications_dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

uint64_t HostInterface::config_requests_received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_received_;
}

}  // namespace kel::halhost
