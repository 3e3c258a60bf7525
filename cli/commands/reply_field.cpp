/*
 * Picks one member's value out of a reply by plain text search, without parsing the JSON.
 */
#include "cli/commands/reply_field.h"

namespace kel::cli {

std::string find_reply_field(const std::string& reply, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = reply.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  size_t end = reply.find_first_of(",}", start);
  if (end == std::string::npos) end = reply.size();
  std::string value = reply.substr(start, end - start);
  // A lone quote is left as it is, since size() - 2 would wrap around.
  if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace kel::cli
