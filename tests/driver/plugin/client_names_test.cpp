/*
 * Registers one client whose bundle ID contains a real newline and checks that the captured log
 * shows a backslash and an n in its place, so that the entry stays on a single log line.
 */
#include <gtest/gtest.h>

#include "tests/driver/plugin/plugin_fixture.h"

namespace kel::driver {
namespace {

using ClientNames = test::InitializedPlugin;

TEST_F(ClientNames, ControlCharactersOfAClientNameAreEscapedInTheSystemLog) {
  CFStringRef bundle = CFStringCreateWithCString(nullptr, "com.evil\nfake line", kCFStringEncodingUTF8);
  const AudioServerPlugInClientInfo client{41, 4242, 1, bundle};
  ASSERT_EQ(plugin_add_device_client(driver_reference(), 10, &client), 0);
  EXPECT_TRUE(logged("KelvaneAudio: client added (pid=4242, name=com.evil\\nfake line, dev=10)"));
  ASSERT_EQ(plugin_remove_device_client(driver_reference(), 10, &client), 0);
  CFRelease(bundle);
}

}  // namespace
}  // namespace kel::driver
