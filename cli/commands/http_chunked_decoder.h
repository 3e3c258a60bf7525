#pragma once
// Decodes an HTTP/1.1 chunked body as it arrives, in pieces of any size.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kel::cli {

class HttpChunkedDecoder {
 public:
  // The longest chunk-size line (extensions included) taken; a longer one is a broken body.
  static constexpr size_t kMaxSizeLineBytes = 4096;

  // Reads the next piece of the body and hands the payload in it to payload (chunk extensions and
  // anything after the last chunk passed over); false once the body is known to be broken (a
  // chunk-size line that does not read, or a chunk not followed by its line end).
  bool write(std::string_view piece, const std::function<void(std::string_view)>& payload);
  // True when the last chunk has been read whole.
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State : uint8_t { kSizeLine, kData, kDataCr, kDataLf, kDone, kBroken };

  bool end_size_line();

  State state_ = State::kSizeLine;
  std::string line_;       // the chunk-size line read so far
  uint64_t remaining_ = 0;  // payload bytes left in the current chunk
};

}  // namespace kel::cli
