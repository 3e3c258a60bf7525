/*
 * Builds peer lists from names and kinds, passes them to cluster_summary, and checks whether a
 * server is active, which id is given as the master and how many peers count as workers.
 */
#include "driver/bridge/cluster_summary.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kel::BeaconPeer;
using kel::driver::cluster_summary;

BeaconPeer peer(const char* name, uint8_t kind) {
  BeaconPeer p;
  p.name = name;
  p.kind = kind;
  return p;
}

TEST(ClusterSummary, WithoutPeersIsFalseEmptyAndZero) {
  const auto cluster = cluster_summary({});
  EXPECT_FALSE(cluster.server_active);
  EXPECT_EQ(cluster.active_master_id, "");
  EXPECT_EQ(cluster.worker_count, 0);
}

TEST(ClusterSummary, NamesTheFirstMixerServerAndCountsKindsOneAndThree) {
  // Kinds 3, 1 and 1 count and make 3, while 0, 2 and 4 do not; C-mixer stands before D-mixer, so
  // it is the one named.
  const std::vector<BeaconPeer> live = {peer("A-panel", 0), peer("B-worker", 3), peer("C-mixer", 1),
                                        peer("D-mixer", 1), peer("E-driver", 2), peer("F-box", 4)};
  const auto cluster = cluster_summary(live);
  EXPECT_TRUE(cluster.server_active);
  EXPECT_EQ(cluster.active_master_id, "C-mixer");
  EXPECT_EQ(cluster.worker_count, 3);
}

TEST(ClusterSummary, WorkersAloneAreNotAnActiveServer) {
  const auto cluster = cluster_summary({peer("W1", 3), peer("W2", 3)});
  EXPECT_FALSE(cluster.server_active);
  EXPECT_EQ(cluster.active_master_id, "");
  EXPECT_EQ(cluster.worker_count, 2);
}

}  // namespace
