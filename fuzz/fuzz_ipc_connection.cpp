// links: kel_bridge
// The IPC port's serving of one connection, fed the bytes of the connection as they arrive in
// pieces (no socket): a first byte of flags (bit 0: the handler throws, bit 1: the reply write
// fails), then pieces, each led by two bytes: a 15-bit little-endian length and a top bit that
// makes the piece that many filler bytes rather than the input's next bytes. A read takes what is
// left of the current piece (at most what it asks for); an empty piece reads as nothing queued,
// and after the last piece the peer has closed. The request is the first read alone, it is
// answered with the reply its bytes get as a whole request, a request that filled the buffer ends
// the sending direction, and no more than the discard limit is read after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "driver/bridge/driver_telemetry.h"
#include "driver/bridge/i_driver_ipc_handler.h"
#include "driver/bridge/ipc_command_match.h"
#include "driver/bridge/ipc_connection.h"
#include "driver/bridge/ipc_request_answer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class Handler : public kel::driver::IDriverIpcHandler {
 public:
  explicit Handler(bool throws) : throws_(throws) {}
  void handle_ipc_command(const std::string& command) override {
    ++commands;
    check(command.size() <= kel::driver::kIpcMaxRequestBytes);
    if (throws_) throw std::runtime_error("handler failed");
  }
  kel::driver::DriverTelemetry collect_telemetry() override { return kel::driver::DriverTelemetry{}; }
  int commands = 0;

 private:
  bool throws_;
};

// The connection's arrivals, read piece by piece from the input.
class PiecesConnection : public kel::driver::IIpcConnection {
 public:
  PiecesConnection(const uint8_t* data, size_t size, bool write_fails)
      : data_(data), size_(size), write_fails_(write_fails) {}

  long read_available(char* buffer, size_t capacity) override {
    check(capacity > 0);
    ++reads;
    if (left_ == 0) {
      if (size_ < 2) return 0;  // the peer has closed
      left_ = size_t(data_[0]) | size_t(data_[1] & 0x7f) << 8;
      filler_ = (data_[1] & 0x80) != 0;
      data_ += 2;
      size_ -= 2;
      if (!filler_) left_ = std::min(left_, size_);
      if (left_ == 0) return -1;  // nothing queued at this read
    }
    const size_t n = std::min(capacity, left_);
    if (filler_) {
      std::memset(buffer, 'x', n);
    } else {
      std::memcpy(buffer, data_, n);
      data_ += n;
      size_ -= n;
    }
    left_ -= n;
    if (reads == 1) first.assign(buffer, n);
    else after_first += n;
    return static_cast<long>(n);
  }

  long write_available(const char* data, size_t length) override {
    ++writes;
    written.assign(data, length);
    return write_fails_ ? -1 : static_cast<long>(length);
  }

  void shutdown_sending() override {
    check(writes == 1 && after_first == 0);
    ++shutdowns;
  }

  int reads = 0;
  int writes = 0;
  int shutdowns = 0;
  std::string first;
  size_t after_first = 0;
  std::string written;

 private:
  const uint8_t* data_;
  size_t size_;
  bool write_fails_;
  size_t left_ = 0;
  bool filler_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t flags = size > 0 ? data[0] : 0;
  if (size > 0) {
    ++data;
    --size;
  }
  Handler handler((flags & 1) != 0);
  PiecesConnection connection(data, size, (flags & 2) != 0);
  const kel::driver::IpcConnectionOutcome outcome = kel::driver::serve_ipc_connection(connection, handler);

  check(connection.reads >= 1);
  check(outcome.request_bytes == connection.first.size());
  check(outcome.request_bytes <= kel::driver::kIpcMaxRequestBytes);
  check(connection.after_first <= kel::driver::kIpcDiscardLimitBytes);
  if (outcome.request_bytes == 0) {
    check(connection.reads == 1 && handler.commands == 0 && !outcome.handler_failed && !outcome.reply_sent);
    check(connection.writes == 0);
    return 0;
  }
  check(outcome.handler_failed == ((flags & 1) != 0 && handler.commands > 0));
  if (outcome.handler_failed) {
    check(connection.writes == 0 && connection.shutdowns == 0 && connection.reads == 1 && !outcome.reply_sent);
    return 0;
  }
  check(connection.writes == 1 && outcome.reply_sent == ((flags & 2) == 0));
  const bool full = outcome.request_bytes == kel::driver::kIpcMaxRequestBytes;
  check(connection.shutdowns == (full ? 1 : 0));
  if (!full) check(connection.reads == 1);

  Handler again(false);
  check(connection.written == kel::driver::answer_ipc_request(connection.first, again));
  return 0;
}
