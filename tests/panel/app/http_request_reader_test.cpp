/*
 * Checks how request bytes become a complete request or a refusal, then how header values and the
 * target are read from the text. The reader takes bytes through append() and moves from kNeedMore
 * to a final state; peer_closed() settles what an early end means. Most tests go through feed(),
 * which picks the piece size, since limits are checked per read and the result can depend on where
 * the pieces fall.
 */
#include "common/http/http_request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/http_headers.h"
#include "panel/app/request_target.h"

namespace kel::driver {
namespace {

using State = HttpRequestReader::State;

// Feeds the text in pieces of the given size, as receives of a connection would bring it.
State feed(HttpRequestReader& reader, const std::string& text, size_t piece) {
  // Stops at the first state other than kNeedMore, so a refused request may leave part of the text
  // unfed. The last piece is cut to what remains.
  for (size_t at = 0; at < text.size() && reader.state() == State::kNeedMore; at += piece)
    reader.append(text.data() + at, std::min(piece, text.size() - at));
  return reader.state();
}

std::string post_with_length(const std::string& length_value, size_t body_bytes) {
  // The length text and the real body size are independent, so a test can announce one and send
  // another.
  return "POST /api/panel/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + length_value + "\r\n\r\n" +
         std::string(body_bytes, 'b');
}

TEST(HttpRequestReader, HeadInOneBytePiecesIsAssembled) {
  HttpRequestReader reader;
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: localhost:6001\r\n\r\n";
  EXPECT_EQ(feed(reader, request, 1), State::kComplete);
  EXPECT_EQ(reader.text(), request);
  EXPECT_EQ(reader.head_length(), request.size());
}

TEST(HttpRequestReader, TwoHostOrTwoLengthFieldsAreABadRequest) {
  struct Case {
    const char* name;
    std::string request;
    State expected;
  };
  // Two lengths are refused even when they agree. Names match in any case and without a space
  // after the colon, but X-Host does not count as a Host.
  const Case cases[] = {
      {"one Host", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", State::kComplete},
      {"two Host", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", State::kBadRequest},
      {"two Host in other case", "GET / HTTP/1.1\r\nhost: localhost\r\nX: 1\r\nHOST:localhost\r\n\r\n",
       State::kBadRequest},
      {"Host-like name", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Host: other\r\n\r\n", State::kComplete},
      {"two lengths", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
       State::kBadRequest},
  };
  for (const Case& c : cases) {
    HttpRequestReader reader;
    EXPECT_EQ(feed(reader, c.request, 4096), c.expected) << c.name;
  }
}

TEST(HttpRequestReader, HeadLimitIsCheckedAfterEachRead) {
  struct Case {
    size_t filler;  // bytes of one long header before the blank line
    size_t piece;
    State expected;
  };
  // These 19 bytes count towards the head, which is why the fillers subtract start.size().
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  // First row: 19 + 16363 + 4 = 16386 bytes. Four reads give 16384, which is not yet past the
  // limit, and the fifth brings the blank line. With 30000 the fifth read reaches 20480 and the
  // head is still open. One byte at a time, the text has 16385 bytes before any blank line.
  const Case cases[] = {
      // The head ends within the read that takes the text past 16384 bytes: accepted.
      {16384 - start.size() - 2, 4096, State::kComplete},
      {16384 - start.size() + 10, 4096, State::kComplete},
      // Still open after a read past 16384 bytes: refused.
      {30000, 4096, State::kBadRequest},
      {16385, 1, State::kBadRequest},
  };
  for (const Case& c : cases) {
    HttpRequestReader reader;
    EXPECT_EQ(feed(reader, start + std::string(c.filler, 'x') + "\r\n\r\n", c.piece), c.expected)
        << c.filler << " in pieces of " << c.piece;
  }
}

TEST(HttpRequestReader, ContentLengthRules) {
  struct Case {
    std::string value;
    size_t body;
    State expected;
  };
  // The limit is 65536. A number too long for an integer is too large rather than malformed, while
  // 99999x is malformed although its digits alone exceed the limit.
  const Case cases[] = {
      {"65536", 65536, State::kComplete},
      {"65537", 65537, State::kTooLarge},
      {"99999999999999999999999", 10, State::kTooLarge},
      {"12a", 3, State::kBadRequest},
      {"-1", 0, State::kBadRequest},
      {"99999x", 0, State::kBadRequest},
      {"0", 0, State::kComplete},
  };
  for (const Case& c : cases) {
    HttpRequestReader reader;
    EXPECT_EQ(feed(reader, post_with_length(c.value, c.body), 4096), c.expected) << c.value;
  }
}

TEST(HttpRequestReader, BodyIsCutToTheAnnouncedLength) {
  HttpRequestReader reader;
  // Head and body arrive in one append here, so the 7 surplus bytes are already in hand when the
  // length becomes known.
  EXPECT_EQ(feed(reader, post_with_length("3", 10), 4096), State::kComplete);
  EXPECT_EQ(reader.text().substr(reader.head_length()), "bbb");
}

TEST(HttpRequestReader, EmptyOrAbsentLengthKeepsWhatFollowedTheHead) {
  // A length of blanks counts as absent: no body is awaited and nothing is cut.
  for (const std::string head : {"POST /a HTTP/1.1\r\nContent-Length:  \r\n\r\n", "POST /a HTTP/1.1\r\n\r\n"}) {
    HttpRequestReader reader;
    EXPECT_EQ(feed(reader, head + "tail", 4096), State::kComplete);
    EXPECT_EQ(reader.text(), head + "tail");
  }
}

TEST(HttpRequestReader, TooManyBodyBytesAreRefusedWhileReading) {
  // The announced length is fine but the peer keeps sending: 65537 bytes after the head are refused.
  HttpRequestReader reader;
  const std::string head = "POST /a HTTP/1.1\r\nContent-Length: 65536\r\n\r\n";
  reader.append(head.data(), head.size());
  const std::string body(65537, 'b');
  // The size limit wins over cutting to the announced length: one byte more than 65536 is refused,
  // not trimmed.
  EXPECT_EQ(reader.append(body.data(), body.size()), State::kTooLarge);
}

TEST(HttpRequestReader, PeerLeavingEarly) {
  HttpRequestReader silent;
  // A peer that sent nothing gets a state of its own, apart from a broken request, so that the
  // server can close without a reply.
  EXPECT_EQ(silent.peer_closed(), State::kNothing);
  HttpRequestReader mid_head;
  feed(mid_head, "GET / HTTP/1.1\r\n", 4096);
  EXPECT_EQ(mid_head.peer_closed(), State::kBadRequest);
  HttpRequestReader mid_body;
  EXPECT_EQ(feed(mid_body, post_with_length("10", 4), 4096), State::kNeedMore);
  EXPECT_EQ(mid_body.peer_closed(), State::kBadRequest);
}

TEST(HttpHeaders, FieldNameInAnyCaseValueKeepsItsCaseAndIsTrimmed) {
  // The name also stands in the request line and as the tail of X-Content-Length; neither may
  // match.
  const std::string request = "GET /content-length: HTTP/1.1\r\nX-Content-Length: 9\r\ncOnTeNt-LeNgTh: \t Ab1 \r\n\r\n";
  EXPECT_EQ(http_header_value(request, "Content-Length"), "Ab1");
  EXPECT_EQ(http_header_value(request, "host"), "");
  // The last field is found even without a line end.
  EXPECT_EQ(http_header_value("GET / HTTP/1.1\r\nHost: h", "host"), "h");
}

TEST(RequestTarget, SplitsPathAndQuery) {
  struct Case {
    std::string request;
    bool ok;
    std::string path;
    std::string query;
  };
  // The first question mark splits, later ones stay in the query, and percent codes are not
  // decoded. A target needs a space on both sides and must begin with a slash.
  const Case cases[] = {
      {"GET /a/b?x=1&y HTTP/1.1\r\n\r\n", true, "/a/b", "x=1&y"},
      {"GET /a?b?c HTTP/1.1\r\n\r\n", true, "/a", "b?c"},
      {"GET /%2e%2e HTTP/1.1\r\n\r\n", true, "/%2e%2e", ""},
      {"GET /nospace\r\n\r\n", false, "", ""},
      {"GET  HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET a HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET ?q HTTP/1.1\r\n\r\n", false, "", ""},
  };
  for (const Case& c : cases) {
    RequestTarget target;
    EXPECT_EQ(parse_request_target(c.request, &target), c.ok) << c.request;
    if (c.ok) {
      EXPECT_EQ(target.path, c.path);
      EXPECT_EQ(target.query, c.query);
    }
  }
}

}  // namespace
}  // namespace kel::driver
