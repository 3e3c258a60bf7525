#pragma once
// A module's configuration text: a JSON object of at most 16384 bytes, kept in its compact form
// (no white space, members in byte order of their names, non-ASCII characters as UTF-8).
#include <cstddef>
#include <string>
#include <string_view>

namespace kel::modules {

inline constexpr size_t kMaxConfigBytes = 16384;

// Parses text as strict JSON; true with the compact serialisation in out when it is an object,
// false (out untouched) otherwise. Throws nothing.
bool compact_config_object(std::string_view text, std::string& out);

enum class ConfigFileRead { ok, cannot_open, too_large };
// Reads a regular file (links followed) of at most kMaxConfigBytes, reading no further than one
// byte past the limit; the status tells why it failed.
ConfigFileRead read_config_file(const std::string& path, std::string& text);

}  // namespace kel::modules
