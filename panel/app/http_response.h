#pragma once
// The server's one reply form: status line, Content-Type, Content-Length, the framing and sniffing
// refusals (Content-Security-Policy, X-Frame-Options, X-Content-Type-Options) and Connection: close,
// then the body.
#include <string>

#include "panel/sources/panel_reply.h"

namespace kel::driver {

// The reason phrase of a status code ("Error" for codes the server does not name).
const char* http_reason_phrase(int status);
// The head of a reply with this status, type and body length, through its blank line.
std::string http_response_head(int status, const std::string& content_type, size_t body_length);
// The server's plain-text refusal: this status with its reason phrase as the text/plain body.
PanelReply plain_text_reply(int status);
// Writes one reply to socket fd, repeating after partial sends; a failed send ends it silently.
// Never raises SIGPIPE and never closes the socket.
void send_http_response(int fd, int status, const std::string& content_type, const std::string& body);

}  // namespace kel::driver
