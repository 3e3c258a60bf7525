/*
 * Reads speed, duplex and MTU of a virtual Ethernet link, and checks the answers for an interface
 * that does not exist.
 */
#include "platform/net/link_media.h"

#include <gtest/gtest.h>

#include "tests/support/peer_namespace.h"

namespace {

TEST(LinkMedia, VethReportsItsSpeedDuplexAndMtu) {
  kel::test::PeerNamespace peer("kelmedia");
  ASSERT_GT(peer.holder(), 0) << "no peer namespace";
  const auto media = kel::platform::net::read_link_media("kelmedia");
  ASSERT_TRUE(media.has_value());
  ASSERT_TRUE(media->speed_mbps.has_value());
  // Linux veth devices report a fixed 10,000 Mbit/s, full duplex.
  EXPECT_EQ(*media->speed_mbps, 10000);
  ASSERT_TRUE(media->full_duplex.has_value());
  EXPECT_TRUE(*media->full_duplex);
  EXPECT_EQ(kel::platform::net::interface_mtu("kelmedia"), 1500u);
}

TEST(LinkMedia, UnknownInterfaceHasNoFacts) {
  EXPECT_FALSE(kel::platform::net::read_link_media("nosuchif0").has_value());
  // An MTU of 0 stands for an unknown interface.
  EXPECT_EQ(kel::platform::net::interface_mtu("nosuchif0"), 0u);
}

}  // namespace
