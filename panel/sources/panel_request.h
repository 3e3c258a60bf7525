#pragma once
// One request to the panel's server, parsed once where it arrives; everything inward reads this.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::driver {

struct PanelRequest {
  std::string method;                                         // "GET", "POST", ...
  std::string path;                                           // the target up to "?", as sent
  std::map<std::string, std::string> query;                   // the target after "?", decoded
  std::vector<std::pair<std::string, std::string>> headers;   // name as sent, value trimmed
  std::string body;                                           // everything after the head's blank line
  std::string text;  // the whole request as received, for a hook that takes it whole

  bool is_post() const { return method == "POST"; }
  // The decoded value of a query parameter; empty when absent.
  std::string param(const std::string& name) const;
  // The value of the first header field of this name (matched in any case); empty when absent.
  std::string header(std::string_view name) const;
};

}  // namespace kel::driver
