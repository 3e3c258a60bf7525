#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kel::cli {

// The payload of an HTTP/1.1 chunked body (chunk extensions and trailers skipped); no value when
// a chunk-size line does not read or the body ends inside a chunk.
std::optional<std::string> decode_chunked_body(std::string_view body);

// True when the header block names the chunked transfer coding (names and value compared
// without regard to case).
bool is_chunked_header(std::string_view head);

}  // namespace kel::cli
