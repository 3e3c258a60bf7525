/*
 * Runs a whole chunked body through an HttpChunkedDecoder in a single write, and looks for the
 * chunked coding in a header block.
 */
#include "cli/commands/http_chunked_body.h"

#include <strings.h>

#include <cstring>

#include "cli/commands/http_chunked_decoder.h"
#include "common/http/http_headers.h"

namespace kel::cli {

std::optional<std::string> decode_chunked_body(std::string_view body) {
  std::string out;
  HttpChunkedDecoder decoder;
  decoder.write(body, [&out](std::string_view payload) { out.append(payload); });
  // Asking done() rather than using write()'s result also catches a body that stops before its
  // zero-size chunk.
  if (!decoder.done()) return std::nullopt;
  return out;
}

bool is_chunked_header(std::string_view head) {
  const std::string value = driver::http_header_value(std::string(head), "Transfer-Encoding");
  return ::strcasestr(value.c_str(), "chunked") != nullptr;
}

}  // namespace kel::cli
