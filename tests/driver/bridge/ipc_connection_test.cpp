/*
 * Drives serve_ipc_connection over a scripted connection, without sockets, and compares its
 * outcome with what the connection saw: bytes read, bytes written and shutdown calls. The first
 * read alone forms the request, and more is read only when that read fills the request limit. The
 * expected reply comes from answer_ipc_request on a separate bridge, so these tests check the
 * handling of the connection and not the content of replies.
 */
#include "driver/bridge/ipc_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/bridge/ipc_command_match.h"
#include "driver/bridge/ipc_request_answer.h"
#include "tests/driver/bridge/ipc_fake_bridge.h"

namespace {

using kel::driver::IIpcConnection;
using kel::driver::kIpcDiscardLimitBytes;
using kel::driver::kIpcMaxRequestBytes;

// A connection whose reads return its queued pieces in order (an empty piece: nothing queued),
// then 0 as a peer that has closed.
class ScriptedConnection : public IIpcConnection {
 public:
  explicit ScriptedConnection(std::vector<std::string> pieces, bool write_fails = false)
      : pieces_(std::move(pieces)), write_fails_(write_fails) {}

  // One call takes from one piece only, and what does not fit stays for the next call: with a
  // capacity of 4, "reset" gives "rese" and then "t".
  long read_available(char* buffer, size_t capacity) override {
    if (next_ == pieces_.size()) return 0;
    std::string& piece = pieces_[next_];
    if (piece.empty()) {
      ++next_;
      return -1;
    }
    const size_t n = std::min(capacity, piece.size());
    std::memcpy(buffer, piece.data(), n);
    piece.erase(0, n);
    // A drained piece must be stepped over here, or the next read would take it for an empty one
    // and return -1.
    if (piece.empty()) ++next_;
    read_total += n;
    return static_cast<long>(n);
  }
  // The bytes are recorded even when failure is reported, so the failing case can check that the
  // reply was tried exactly once.
  long write_available(const char* data, size_t length) override {
    written.append(data, length);
    return write_fails_ ? -1 : static_cast<long>(length);
  }
  void shutdown_sending() override { ++shutdowns; }

  size_t read_total = 0;
  std::string written;
  int shutdowns = 0;

 private:
  std::vector<std::string> pieces_;
  bool write_fails_;
  size_t next_ = 0;
};

class ThrowingHandler : public kel::driver::IDriverIpcHandler {
 public:
  void handle_ipc_command(const std::string&) override { throw std::runtime_error("no"); }
  kel::driver::DriverTelemetry collect_telemetry() override { return {}; }
};

// Uses the same default port as the bridge under test, which is why the two replies can be equal.
std::string answer(std::string_view request) {
  kel::test::IpcFakeBridge bridge;
  return kel::driver::answer_ipc_request(request, bridge);
}

TEST(IpcConnection, TheFirstReadIsTheRequestAndAFullOneHasTheRestDroppedUpToTheLimit) {
  const std::string big(kIpcMaxRequestBytes + 10, 'a');
  // Twice the limit, so that dropping ends at the limit and not because the input ran out.
  const std::string huge(2 * kIpcDiscardLimitBytes, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool write_fails = false;
    size_t request_bytes;  // what the first read gave
    bool reply_sent;
    int shutdowns;
    size_t read_total;     // every byte read, the dropped ones included
  };
  // Only a full first read leads to a shutdown and further reading. The piece "{\"cmd\":" gives a
  // request of 7 bytes and its second half is left unread, while the big piece gives a full
  // request and then 10 dropped bytes.
  const Case cases[] = {
      {.name = "whole", .pieces = {"{\"cmd\":\"status\"}"}, .request_bytes = 16, .reply_sent = true,
       .shutdowns = 0, .read_total = 16},
      {.name = "second piece unread", .pieces = {"{\"cmd\":", "\"status\"}"}, .request_bytes = 7,
       .reply_sent = true, .shutdowns = 0, .read_total = 7},
      {.name = "nothing queued", .pieces = {"", "reset"}, .request_bytes = 0, .reply_sent = false,
       .shutdowns = 0, .read_total = 0},
      {.name = "closed", .pieces = {}, .request_bytes = 0, .reply_sent = false, .shutdowns = 0, .read_total = 0},
      {.name = "write fails", .pieces = {"reset"}, .write_fails = true, .request_bytes = 5, .reply_sent = false,
       .shutdowns = 0, .read_total = 5},
      {.name = "full, rest dropped", .pieces = {big}, .request_bytes = kIpcMaxRequestBytes, .reply_sent = true,
       .shutdowns = 1, .read_total = big.size()},
      {.name = "full, dropping stops at the limit", .pieces = {big, huge}, .request_bytes = kIpcMaxRequestBytes,
       .reply_sent = true, .shutdowns = 1, .read_total = kIpcMaxRequestBytes + kIpcDiscardLimitBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConnection connection(c.pieces, c.write_fails);
    kel::test::IpcFakeBridge bridge;
    const auto outcome = kel::driver::serve_ipc_connection(connection, bridge);
    EXPECT_EQ(outcome.request_bytes, c.request_bytes);
    EXPECT_EQ(outcome.reply_sent, c.reply_sent);
    EXPECT_FALSE(outcome.handler_failed);
    EXPECT_EQ(connection.shutdowns, c.shutdowns);
    EXPECT_EQ(connection.read_total, c.read_total);
    // Without request bytes the handler must not be called at all, so both records have to stay
    // empty.
    if (c.request_bytes == 0) {
      EXPECT_TRUE(connection.written.empty());
      EXPECT_TRUE(bridge.commands().empty());
    } else {
      EXPECT_EQ(connection.written, answer(c.pieces.front().substr(0, c.request_bytes)));
    }
  }
}

TEST(IpcConnection, AThrowingHandlerLeavesTheConnectionUnanswered) {
  ScriptedConnection connection({"reset"});
  ThrowingHandler handler;
  const auto outcome = kel::driver::serve_ipc_connection(connection, handler);
  // The 5 bytes are reported although the handler failed, because the request was read before the
  // handler ran.
  EXPECT_EQ(outcome.request_bytes, 5u);
  EXPECT_TRUE(outcome.handler_failed);
  EXPECT_FALSE(outcome.reply_sent);
  EXPECT_TRUE(connection.written.empty());
}

}  // namespace
