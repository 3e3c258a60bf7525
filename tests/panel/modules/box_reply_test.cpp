/*
 * Checks how the raw output and exit status of a box command become a reply or an explained
 * failure. A table compares ok, state and detail for whole outputs, and a second test covers
 * invalid UTF-8 and the length limit of the detail.
 */
#include <gtest/gtest.h>

#include "panel/modules/box_reply.h"

namespace box_reply_test {

using kel::driver::modules::read_box_reply;

struct ReplyCase {
  const char* what;
  std::string output;
  int status;
  bool ok;
  std::string state;
  std::string detail;
};

TEST(BoxReply, FindsTheLastObjectLineOrExplainsWhy) {
  const std::string noise(1000, 'n');
  // A reply must start its line with a brace and be complete on it. Without one, the detail is the
  // output without its trailing line ends, cut to the last 400 bytes, or the exit code if there
  // was no output at all.
  const ReplyCase cases[] = {
      {"warning line first", "Warning: added host key\n{\"ok\":true}\n", 0, true, "", ""},
      {"object line first", "{\"ok\":true}\nbye\n", 0, true, "", ""},
      {"the last object line wins", "{\"ok\":false}\n{\"ok\":true}", 0, true, "", ""},
      {"multi-line object", "{\n\"ok\":true\n}\n", 0, false, "unreachable", "{\n\"ok\":true\n}"},
      {"leading space", " {\"ok\":true}\n", 0, false, "unreachable", " {\"ok\":true}"},
      {"1000 bytes without JSON", noise + "\n\n", 1, false, "unreachable", std::string(400, 'n')},
      {"no module support", "ssh: коробка без поддержки модулей\n", 1, false, "unsupported",
       "ssh: коробка без поддержки модулей"},
      {"allowed commands only", "box разрешает только manifest\n", 1, false, "unsupported",
       "box разрешает только manifest"},
      {"empty output with 255", "", 255, false, "unreachable", "код 255"},
      {"no run at all", "", -1, false, "unreachable", "код -1"},
      {"only line ends", "\r\n\n\n", 0, false, "unreachable", ""},
      {"CR LF reply", "{\"ok\":true}\r\n", 0, true, "", ""},
      {"array line", "[1,2]\n", 0, false, "unreachable", "[1,2]"},
      {"broken last object line stops the search", "{\"ok\":true}\n{broken\n", 0, false, "unreachable",
       "{\"ok\":true}\n{broken"},
      {"JSON with a comment", "{\"ok\":true} // done\n", 0, false, "unreachable", "{\"ok\":true} // done"},
  };
  for (const ReplyCase& c : cases) {
    const auto r = read_box_reply(c.output, c.status);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.state, c.state) << c.what;
    EXPECT_EQ(r.detail, c.detail) << c.what;
    // Both branches must give true: a good reply carries ok true, and a failed read leaves reply
    // null.
    EXPECT_EQ(r.ok ? r.reply.value("ok", false) : r.reply.is_null(), true) << c.what;
  }
}

TEST(BoxReply, BadBytesAreReplacedAndTheCutKeepsWholeCharacters) {
  // "ж" is 2 bytes: with one "x" after them, a plain 400-byte cut would start inside a character.
  std::string text = "\xff";
  for (int i = 0; i < 300; ++i) text += "ж";
  const auto r = read_box_reply(text + "x\n", 1);
  ASSERT_FALSE(r.ok);
  // The last 400 bytes would begin with half a character, so the cut moves on by one byte: 199 × 2
  // + 1 = 399.
  EXPECT_EQ(r.detail.size(), 399u);
  EXPECT_EQ(r.detail.substr(0, 2), "ж");
  const auto bad = read_box_reply("oops \xc3\x28 here", 1);
  // 0xC3 opens a two-byte sequence that 0x28 cannot continue, so only the first byte is replaced
  // and the bracket stays.
  EXPECT_EQ(bad.detail, "oops \xEF\xBF\xBD( here");
  const auto reply = read_box_reply("{\"ok\":true,\"name\":\"\xfe\"}\n", 0);
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.reply["name"], "\xEF\xBF\xBD");
  EXPECT_NO_THROW(reply.reply.dump());
}

}  // namespace box_reply_test
