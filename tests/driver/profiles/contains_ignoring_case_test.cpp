#include "driver/profiles/contains_ignoring_case.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kel::driver {
namespace {

using namespace std::string_view_literals;

TEST(ContainsIgnoringCase, FoldsOnlyAsciiLettersAndFindsAnyPosition) {
  struct Case {
    std::string_view text;
    std::string_view needle;
    bool expected;
  } cases[] = {
      {"MOTU M2", "m2", true},
      {"motu m2", "M2", true},
      {"UltraLiteMk3", "ultralitemk3", true},
      {"xm2", "m2", true},
      {"m", "m2", false},           // needle longer than text
      {"", "", true},               // empty needle always contained
      {"abc", "", true},
      {"", "a", false},             // non-empty needle never in empty text
      {"Stage B16", "stageb16", false},
      {"@", "`", false},            // 0x40 and 0x60 are not letters
      {"[", "{", false},            // 0x5B and 0x7B are not letters
      {"Z", "z", true},
      {"A", "a", true},
      {"\xC4", "\xE4", false},      // bytes above 0x7F are compared as they are
      {"x\xC4y", "\xC4Y", true},
      {"a\0b"sv, "\0B"sv, true},    // embedded NUL bytes are ordinary bytes
      {"a\0b"sv, "ab", false},
      {"aaab", "aab", true},        // restarts after a partial match
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_ignoring_case(c.text, c.needle), c.expected)
        << "text '" << c.text << "' needle '" << c.needle << "'";
  }
}

}  // namespace
}  // namespace kel::driver
