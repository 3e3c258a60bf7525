/*
 * Checks how audio clients are scored and in which order they are ranked. The helper client builds
 * entries with a known pid, and pids reduces a ranked list to those numbers, so an expected order
 * can be written as a plain list. The last test holds rank_client_indices against rank_clients,
 * which must agree for every limit.
 */
#include "driver/bridge/client_ranking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::driver {
namespace {

BridgeClient client(const std::string& name, int32_t pid, bool io = false) {
  return BridgeClient{name, pid, uint32_t(pid) + 1000, io};
}

std::vector<int32_t> pids(const std::vector<BridgeClient>& clients) {
  std::vector<int32_t> out;
  for (const auto& c : clients) out.push_back(c.pid);
  return out;
}

// In these cases a running client scores 3 whatever its name. Otherwise an empty name or a listed
// service gives 0, a name with a dot 2 and any other name 1.
TEST(ClientRanking, ScoreTable) {
  struct Case {
    std::string name;
    bool io;
    int score;
  } cases[] = {
      {"coreaudiod", true, 3},
      {"Logic Pro", true, 3},
      {"", true, 3},
      {"coreaudiod", false, 0},
      {"com.apple.audio.coreaudiod", false, 0},
      {"Unknown Client", false, 0},
      {"ControlCenter", false, 0},
      {"", false, 0},
      {"com.example.daw", false, 2},
      {"Logic Pro X.app", false, 2},
      {"Logic Pro", false, 1},
      {"sox", false, 1},
      {"CoreAudiod", false, 1},   // the match is case-sensitive
      {"coreaudiod ", false, 1},  // and exact
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_rank_score(client(c.name, 1, c.io)), c.score) << '"' << c.name << "\" io=" << c.io;
  }
}

TEST(ClientRanking, PlumbingListHoldsThirteenServices) {
  EXPECT_EQ(kPlumbing.size(), 13u);
  EXPECT_EQ(kPlumbing.front(), "coreaudiod");
  EXPECT_EQ(kPlumbing.back(), "Unknown Client");
  for (std::string_view name : kPlumbing) EXPECT_TRUE(is_system_audio_service(name)) << name;
  EXPECT_FALSE(is_system_audio_service("com.example.daw"));
  EXPECT_FALSE(is_system_audio_service(""));
}

TEST(ClientRanking, RunningClientFirstThenBundleThenProcessNamesAndServicesDropped) {
  const std::vector<BridgeClient> list = {
      client("coreaudiod", 88),         client("Logic Pro", 501), client("com.example.player", 602),
      client("sox", 703),               client("Ableton Live", 904, true),
  };
  // 904 is running and scores 3, 602 has a bundle name and scores 2, and 501 and 703 tie at 1 and
  // keep their list order. 88 scores 0 and falls outside the limit of 4; with room for ten it
  // comes last.
  EXPECT_EQ(pids(rank_clients(list, 4)), (std::vector<int32_t>{904, 602, 501, 703}));
  EXPECT_EQ(pids(rank_clients(list, 10)), (std::vector<int32_t>{904, 602, 501, 703, 88}));
  EXPECT_TRUE(rank_clients({}, 4).empty());
  EXPECT_TRUE(rank_clients(list, 0).empty());
}

TEST(ClientRanking, IndexOrderMatchesTheRankedCopy) {
  const std::vector<BridgeClient> list = {
      client("Unknown Client", 1), client("b", 2),      client("a.b", 3),     client("x", 4, true),
      client("", 5),               client("c.d", 6),    client("y", 7, true), client("z", 8),
  };
  // The limits run from 0 to one more than the list holds, so both ends are covered. The 16 slots
  // of order are enough for all eight clients.
  for (size_t n = 0; n <= list.size() + 1; ++n) {
    size_t order[16] = {};
    const size_t got = rank_client_indices(list.data(), list.size(), n, order);
    const std::vector<BridgeClient> ranked = rank_clients(list, n);
    ASSERT_EQ(got, ranked.size()) << n;
    for (size_t k = 0; k < got; ++k) EXPECT_EQ(list[order[k]].pid, ranked[k].pid) << n << "/" << k;
  }
  size_t order[4];
  // A null list gives 0 even with a count of 3, so the pointer has to be checked before the count
  // is used.
  EXPECT_EQ(rank_client_indices(nullptr, 3, 4, order), 0u);
}

}  // namespace
}  // namespace kel::driver
