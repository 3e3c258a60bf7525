/*
 * Gives callers plain values to test in place of parse errors. Parsing feeds a memory-bounded
 * builder through the library's event interface, and the member readers here go through
 * json_member, which answers null when the document is not an object. A discarded document can
 * therefore be handed straight to them and reads as the fallback, or as 0 for the signed reader.
 */
#include "cli/inspect/json_reading.h"

#include <cmath>

#include "cli/inspect/bounded_json_builder.h"

namespace kel::cli {

nlohmann::json parse_json_quietly(std::string_view text, bool* too_large, uint64_t max_bytes) {
  nlohmann::json doc;
  BoundedJsonBuilder builder(doc, max_bytes);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (too_large) *too_large = builder.over_budget();
  // Bad syntax and a spent budget both end here, so a half-built document is not returned;
  // over_budget() tells the two apart.
  if (!parsed) return nlohmann::json(nlohmann::json::value_t::discarded);
  return doc;
}

const nlohmann::json* json_member(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

uint64_t json_member_u64_or(const nlohmann::json& doc, std::string_view key, uint64_t fallback) {
  const nlohmann::json* m = json_member(doc, key);
  if (!m) return fallback;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  // This test also holds for unsigned values, so the unsigned one must come first: 2^63 read as
  // signed would turn negative and give the fallback.
  if (m->is_number_integer()) {
    const int64_t v = m->get<int64_t>();
    return v >= 0 ? static_cast<uint64_t>(v) : fallback;
  }
  if (m->is_number_float()) {
    const double d = m->get<double>();
    // 2^64: the first value that no longer fits; NaN fails both tests.
    if (d >= 0.0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
    return fallback;
  }
  return fallback;
}

int64_t json_member_i64_or(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* m = json_member(doc, key);
  if (!m) return 0;
  if (m->is_number_unsigned()) return static_cast<int64_t>(m->get<uint64_t>());
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_float()) {
    const double d = std::trunc(m->get<double>());
    // [-2^63, 2^63): the values a signed 64-bit number holds.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
    return 0;
  }
  return 0;
}

}  // namespace kel::cli
