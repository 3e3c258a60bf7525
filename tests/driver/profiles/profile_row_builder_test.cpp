/*
 * Checks how a compact table row and a sample rate are turned into a full profile, and which rows
 * the validity checks refuse. A row names its channels through runs; the builder picks the count
 * for the rate's band from each run and appends the entries in table order. Two made-up rows feed
 * the tests: one with many kinds of run, and one that sets little more than its names. The
 * validity functions work on one row or on a set of rows, since some rules only concern rows taken
 * together.
 */
#include "driver/profiles/profile_row_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/driver/profiles/profile_printer.h"

namespace kel::driver {
namespace {

// A made-up interface that uses every shape the tables need: literal runs with inch marks, counters
// that start above 1, labels without a space, ADAT runs per band, a MADI run that keeps entries above
// 96 kHz, a two-band run, literal labels with numbered names and runs that stop at 96 kHz.
constexpr ProfileRun kTestRuns[] = {
    literal_run(kIn, literal_texts("Mic 1", "Mic 2"), literal_texts("Mic/Line 1", "Mic/Line 2"),
                "XLR/TRS Front Combo"),
    counter_run(kIn, "Line ", "Line In ", "1/4\" TRS Rear", 3, 6),
    banded_run(kIn, "ADAT ", "ADAT In ", "TOSLink Optical", {16, 8, 0}),
    banded_run(kIn, "MADI", "MADI In ", "MADI Optical/Coax", {64, 32, 16}),
    with_band_counts(counter_run(kIn, "Pre ", "Preamp ", "XLR", 3, 6), {6, 6, 2}),
    up_to_96k(literal_run(kIn, literal_texts("Ret L", "Ret R"), literal_texts("Return L", "Return R"),
                          "Internal Loopback")),
    ProfileRun{kOut, literal_texts("Main L", "Main R"), counter_text("Output "), "1/4\" TRS Rear", 1,
               {2, 2, 2}},
    literal_run(kOut, literal_texts("PhA L", "PhA R", "PhB L", "PhB R"),
                literal_texts("Phones A L", "Phones A R", "Phones B L", "Phones B R"),
                "1/4\" TRS Front"),
    counter_run(kOut, "U", "USB Out ", "Virtual", 17, 32),
};

// Shorter than the default list of six rates, so a builder that failed to copy the row's rates
// would be noticed.
constexpr uint32_t kTestRates[] = {44100, 48000};

// The full row. Its hal_name is the display name in parentheses behind a fixed prefix, a form the
// validity check insists on. It sets no default rate, so the built profile keeps 48000 from the
// reset record.
constexpr ProfileRow kTestRow{
    .model_id = "behringer:wing",
    .short_name = "Test",
    .display_name = "Test Interface",
    .hal_name = "Kelvane Audio Stagebox (Test Interface)",
    .has_adat = 1,
    .rates = kTestRates,
    .value_a = 64,
    .value_b = 32,
    .runs = kTestRuns,
    .match = {.priority = 1, .keywords = {.any = {"test"}}},
};
// Evaluated by the compiler, so a mistake in the row above stops the build before any test could
// fail for a misleading reason.
static_assert(profile_row_is_well_formed(kTestRow));

// Leaves out the rates, the channel runs, has_adat and both values, to show what the builder does
// with omitted fields. Its priority must differ from that of kTestRow, because the two are later
// checked as one valid set.
constexpr ProfileRow kMinimalRow{
    .model_id = "motu:m2",
    .short_name = "Min",
    .display_name = "Minimal",
    .hal_name = "Kelvane Audio Stagebox (Minimal)",
    .match = {.priority = 2, .keywords = {.exact = {"Minimal"}}},
};

// Pulls out just the labels, so a whole list can be compared in one step and a mismatch prints all
// of it.
std::vector<std::string> labels(const std::vector<ProfileChannel>& list) {
  std::vector<std::string> out;
  for (const auto& ch : list) out.push_back(ch.label);
  return out;
}

// Each band includes its upper limit: 48000 is still in the lowest band and 48001 is in the next.
// Rate 0 and the largest 32-bit value fall into the outer bands and are not rejected.
TEST(RateBand, BoundariesFallIntoTheirBands) {
  EXPECT_EQ(rate_band(0), RateBand::UpTo48k);
  EXPECT_EQ(rate_band(48000), RateBand::UpTo48k);
  EXPECT_EQ(rate_band(48001), RateBand::UpTo96k);
  EXPECT_EQ(rate_band(96000), RateBand::UpTo96k);
  EXPECT_EQ(rate_band(96001), RateBand::Above96k);
  EXPECT_EQ(rate_band(0xFFFFFFFFu), RateBand::Above96k);
}

TEST(ProfileRowBuilder, RowValuesReplaceTheResetValues) {
  const StageboxProfile p = build_profile_row(kTestRow, 48000);
  EXPECT_EQ(p.model_id, "behringer:wing");
  EXPECT_EQ(p.short_name, "Test");
  EXPECT_EQ(p.display_name, "Test Interface");
  EXPECT_EQ(p.hal_name, "Kelvane Audio Stagebox (Test Interface)");
  EXPECT_EQ(p.has_adat, 1);
  EXPECT_EQ(p.rates, (std::vector<uint32_t>{44100, 48000}));
  EXPECT_EQ(p.default_rate, 48000u);
  EXPECT_EQ(p.value_a, 64);
  EXPECT_EQ(p.value_b, 32);
  EXPECT_FALSE(is_generic_profile(p));
}

// Starting from a reset record and setting only the four texts makes the comparison cover the
// remaining fields too. The requested rate of 192000 must not end up in default_rate, and without
// runs both channel lists stay empty.
TEST(ProfileRowBuilder, FieldsARowOmitsKeepTheirResetValues) {
  const StageboxProfile p = build_profile_row(kMinimalRow, 192000);
  StageboxProfile expected;
  expected.model_id = "motu:m2";
  expected.short_name = "Min";
  expected.display_name = "Minimal";
  expected.hal_name = "Kelvane Audio Stagebox (Minimal)";
  EXPECT_EQ(p, expected);
}

// Inputs go from 96 through 56 to 26 as the rate rises. In the highest band the ADAT run and the
// returns give nothing, and the preamps drop from 6 to 2. The outputs stay at 38, since no output
// run has counts that differ between bands.
TEST(ProfileRowBuilder, RunCountsFollowTheRateBand) {
  struct Case {
    uint32_t rate;
    size_t inputs;
    size_t outputs;
  } cases[] = {
      // 2 mic + 6 line + ADAT + MADI + preamps + 2 returns; 2 main + 4 phones + 32 USB
      {0, 2 + 6 + 16 + 64 + 6 + 2, 38},      {44100, 96, 38}, {48000, 96, 38},
      {48001, 2 + 6 + 8 + 32 + 6 + 2, 38},   {96000, 56, 38},
      {96001, 2 + 6 + 0 + 16 + 2 + 0, 38},   {192000, 26, 38}, {0xFFFFFFFFu, 26, 38},
  };
  for (const auto& c : cases) {
    const StageboxProfile p = build_profile_row(kTestRow, c.rate);
    EXPECT_EQ(p.inputs.size(), c.inputs) << c.rate;
    EXPECT_EQ(p.outputs.size(), c.outputs) << c.rate;
  }
}

TEST(ProfileRowBuilder, EntriesAreWrittenExactlyInListOrder) {
  const StageboxProfile p = build_profile_row(kTestRow, 96000);
  ASSERT_EQ(p.inputs.size(), 56u);
  EXPECT_EQ(p.inputs[0], (ProfileChannel{"Mic 1", "Mic/Line 1", "XLR/TRS Front Combo"}));
  EXPECT_EQ(p.inputs[1], (ProfileChannel{"Mic 2", "Mic/Line 2", "XLR/TRS Front Combo"}));
  EXPECT_EQ(p.inputs[2], (ProfileChannel{"Line 3", "Line In 3", "1/4\" TRS Rear"}));
  // Builds the connector text from separate pieces, so the inch mark is confirmed to be a single
  // quote character without relying on the escaped literal.
  EXPECT_EQ(std::string(p.inputs[2].connector), std::string("1/4") + '"' + " TRS Rear");
  EXPECT_EQ(p.inputs[7], (ProfileChannel{"Line 8", "Line In 8", "1/4\" TRS Rear"}));
  EXPECT_EQ(p.inputs[8], (ProfileChannel{"ADAT 1", "ADAT In 1", "TOSLink Optical"}));
  EXPECT_EQ(p.inputs[15], (ProfileChannel{"ADAT 8", "ADAT In 8", "TOSLink Optical"}));
  EXPECT_EQ(p.inputs[16], (ProfileChannel{"MADI1", "MADI In 1", "MADI Optical/Coax"}));
  EXPECT_EQ(p.inputs[47], (ProfileChannel{"MADI32", "MADI In 32", "MADI Optical/Coax"}));
  EXPECT_EQ(p.inputs[48], (ProfileChannel{"Pre 3", "Preamp 3", "XLR"}));
  EXPECT_EQ(p.inputs[53], (ProfileChannel{"Pre 8", "Preamp 8", "XLR"}));
  EXPECT_EQ(p.inputs[54], (ProfileChannel{"Ret L", "Return L", "Internal Loopback"}));
  EXPECT_EQ(p.inputs[55], (ProfileChannel{"Ret R", "Return R", "Internal Loopback"}));

  ASSERT_EQ(p.outputs.size(), 38u);
  // This run mixes both kinds of text: the labels are taken from a list, while the names are
  // counted from 1.
  EXPECT_EQ(p.outputs[0], (ProfileChannel{"Main L", "Output 1", "1/4\" TRS Rear"}));
  EXPECT_EQ(p.outputs[1], (ProfileChannel{"Main R", "Output 2", "1/4\" TRS Rear"}));
  EXPECT_EQ(p.outputs[5], (ProfileChannel{"PhB R", "Phones B R", "1/4\" TRS Front"}));
  EXPECT_EQ(p.outputs[6], (ProfileChannel{"U17", "USB Out 17", "Virtual"}));
  // The run starts at 17 and has 32 entries, so its last number is 17 + 31 = 48, at index 6 + 31 =
  // 37.
  EXPECT_EQ(p.outputs[37], (ProfileChannel{"U48", "USB Out 48", "Virtual"}));
}

TEST(ProfileRowBuilder, ShrunkRunsKeepTheirFirstNumbers) {
  const StageboxProfile first = build_profile_row(kTestRow, 48000);
  // The ADAT run follows 2 mics and 6 lines and so starts at index 8. With its 16 entries, the
  // MADI run starts at 24.
  EXPECT_EQ(first.inputs[8 + 15].label, "ADAT 16");
  EXPECT_EQ(first.inputs[24 + 63].name, "MADI In 64");
  const StageboxProfile high = build_profile_row(kTestRow, 176400);
  const std::vector<std::string> expected = {
      "Mic 1", "Mic 2", "Line 3", "Line 4", "Line 5", "Line 6", "Line 7", "Line 8",
      "MADI1", "MADI2", "MADI3", "MADI4", "MADI5", "MADI6", "MADI7", "MADI8",
      "MADI9", "MADI10", "MADI11", "MADI12", "MADI13", "MADI14", "MADI15", "MADI16",
      "Pre 3", "Pre 4"};
  EXPECT_EQ(labels(high.inputs), expected);
}

// The twin differs from the test row only in its ID and short name, so equal lists show that the
// channels depend on the runs and the rate, not on the row's identity.
TEST(ProfileRowBuilder, RowsSharingRunsGiveTheSameLists) {
  ProfileRow twin = kTestRow;
  twin.model_id = "rme:fireface_802";
  twin.short_name = "Twin";
  for (uint32_t rate : {48000u, 96000u, 192000u}) {
    const StageboxProfile a = build_profile_row(kTestRow, rate);
    const StageboxProfile b = build_profile_row(twin, rate);
    EXPECT_EQ(a.inputs, b.inputs);
    EXPECT_EQ(a.outputs, b.outputs);
    EXPECT_EQ(b.model_id, "rme:fireface_802");
  }
}

// Each bad row is the valid test row with one field changed, so a rejection can be traced to that
// field.
TEST(ProfileRow, MalformedRowsAreRejected) {
  // The lowest band asks for 3 entries, but only 2 labels and 2 names are given.
  constexpr ProfileRun kTooFewLiterals[] = {
      ProfileRun{kIn, literal_texts("A", "B"), literal_texts("A", "B"), "X", 1, {3, 2, 0}}};
  constexpr ProfileRun kNoPrefix[] = {counter_run(kIn, "", "Name ", "X", 1, 2)};
  constexpr ProfileRun kNoConnector[] = {counter_run(kIn, "L", "N ", "", 1, 2)};
  // Only the middle band asks for more names than the one given, so a check that looked at the
  // first band alone would miss it.
  constexpr ProfileRun kNamesTooShort[] = {
      ProfileRun{kOut, counter_text("L"), literal_texts("One"), "X", 1, {1, 2, 1}}};
  constexpr uint32_t kDescending[] = {48000, 44100};

  // Takes a copy of the test row, lets the given change edit it and returns it, so the cases do
  // not affect one another. The lambdas that use the arrays above capture by reference because
  // those arrays are local to this test.
  auto with = [](auto change) {
    ProfileRow row = kTestRow;
    change(row);
    return row;
  };
  // Several cases are near misses. "motu:M2" differs from an accepted ID only by a capital letter,
  // and the last hal_name has the right prefix but breaks off inside the display name. The short
  // name "generic" is refused because it would make is_generic_profile take the row for a generic
  // one.
  const ProfileRow bad[] = {
      with([](ProfileRow& r) { r.model_id = "motu:M2"; }),
      with([](ProfileRow& r) { r.model_id = ""; }),
      with([](ProfileRow& r) { r.short_name = "generic"; }),
      with([](ProfileRow& r) { r.short_name = ""; }),
      with([](ProfileRow& r) { r.hal_name = "Test"; }),
      with([](ProfileRow& r) { r.hal_name = "Test Interface"; }),
      with([](ProfileRow& r) { r.hal_name = "Kelvane Audio Stagebox (Test"; }),
      with([](ProfileRow& r) { r.has_adat = 2; }),
      with([&](ProfileRow& r) { r.rates = kDescending; }),
      with([](ProfileRow& r) { r.rates = {}; }),
      with([&](ProfileRow& r) { r.runs = kTooFewLiterals; }),
      with([&](ProfileRow& r) { r.runs = kNoPrefix; }),
      with([&](ProfileRow& r) { r.runs = kNoConnector; }),
      with([&](ProfileRow& r) { r.runs = kNamesTooShort; }),
      with([](ProfileRow& r) { r.match.keywords = {}; }),
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    EXPECT_FALSE(profile_row_is_well_formed(bad[i])) << "case " << i;
  }
  // The counterpart to the loop: the unchanged row passes, so the failures above come from the
  // changes and not from the row they started with.
  EXPECT_TRUE(profile_row_is_well_formed(kTestRow));
  EXPECT_TRUE(profile_row_is_well_formed(kMinimalRow));

  // The repeated row is not next to its twin, so comparing neighbours alone would not find it.
  const ProfileRow duplicate[] = {kTestRow, kMinimalRow, kTestRow};
  EXPECT_FALSE(profile_rows_are_well_formed(duplicate));
  const ProfileRow distinct[] = {kTestRow, kMinimalRow};
  EXPECT_TRUE(profile_rows_are_well_formed(distinct));
  // Only the priority is changed, from 2 to 1, so the pair keeps different IDs and names. Sharing
  // a priority is enough for the set to be refused.
  ProfileRow same_priority = kMinimalRow;
  same_priority.match.priority = kTestRow.match.priority;
  const ProfileRow clashing[] = {kTestRow, same_priority};
  EXPECT_FALSE(profile_rows_are_well_formed(clashing));
}

}  // namespace
}  // namespace kel::driver
