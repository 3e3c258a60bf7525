#pragma once
#include <atomic>
#include <cstdint>

#include "common/wire/node_status_datagram.h"
#include "driver/bridge/node_status_inputs.h"

namespace kel::driver {

// Fills the node status datagram from the bridge's state. Its one memory is the pull count of the
// previous build, which sets the "host input read" flag; builds may come from two threads (the
// transmit thread and the goodbye of stop) and never allocate.
class NodeStatusBuilder {
 public:
  // Clients reported at most.
  static constexpr size_t kReportedClients = kNodeStatusMaxClients;

  // The status record for inputs, with the goodbye flag when asked; the host-input flag is set
  // when the pull count grew since the previous build. Never fails.
  NodeStatusDatagram build(const NodeStatusInputs& inputs, bool goodbye);

  // The pull count stored by the last build.
  uint64_t last_pull_count() const { return last_pull_count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> last_pull_count_{0};
};

}  // namespace kel::driver
