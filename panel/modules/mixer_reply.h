#pragma once
// Reading the mixer server's raw HTTP reply: the status code from the status line and the body
// after the head, without interpreting headers or transfer encodings.
#include <string>
#include <string_view>

namespace kel::driver::modules {

// Splits a received reply: at least 2 bytes, a status line ending in "\r\n" that holds a space
// followed by at least 3 characters, and a positive code after that space; false otherwise, with
// status 0. body is everything after the first "\r\n\r\n" (empty without one).
bool parse_mixer_reply(std::string_view received, int& status, std::string& body);

}  // namespace kel::driver::modules
