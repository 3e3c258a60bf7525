/*
 * Checks how parse_mixer_reply splits a raw HTTP answer into a status and a body, with one table
 * of well-formed, cut short and malformed answers.
 */
#include <gtest/gtest.h>

#include "panel/modules/mixer_reply.h"

namespace mixer_reply_test {

using kel::driver::modules::parse_mixer_reply;

struct ReplyCase {
  std::string received;
  bool ok;
  int status;
  std::string body;
};

TEST(MixerReply, StatusLineRules) {
  // The status is the number after the first space, and the word before it is not checked. The
  // body starts after the first blank line and keeps later ones. A number too large for int stops
  // at 2147483647.
  const ReplyCase cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true, 200, "{}"},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", true, 200, ""},  // no blank line
      {"HTTP/1.1 204\r\n\r\n", true, 204, ""},                                    // no reason phrase
      {"HTTP/1.1 20\r\n\r\n", false, 0, ""},                                      // two digits only
      {"HTTP/1.1 000 Zero\r\n\r\nx", false, 0, ""},
      {"HTTP/1.1 -200 Neg\r\n\r\nx", false, 0, ""},
      {"HTTP/1.1 abc\r\n\r\nx", false, 0, ""},
      {"HTTP/1.1 200 OK", false, 0, ""},                                          // no line end
      {"HTTP/1.1\r\n\r\n", false, 0, ""},                                         // no space
      {"x", false, 0, ""},
      {"", false, 0, ""},
      {"HTTP/1.1 200 OK\r\n\r\nchunked\r\n\r\nrest", true, 200, "chunked\r\n\r\nrest"},
      {"GARBAGE 404 but\r\n\r\nbody", true, 404, "body"},
      {"HTTP/1.1 99999999999999 Big\r\n\r\n", true, 2147483647, ""},
  };
  for (const ReplyCase& c : cases) {
    // Both outputs start with stale values, so the failing rows also prove that they are reset to
    // 0 and an empty text.
    int status = -1;
    std::string body = "stale";
    EXPECT_EQ(parse_mixer_reply(c.received, status, body), c.ok) << c.received;
    EXPECT_EQ(status, c.status) << c.received;
    EXPECT_EQ(body, c.body) << c.received;
  }
}

}  // namespace mixer_reply_test
