// links: kel_panel_app
// The panel server's request reader and what reads the request afterwards (target, the parsed
// request, headers, own-page check), fed arbitrary bytes in receive-sized pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/http/http_headers.h"
#include "common/http/http_request_reader.h"
#include "panel/app/own_page_check.h"
#include "panel/app/panel_api_router.h"
#include "panel/app/request_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the receive size, so pieces of 1 to 4096 bytes are all tried.
  const size_t piece = 1 + (size_t(data[0]) * 16) % kel::driver::HttpRequestReader::kReadBytes;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  kel::driver::HttpRequestReader reader;
  for (size_t at = 0; at < length && reader.state() == kel::driver::HttpRequestReader::State::kNeedMore; at += piece)
    reader.append(bytes + at, piece < length - at ? piece : length - at);
  if (reader.peer_closed() != kel::driver::HttpRequestReader::State::kComplete) return 0;
  const std::string& request = reader.text();
  if (request.size() > reader.head_length() + kel::driver::HttpRequestReader::kBodyLimit) __builtin_trap();
  kel::driver::RequestTarget target;
  kel::driver::parse_request_target(request, &target);
  kel::driver::http_header_value(request, "content-length");
  kel::driver::panel_request_is_own(request, 6001);
  kel::driver::PanelRequest parsed;
  if (kel::driver::parse_panel_request(request, &parsed)) {
    if (parsed.path != target.path) __builtin_trap();
    kel::driver::panel_request_is_own(parsed, 6001);
    kel::driver::find_panel_route(parsed.path);
  }
  return 0;
}
