#pragma once
// Reading what a peer sends, bounded in time and in size.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kel::cli {

// The most bytes one receive takes from a peer; the most bytes of an HTTP head kept.
inline constexpr size_t kReceivePieceBytes = 64 * 1024;
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// Why a receive loop stopped.
enum class ReceiveEnd {
  kEnough,       // enough said so
  kClosed,       // the peer closed (or the connection failed)
  kIdle,         // a wait for data passed the receive time-out
  kDeadline,     // the deadline passed
  kCapReached,   // more than the cap has arrived
};

// Hands what arrives on fd to take, piece by piece (at most scratch's size each), until take says
// it has enough, the peer closes, a wait for data passes receive_timeout, deadline passes or more
// than cap bytes have arrived in all; returns which. Holds nothing between the pieces.
ReceiveEnd receive_pieces_from_peer(int fd, std::chrono::steady_clock::time_point deadline,
                                    std::chrono::milliseconds receive_timeout, uint64_t cap, std::span<char> scratch,
                                    const std::function<bool(std::string_view)>& take);

}  // namespace kel::cli
