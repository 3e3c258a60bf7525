/*
 * Checks the fallback profile that is built from just a name and two channel counts, and the
 * default record it starts from. The tests first pin down the defaults and the rule that tells a
 * generic profile from a specific one, then compare built profiles with them. Channel lists are
 * checked for count, numbering and label width, from the empty request up to the 16-bit limit. The
 * last test goes through the matcher and expects the same result as a direct build, whatever the
 * sample rate.
 */
#include "driver/profiles/generic_profile.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "driver/profiles/stagebox_profile.h"
#include "driver/profiles/stagebox_profile_matcher.h"
#include "tests/driver/profiles/profile_printer.h"

namespace kel::driver {
namespace {

// These defaults are the baseline for the builders: a field that a builder does not set must still
// read like this.
TEST(StageboxProfile, ResetRecordHoldsTheDefaults) {
  const StageboxProfile p;
  EXPECT_EQ(p.short_name, "");
  EXPECT_EQ(p.display_name, "");
  EXPECT_EQ(p.hal_name, "");
  EXPECT_EQ(p.model_id, "");
  EXPECT_EQ(p.has_adat, 0);
  EXPECT_EQ(p.rates, (std::vector<uint32_t>{44100, 48000, 88200, 96000, 176400, 192000}));
  EXPECT_EQ(p.default_rate, 48000u);
  EXPECT_EQ(p.value_a, 32);
  EXPECT_EQ(p.value_b, 16);
  EXPECT_TRUE(p.inputs.empty());
  EXPECT_TRUE(p.outputs.empty());
}

// A profile is generic if its short name is exactly "generic", in lower case, or if all three
// names are equal. Three empty names count as equal, so a default record is generic too. Two equal
// names out of three are not enough.
TEST(StageboxProfile, GenericTestNeedsTheGenericNameOrThreeEqualNames) {
  struct Case {
    const char* short_name;
    const char* display_name;
    const char* hal_name;
    bool generic;
  } cases[] = {
      {"generic", "Generic Audio", "Generic Audio", true},
      {"generic", "x", "y", true},
      {"Some Device", "Some Device", "Some Device", true},
      {"", "", "", true},
      {"M2", "MOTU M2", "Kelvane Audio Stagebox (MOTU M2)", false},
      {"a", "a", "b", false},
      {"a", "b", "b", false},
      {"Generic", "x", "y", false},
  };
  for (const auto& c : cases) {
    StageboxProfile p;
    p.short_name = c.short_name;
    p.display_name = c.display_name;
    p.hal_name = c.hal_name;
    EXPECT_EQ(is_generic_profile(p), c.generic) << c.short_name << "/" << c.display_name;
  }
}

// With no name and both counts zero, the builder falls back to the generic names and 80 channels
// each way. value_a and value_b also differ from the default record, 64 and 32 against 32 and 16.
TEST(GenericProfile, EmptyNameWithoutCountsGivesEightyChannelsEachWay) {
  const StageboxProfile p = build_generic_profile("", 0, 0);
  EXPECT_EQ(p.short_name, "generic");
  EXPECT_EQ(p.display_name, "Generic Audio");
  EXPECT_EQ(p.hal_name, "Generic Audio");
  EXPECT_EQ(p.model_id, "");
  EXPECT_EQ(p.has_adat, 0);
  EXPECT_EQ(p.rates, StageboxProfile{}.rates);
  EXPECT_EQ(p.default_rate, 48000u);
  EXPECT_EQ(p.value_a, 64);
  EXPECT_EQ(p.value_b, 32);
  ASSERT_EQ(p.inputs.size(), 80u);
  ASSERT_EQ(p.outputs.size(), 80u);
  // Channel numbers start at 1 and list positions at 0, so channel 80 sits at index 79.
  for (unsigned i = 1; i <= 80; ++i) {
    char label[8];
    std::snprintf(label, sizeof label, "I%02u", i);
    EXPECT_EQ(p.inputs[i - 1], (ProfileChannel{label, "In " + std::to_string(i), "Input"}));
    std::snprintf(label, sizeof label, "O%02u", i);
    EXPECT_EQ(p.outputs[i - 1], (ProfileChannel{label, "Out " + std::to_string(i), "Output"}));
  }
  EXPECT_EQ(p.inputs.front(), (ProfileChannel{"I01", "In 1", "Input"}));
  EXPECT_EQ(p.inputs.back(), (ProfileChannel{"I80", "In 80", "Input"}));
  EXPECT_EQ(p.outputs.front(), (ProfileChannel{"O01", "Out 1", "Output"}));
  EXPECT_EQ(p.outputs.back(), (ProfileChannel{"O80", "Out 80", "Output"}));
  EXPECT_TRUE(is_generic_profile(p));
}

// A given name fills all three name fields, which is what makes the profile count as generic
// although its short name is not "generic".
TEST(GenericProfile, NamedInterfaceKeepsItsNameAndCounts) {
  const StageboxProfile p = build_generic_profile("Some Device", 8, 6);
  EXPECT_EQ(p.short_name, "Some Device");
  EXPECT_EQ(p.display_name, "Some Device");
  EXPECT_EQ(p.hal_name, "Some Device");
  EXPECT_EQ(p.model_id, "");
  EXPECT_EQ(p.inputs.size(), 8u);
  EXPECT_EQ(p.outputs.size(), 6u);
  EXPECT_EQ(p.inputs[7], (ProfileChannel{"I08", "In 8", "Input"}));
  EXPECT_EQ(p.outputs[5], (ProfileChannel{"O06", "Out 6", "Output"}));
  EXPECT_TRUE(is_generic_profile(p));
}

// Two digits are a minimum width, not a limit: index 8 holds channel 9 as "I09", and index 99
// holds channel 100 as "I100". The number in the channel name is never padded.
TEST(GenericProfile, LabelsPadBelowTenAndGrowPastNinetyNine) {
  const StageboxProfile p = build_generic_profile("x", 150, 1);
  ASSERT_EQ(p.inputs.size(), 150u);
  EXPECT_EQ(p.inputs[8].label, "I09");
  EXPECT_EQ(p.inputs[9].label, "I10");
  EXPECT_EQ(p.inputs[98].label, "I99");
  EXPECT_EQ(p.inputs[99], (ProfileChannel{"I100", "In 100", "Input"}));
  EXPECT_EQ(p.inputs[149], (ProfileChannel{"I150", "In 150", "Input"}));
  EXPECT_EQ(p.outputs, (std::vector<ProfileChannel>{{"O01", "Out 1", "Output"}}));
}

// At 65535 a 16-bit counter would wrap to 0 before passing the limit, so the size and the last
// entry are both checked.
TEST(GenericProfile, LargestCountsBuildEveryChannel) {
  const uint16_t max = std::numeric_limits<uint16_t>::max();
  const StageboxProfile p = build_generic_profile("x", max, max);
  ASSERT_EQ(p.inputs.size(), 65535u);
  ASSERT_EQ(p.outputs.size(), 65535u);
  EXPECT_EQ(p.inputs.back(), (ProfileChannel{"I65535", "In 65535", "Input"}));
  EXPECT_EQ(p.outputs.back(), (ProfileChannel{"O65535", "Out 65535", "Output"}));
}

TEST(GenericProfile, KeepsTheNameBytesAsTheyCame) {
  // The length of 5 is given because construction from a plain C string would stop at the NUL
  // after "a". The colon also ends the hex escape, which would otherwise take in the "b".
  const std::string name("a\0\xFF:b", 5);
  const StageboxProfile p = build_generic_profile(name, 1, 1);
  EXPECT_EQ(p.short_name, name);
  EXPECT_EQ(p.hal_name, name);
}

TEST(GenericProfile, SameListsAtEveryRate) {
  const StageboxProfile reference = build_generic_profile("Some Device", 8, 6);
  // The rates include 0, the largest 32-bit value and both sides of the 48 kHz and 96 kHz limits,
  // where a rate-dependent list would change.
  for (uint32_t rate : {0u, 44100u, 48000u, 48001u, 96000u, 96001u, 192000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(match_stagebox_profile("Some Device", rate, 8, 6), reference) << rate;
    EXPECT_EQ(match_stagebox_profile("", rate, 0, 0), build_generic_profile("", 0, 0)) << rate;
  }
}

}  // namespace
}  // namespace kel::driver
