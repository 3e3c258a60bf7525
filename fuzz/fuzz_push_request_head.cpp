// links: kel_cli_commands
// The report listener's reading of a request head, as any peer on the subnet may send it, in
// pieces whose sizes the first byte chooses: the end of the head found piece by piece is the one
// found in the whole text, and an announced length is the decimal number of a Content-Length line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/commands/http_message_head.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // As the listener reads: each look starts where the last one ended.
  std::string received;
  size_t head_end = std::string_view::npos;
  size_t looked = 0;
  for (size_t at = 0; at < text.size() && head_end == std::string_view::npos; at += piece) {
    received.append(text.substr(at, piece));
    head_end = kel::cli::find_head_end(received, looked);
    looked = received.size();
  }
  const size_t whole = kel::cli::find_head_end(text);
  check(head_end == whole);
  if (whole == std::string_view::npos) {
    check(text.find("\r\n\r\n") == std::string_view::npos);
    return 0;
  }
  check(whole >= 4 && whole <= text.size() && text.substr(whole - 4, 4) == "\r\n\r\n");
  check(text.substr(0, whole - 4).find("\r\n\r\n") == std::string_view::npos);

  const std::string_view head = text.substr(0, whole);
  if (const auto length = kel::cli::head_content_length(head)) {
    const std::string digits = std::to_string(*length);
    // Leading zeros aside, the number's digits stand in the head.
    check(head.find(digits) != std::string_view::npos);
  }
  return 0;
}
