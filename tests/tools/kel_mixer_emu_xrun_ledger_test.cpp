// The mixer emulator's xrun ledger entries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/kel-mixer-emu/mixer_options.h"
#include "tools/kel-mixer-emu/mixer_xrun_ledger.h"

namespace {

// Checks the JSON fragment that lists made-up xrun entries, and the option that sets how many
// there are. The fragment is empty when either the xrun count or the entry limit is 0.
TEST(MixerEmuXrunLedger, EntriesEndAtNowAndKeepTheLastOnes) {
  EXPECT_EQ(kel::mixeremu::xrun_ledger_entries_member(0, 16, 5), "");
  EXPECT_EQ(kel::mixeremu::xrun_ledger_entries_member(3, 0, 5), "");
  // The fragment begins with a comma so that it can be appended to an open object; substr(1)
  // removes it here. The entries lie 1 ms apart and the last is at now.
  const auto two = nlohmann::json::parse("{" + kel::mixeremu::xrun_ledger_entries_member(2, 16, 5'000'000).substr(1) + "}");
  EXPECT_EQ(two["entries"], nlohmann::json::parse(R"([
      {"monotonic_ns":4000000,"cause":"network_underrun","frames":64,"seq":1},
      {"monotonic_ns":5000000,"cause":"network_underrun","frames":64,"seq":2}])"));
  const auto many = nlohmann::json::parse("{" + kel::mixeremu::xrun_ledger_entries_member(40, 16, 100).substr(1) + "}");
  ASSERT_EQ(many["entries"].size(), 16u);
  // Of 40 xruns the last 16 remain, so the first sequence is 40 - 16 + 1 = 25. Its time, 15 ms
  // before 100 ns, would be negative and is held at 0.
  EXPECT_EQ(many["entries"][0]["seq"], 25);
  EXPECT_EQ(many["entries"][0]["monotonic_ns"], 0);  // before the clock's start
  EXPECT_EQ(many["entries"][15]["monotonic_ns"], 100);
}

TEST(MixerEmuXrunLedger, EntryCountOption) {
  const auto parse = [](const char* value, kel::mixeremu::MixerOptions* o) {
    const char* argv[] = {"--xrun-entries", value};
    bool help = false;
    std::string error;
    return kel::mixeremu::parse_mixer_options(2, argv, o, &help, &error);
  };
  kel::mixeremu::MixerOptions o;
  EXPECT_TRUE(parse("8", &o));
  EXPECT_EQ(o.http.xrun_entries, 8u);
  // 64 is the highest count accepted, so 65 is the first value past the range.
  for (const char* bad : {"65", "-1", "", "x"}) {
    EXPECT_FALSE(parse(bad, &o)) << bad;
  }
}

}  // namespace
