#pragma once
// The node's identity on the network: its uid with the code saying where it came from, and the
// instance number that tells one run of the bridge from the next.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/bridge/node_uid_file.h"

namespace kel::driver {

// Uid source codes sent in the node status datagram.
inline constexpr uint8_t kNodeUidSourceFile = 2;  // read from or created in the node uid file
inline constexpr uint8_t kNodeUidSourceName = 5;  // derived from the host name

struct NodeIdentity {
  NodeUid uid{};
  uint8_t source = 0;
};

// What the identity is chosen from.
struct NodeIdentityInputs {
  NodeUid persisted_uid{};     // from load_or_create_node_uid; all zero when there is none
  std::string_view host_name;  // without its ".local" part; empty when unknown
};

// A version-4-shaped uid from two FNV-1a 64 hashes of data salted with "kelnode"; the same bytes
// always give the same uid, which is never all zero nor all 0xFF.
NodeUid name_based_node_uid(const uint8_t* data, size_t count);

// The persisted uid with source 2 when it is set (neither all zero nor all 0xFF), else the
// name-based uid of the host name with source 5.
NodeIdentity resolve_node_identity(const NodeIdentityInputs& inputs);

// The instance number for a random value r: bit 31 clear, bit 28 set.
constexpr uint32_t instance_id_from(uint32_t r) { return (r & 0x6FFFFFFFu) | 0x10000000u; }

// A fresh instance number from random (falling back to the clock when it gives nothing).
uint32_t new_instance_id(RandomSource random = platform::random_bytes);

}  // namespace kel::driver
