/*
 * Scores clients by IO state and name, then orders them in two ways: as indices into caller
 * storage, or as a sorted copy.
 */
#include "driver/bridge/client_ranking.h"

#include <algorithm>

namespace kel::driver {

bool is_system_audio_service(std::string_view name) {
  return std::find(kPlumbing.begin(), kPlumbing.end(), name) != kPlumbing.end();
}

int client_rank_score(const BridgeClient& client) {
  // Running IO outranks the name checks, so even a system service scores 3 then.
  if (client.io_running) return 3;
  if (client.name.empty() || is_system_audio_service(client.name)) return 0;
  return client.name.find('.') != std::string::npos ? 2 : 1;
}

size_t rank_client_indices(const BridgeClient* clients, size_t count, size_t n, size_t* order) {
  if (clients == nullptr || order == nullptr) return 0;
  size_t out = 0;
  // One pass per score keeps list order without sorting: scores 1, 3, 1, 2 with n = 3 give indices
  // 1, 3, 0.
  for (int score = 3; score >= 0 && out < n; --score) {
    for (size_t i = 0; i < count && out < n; ++i) {
      if (client_rank_score(clients[i]) == score) order[out++] = i;
    }
  }
  return out;
}

std::vector<BridgeClient> rank_clients(const std::vector<BridgeClient>& clients, size_t n) {
  std::vector<BridgeClient> ranked = clients;
  std::stable_sort(ranked.begin(), ranked.end(), [](const BridgeClient& a, const BridgeClient& b) {
    return client_rank_score(a) > client_rank_score(b);
  });
  if (ranked.size() > n) ranked.resize(n);
  return ranked;
}

}  // namespace kel::driver
