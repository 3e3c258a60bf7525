#pragma once
// Reading what a peer sends, bounded in time and in size.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace kel::cli {

// Appends what arrives on fd to buffer, 4096 bytes per receive, until enough(buffer) says so, the
// peer closes, a wait for data passes receive_timeout, deadline passes or buffer holds more than
// cap bytes. enough is asked after each receive; empty: read until one of the others.
void receive_from_peer(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds receive_timeout, size_t cap,
                       const std::function<bool(const std::string&)>& enough = nullptr);

}  // namespace kel::cli
