#pragma once
// The one blocking HTTP/1.1 client for the boxes and the local mixer server: one request per
// connection, the reply read until the peer closes, within a byte cap.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "observation/http_reply.h"

namespace kel::driver {

// The request text: "METHOD PATH HTTP/1.1", Host with the port, a Content-Length line when the
// body is not empty or the method is "POST", "Connection: close", the empty line and the body.
std::string build_http_request(std::string_view method, std::string_view host, uint16_t port, std::string_view path,
                               std::string_view body);

// Sends one request to host (a dotted IPv4 literal, never a name) at port, from the interface on
// the host's subnet when there is one, and reads the reply until the peer closes, a wait for data
// passes timeout_ms, or twice timeout_ms have passed since the call began; the status and body,
// no value on any failure (no literal, no connection in time, short send, more than
// max_reply_bytes received, no complete HTTP head).
std::optional<HttpReply> http_request(std::string_view method, const std::string& host, uint16_t port,
                                      std::string_view path, int32_t timeout_ms, std::string_view body,
                                      size_t max_reply_bytes);

}  // namespace kel::driver
