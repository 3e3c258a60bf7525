/*
 * Covers the card passport from fetch to final status: the cache that limits how often a box is
 * asked, the parser that pulls four texts out of the verdict, and the step that adjusts them from
 * live card state. The cache receives the time and the fetch function as arguments, so its timing
 * is tested with plain numbers and no waiting.
 */
#include <gtest/gtest.h>

#include <string>

#include "panel/sources/card_passport.h"
#include "panel/sources/card_passport_cache.h"

namespace {

constexpr int64_t kPassportSecond = 1'000'000'000;

// Steps of one case share a cache, and a new case starts with an empty one. A good reply lasts
// until just before 15 s and a failed one until just before 1 s; reaching the limit exactly causes
// a fetch. Another card name refetches even 1 ns later.
TEST(CardPassportCache, RefetchTimingTable) {
  struct Step {
    int64_t at_ns;
    const char* card;
    bool reply;     // the box answers this time
    int fetches;    // total fetches after the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"fresh within 15 s", {{0, "hw:A,0", true, 1}, {14 * kPassportSecond, "hw:A,0", true, 1}}},
      {"15 s later refetches", {{0, "hw:A,0", true, 1}, {15 * kPassportSecond, "hw:A,0", true, 2}}},
      {"failed fetch retried after 1 s",
       {{0, "hw:A,0", false, 1}, {kPassportSecond - 1, "hw:A,0", false, 1}, {kPassportSecond, "hw:A,0", true, 2}}},
      {"card change refetches at once", {{0, "hw:A,0", true, 1}, {1, "hw:B,0", true, 2}, {2, "hw:B,0", true, 2}}},
  };
  for (const Case& c : cases) {
    kel::driver::CardPassportCache cache;
    int fetches = 0;
    for (const Step& step : c.steps) {
      const auto passport = cache.lookup("10.0.0.2", step.card, step.at_ns, [&](const std::string& ip) {
        EXPECT_EQ(ip, "10.0.0.2");
        ++fetches;
        kel::driver::CardPassportCache::FetchReply r;
        // Status and body look good even when ok is false, so the empty summary expected below
        // shows that ok is honoured. In steps served from the cache this function does not run,
        // and reply must repeat the outcome of the last fetch.
        r.ok = step.reply;
        r.status = 200;
        r.body = R"({"verdict":{"summary":"works","profile":"known","latency":"ok","runtime":"clean"}})";
        return r;
      });
      EXPECT_EQ(fetches, step.fetches) << c.name << " at " << step.at_ns;
      EXPECT_EQ(passport.summary, step.reply ? "works" : "") << c.name;
    }
  }
}

// A 404 is still an answer, so it is held for the long period, unlike a failed fetch that is
// retried after 1 s. Its body is ignored although it holds a verdict.
TEST(CardPassportCache, ErrorStatusIsAnEmptyPassportKeptFor15s) {
  kel::driver::CardPassportCache cache;
  int fetches = 0;
  auto fetch = [&](const std::string&) {
    ++fetches;
    return kel::driver::CardPassportCache::FetchReply{true, 404, R"({"verdict":{"summary":"works"}})"};
  };
  EXPECT_EQ(cache.lookup("b", "c", 0, fetch).summary, "");
  EXPECT_EQ(cache.lookup("b", "c", 14 * kPassportSecond, fetch).summary, "");
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(cache.lookup("b", "c", 0, nullptr).summary, "");  // no fetch function: no reply
}

// The object used is the first one after the verdict key, even when the key's own value is a
// string. An escape keeps the character after the backslash, so \n becomes the letter n. Braces
// inside strings do not affect where the object ends; if it has no end, the four fields stay
// empty, as a missing field does.
TEST(CardPassport, ParserTable) {
  struct Case {
    const char* name;
    std::string body;
    kel::driver::CardPassport want;
  };
  const Case cases[] = {
      {"plain", R"({"ok":true,"verdict":{"summary":"works","profile":"known","latency":"low","runtime":"clean"}})",
       {"works", "known", "low", "clean"}},
      {"verdict string then object",
       R"({"verdict":"see below","x":{"summary":"late","profile":"p"}})", {"late", "p", "", ""}},
      {"escaped quote", R"({"verdict":{"summary":"a\"b\\c\n"}})", {"a\"b\\cn", "", "", ""}},
      {"unterminated summary", "{\"verdict\":{\"summary\":\"abc}", {"", "", "", ""}},
      {"braces inside strings", R"({"verdict":{"summary":"}{","runtime":"x"}})", {"}{", "", "", "x"}},
      {"unclosed object", R"({"verdict":{"summary":"a")", {"", "", "", ""}},
      {"no verdict", R"({"summary":"a"})", {"", "", "", ""}},
      {"empty", "", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    const auto p = kel::driver::parse_card_passport(c.body);
    EXPECT_EQ(p.summary, c.want.summary) << c.name;
    EXPECT_EQ(p.profile, c.want.profile) << c.name;
    EXPECT_EQ(p.latency, c.want.latency) << c.name;
    EXPECT_EQ(p.runtime, c.want.runtime) << c.name;
  }
}

// The rules apply in order. An empty summary or no_external_card is left alone even with errors;
// otherwise errors give runtime_issues; then an open card counts as works, or
// works_unverified_card if the profile is not "known". A closed card without errors keeps what the
// box said.
TEST(CardPassport, CardStatusTable) {
  struct Case {
    const char* summary;
    const char* profile;
    bool open;
    uint64_t errors;
    const char* want_summary;
    const char* want_runtime;
  };
  const Case cases[] = {
      {"no_external_card", "known", true, 3, "no_external_card", "r"},
      {"works", "known", true, 3, "runtime_issues", "issues"},
      {"works", "known", true, 0, "works", "clean"},
      {"works", "guessed", true, 0, "works_unverified_card", "clean"},
      {"box_said", "known", false, 0, "box_said", "r"},
      {"", "known", true, 5, "", "r"},
  };
  for (const Case& c : cases) {
    kel::driver::CardPassport p{c.summary, c.profile, "l", "r"};
    kel::driver::classify_card_status(p, c.open, c.errors);
    EXPECT_EQ(p.summary, c.want_summary) << c.summary << " " << c.errors;
    EXPECT_EQ(p.runtime, c.want_runtime) << c.summary << " " << c.errors;
  }
}

}  // namespace
