/*
 * Runs whole command lines through parse_option_table and checks either the stored values or the
 * exact error text. table() ties rows of many kinds to the fields of one Stored object, and
 * parse() runs them with a wording whose texts all differ and hands back the result, the fields
 * and the error together. The last two tests go round parse(): one supplies its own wording, the
 * other calls the number readers directly.
 */
#include "tools/emu-support/option_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kel::emu {
namespace {

// Everything the test table stores.
struct Stored {
  bool flag = false;
  bool help = false;
  // The tests assert this default and that of name after command lines that leave them unset, so a
  // change here has to be made there too.
  uint16_t port = 6130;
  int32_t delay = -1;
  uint64_t seed = 1;
  double percent = 0;
  std::string name = "default";
  std::string path;
  uint32_t address = 0;
  uint32_t from = 0;
  std::optional<Endpoint> peer;
  std::vector<Endpoint> targets;
  std::vector<uint32_t> counts;
  bool tone = false;
  // Stays at 1000 when --tone comes without a readable value, which tells that case from a value
  // of 0.
  double tone_hz = 1000;
  std::string token;
};

// The rows keep pointers into *s, so s has to stay alive and in place for as long as the table is
// used.
OptionTable table(Stored* s) {
  // The true that closes the help row makes that option end the command line. The token row fills
  // the same place with false to reach the member after it, its own text for a missing value.
  OptionTable t = {
      {{"--help", "-h"}, OptionValue::kNone, {}, [s] { s->help = true; }, true},
      flag_option({"--flag"}, &s->flag),
      whole_option<uint16_t>("--port", 1, 65535, &s->port, "not a port"),
      whole_option<int32_t>("--delay", 0, 2000, &s->delay, "not 0..2000"),
      whole_option<uint64_t>("--seed", 0, UINT64_MAX, &s->seed, "not a number", WholeForm::kDecimalOrHex),
      decimal_option("--percent", 0, 100, &s->percent, "not a percentage"),
      text_option("--name", &s->name, "not 1..8 bytes", 1, 8),
      text_option("--path", &s->path),
      ipv4_option("--bind", &s->address, "not an IPv4 address"),
      ipv4_option("--from", &s->from, "not a local address", true),
      endpoint_option("--peer", &s->peer, "not A.B.C.D:PORT"),
      endpoint_list_option("--to", &s->targets, "not A.B.C.D:PORT"),
      list_option<uint32_t>(
          "--count", &s->counts, [](std::string_view v, uint32_t* n) { return parse_whole<uint32_t>(v, 1, 9, n); },
          "not 1..9"),
      {{"--tone"},
       OptionValue::kOptional,
       [s](std::string_view v, std::string*) { return parse_decimal(v, 0, 24'000, &s->tone_hz); },
       [s] { s->tone = true; }},
      {{"--token"},
       OptionValue::kRequired,
       [s](std::string_view v, std::string* why) {
         // Stored before the check, so even a refused empty token is assigned. The comma
         // expression sets *why and yields false, and that text is reported in place of the row's
         // "missing value".
         s->token = std::string(v);
         return !v.empty() || (*why = "empty token", false);
       },
       {},
       false,
       "missing value"},
  };
  return t;
}

// Every mistake worded apart, so that each case shows which text was chosen.
constexpr OptionWording kWording = {
    .stray = "stray {arg}",
    .stray_last = "stray {arg} at the end",
    .unknown = "unknown {arg}",
    .unknown_last = "unknown {arg} at the end",
    .missing_value = "{arg} without a value",
    .bad_value = "{arg} {value}: {why}",
};

struct Parsed {
  bool ok = false;
  Stored stored;
  std::string error;
};

Parsed parse(std::vector<const char*> args) {
  Parsed p;
  // The table points into p.stored but lives only until the end of this statement, so p can then
  // be returned by value. The arguments start with the first option, with no program name in
  // front.
  p.ok = parse_option_table(int(args.size()), args.data(), table(&p.stored), kWording, &p.error);
  return p;
}

TEST(OptionTable, AnEmptyCommandLineKeepsTheDefaults) {
  const Parsed p = parse({});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.stored.port, 6130);
  EXPECT_EQ(p.stored.name, "default");
  EXPECT_FALSE(p.stored.flag);
  EXPECT_FALSE(p.stored.peer.has_value());
}

TEST(OptionTable, EveryKindOfValueIsReadAndStored) {
  const Parsed p = parse(
      {"--flag",         "--port", "65535",       "--delay", "0",      "--seed",    "0x10",   "--percent", "2.5",
       "--name",         "box-b",  "--path",      "",        "--bind", "10.77.0.2", "--from", "127.0.0.2", "--peer",
       "10.77.0.9:6134", "--to",   "127.0.0.1:1", "--count", "3",      "--token",   "t"});
  ASSERT_TRUE(p.ok) << p.error;
  const Stored& s = p.stored;
  EXPECT_TRUE(s.flag);
  // 65535 is the upper end of the port range and 0 the lower end of the delay range, so both ends
  // count as inside.
  EXPECT_EQ(s.port, 65535);
  EXPECT_EQ(s.delay, 0);
  // 0x10 is read as hexadecimal, which gives 16, because the seed row asks for kDecimalOrHex.
  EXPECT_EQ(s.seed, 16u);
  EXPECT_DOUBLE_EQ(s.percent, 2.5);
  EXPECT_EQ(s.name, "box-b");
  // The path row sets no length bounds, so an empty argument is a value here, while the name row
  // with its 1..8 refuses one.
  EXPECT_EQ(s.path, "");
  EXPECT_EQ(ipv4_string(s.address), "10.77.0.2");
  EXPECT_EQ(ipv4_string(s.from), "127.0.0.2");
  ASSERT_TRUE(s.peer.has_value());
  EXPECT_EQ(endpoint_string(*s.peer), "10.77.0.9:6134");
  ASSERT_EQ(s.targets.size(), 1u);
  EXPECT_EQ(endpoint_string(s.targets[0]), "127.0.0.1:1");
  EXPECT_EQ(s.counts, (std::vector<uint32_t>{3}));
  EXPECT_EQ(s.token, "t");
}

TEST(OptionTable, ARepeatedOptionReplacesASingleValueAndGrowsAList) {
  const Parsed p = parse({"--port", "7000", "--port", "7001", "--to", "127.0.0.1:1", "--count", "2", "--to",
                          "127.0.0.1:2", "--count", "1", "--flag", "--flag"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.stored.port, 7001);
  ASSERT_EQ(p.stored.targets.size(), 2u);
  EXPECT_EQ(endpoint_string(p.stored.targets[1]), "127.0.0.1:2");
  // The two lists are given interleaved, yet each keeps its own values in command-line order.
  EXPECT_EQ(p.stored.counts, (std::vector<uint32_t>{2, 1}));
  EXPECT_TRUE(p.stored.flag);
}

TEST(OptionTable, AValueStartingWithDashesIsStillTheValue) {
  const Parsed p = parse({"--path", "--flag"});
  ASSERT_TRUE(p.ok) << p.error;
  // A required value is taken from the next argument without asking whether that names an option,
  // so --flag is used up as the path and sets nothing.
  EXPECT_EQ(p.stored.path, "--flag");
  EXPECT_FALSE(p.stored.flag);
}

TEST(OptionTable, AnOptionalValueIsTakenOnlyWhenItReads) {
  // The argument after --tone is offered to the row's reader, which accepts 0..24000. 440 is
  // taken; --flag is not, so it is read again as an option of its own and the tone keeps its
  // default.
  const struct {
    std::vector<const char*> args;
    double tone_hz;
    bool flag;
  } cases[] = {
      {{"--tone"}, 1000, false},
      {{"--tone", "440"}, 440, false},
      {{"--tone", "--flag"}, 1000, true},
      {{"--tone", "0", "--flag"}, 0, true},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.stored.tone);
    EXPECT_DOUBLE_EQ(p.stored.tone_hz, c.tone_hz) << c.args.size();
    EXPECT_EQ(p.stored.flag, c.flag);
  }
  const Parsed refused = parse({"--tone", "30000"});  // not a tone: the next argument, and no option
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "stray 30000 at the end");
}

TEST(OptionTable, AnOptionThatEndsTheCommandLineLeavesTheRestUnread) {
  // Port 0 and --nonsense would both be refused if they were read, so success shows that reading
  // stopped at -h, while the --flag before it had already been stored.
  const Parsed p = parse({"--flag", "-h", "--port", "0", "--nonsense"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.stored.help);
  EXPECT_TRUE(p.stored.flag);
  EXPECT_EQ(p.stored.port, 6130);
}

TEST(OptionTable, EachMistakeIsWordedByItsTextOfTheWording) {
  // An unmatched argument that starts with two dashes is unknown, even a bare "--", and any other
  // is stray, even "-x". The "at the end" texts apply when no argument follows.
  // 18446744073709551616 is UINT64_MAX + 1 and must be refused: wrapped round to 0 it would pass
  // the seed row's range. "nine-byte" is one byte over the limit of 8.
  const struct {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      // Whole numbers out of range, not whole, not numbers.
      {{"--port", "0"}, "--port 0: not a port"},
      {{"--port", "65536"}, "--port 65536: not a port"},
      {{"--port", "12x"}, "--port 12x: not a port"},
      {{"--port", "0x10"}, "--port 0x10: not a port"},  // hexadecimal only where the row allows it
      {{"--port", ""}, "--port : not a port"},
      {{"--delay", "-1"}, "--delay -1: not 0..2000"},
      {{"--delay", "2001"}, "--delay 2001: not 0..2000"},
      {{"--seed", "18446744073709551616"}, "--seed 18446744073709551616: not a number"},
      // Decimal numbers.
      {{"--percent", "100.5"}, "--percent 100.5: not a percentage"},
      {{"--percent", "-0.1"}, "--percent -0.1: not a percentage"},
      {{"--percent", "nan"}, "--percent nan: not a percentage"},
      {{"--percent", "1e999"}, "--percent 1e999: not a percentage"},
      {{"--percent", "5%"}, "--percent 5%: not a percentage"},
      // Text lengths, addresses, lists.
      {{"--name", ""}, "--name : not 1..8 bytes"},
      {{"--name", "nine-byte"}, "--name nine-byte: not 1..8 bytes"},
      {{"--bind", "10.77.0"}, "--bind 10.77.0: not an IPv4 address"},
      {{"--from", "0.0.0.0"}, "--from 0.0.0.0: not a local address"},
      {{"--peer", "10.0.0.1"}, "--peer 10.0.0.1: not A.B.C.D:PORT"},
      {{"--to", "10.0.0.1:0"}, "--to 10.0.0.1:0: not A.B.C.D:PORT"},
      {{"--count", "0"}, "--count 0: not 1..9"},
      {{"--token", ""}, "--token : empty token"},
      // Missing values, unknown options and stray arguments.
      {{"--port"}, "--port without a value"},
      {{"--flag", "--port"}, "--port without a value"},
      {{"--token"}, "--token : missing value"},  // the row words its missing value as a bad one
      {{"--colour", "red"}, "unknown --colour"},
      {{"--colour"}, "unknown --colour at the end"},
      {{"stray"}, "stray stray at the end"},
      {{"stray", "--flag"}, "stray stray"},
      {{"-x"}, "stray -x at the end"},
      {{"--"}, "unknown -- at the end"},
      // The first mistake is the one reported.
      {{"--port", "0", "--colour"}, "--port 0: not a port"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    // The first argument is printed on failure to tell which case broke.
    EXPECT_FALSE(p.ok) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(OptionTable, AWordingWithoutPlaceholdersOrWithBracesIsKeptAsWritten) {
  // Filled by position: the sixth text is the one for a bad value, which is the mistake that
  // "--port 0" makes.
  const OptionWording plain = {"no", "no", "no", "no", "no", "{arg} {x} {why"};
  std::vector<const char*> args = {"--port", "0"};
  Stored s;
  std::string error;
  EXPECT_FALSE(parse_option_table(2, args.data(), table(&s), plain, &error));
  // Only {arg} is replaced. {x} names no placeholder and {why has no closing brace, so both come
  // through as written.
  EXPECT_EQ(error, "--port {x} {why");
}

TEST(OptionTable, ValuesAreReadWithinTheirBounds) {
  uint16_t small = 0;
  EXPECT_TRUE(parse_whole<uint16_t>("65535", 0, 65535, &small));
  EXPECT_EQ(small, 65535);
  EXPECT_FALSE(parse_whole<uint16_t>("65536", 0, 65535, &small));
  EXPECT_EQ(small, 65535);  // left alone
  // Neither a plus sign nor a leading space is skipped, as strtoul would do.
  EXPECT_FALSE(parse_whole<uint16_t>("+1", 0, 65535, &small));
  EXPECT_FALSE(parse_whole<uint16_t>(" 1", 0, 65535, &small));
  // The prefix and the digits may each be in either case: fF is 15 * 16 + 15 = 255.
  EXPECT_TRUE(parse_whole<uint16_t>("0XfF", 0, 65535, &small, WholeForm::kDecimalOrHex));
  EXPECT_EQ(small, 255);
  // A prefix with no digits after it is refused and not read as 0.
  EXPECT_FALSE(parse_whole<uint16_t>("0x", 0, 65535, &small, WholeForm::kDecimalOrHex));
  int32_t whole = 0;
  EXPECT_TRUE(parse_whole<int32_t>("-5", -10, 10, &whole));
  EXPECT_EQ(whole, -5);
  double d = 0;
  EXPECT_TRUE(parse_decimal("-25.5", -100, 100, &d));
  EXPECT_DOUBLE_EQ(d, -25.5);
  // The exponent form is accepted, and 1e2 lands exactly on the upper bound, which belongs to the
  // range.
  EXPECT_TRUE(parse_decimal("1e2", 0, 100, &d));
  EXPECT_DOUBLE_EQ(d, 100);
  // 65 ones make about 1.1e64, well below the bound of 1e100, so it is the length of the text that
  // is refused and not its size.
  EXPECT_FALSE(parse_decimal(std::string(65, '1'), 0, 1e100, &d));
  EXPECT_FALSE(parse_decimal("inf", 0, 1e308, &d));
  EXPECT_FALSE(parse_decimal("", 0, 1, &d));
}

}  // namespace
}  // namespace kel::emu
