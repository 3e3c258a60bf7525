#pragma once
// The head of an HTTP message as the tool's two report readers need it: where it ends and the body
// length it announces. Both read each byte once, however the message arrives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::cli {

// The index just past the first "\r\n\r\n" of data, looking only at data[from..] (pass the size
// the last look saw, the three bytes before it are looked at again); npos when absent.
size_t find_head_end(std::string_view data, size_t from = 0);

// The Content-Length that a head announces (the header name compared without regard to case,
// blanks around the value allowed); no value when absent or not a decimal number.
std::optional<uint64_t> head_content_length(std::string_view head);

}  // namespace kel::cli
