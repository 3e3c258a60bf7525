#pragma once
// How the bundle's network sources reach the boxes and the mixer server, and the clocks they
// read; tests hand in scripted peers and fixed clocks.
#include <cstdint>
#include <functional>

#include "observation/peer_request.h"

namespace kel::cli {

struct BundlePeers {
  kel::driver::measure::PeerRequestFn request;  // empty: the box HTTP client
  kel::driver::measure::SteadyNsFn steady_ns;   // empty: the steady clock
  std::function<int64_t()> wall_ms;             // empty: the system clock, ms since the epoch
};

// peers with every empty member filled with the real one.
BundlePeers resolved_bundle_peers(const BundlePeers& peers);

}  // namespace kel::cli
