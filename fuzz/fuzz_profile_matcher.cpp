// links: kel_profiles
// Feeds the profile matcher a box's model text, variant, rate and channel counts from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "driver/profiles/contains_ignoring_case.h"
#include "driver/profiles/generic_profile.h"
#include "driver/profiles/profile_model_ids.h"
#include "driver/profiles/stagebox_profile_matcher.h"

namespace {

template <typename T>
T take(const uint8_t*& data, size_t& size) {
  T value{};
  const size_t n = size < sizeof(T) ? size : sizeof(T);
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::driver;
  const uint32_t rate = take<uint32_t>(data, size);
  const uint16_t raw_inputs = take<uint16_t>(data, size);
  const uint16_t raw_outputs = take<uint16_t>(data, size);
  const uint8_t variant_len = take<uint8_t>(data, size);
  const size_t vlen = variant_len < size ? variant_len : size;
  const std::string_view variant(reinterpret_cast<const char*>(data), vlen);
  const std::string_view name(reinterpret_cast<const char*>(data) + vlen, size - vlen);

  // The choice sees the full count range.
  const std::string_view raw_id = resolve_stagebox_profile_id(name, raw_inputs, raw_outputs, variant);
  check(raw_id.empty() || is_profile_model_id(raw_id));

  // Building keeps counts below 320 (past the largest real box) so each run stays fast; larger
  // generic lists only grow longer.
  const auto inputs = static_cast<uint16_t>(raw_inputs % 320);
  const auto outputs = static_cast<uint16_t>(raw_outputs % 320);
  const std::string_view id = resolve_stagebox_profile_id(name, inputs, outputs, variant);
  const StageboxProfile p = match_stagebox_profile(name, rate, inputs, outputs, variant);
  if (id.empty()) {
    check(is_generic_profile(p));
    check(p.inputs.size() == (inputs != 0 ? inputs : 80u));
    check(p.outputs.size() == (outputs != 0 ? outputs : 80u));
    check(name.empty() ? p.short_name == "generic" : p.short_name == name);
  } else {
    check(p == build_profile_by_id(id, rate, inputs, outputs));
  }
  check(contains_ignoring_case(name, {}));
  check(contains_ignoring_case(name, name.substr(name.size() / 2)));
  return 0;
}
