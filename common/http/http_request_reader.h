#pragma once
// Assembles one HTTP request from the bytes of a connection as they arrive: the head up to its
// blank line (at most 16384 bytes before it), then a body of Content-Length bytes (at most 65536).
// A head with two Host or two Content-Length fields is a bad request.
#include <cstddef>
#include <string>

namespace kel::driver {

class HttpRequestReader {
 public:
  static constexpr size_t kReadBytes = 4096;   // bytes asked for per receive
  static constexpr size_t kHeadLimit = 16384;  // a head still open past this is refused
  static constexpr size_t kBodyLimit = 65536;  // the largest body accepted

  enum class State {
    kNeedMore,    // receive again
    kComplete,    // text() holds the whole request
    kBadRequest,  // answer 400
    kTooLarge,    // answer 413
    kNothing,     // the peer left without sending a byte: no answer
  };

  // Adds bytes just received and returns the new state. Once the state is not kNeedMore it stays.
  State append(const char* data, size_t length);
  // The peer closed the connection (or a receive failed): kNothing when no byte came, kBadRequest
  // when the request was still incomplete, else the state reached.
  State peer_closed();

  State state() const { return state_; }
  bool received_any() const { return received_any_; }
  // The request received so far; when complete, the head and exactly the announced body.
  const std::string& text() const { return text_; }
  // Length of the head, its blank line included; 0 while the head is incomplete.
  size_t head_length() const { return head_end_; }

 private:
  State on_head_complete();

  std::string text_;
  State state_ = State::kNeedMore;
  bool received_any_ = false;
  size_t head_end_ = 0;
  size_t body_length_ = 0;
};

}  // namespace kel::driver
