// A box on loopback announces the model text and channel counts of one interface per maker; the
// plug-in's stagebox device, on its own UDP transport, names itself and every channel after that
// profile, as read through the property interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/wire/stagebox_status.h"
#include "driver/profiles/stagebox_profile_matcher.h"
#include "tests/driver/plugin/plugin_fixture.h"
#include "tests/driver/plugin/stagebox_profile_cases.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

using namespace std::chrono_literals;

// The box's data socket on 127.0.0.1:6138, sending status datagrams to the device's port 6134.
class LoopbackBox {
 public:
  // A failed socket or a port already in use leaves bound_ false and does not throw, so the test
  // has to check bound() before it sends.
  LoopbackBox() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(6138);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }
  // Closing the socket frees port 6138 for the box of the next case, which binds the same port.
  ~LoopbackBox() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The datagram leaves from the bound port 6138, the same number the status gives as its data
  // port. The result of the send is not checked; the caller repeats the status until the device
  // has taken it up.
  void send_status(const StageboxStatusContent& content) const {
    const auto bytes = node_status_bytes(build_stagebox_status(content));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(6134);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class StageboxProfileNames : public test::InitializedPlugin {
 protected:
  static std::string text_property(AudioObjectID object, uint32_t selector, uint32_t scope, uint32_t element) {
    CFStringRef s = nullptr;
    uint32_t size = 0;
    if (get(object, selector, sizeof s, &s, &size, scope, element) != 0 || !s) return "<none>";
    char buffer[256] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(s);
    return buffer;
  }
};

TEST_F(StageboxProfileNames, DeviceAndChannelNamesFollowTheAnnouncedInterfaceOfEachMaker) {
  // Only inside the test namespace's sandbox may the test write the user's configuration.
  const char* home = std::getenv("HOME");
  if (!std::getenv("KEL_NETNS") || !home) GTEST_SKIP() << "runs only inside tests/netns-run";
  const std::string dir = std::string(home) + "/.config/KelvaneAudio";
  ::mkdir((std::string(home) + "/.config").c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  // Written before the first registry of the loop is created, and it names the loopback address
  // the box sends from.
  ASSERT_TRUE(test::write_file(dir + "/driver_config.json", "{\"stagebox_ip\":\"127.0.0.1\"}\n"));

  for (const test::StageboxProfileCase& c : test::stagebox_profile_cases()) {
    SCOPED_TRACE(c.model);
    // A new registry for each case, so that names and channel counts learned from the previous box
    // cannot satisfy this one.
    kel::driver::KelvaneDriver::instance().replace_registry(new StageboxRegistry(&host()));
    StageboxRegistry& registry = *kel::driver::KelvaneDriver::instance().registry();
    registry.ensure_transports_running();
    LoopbackBox box;
    ASSERT_TRUE(box.bound());
    // Stays in scope for as long as status is sent, since status.rates refers to this array and
    // rate_count gives its length.
    const StageboxRateEntry rates[] = {{48000, c.inputs, c.outputs}};
    StageboxStatusContent status;
    status.data_port = 6138;
    status.model = c.model;
    status.card_name = c.card;
    status.inputs = c.inputs;
    status.outputs = c.outputs;
    status.rates = rates;
    status.rate_count = 1;

    const StageboxProfile profile = match_stagebox_profile(c.model, 48000, c.inputs, c.outputs);
    // The case must have a profile of its own; with a generic one, the names compared below would
    // not show that the maker's interface was recognised.
    ASSERT_FALSE(is_generic_profile(profile));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool named = false;
    // Each round sends the status, gives the transport 20 ms to receive it, ticks the registry and
    // performs a requested change. The deadline of 5 s allows at most about 250 rounds, and a slow
    // start only costs more of them.
    while (!named && std::chrono::steady_clock::now() < deadline) {
      box.send_status(status);
      std::this_thread::sleep_for(20ms);
      registry.tick();  // the 100 ms check of the main queue
      // The audio server carries out the requested change (new channel counts).
      if (registry.device_at(0)->config_change_requested()) {
        ASSERT_EQ(plugin_perform_device_configuration_change(driver_reference(), 10, 1, nullptr), 0);
      }
      // Waits for the input count as well as the name, because the channel names below are read
      // for c.inputs elements.
      named = text_property(10, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0) == profile.hal_name &&
              registry.device_at(0)->inputs() == c.inputs;
    }
    ASSERT_TRUE(named) << text_property(10, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0);
    EXPECT_EQ(registry.device_at(0)->outputs(), c.outputs);
    // Channel elements count from 1 and the profile's list from 0, so element 1 is compared with
    // inputs.at(0) and, for a box with 28 inputs, element 28 with inputs.at(27).
    for (uint32_t n = 1; n <= c.inputs; ++n)
      EXPECT_EQ(text_property(10, kAudioObjectPropertyElementName, kAudioObjectPropertyScopeInput, n),
                profile.inputs.at(n - 1).name)
          << "input " << n;
    for (uint32_t n = 1; n <= c.outputs; ++n)
      EXPECT_EQ(text_property(10, kAudioObjectPropertyElementName, kAudioObjectPropertyScopeOutput, n),
                profile.outputs.at(n - 1).name)
          << "output " << n;
  }
  // Replaces the last case's registry, whose transports were started, with one on which this test
  // starts none.
  kel::driver::KelvaneDriver::instance().replace_registry(new StageboxRegistry(&host()));
}

}  // namespace
}  // namespace kel::driver
