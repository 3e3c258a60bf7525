/*
 * Checks the text side of the box HTTP client: the exact bytes build_http_request writes, and the
 * status and body parse_http_reply takes out of received bytes. Both work on plain strings, so
 * these tests need no peer. The last test calls http_request itself, but only with hosts that are
 * not valid numeric addresses, and expects no reply.
 */
#include "observation/box_http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "observation/http_reply.h"

namespace {

using kel::driver::build_http_request;
using kel::driver::parse_http_reply;
using namespace std::string_literals;

TEST(BoxHttpRequest, TextByteForByte) {
  EXPECT_EQ(build_http_request("GET", "10.0.0.5", 5106, "/api/v1/telemetry", ""),
            "GET /api/v1/telemetry HTTP/1.1\r\nHost: 10.0.0.5:5106\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(build_http_request("POST", "10.0.0.5", 5106, "/api/v1/reboot?confirm=1", ""),
            "POST /api/v1/reboot?confirm=1 HTTP/1.1\r\nHost: 10.0.0.5:5106\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // A body brings its byte count, 7 for {"a":1}, and follows the empty line unchanged; the next
  // case shows the same for a GET.
  EXPECT_EQ(build_http_request("POST", "127.0.0.1", 80, "/x", "{\"a\":1}"),
            "POST /x HTTP/1.1\r\nHost: 127.0.0.1:80\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
  EXPECT_EQ(build_http_request("GET", "127.0.0.1", 6110, "/q", "ab"),
            "GET /q HTTP/1.1\r\nHost: 127.0.0.1:6110\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab");
  // Only the exact method text "POST" forces the count.
  EXPECT_EQ(build_http_request("post", "1.2.3.4", 1, "/", "").find("Content-Length"), std::string::npos);
}

// The status is read as a signed number after the first space: blanks are skipped, reading stops
// at the first other character, so "-5x" gives -5, and a value too large stays at 2147483647.
// Without digits it is 0 and the reply is still valid. A missing space or a head without its
// closing empty line gives no reply.
TEST(BoxHttpReply, ParseTable) {
  struct Case {
    const char* name;
    std::string received;
    bool ok;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true, 200, "{}"},
      {"204 without body", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, ""},
      {"no number after the space", "HTTP/1.1 OK\r\n\r\nbody", true, 0, "body"},
      {"blanks and sign", "HTTP/1.0  -5x\r\n\r\n", true, -5, ""},
      {"huge status saturates", "HTTP/1.1 99999999999999 X\r\n\r\nb", true, 2147483647, "b"},
      {"body keeps bytes as received", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb\0c"s, true, 200, "a\r\n\r\nb\0c"s},
      {"chunked framing stays", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", true, 200,
       "4\r\nabcd\r\n0\r\n\r\n"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", false, 0, ""},
      {"not HTTP", "HTTZ/1.1 200 OK\r\n\r\n", false, 0, ""},
      {"head cut short", "HTTP/1.1 200 OK\r\nServer: x\r\n", false, 0, ""},
      {"no space", "HTTP/1.1\r\n\r\n", false, 0, ""},
      {"empty", "", false, 0, ""},
  };
  for (const Case& c : cases) {
    const auto reply = parse_http_reply(c.received);
    ASSERT_EQ(reply.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
}

// A name, an empty host and an address with a part above 255 must all fail instead of being looked
// up.
TEST(BoxHttpClient, NamesAreNeverResolved) {
  EXPECT_FALSE(kel::driver::http_request("GET", "localhost", 5106, "/", 100, "", 1024).has_value());
  EXPECT_FALSE(kel::driver::http_request("GET", "", 5106, "/", 100, "", 1024).has_value());
  EXPECT_FALSE(kel::driver::http_request("GET", "10.0.0.256", 5106, "/", 100, "", 1024).has_value());
}

}  // namespace
