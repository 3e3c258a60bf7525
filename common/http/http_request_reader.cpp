/*
 * Collects a request from pieces of any size: append() gathers text until the blank line ends the
 * head, on_head_complete() then learns the body length, and later pieces fill the body. Once the
 * state leaves kNeedMore it is final, and further calls just return it.
 */
#include "common/http/http_request_reader.h"

#include <algorithm>

#include "common/http/http_headers.h"

namespace kel::driver {

HttpRequestReader::State HttpRequestReader::append(const char* data, size_t length) {
  if (state_ != State::kNeedMore || length == 0) return state_;
  received_any_ = true;
  const size_t before = text_.size();
  text_.append(data, length);
  if (head_end_ == 0) {
    // The blank line may be split between pieces, with at most 3 of its 4 bytes already here: with
    // 20 bytes before, the search resumes at 17.
    const size_t from = before >= 3 ? before - 3 : 0;
    const size_t blank = text_.find("\r\n\r\n", from);
    if (blank == std::string::npos) {
      if (text_.size() > kHeadLimit) state_ = State::kBadRequest;
      return state_;
    }
    head_end_ = blank + 4;
    return state_ = on_head_complete();
  }
  if (text_.size() - head_end_ > kBodyLimit) return state_ = State::kTooLarge;
  if (text_.size() >= head_end_ + body_length_) {
    // Bytes past the announced body are cut off.
    text_.resize(head_end_ + body_length_);
    state_ = State::kComplete;
  }
  return state_;
}

HttpRequestReader::State HttpRequestReader::on_head_complete() {
  const std::string head = text_.substr(0, head_end_);
  // Two of either would let two readers of the same request see different requests.
  if (http_header_count(head, "Host") > 1 || http_header_count(head, "Content-Length") > 1) return State::kBadRequest;
  const std::string value = http_header_value(head, "Content-Length");
  if (value.empty()) return State::kComplete;  // no body is awaited; whatever followed the head stays
  for (const char c : value)
    if (c < '0' || c > '9') return State::kBadRequest;
  size_t length = 0;
  for (const char c : value) {
    // Testing before each multiplication stops a long run of digits early instead of letting
    // length wrap around. "12" goes 0, 1, 12.
    if (length > kBodyLimit) return State::kTooLarge;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  if (length > kBodyLimit) return State::kTooLarge;
  body_length_ = length;
  if (text_.size() >= head_end_ + body_length_) {
    text_.resize(head_end_ + body_length_);
    return State::kComplete;
  }
  return State::kNeedMore;
}

HttpRequestReader::State HttpRequestReader::peer_closed() {
  // Closing before any byte came is no error, but closing partway through a request is.
  if (state_ == State::kNeedMore) state_ = received_any_ ? State::kBadRequest : State::kNothing;
  return state_;
}

}  // namespace kel::driver
