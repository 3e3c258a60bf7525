/*
 * Checks text for strict JSON and reads typed members out of parsed values. Each member reader
 * finds its key through member_of, which folds "not an object" and "no such key" into one null,
 * and then tests the stored type before reading it, because nlohmann's get throws on a mismatch.
 */
#include "observation/json_readers.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kel::driver {
namespace {

// The pointer leads into value itself, so it holds only while value lives and is not changed.
const nlohmann::json* member_of(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

bool is_strict_json(std::string_view text) {
  // The parser takes a NUL byte for the end of the input: "{}<NUL>junk" would pass whole.
  if (text.find('\0') != std::string_view::npos) return false;
  try {
    return nlohmann::json::accept(text.begin(), text.end(), /*ignore_comments=*/false);
  } catch (...) {
    return false;
  }
}

bool looks_like_json(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t first = 0;
  size_t last = text.size();
  while (first < last && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  // Empty or all-blank text must stop here: with last at 0, text[last - 1] below would read
  // outside the view.
  if (first == last) return false;
  const char open = text[first];
  const char close = text[last - 1];
  // A lone "{" fails here too, as the same character is then both open and close. Text with the
  // wrong ends is turned down without a parse.
  if (!((open == '{' && close == '}') || (open == '[' && close == ']'))) return false;
  return is_strict_json(text.substr(first, last - first));
}

nlohmann::json parse_json_object_or_empty(std::string_view text) {
  // With exceptions off, a failed parse yields a discarded value, which is no object and so ends
  // as the empty object below.
  nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

std::string json_member_string_or(const nlohmann::json& value, std::string_view key, const std::string& fallback) {
  const nlohmann::json* m = member_of(value, key);
  return m && m->is_string() ? m->get_ref<const std::string&>() : fallback;
}

uint64_t json_member_uint_or(const nlohmann::json& value, std::string_view key, uint64_t fallback) {
  const nlohmann::json* m = member_of(value, key);
  if (!m) return fallback;
  // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
  // one above the signed 64-bit maximum would turn negative there and be read as 0.
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  if (m->is_number_integer()) {
    const int64_t v = m->get<int64_t>();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
  }
  return fallback;
}

int64_t json_member_int_or(const nlohmann::json& value, std::string_view key, int64_t fallback) {
  const nlohmann::json* m = member_of(value, key);
  if (!m) return fallback;
  if (m->is_number_unsigned()) return static_cast<int64_t>(m->get<uint64_t>());
  if (m->is_number_integer()) return m->get<int64_t>();
  return fallback;
}

bool json_member_bool_or(const nlohmann::json& value, std::string_view key, bool fallback) {
  const nlohmann::json* m = member_of(value, key);
  return m && m->is_boolean() ? m->get<bool>() : fallback;
}

std::vector<std::string> json_member_string_list(const nlohmann::json& value, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* m = member_of(value, key);
  if (!m || !m->is_array()) return out;
  for (const nlohmann::json& element : *m)
    if (element.is_string() && !element.get_ref<const std::string&>().empty())
      out.push_back(element.get<std::string>());
  return out;
}

uint64_t json_member_counter_or(const nlohmann::json& value, std::string_view key, uint64_t fallback) {
  const nlohmann::json* m = member_of(value, key);
  if (!m) return fallback;
  if (m->is_boolean()) return m->get<bool>() ? 1 : 0;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  if (m->is_number_integer()) {
    const int64_t v = m->get<int64_t>();
    return v > 0 ? static_cast<uint64_t>(v) : 0;
  }
  if (m->is_number_float()) {
    const double v = m->get<double>();
    if (!(v > 0)) return 0;  // negative, zero or not a number
    // As a double this literal is 2 to the 64th, so values from there up, infinity included, are
    // held at UINT64_MAX. The cast below then gets only values it can represent; converting a
    // larger one is undefined.
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
  }
  return fallback;
}

double json_member_double_or(const nlohmann::json& value, std::string_view key, double fallback) {
  const nlohmann::json* m = member_of(value, key);
  // Integers pass is_number as well, so a stored 3 reads as 3.0.
  return m && m->is_number() ? m->get<double>() : fallback;
}

const nlohmann::json* json_member_object(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member_of(value, key);
  return m && m->is_object() ? m : nullptr;
}

}  // namespace kel::driver
