#pragma once
// The local mixer server's diagnostics gathered into one document: its eight diagnostics routes
// asked once each, the bodies that are JSON objects or arrays inserted as they came.
#include <cstdint>
#include <functional>
#include <string>

#include "observation/peer_request.h"

namespace kel::driver::measure {

struct MixerSnapshotInputs {
  uint16_t port = 0;                       // 0: the port from the environment
  PeerRequestFn request;                   // empty: the panel's HTTP client
  SteadyNsFn steady_ns;                    // empty: the steady clock
  std::function<int64_t()> wall_ms;        // empty: the system's wall clock
};

// The snapshot document, or the empty text when no route gave a JSON object or array.
std::string mixer_server_snapshot(const MixerSnapshotInputs& inputs);
// The same with the system's own inputs.
std::string mixer_server_snapshot();

}  // namespace kel::driver::measure
