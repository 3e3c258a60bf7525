/*
 * Checks the hal_config text that reaches a bound EventListener when a KelvaneDevice changes its
 * rate or buffer size, and that a refused size sends no event.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "driver/plugin/kelvane_device.h"
#include "tests/support/event_listener.h"

namespace kel::driver {
namespace {

using test::EventListener;

TEST(KelvaneDeviceEvents, RateChangeSendsTheHalConfigEventText) {
  EventListener listener;
  ASSERT_TRUE(listener.bound());
  KelvaneDevice device;
  ASSERT_EQ(device.apply_sample_rate(88200, true), 0);
  EXPECT_EQ(listener.next(2000), "{\"event\":\"hal_config\",\"buffer_size\":256,\"sample_rate\":88200}");
  ASSERT_EQ(device.set_buffer_frames(512, true), 0);
  // The event carries both settings, so a change of buffer size repeats the 88200 set just before.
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
