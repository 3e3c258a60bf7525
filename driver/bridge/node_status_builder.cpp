/*
 * Gathers the bridge's state into one content record and has build_node_status encode it. Most
 * fields are copied straight across; the client list is ranked and cut, and the host-input flag
 * compares this build with the previous one.
 */
#include "driver/bridge/node_status_builder.h"

#include <array>

#include "driver/bridge/client_ranking.h"

namespace kel::driver {

NodeStatusDatagram NodeStatusBuilder::build(const NodeStatusInputs& in, bool goodbye) {
  NodeStatusContent c;
  c.goodbye = goodbye;
  // A single exchange, so two threads building at once never compare against the same stored
  // count. With 40 stored, a count of 42 sets the flag and a second build at 42 clears it.
  const uint64_t previous = last_pull_count_.exchange(in.pull_count, std::memory_order_relaxed);
  c.host_input_read = in.pull_count > previous;
  c.rx_target_ms = in.rx_target_ms;
  c.node_name = in.node_name;

  std::array<size_t, kReportedClients> order{};
  std::array<NodeStatusClientEntry, kReportedClients> entries{};
  const size_t ranked = rank_client_indices(in.clients, in.client_count, kReportedClients, order.data());
  for (size_t k = 0; k < ranked; ++k) {
    const BridgeClient& client = in.clients[order[k]];
    entries[k].name = client.name;
    entries[k].pid = uint32_t(client.pid);
  }
  // Points into this function's stack, so the record must be encoded before returning.
  c.clients = entries.data();
  c.client_count = ranked;

  c.hot_channels = in.hot_channels;
  c.channel_count = in.channel_count;
  c.window_first = in.window_first;
  c.window_last = in.window_last;
  c.server_tag = in.server_tag;
  c.receive_port = in.receive_port;
  c.verifier_active = in.verifier_active;
  c.verifier_locked = in.verifier_locked;
  c.verifier_channel = in.verifier_channel;
  c.verifier_compared = in.verifier_compared;
  c.verifier_mismatched = in.verifier_mismatched;
  c.verifier_relocks = in.verifier_relocks;
  c.verifier_last_realignment = in.verifier_last_realignment;
  c.verifier_total_realignment = in.verifier_total_realignment;
  c.build = in.build;
  c.node_uid = in.node_uid;
  c.uid_source = in.uid_source;
  return build_node_status(c);
}

}  // namespace kel::driver
