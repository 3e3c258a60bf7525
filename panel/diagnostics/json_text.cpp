/*
 * Reads JSON text and object members without exceptions, so callers can handle incomplete replies
 * without checks of their own. Each reader looks its key up through member() and tests the stored
 * type before converting, which is what keeps the conversions from throwing.
 */
#include "panel/diagnostics/json_text.h"

namespace kel::driver {
namespace {

// The pointer refers into value, so it must not outlive it; null stands for both a missing key and
// a value that is no object.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::json parse_json_object_or_empty(const std::string& text) {
  // The last argument turns exceptions off: invalid text comes back as a discarded value, caught
  // below.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

std::string json_member_string_or(const nlohmann::json& value, const char* key, const std::string& fallback) {
  const nlohmann::json* m = member(value, key);
  return m && m->is_string() ? m->get<std::string>() : fallback;
}

uint64_t json_member_uint_or(const nlohmann::json& value, const char* key, uint64_t fallback) {
  const nlohmann::json* m = member(value, key);
  if (!m) return fallback;
  // Tested first because is_number_integer() is true for unsigned numbers too. Below it, -5 gives
  // 0, while 3.0 is a float and gives the fallback.
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  if (m->is_number_integer()) {
    const int64_t v = m->get<int64_t>();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
  }
  return fallback;
}

int64_t json_member_int_or(const nlohmann::json& value, const char* key, int64_t fallback) {
  const nlohmann::json* m = member(value, key);
  if (!m) return fallback;
  if (m->is_number_unsigned()) return static_cast<int64_t>(m->get<uint64_t>());
  if (m->is_number_integer()) return m->get<int64_t>();
  return fallback;
}

bool json_member_bool_or(const nlohmann::json& value, const char* key, bool fallback) {
  const nlohmann::json* m = member(value, key);
  return m && m->is_boolean() ? m->get<bool>() : fallback;
}

std::vector<std::string> json_member_string_list(const nlohmann::json& value, const char* key) {
  std::vector<std::string> out;
  const nlohmann::json* m = member(value, key);
  if (!m || !m->is_array()) return out;
  for (const nlohmann::json& item : *m)
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace kel::driver
