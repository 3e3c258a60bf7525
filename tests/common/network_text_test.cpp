// Texts from the network (box status names, the bridge's channel names) made fit to store and show.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/text/utf8_repair.h"

namespace kel::driver {
namespace {

// Shared by two tests that read capacity differently: for clean_network_text it is the buffer size
// with the closing NUL, for output_tail the number of text bytes that may be kept.
struct Case {
  const char* what;
  std::string in;
  size_t capacity;
  std::string out;
};

TEST(NetworkText, CleaningKeepsWholeCharactersAndDropsWhatCannotBeShown) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string fffd = "\xEF\xBF\xBD";
  // Literals are split after some escapes because a following digit such as the 1 after \xFF would
  // be read as part of the hex value. A cut character at the very end is dropped, but one with
  // text after it becomes a single U+FFFD.
  const Case cases[] = {
      {"plain text", "Ultralite", 48, "Ultralite"},
      {"empty name", "", 48, ""},
      {"invalid bytes", "In\xFF" "1\xC0\xAF", 48, "In" + fffd + "1" + fffd + fffd},
      {"cut three-byte character at the end of the field", "Gain " + euro.substr(0, 2), 48, "Gain "},
      {"cut character followed by more text", "a" + euro.substr(0, 2) + "b", 48, "a" + fffd + "b"},
      {"control bytes", "Box\x1B[2J\r\n\x7F" "1", 48, "Box[2J1"},
      {"C1 control characters", "A\xC2\x9B" "B\xC2\xA0", 48, "AB\xC2\xA0"},
      {"text after the first NUL", std::string("ab\0cd", 5), 48, "ab"},
      {"a character that does not fit is left out whole", "abcd" + euro, 7, "abcd"},
      {"a replacement that does not fit is left out", "abcd\xFF", 7, "abcd"},
      {"two-byte characters kept whole", "\xD0\x92\xD1\x85\xD0\xBE\xD0\xB4", 48, "\xD0\x92\xD1\x85\xD0\xBE\xD0\xB4"},
  };
  for (const Case& c : cases) {
    char out[64];
    // Filling with 'x' means the NUL checked at out[n] must have been written by the call.
    std::memset(out, 'x', sizeof out);
    const size_t n = clean_network_text(c.in.data(), c.in.size(), out, c.capacity);
    EXPECT_EQ(std::string(out, n), c.out) << c.what;
    EXPECT_EQ(out[n], '\0') << c.what;
    EXPECT_EQ(repair_utf8(std::string(out, n)), std::string(out, n)) << c.what << ": well-formed";
    // The overload that returns a string counts text bytes without the NUL, hence one less: 7
    // becomes 6, which still has no room for "abcd" plus three bytes.
    EXPECT_EQ(clean_network_text(c.in, c.capacity - 1), c.out) << c.what;
  }
}

// With capacity 0 not even the NUL may be written; with null input the claimed length of 3 is
// ignored but the NUL is still written.
TEST(NetworkText, ZeroCapacityWritesNothingAndNullInputGivesAnEmptyText) {
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(clean_network_text("abc", 3, out, 0), 0u);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(clean_network_text(nullptr, 3, out, sizeof out), 0u);
  EXPECT_EQ(out[0], '\0');
}

TEST(NetworkText, CutLengthNeverEndsInsideACharacter) {
  // Six bytes, with the three-byte character at offsets 2 to 4. A limit of 5 ends just after it,
  // while 4 and 3 fall inside it and go back to 2.
  const std::string text = "ab\xE2\x82\xAC" "c";
  EXPECT_EQ(utf8_cut_length(text.data(), text.size(), 10), text.size());
  EXPECT_EQ(utf8_cut_length(text.data(), text.size(), 5), 5u);
  EXPECT_EQ(utf8_cut_length(text.data(), text.size(), 4), 2u);
  EXPECT_EQ(utf8_cut_length(text.data(), text.size(), 3), 2u);
  EXPECT_EQ(utf8_cut_length(text.data(), text.size(), 2), 2u);
}

TEST(OutputTail, RepairsTheTextThenKeepsItsEndFromACharacterOn) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string zhe = "\xD0\xB6";
  // Repair comes before the cut: "\xFF" "ab" grows to 5 bytes, its last 4 would start inside the
  // replacement, and so just "ab" is left. Trailing line breaks go first too, or "denied" would
  // not fill all 6 bytes.
  const Case cases[] = {
      {"text without its line breaks", "Permission denied\r\n\n", 40, "Permission denied"},
      {"the end of a long text", "Permission denied\n", 6, "denied"},
      {"stray bytes", "x\xFF\xFEy\n", 40, "x" + fffd + fffd + "y"},
      {"overlong slash", "a\xC0\xAF", 40, "a" + fffd + fffd},
      {"cut before a two-byte letter's second byte", zhe + zhe + zhe, 5, zhe + zhe},
      {"a replacement is never split", "\xFF" "ab", 4, "ab"},
      {"exact fit", "abc", 3, "abc"},
  };
  for (const Case& c : cases) {
    const std::string tail = output_tail(c.in, c.capacity);
    EXPECT_EQ(tail, c.out) << c.what;
    EXPECT_EQ(repair_utf8(tail), tail) << c.what;
  }
}

}  // namespace
}  // namespace kel::driver
