/*
 * Serves one request in a fixed order: one read, the handler's answer, one write, and a bounded
 * drain after a request that filled the buffer.
 */
#include "driver/bridge/ipc_connection.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "driver/bridge/ipc_command_match.h"
#include "driver/bridge/ipc_request_answer.h"

namespace kel::driver {
namespace {

// Drops request bytes that are already queued, at most limit of them.
void discard_unread(IIpcConnection& connection, size_t limit) {
  char sink[4096];
  size_t dropped = 0;
  while (dropped < limit) {
    // Asking for no more than is left keeps the total within limit even when limit is not a
    // multiple of the sink's size.
    const long n = connection.read_available(sink, std::min(sizeof sink, limit - dropped));
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

IpcConnectionOutcome serve_ipc_connection(IIpcConnection& connection, IDriverIpcHandler& handler) {
  IpcConnectionOutcome outcome;
  char request[kIpcMaxRequestBytes];
  const long received = connection.read_available(request, sizeof request);
  if (received <= 0) return outcome;
  outcome.request_bytes = static_cast<size_t>(received);
  std::string reply;
  try {
    reply = answer_ipc_request(std::string_view(request, outcome.request_bytes), handler);
  } catch (...) {
    outcome.handler_failed = true;
    return outcome;
  }
  outcome.reply_sent = connection.write_available(reply.data(), reply.size()) > 0;
  // A read of exactly 1023 bytes may have left more queued, while a shorter one took all there
  // was.
  if (outcome.request_bytes == sizeof request) {
    connection.shutdown_sending();
    discard_unread(connection, kIpcDiscardLimitBytes);
  }
  return outcome;
}

}  // namespace kel::driver
