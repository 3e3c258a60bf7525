#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "driver/plugin/kelvane_device.h"

namespace kel::driver {
namespace {

// A UDP listener on 127.0.0.1:6132, where configuration events go.
class EventListener {
 public:
  EventListener() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6132);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~EventListener() { close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram within the deadline; empty when none came.
  std::string next(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

 private:
  int fd_;
  bool bound_;
};

TEST(KelvaneDeviceEvents, RateChangeSendsTheHalConfigEventText) {
  EventListener listener;
  ASSERT_TRUE(listener.bound());
  KelvaneDevice device;
  ASSERT_EQ(device.apply_sample_rate(88200, true), 0);
  EXPECT_EQ(listener.next(2000), "{\"event\":\"hal_config\",\"buffer_size\":256,\"sample_rate\":88200}");
  ASSERT_EQ(device.set_buffer_frames(512, true), 0);
  EXPECT_EQ(listener.next(2000), "{\"event\":\"hal_config\",\"buffer_size\":512,\"sample_rate\":88200}");
}

TEST(KelvaneDeviceEvents, RefusedBufferSizeSendsNothing) {
  EventListener listener;
  ASSERT_TRUE(listener.bound());
  KelvaneDevice device;
  EXPECT_NE(device.set_buffer_frames(8, true), 0);
  EXPECT_EQ(device.apply_sample_rate(48000, false), 0);
  EXPECT_EQ(listener.next(200), "");
}

}  // namespace
}  // namespace kel::driver
