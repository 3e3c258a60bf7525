#pragma once
#include <chrono>
#include <string>

namespace kel::platform {

// Sends one GET for an http URL on localhost or 127.0.0.1 and waits for the reply's status line
// within timeout; false with an error text otherwise (other hosts are never contacted).
bool probe_loopback_url(const std::string& url, std::chrono::milliseconds timeout, std::string* error);

}  // namespace kel::platform
