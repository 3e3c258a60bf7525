/*
 * Copies the given peers and fills only the empty members with the real request function and
 * clocks, so callers can use all three untested while a scripted peer or fixed clock stays in
 * place.
 */
#include "cli/bundle/bundle_peers.h"

#include <chrono>

namespace kel::cli {

BundlePeers resolved_bundle_peers(const BundlePeers& peers) {
  BundlePeers out = peers;
  if (!out.request) out.request = kel::driver::measure::default_peer_request();
  if (!out.steady_ns) out.steady_ns = &kel::driver::measure::steady_now_ns;
  if (!out.wall_ms)
    out.wall_ms = [] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    };
  return out;
}

}  // namespace kel::cli
