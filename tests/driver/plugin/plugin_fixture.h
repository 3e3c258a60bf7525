/*
 * Gives plug-in tests a common way in: get, size_of and set build a property address and call the
 * entry points an audio host would use. Change notifications come back through record into
 * notifications(), and log lines go into a list that logged() searches. Both lists are static and
 * emptied before each test. The driver itself is initialised once per suite and keeps its state
 * between tests, so a test has to undo changes that would disturb others.
 */
#pragma once
// A plug-in initialised in this process with a host that records every notification, and the
// system-log lines captured.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "driver/plugin/driver_entry_points.h"
#include "driver/plugin/kelvane_driver.h"
#include "platform/main_queue.h"
#include "platform/system_log.h"

namespace kel::test {

struct Notification {
  AudioObjectID object;
  std::vector<AudioObjectPropertyAddress> addresses;
};

class InitializedPlugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Work for the main queue now waits until a test calls run_pending. This is set before
    // initialisation, so anything queued there waits as well.
    kel::platform::MainQueue::set_main_manual(true);
    kel::platform::set_system_log_sink([](const std::string&, const std::string& line) {
      std::lock_guard<std::mutex> l(mutex());
      lines().push_back(line);
    });
    ASSERT_EQ(kel::driver::plugin_initialize(kel::driver::driver_reference(), &host()), 0);
  }
  static void TearDownTestSuite() { kel::platform::set_system_log_sink(nullptr); }
  // A derived fixture that overrides SetUp has to call this one first, or it will see the records
  // of the previous test.
  void SetUp() override {
    notifications().clear();
    std::lock_guard<std::mutex> l(mutex());
    lines().clear();
  }

  static const AudioServerPlugInHostInterface& host() {
    // Property changes are the one host callback provided; the other four are null. The table is
    // static because the plug-in may keep the pointer after initialisation.
    static const AudioServerPlugInHostInterface h = {&record, nullptr, nullptr, nullptr, nullptr};
    return h;
  }
  static std::vector<Notification>& notifications() {
    static std::vector<Notification> n;
    return n;
  }
  static bool logged(const std::string& line) {
    std::lock_guard<std::mutex> l(mutex());
    for (auto& s : lines())
      if (s == line) return true;
    return false;
  }
  // Counts addresses and not calls, so one notification with four addresses adds 4.
  static size_t notified_addresses(AudioObjectID object) {
    size_t n = 0;
    for (auto& note : notifications())
      if (note.object == object) n += note.addresses.size();
    return n;
  }

  // Passes in_size on unchanged, whatever out really holds, so a test can offer a short buffer on
  // purpose.
  static OSStatus get(AudioObjectID object, uint32_t selector, uint32_t in_size, void* out, uint32_t* out_size,
                      uint32_t scope = kAudioObjectPropertyScopeGlobal, uint32_t element = 0,
                      const void* qualifier = nullptr, uint32_t qualifier_size = 0) {
    const AudioObjectPropertyAddress a{selector, scope, element};
    return kel::driver::plugin_get_property_data(kel::driver::driver_reference(), object, 0, &a, qualifier_size,
                                                 qualifier, in_size, out_size, out);
  }
  static OSStatus size_of(AudioObjectID object, uint32_t selector, uint32_t* out_size,
                          uint32_t scope = kAudioObjectPropertyScopeGlobal, uint32_t element = 0) {
    const AudioObjectPropertyAddress a{selector, scope, element};
    return kel::driver::plugin_get_property_data_size(kel::driver::driver_reference(), object, 0, &a, 0, nullptr,
                                                      out_size);
  }
  static OSStatus set(AudioObjectID object, uint32_t selector, uint32_t in_size, const void* data, pid_t pid = 0,
                      uint32_t scope = kAudioObjectPropertyScopeGlobal) {
    const AudioObjectPropertyAddress a{selector, scope, 0};
    return kel::driver::plugin_set_property_data(kel::driver::driver_reference(), object, pid, &a, 0, nullptr,
                                                 in_size, data);
  }

 private:
  static OSStatus record(AudioServerPlugInHostRef, AudioObjectID object, UInt32 count,
                         const AudioObjectPropertyAddress* a) {
    // The addresses are copied because the caller's array need not outlive this call.
    notifications().push_back({object, std::vector<AudioObjectPropertyAddress>(a, a + count)});
    return 0;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace kel::test
