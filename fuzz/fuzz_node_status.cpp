// links: kel_common
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/wire/node_status_datagram.h"

// Parses arbitrary bytes as a node status datagram and reads its texts as C strings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kel::driver::NodeStatusReading r = kel::driver::parse_node_status(data, size);
  if (!r.ok()) return 0;
  volatile size_t sink = std::strlen(r.record.node_name) + std::strlen(r.record.build);
  for (size_t k = 0; k < r.record.client_count; ++k) sink = sink + std::strlen(r.record.clients[k].name);
  (void)sink;
  return 0;
}
