/*
 * Gives a node its lasting uid and each run its instance number. A stored uid wins; without one
 * the host name is hashed, so the uid stays the same until the host is renamed. The instance
 * number depends on neither: it comes from the random source, or from the steady clock when that
 * is null or fails.
 */
#include "driver/bridge/node_identity.h"

#include <chrono>

#include "common/wire/node_status_datagram.h"

namespace kel::driver {
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::string_view kSalt = "kelnode";

// Takes the running hash as its start, so chained calls hash the concatenation of their inputs.
uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    hash ^= data[i];
    hash *= kFnvPrime;
  }
  return hash;
}

uint64_t fnv1a(uint64_t hash, std::string_view text) {
  return fnv1a(hash, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void put_be64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(value >> (56 - 8 * i));
}

}  // namespace

NodeUid name_based_node_uid(const uint8_t* data, size_t count) {
  if (data == nullptr) count = 0;
  // The salt goes before the data in one hash and after it in the other, so the two halves differ
  // though the input is the same.
  const uint64_t h1 = fnv1a(fnv1a(kFnvOffset, kSalt), data, count);
  const uint64_t h2 = fnv1a(fnv1a(kFnvOffset, data, count), kSalt);
  NodeUid uid{};
  put_be64(uid.data(), h1);
  put_be64(uid.data() + 8, h2);
  uid[6] = uint8_t((uid[6] & 0x0F) | 0x40);
  uid[8] = uint8_t((uid[8] & 0x3F) | 0x80);
  return uid;
}

NodeIdentity resolve_node_identity(const NodeIdentityInputs& inputs) {
  if (node_uid_is_set(inputs.persisted_uid.data())) return {inputs.persisted_uid, kNodeUidSourceFile};
  const auto* bytes = reinterpret_cast<const uint8_t*>(inputs.host_name.data());
  return {name_based_node_uid(bytes, inputs.host_name.size()), kNodeUidSourceName};
}

uint32_t new_instance_id(RandomSource random) {
  uint32_t r = 0;
  if (random == nullptr || !random(&r, sizeof r)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const uint64_t ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // Folds the upper half in, so that all 64 clock bits affect the result.
    r = uint32_t(ns ^ (ns >> 32));
  }
  return instance_id_from(r);
}

}  // namespace kel::driver
