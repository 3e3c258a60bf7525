/*
 * Forms the server's replies and writes them to a socket. The head is built from the status, type
 * and body size, then sent together with the body by one gathering call that is repeated until
 * both parts are out.
 */
#include "panel/app/http_response.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace kel::driver {

const char* http_reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

PanelReply plain_text_reply(int status) {
  return {.status = status, .body = http_reason_phrase(status), .content_type = "text/plain"};
}

std::string http_response_head(int status, const std::string& content_type, size_t body_length) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += http_reason_phrase(status);
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: ";
  // This is the length in bytes, which send_http_response() takes from the body it sends.
  head += std::to_string(body_length);
  // No other page may frame the panel or read its replies as another type; the page's own
  // policy (everything from its own origin only) holds for every reply.
  head += "\r\nContent-Security-Policy: default-src 'self'; frame-ancestors 'none'"
          "\r\nX-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  return head;
}

void send_http_response(int fd, int status, const std::string& content_type, const std::string& body) {
  const std::string head = http_response_head(status, content_type, body.size());
  // The casts are needed because iovec holds non-const pointers; sendmsg only reads through them.
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  size_t first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = 2 - first;
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    // A signal before any byte was sent is no failure, so the same parts are tried again.
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    size_t left = static_cast<size_t>(sent);
    // With a 300-byte head and a 1000-byte body, 450 bytes sent finish the head and leave the body
    // at offset 150 with 850 to go. An empty body is passed over here too.
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

}  // namespace kel::driver
