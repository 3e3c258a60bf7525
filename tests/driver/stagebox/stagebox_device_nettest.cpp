#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/driver/stagebox/device_rig.h"

namespace kel::driver {
namespace {

using test::DeviceRig;

// A UDP listener on 127.0.0.1:6132, where the device's event datagrams go.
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

TEST(StageboxReturnEvent, ReturnChangeSendsTheEventTextWithTheBoundPort) {
  EventListener listener;
  ASSERT_TRUE(listener.bound());
  DeviceRig rig;
  rig.linked->set_bound_port(6134);
  rig.linked->fire_return_changed(ReturnState::Owner, "10.0.0.5:6138 uid=77");
  EXPECT_EQ(listener.next(2000),
            "{\"event\":\"stagebox_return\",\"state\":\"owner\",\"owner\":\"10.0.0.5:6138 uid=77\",\"recv_port\":6134}");
  rig.linked->fire_return_changed(ReturnState::Denied, "10.0.0.6:6138 uid=5");
  EXPECT_EQ(listener.next(2000),
            "{\"event\":\"stagebox_return\",\"state\":\"denied\",\"owner\":\"10.0.0.6:6138 uid=5\",\"recv_port\":6134}");
  rig.linked->fire_return_changed(ReturnState(9), "");
  EXPECT_EQ(listener.next(2000),
            "{\"event\":\"stagebox_return\",\"state\":\"unknown\",\"owner\":\"\",\"recv_port\":6134}");
}

TEST(StageboxReturnEvent, TransportWithoutABoundPortReportsPortZero) {
  EventListener listener;
  ASSERT_TRUE(listener.bound());
  DeviceRig rig(DeviceRig::Kind::kPlain);
  rig.device->send_return_event(ReturnState::Unknown, "");
  EXPECT_EQ(listener.next(2000),
            "{\"event\":\"stagebox_return\",\"state\":\"unknown\",\"owner\":\"\",\"recv_port\":0}");
}

TEST(StageboxReturnEvent, EventIsDroppedWhenTooLongOrTheHostIsNotIpv4) {
  EventListener listener;
  ASSERT_TRUE(listener.bound());
  DeviceRig rig;
  rig.device->send_return_event(ReturnState::Owner, std::string(200, 'x').c_str());
  EXPECT_EQ(listener.next(200), "");
  rig.device->set_event_host("localhost");
  rig.device->send_return_event(ReturnState::Owner, "a");
  EXPECT_EQ(listener.next(200), "");
  rig.device->set_event_host("127.0.0.1");
  rig.device->send_return_event(ReturnState::Owner, std::string(187, 'y').c_str());  // 255 bytes in all
  EXPECT_EQ(listener.next(2000).size(), 255u);
}

}  // namespace
}  // namespace kel::driver
