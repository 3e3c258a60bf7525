/*
 * Decodes a chunked body with a state machine whose state is kept between calls, so a piece may
 * end anywhere, even inside a size line or between CR and LF. A chunk goes from its size line
 * through its data, CR and LF back to the next size line. A size of zero ends the body, and a
 * broken body stays broken.
 */
#include "cli/commands/http_chunked_decoder.h"

#include <algorithm>

#include "common/text/hex_digit.h"

namespace kel::cli {

bool HttpChunkedDecoder::write(std::string_view piece, const std::function<void(std::string_view)>& payload) {
  size_t i = 0;
  while (i < piece.size()) {
    switch (state_) {
      case State::kSizeLine: {
        const char c = piece[i++];
        if (c == '\n' && !line_.empty() && line_.back() == '\r') {
          line_.pop_back();
          if (!end_size_line()) return false;
        } else if (line_.size() >= kMaxSizeLineBytes) {
          state_ = State::kBroken;
          return false;
        } else {
          line_.push_back(c);
        }
        break;
      }
      case State::kData: {
        // The minimum is taken in 64 bits and is at most what is left of the piece, so the cast
        // cannot cut it.
        const size_t n = size_t(std::min<uint64_t>(remaining_, piece.size() - i));
        payload(piece.substr(i, n));
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
      case State::kDataLf:
        if (piece[i++] != (state_ == State::kDataCr ? '\r' : '\n')) {
          state_ = State::kBroken;
          return false;
        }
        state_ = state_ == State::kDataCr ? State::kDataLf : State::kSizeLine;
        break;
      case State::kDone:
        return true;
      case State::kBroken:
        return false;
    }
  }
  return state_ != State::kBroken;
}

bool HttpChunkedDecoder::end_size_line() {
  uint64_t size = 0;
  size_t digits = 0;
  for (; digits < line_.size() && kel::text::hex_digit_value(line_[digits]) >= 0; ++digits) {
    // With size at most 2^40, sixteen times it plus a digit still fits in 64 bits; a digit left
    // unread by this break makes the line fail below.
    if (size > (uint64_t(1) << 40)) break;
    size = size * 16 + uint64_t(kel::text::hex_digit_value(line_[digits]));
  }
  // "1a;x" reads as 26 because ';' is no hex digit.
  const bool reads = digits > 0 && (digits == line_.size() || kel::text::hex_digit_value(line_[digits]) < 0);
  line_.clear();
  if (!reads) {
    state_ = State::kBroken;
    return false;
  }
  remaining_ = size;
  state_ = size == 0 ? State::kDone : State::kData;
  return true;
}

}  // namespace kel::cli
