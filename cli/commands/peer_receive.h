#pragma once
// Reading what a peer sends, bounded in time and in size.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace kel::cli {

// Why a receive loop stopped.
enum class ReceiveEnd {
  kEnough,       // enough said so
  kClosed,       // the peer closed (or the connection failed)
  kIdle,         // a wait for data passed the receive time-out
  kDeadline,     // the deadline passed
  kCapReached,   // the buffer holds more than the cap
};

// Appends what arrives on fd to buffer, 4096 bytes per receive, until enough(buffer) says so, the
// peer closes, a wait for data passes receive_timeout, deadline passes or buffer holds more than
// cap bytes; returns which. enough is asked after each receive; empty: read until one of the others.
ReceiveEnd receive_from_peer(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds receive_timeout, size_t cap,
                       const std::function<bool(const std::string&)>& enough = nullptr);

}  // namespace kel::cli
