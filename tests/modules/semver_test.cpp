/*
 * Checks the text rules for versions, version ranges, module ids and member paths. parse_semver
 * fills a SemVer and compare orders two of them; parse_comparators turns a range into operators
 * with bounds, and version_satisfies accepts a version only if all of them hold. The tables pair
 * inputs on both sides of each limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/module_names.h"
#include "modules/semver.h"
#include "modules/version_range.h"

namespace kel::modules {
namespace {

// Each number must fit 32 bits: 4294967295 passes and 4294967296 does not. A prerelease part made
// only of digits may not start with zero, so "01" fails, but "0a" is text and passes.
TEST(SemVerTest, ParsesOnlyTheFullCoreWithOptionalPrerelease) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3", true},        {"0.0.0", true},       {"4294967295.0.1", true}, {"1.2.3-rc.1", true},
      {"1.2.3-rc-1", true},   {"1.2.3-0a", true},    {"1.2", false},           {"1.2.3.4", false},
      {"01.2.3", false},      {"1.2.3-", false},     {"1.2.3-a..b", false},    {"1.2.3-01", false},
      {"1.2.3+b", false},     {"v1.2.3", false},     {" 1.2.3", false},        {"4294967296.0.0", false},
      {"1.2.3-a_b", false},   {"1.2.3-00000000000000001x", true},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that a failed parse leaves the prerelease alone.
    SemVer v{9, 9, 9, "keep"};
    EXPECT_EQ(parse_semver(c.text, v), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(v.prerelease, "keep") << c.text;
    }
  }
  SemVer v;
  ASSERT_TRUE(parse_semver("4294967295.0.1-rc.1", v));
  EXPECT_EQ(v.major, 4294967295u);
  EXPECT_EQ(v.patch, 1u);
  EXPECT_EQ(v.prerelease, "rc.1");
}

// Returns a value, so it cannot use ASSERT; a bad text is reported and the test carries on.
SemVer sv(const char* text) {
  SemVer v;
  EXPECT_TRUE(parse_semver(text, v)) << text;
  return v;
}

TEST(SemVerTest, PrecedenceFollowsTheChain) {
  const std::vector<const char*> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0"};
  // Compares all 64 pairs, which covers both directions and equality, and requires exactly -1, 0
  // or 1.
  for (size_t i = 0; i < chain.size(); ++i)
    for (size_t j = 0; j < chain.size(); ++j)
      EXPECT_EQ(compare(sv(chain[i]), sv(chain[j])), i < j ? -1 : (i > j ? 1 : 0)) << chain[i] << " " << chain[j];
}

TEST(SemVerTest, PrereleaseIdentifiersCompareNumericallyOnlyWhenNumericComponents) {
  EXPECT_EQ(compare(sv("1.0.0-2"), sv("1.0.0-10")), -1);
  // 99999999999 does not fit 32 bits, yet it must still count as a number and sort below text.
  EXPECT_EQ(compare(sv("1.0.0-99999999999"), sv("1.0.0-a")), -1);
  EXPECT_EQ(compare(sv("1.0.0-1"), sv("1.0.0-99999999999")), -1);
  EXPECT_EQ(compare(sv("10.0.0"), sv("9.0.0")), 1);
  EXPECT_EQ(compare(sv("1.0.0-a.b"), sv("1.0.0-a.b")), 0);
}

// Pieces are split at spaces, then the operator is removed, and the error quotes what is left. In
// "=>1.0.0" the "=" is taken as operator, leaving ">1.0.0"; in ">= 1.0.0" the first piece has no
// bound, so the quote is empty. A tab is no separator, and a prerelease needs all three numbers.
TEST(VersionRangeTest, ParsesComparatorsAndReportsTheBadBound) {
  struct Case {
    std::string text;
    bool ok;
    const char* error;
    size_t count;
  };
  const Case cases[] = {
      {"", false, "диапазон версий пуст", 0},
      {"   ", false, "диапазон версий пуст", 0},
      {">=1.0.0  <2.0.0 ", true, "", 2},
      {">=1.0.0 || 2.0.0", false, "диапазон версий: не понимаю «||»", 0},
      {"^1.2.0", false, "диапазон версий: не понимаю «^1.2.0»", 0},
      {">=1.2", true, "", 1},
      {"1.2.3-beta", true, "", 1},
      {"=>1.0.0", false, "диапазон версий: не понимаю «>1.0.0»", 0},
      {">=1.x", false, "диапазон версий: не понимаю «1.x»", 0},
      {">= 1.0.0", false, "диапазон версий: не понимаю «»", 0},
      {"1.2-rc", false, "диапазон версий: не понимаю «1.2-rc»", 0},
      {"1.2.3+b", false, "диапазон версий: не понимаю «1.2.3+b»", 0},
      {"\t1.0.0", false, "диапазон версий: не понимаю «\t1.0.0»", 0},
  };
  for (const Case& c : cases) {
    std::vector<Comparator> out;
    std::string error;
    EXPECT_EQ(parse_comparators(c.text, out, &error), c.ok) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (c.ok) {
      EXPECT_EQ(out.size(), c.count) << c.text;
    }
  }
  std::vector<Comparator> out;
  std::string error;
  // Missing numbers become zero, so ">=1.2" means at least 1.2.0. The vector is reused below, and
  // each call must replace the earlier comparators.
  ASSERT_TRUE(parse_comparators(">=1.2", out, &error));
  EXPECT_EQ(out[0].op, RangeOp::Ge);
  EXPECT_EQ(compare(out[0].bound, sv("1.2.0")), 0);
  ASSERT_TRUE(parse_comparators("1.2.3-beta", out, &error));
  EXPECT_EQ(out[0].op, RangeOp::Eq);
  EXPECT_EQ(out[0].bound.prerelease, "beta");
  ASSERT_TRUE(parse_comparators("2", out, &error));
  EXPECT_EQ(compare(out[0].bound, sv("2.0.0")), 0);
}

// Prereleases get no special treatment: 2.0.0-rc.1 sorts before 2.0.0 and so lies inside "<2.0.0".
// A range that cannot be parsed is satisfied by no version.
TEST(VersionRangeTest, SatisfiesUsesPlainPrecedence) {
  EXPECT_TRUE(version_satisfies(sv("1.2.0"), ">=1.2.0 <2.0.0"));
  EXPECT_FALSE(version_satisfies(sv("2.0.0"), ">=1.2.0 <2.0.0"));
  EXPECT_TRUE(version_satisfies(sv("2.0.0-rc.1"), ">=1.2.0 <2.0.0"));
  EXPECT_TRUE(version_satisfies(sv("1.2.0-rc.1"), ">=1.0.0"));
  EXPECT_FALSE(version_satisfies(sv("1.0.0-rc.1"), ">=1.0.0"));
  EXPECT_FALSE(version_satisfies(sv("1.0.0-rc.1"), "=1.0.0"));
  EXPECT_TRUE(version_satisfies(sv("1.4.0"), "1.4"));
  EXPECT_TRUE(version_satisfies(sv("1.4.1"), ">1.4 <=1.4.1"));
  EXPECT_FALSE(version_satisfies(sv("1.2.0"), ">=1.x"));
  EXPECT_FALSE(version_satisfies(sv("1.2.0"), ""));
}

// Dropping the empty middle piece would make "a..b" look like "a.b".
TEST(SplitTest, KeepsEmptyPieces) {
  EXPECT_EQ(split("", '.').size(), 1u);
  const auto p = split("a..b", '.');
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], "a");
  EXPECT_EQ(p[1], "");
  EXPECT_EQ(p[2], "b");
}

// An id needs at least two labels, and each label starts and ends with a letter or digit.
TEST(ModuleIdTest, AcceptsLowercaseDottedLabels) {
  for (const char* id : {"fx.reverb-2", "9a.b", "x.y"}) EXPECT_TRUE(is_valid_module_id(std::string(id))) << id;
  for (const char* id : {"reverb", "Fx.reverb", "a..b", "a.-b", "a.b-", "a_b.c", "", "a.b."})
    EXPECT_FALSE(is_valid_module_id(std::string_view(id))) << id;
  // 2 + 126 gives 128 characters, the longest id accepted.
  std::string id128 = "a." + std::string(126, 'b');
  EXPECT_TRUE(is_valid_module_id(id128));
  EXPECT_FALSE(is_valid_module_id(id128 + "c"));
}

// Device names are matched without regard to case, in any path segment, up to its first dot:
// "con.txt" and "dir/COM1.json" fail, while "console", "com10" and "com0" pass.
TEST(MemberPathTest, RefusesUnsafeAndReservedNames) {
  for (const char* p : {"module.json", "parts/box/run.sh", "a/.b/c", "console", "com10", ".hidden", "a.b/c", "com0",
                        "lpt0", "\xD0\xB6.txt", "\xF0\x9F\x8E\xB5"})
    EXPECT_TRUE(is_safe_member_path(p)) << p;
  // The escaped high bytes are malformed UTF-8, such as overlong forms, a surrogate and a sequence
  // cut short.
  const std::string bad[] = {"",        std::string(256, 'a'), "/etc/x", "a//b",   "a/",       "./a",
                             "a/../b",  "a /b",                " a/b",   "a.",     "a\\b",     "a:b",
                             "nul",     "NUL.json",            "COM3",   "a\tb",   "\xC0\xAF", "\xFF",
                             "CON",     "con.txt",             "Aux.tar.gz", "dir/COM1.json", "lpt9", "a\x7F",
                             "a|b",     "\xED\xA0\x80",        "\xF4\x90\x80\x80", "\xE0\x80\xAF", "\xC3"};
  for (const std::string& p : bad) EXPECT_FALSE(is_safe_member_path(p)) << p;
  // Together with the 256-character entry above, this fixes the limit at 255.
  EXPECT_TRUE(is_safe_member_path(std::string(255, 'a')));
}

}  // namespace
}  // namespace kel::modules
