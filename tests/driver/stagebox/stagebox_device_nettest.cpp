/*
 * Checks the JSON event the device sends when ownership of the stagebox return changes, as
 * received by a real listener. The listener is bound before anything is sent, or the event could
 * be missed. Expected events get a wait of 2000, expected silence only 200, where next returns an
 * empty string.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/driver/stagebox/device_rig.h"
#include "tests/support/event_listener.h"

namespace kel::driver {
namespace {

using test::DeviceRig;

using test::EventListener;

// The state is sent as a word, and a value outside the enum, here 9, goes out as "unknown".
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

// The plain transport kind has no bound port to ask for, so the field stays in the event as 0.
TEST(StageboxReturnEvent, TransportWithoutABoundPortReportsPortZero) {
  EventListener listener;
  ASSERT_TRUE(listener.bound());
  DeviceRig rig(DeviceRig::Kind::kPlain);
  rig.device->send_return_event(ReturnState::Unknown, "");
  EXPECT_EQ(listener.next(2000),
            "{\"event\":\"stagebox_return\",\"state\":\"unknown\",\"owner\":\"\",\"recv_port\":0}");
}

// The fixed text with state "owner" and port 0 takes 68 bytes, so an owner of 187 gives exactly
// 255, which still goes out, while 200 would give 268. A host name is not resolved: "localhost"
// drops the event.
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
