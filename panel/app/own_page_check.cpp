/*
 * Compares the Host and Origin headers with the loopback names and the port in use; raw and parsed
 * requests share one check.
 */
#include "panel/app/own_page_check.h"

#include <algorithm>

#include "common/http/http_headers.h"

namespace kel::driver {
namespace {

bool host_and_origin_are_own(const std::string& host, const std::string& origin, uint16_t port) {
  if (!host.empty() && !host_is_own(host, port, false)) return false;
  if (origin.empty()) return true;
  // Refuses https and an Origin of "null" as well.
  if (origin.compare(0, 7, "http://") != 0) return false;
  return host_is_own(origin.substr(7), port, true);
}

}  // namespace

// "LocalHost:8080" splits into "localhost" and "8080". "localhost:" counts as having no port, and
// ports compare as text, so "08080" does not match 8080.
bool host_is_own(const std::string& text, uint16_t port, bool port_required) {
  const size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (host != "localhost" && host != "127.0.0.1") return false;
  if (port_text.empty()) return !port_required;
  return port_text == std::to_string(port);
}

bool panel_request_is_own(const std::string& request, uint16_t port) {
  return host_and_origin_are_own(http_header_value(request, "host"), http_header_value(request, "origin"), port);
}

bool panel_request_is_own(const PanelRequest& request, uint16_t port) {
  return host_and_origin_are_own(request.header("host"), request.header("origin"), port);
}

}  // namespace kel::driver
