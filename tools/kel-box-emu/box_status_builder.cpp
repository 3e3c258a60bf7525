/*
 * Turns the box's options and its present state into the bytes of one status datagram. The
 * constructor does the work that depends on the options alone: it converts the rate table and
 * hashes the name into the node uid. Each build joins these with the state passed in and leaves
 * the byte layout to the shared wire code.
 */
#include "tools/kel-box-emu/box_status_builder.h"

#include "common/wire/stagebox_status.h"

namespace kel::boxemu {
namespace {

constexpr const char* kBuild = "kel-box-emu";

uint64_t fnv1a64(std::string_view text, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// The options are kept by reference and read again in build, so they must outlive the builder.
BoxStatusBuilder::BoxStatusBuilder(const BoxOptions& options) : options_(options) {
  for (const BoxRate& r : options.rates) rates_.push_back(kel::driver::StageboxRateEntry{r.rate, r.inputs, r.outputs});
  const uint64_t a = fnv1a64(options.name, 14695981039346656037ull);
  // The second hash starts from the first one's result, so all 16 bytes follow from the name and
  // two boxes of one name report the same uid.
  const uint64_t b = fnv1a64(options.name, a);
  for (int i = 0; i < 8; ++i) {
    node_uid_[size_t(i)] = uint8_t(a >> (8 * i));
    node_uid_[size_t(8 + i)] = uint8_t(b >> (8 * i));
  }
}

StatusBytes BoxStatusBuilder::build(const BoxStatusState& state) const {
  const BoxRate counts = options_.counts_at(state.rate);
  kel::driver::StageboxStatusContent c;
  c.node_name = options_.name;
  c.build = kBuild;
  c.node_uid = node_uid_;
  c.uid_source = 1;
  c.data_port = state.data_port;
  c.model = options_.model;
  c.playout_byte = options_.playout_byte;
  c.inputs = counts.inputs;
  c.outputs = counts.outputs;
  c.rates = rates_.data();
  c.rate_count = rates_.size();
  c.owner_address = state.owner.address;
  c.owner_port = state.owner.port;
  c.owner_state = state.owner.state;
  c.owner_uid = state.owner.uid;
  c.low_latency = state.low_latency;
  c.card_name = options_.card;
  return kel::driver::node_status_bytes(kel::driver::build_stagebox_status(c));
}

}  // namespace kel::boxemu
