#pragma once
// One connection of the IPC port as the server serves it, with the socket calls behind an
// interface: the request is what the first read finds (at most kIpcMaxRequestBytes), the handler
// answers it, the reply is written, and a request that filled the buffer has the rest of what is
// queued dropped (at most kIpcDiscardLimitBytes) so that closing does not reset the connection
// under a reply the client has not read yet.
#include <cstddef>

#include "driver/bridge/i_driver_ipc_handler.h"

namespace kel::driver {

inline constexpr size_t kIpcDiscardLimitBytes = 64 * 1024;

// The calls the server makes on a connection; none of them waits.
class IIpcConnection {
 public:
  virtual ~IIpcConnection() = default;
  // Reads what has arrived, at most capacity bytes: the bytes read, 0 when the peer closed its
  // side, -1 when nothing was there or on error.
  virtual long read_available(char* buffer, size_t capacity) = 0;
  // Writes bytes: the bytes handed on, -1 on failure.
  virtual long write_available(const char* data, size_t length) = 0;
  // Ends the sending direction; reading stays possible.
  virtual void shutdown_sending() = 0;
};

// What serving one connection came to.
struct IpcConnectionOutcome {
  size_t request_bytes = 0;     // bytes the first read gave; 0: nothing read, no answer
  bool handler_failed = false;  // the handler threw: no reply written
  bool reply_sent = false;      // the write took at least one byte of the reply
};

// Serves one connection (see above); the caller closes it afterwards.
IpcConnectionOutcome serve_ipc_connection(IIpcConnection& connection, IDriverIpcHandler& handler);

}  // namespace kel::driver
