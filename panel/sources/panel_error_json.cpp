#include "panel/sources/panel_error_json.h"

#include "common/text/json_escapers.h"

namespace kel::driver {

std::string panel_error_json(const char* code, const std::string& detail) {
  std::string out = "{\"ok\":false,\"error\":\"";
  out += code ? code : "";
  out += "\",\"detail\":\"";
  out += escape_json(detail);
  out += "\"}";
  return out;
}

}  // namespace kel::driver
