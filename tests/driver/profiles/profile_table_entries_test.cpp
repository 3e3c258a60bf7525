/*
 * Checks the channel lists that build_profile_by_id and match_stagebox_profile return against
 * lists spelled out in the tests, with label, name and connector for each entry. Expected lists
 * are put together by numbered, which makes a run with a rising number, and join, which strings
 * runs together; slice cuts the matching part from a longer list. Several tests ask for one model
 * at rates on both sides of 48000 and 96000, where runs of channels shrink or go. Lists are
 * compared position by position, so order counts as much as content.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "driver/profiles/stagebox_profile_matcher.h"
#include "tests/driver/profiles/profile_printer.h"

namespace kel::driver {
namespace {

using Channels = std::vector<ProfileChannel>;

// count entries label_prefix + N / name_prefix + N for N = first, first + 1, ...
Channels numbered(const std::string& label_prefix, const std::string& name_prefix,
                  const std::string& connector, unsigned first, unsigned count) {
  Channels out;
  // The bound is exclusive: first 9 with count 4 gives 9, 10, 11 and 12. A count of 0 gives an
  // empty list, which the rate cases below use for a band where the run is gone.
  for (unsigned n = first; n < first + count; ++n) {
    out.push_back({label_prefix + std::to_string(n), name_prefix + std::to_string(n), connector});
  }
  return out;
}

Channels join(std::initializer_list<Channels> parts) {
  Channels out;
  for (const Channels& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Channels slice(const Channels& list, size_t begin, size_t count) {
  // A range past the end gives an empty list instead of an invalid iterator, so a profile that is
  // too short shows up as a failed comparison with a non-empty expectation. A range that stops
  // exactly at the end is allowed: 14 + 16 on 30 entries returns the last 16.
  if (begin + count > list.size()) return {};
  return Channels(list.begin() + static_cast<std::ptrdiff_t>(begin),
                  list.begin() + static_cast<std::ptrdiff_t>(begin + count));
}

StageboxProfile row(std::string_view id, uint32_t rate) { return build_profile_by_id(id, rate, 0, 0); }

// The inch mark is added as a single char, so this constant does not depend on the escaped
// spelling in the other expectations, and an escaping mistake cannot cancel itself out.
const std::string kQuarterInchTrsRear = std::string("1/4") + '"' + " TRS Rear";

TEST(ProfileTableEntries, InchMarkIsOneDoubleQuoteCharacter) {
  EXPECT_EQ(row("motu:m2", 48000).outputs[0].connector, kQuarterInchTrsRear);
  // 3 characters for 1/4, 1 for the inch mark and 9 for the rest make 13. A mark stored as two
  // characters, such as a backslash and a quote, would give 14.
  EXPECT_EQ(kQuarterInchTrsRear.size(), 13u);
  EXPECT_EQ(row("motu:microbook_iic", 48000).inputs[2].connector,
            std::string("1/4") + '"' + " TRS / 1/8" + '"' + " Rear");
  EXPECT_EQ(row("behringer:umc404hd", 48000).outputs[0].connector,
            std::string("XLR / 1/4") + '"' + " TRS Rear");
  EXPECT_EQ(row("motu:ultralite_mk5", 48000).outputs[0],
            (ProfileChannel{"Main L", "Main L", std::string("1/4") + '"' + " TRS"}));
}

TEST(ProfileTableEntries, DefaultDeviceUltraLiteMk3ListsEveryEntry) {
  // Goes through name matching, while the later lookups in this test use the id; both must end at
  // the same row. The counts agree with the lists below: 2 + 6 + 2 + 8 = 18 inputs and 2 + 2 + 8 +
  // 2 = 14 outputs.
  const StageboxProfile p = match_stagebox_profile("UltraLiteMk3", 48000, 18, 14);
  EXPECT_EQ(p.hal_name, "Kelvane Audio Stagebox (MOTU UltraLite-mk3)");
  const Channels inputs = join({
      {{"Mic 1", "Mic 1", "XLR/TRS Front"}, {"Mic 2", "Mic 2", "XLR/TRS Front"}},
      numbered("Line ", "Line ", "1/4\" TRS Rear", 1, 6),
      {{"SPDF L", "SPDIF L", "RCA Coaxial Rear"}, {"SPDF R", "SPDIF R", "RCA Coaxial Rear"}},
      numbered("ADAT ", "ADAT ", "TOSLink Optical Rear", 1, 8),
  });
  const Channels outputs = join({
      {{"Main L", "Main L", "1/4\" TRS Main"}, {"Main R", "Main R", "1/4\" TRS Main"}},
      {{"Phon L", "Phones L", "1/4\" TRS Phones"}, {"Phon R", "Phones R", "1/4\" TRS Phones"}},
      numbered("Line ", "Line ", "1/4\" TRS Rear", 1, 8),
      {{"SPDF L", "SPDIF L", "RCA Coaxial Rear"}, {"SPDF R", "SPDIF R", "RCA Coaxial Rear"}},
  });
  EXPECT_EQ(p.inputs, inputs);
  EXPECT_EQ(p.outputs, outputs);

  // Only the ADAT inputs shrink; the outputs stay.
  const StageboxProfile at96k = row("motu:ultralite_mk3", 96000);
  // The ADAT run is last in the inputs, so cutting entries from the end is enough to describe a
  // higher rate: 18 becomes 14 with four ADAT channels left, and 10 at 192000 with none.
  EXPECT_EQ(at96k.inputs, slice(inputs, 0, 14));
  EXPECT_EQ(at96k.outputs, outputs);
  const StageboxProfile at192k = row("motu:ultralite_mk3", 192000);
  EXPECT_EQ(at192k.inputs, slice(inputs, 0, 10));
  EXPECT_EQ(at192k.outputs, outputs);
  // The Hybrid is the same interface without the ADAT inputs.
  const StageboxProfile hybrid = row("motu:ultralite_mk3_hybrid", 48000);
  EXPECT_EQ(hybrid.inputs, slice(inputs, 0, 10));
  EXPECT_EQ(hybrid.outputs, outputs);
}

TEST(ProfileTableEntries, AdatRunsHalveAtDoubleRateAndVanishAboveIt) {
  const Channels before_adat = join({
      numbered("An ", "Analog In ", "1/4\" TRS Rear", 1, 8),
      numbered("Mic ", "Mic/Inst ", "XLR/TRS Front", 9, 4),
      {{"AES L", "AES/EBU L", "XLR Rear"}, {"AES R", "AES/EBU R", "XLR Rear"}},
  });
  // Pairs a rate with the expected length of the ADAT run. Both edges are tried from each side:
  // 48000 still gives 16 and 48001 gives 8, 96000 still gives 8 and 96001 gives 0. Rate 0 falls
  // into the lowest band, and the largest 32-bit value into the highest.
  struct Case {
    uint32_t rate;
    unsigned adat;
  } cases[] = {{0, 16}, {48000, 16}, {48001, 8}, {96000, 8}, {96001, 0}, {0xFFFFFFFFu, 0}};
  for (const Case& c : cases) {
    const StageboxProfile p = row("rme:fireface_ufx", c.rate);
    EXPECT_EQ(p.inputs, join({before_adat, numbered("ADAT ", "ADAT In ", "TOSLink Optical", 1,
                                                    c.adat)}))
        << c.rate;
    // The size needs its own check: with c.adat at 0 the slice is empty whatever the outputs hold,
    // and a longer list would pass unseen. A failure ends the test here, because the slice below
    // relies on 14 outputs standing before the ADAT run.
    ASSERT_EQ(p.outputs.size(), 14u + c.adat) << c.rate;
    EXPECT_EQ(slice(p.outputs, 14, c.adat),
              numbered("ADAT ", "ADAT Out ", "TOSLink Optical", 1, c.adat))
        << c.rate;
  }
  // OctaLite: the ADAT outputs follow the phones.
  const StageboxProfile octalite = row("motu:octalite", 88200);
  EXPECT_EQ(slice(octalite.outputs, 8, 12),
            join({{{"PhA L", "Phones A L", "1/4\" TRS Front"},
                   {"PhA R", "Phones A R", "1/4\" TRS Front"},
                   {"PhB L", "Phones B L", "1/4\" TRS Front"},
                   {"PhB R", "Phones B R", "1/4\" TRS Front"}},
                  numbered("ADAT ", "ADAT Out ", "TOSLink Optical", 1, 8)}));
}

TEST(ProfileTableEntries, MicroBookHasNoChannelsAbove96k) {
  const Channels inputs = {
      {"Mic 1", "Mic 1", "XLR Rear"},
      {"Gtr 2", "Guitar 2", "1/4\" Hi-Z Front"},
      {"Line 3", "Line In 3", "1/4\" TRS / 1/8\" Rear"},
      {"Line 4", "Line In 4", "1/4\" TRS / 1/8\" Rear"},
      {"Ret L", "Return L", "Internal Loopback"},
      {"Ret R", "Return R", "Internal Loopback"},
  };
  const Channels outputs = {
      {"Main L", "Main Out L", "1/4\" TRS Rear"},
      {"Main R", "Main Out R", "1/4\" TRS Rear"},
      {"Phon L", "Phones L", "1/4\" TRS Front"},
      {"Phon R", "Phones R", "1/4\" TRS Front"},
      {"Line L", "Line Out L", "1/8\" Stereo Rear"},
      {"Line R", "Line Out R", "1/8\" Stereo Rear"},
      {"SPDF L", "S/PDIF Out L", "Coaxial RCA Rear"},
      {"SPDF R", "S/PDIF Out R", "Coaxial RCA Rear"},
  };
  for (uint32_t rate : {0u, 44100u, 96000u}) {
    const StageboxProfile p = row("motu:microbook_iic", rate);
    EXPECT_EQ(p.inputs, inputs) << rate;
    EXPECT_EQ(p.outputs, outputs) << rate;
  }
  // Above 96000 both lists are empty, yet the profile is still this model's: its names and its
  // list of rates, which ends at 96000, stay in place. An empty channel list therefore does not
  // mean that the id was unknown.
  for (uint32_t rate : {96001u, 176400u, 192000u}) {
    const StageboxProfile p = row("motu:microbook_iic", rate);
    EXPECT_TRUE(p.inputs.empty()) << rate;
    EXPECT_TRUE(p.outputs.empty()) << rate;
    EXPECT_EQ(p.display_name, "MOTU MicroBook IIc");
    EXPECT_EQ(p.hal_name, "Kelvane Audio Stagebox (MOTU MicroBook IIc)");
    EXPECT_EQ(p.rates, (std::vector<uint32_t>{44100, 48000, 88200, 96000}));
  }
}

TEST(ProfileTableEntries, MadiRunsKeepSixteenChannelsAbove96k) {
  const Channels analog_in = {
      {"Mic 1", "Mic/Line 1", "XLR Rear"},
      {"Mic 2", "Mic/Line 2", "XLR Rear"},
      {"Inst 3", "Line/Inst 3", "1/4\" TS Right"},
      {"Inst 4", "Line/Inst 4", "1/4\" TS Right"},
  };
  const Channels analog_out = {
      {"Main L", "Main Out L", "XLR Rear"},
      {"Main R", "Main Out R", "XLR Rear"},
      {"Phon L", "Phones L", "1/4\" TRS Right"},
      {"Phon R", "Phones R", "1/4\" TRS Right"},
  };
  // The MADI run goes from 64 to 32 to 16 and does not reach 0 as the ADAT runs do. With four
  // analog entries in front, rme:madiface_pro has 68, 36 and 20 channels each way.
  struct Case {
    uint32_t rate;
    unsigned madi;
  } cases[] = {{48000, 64}, {96000, 32}, {192000, 16}};
  for (const Case& c : cases) {
    const StageboxProfile pro = row("rme:madiface_pro", c.rate);
    EXPECT_EQ(pro.inputs,
              join({analog_in, numbered("MADI", "MADI In ", "MADI SFP/Coax", 1, c.madi)}));
    EXPECT_EQ(pro.outputs,
              join({analog_out, numbered("MADI", "MADI Out ", "MADI SFP/Coax", 1, c.madi)}));
    const StageboxProfile usb = row("rme:madiface_usb", c.rate);
    EXPECT_EQ(usb.inputs, numbered("MADI", "MADI In ", "MADI Optical/Coax", 1, c.madi));
    EXPECT_EQ(usb.outputs, numbered("MADI", "MADI Out ", "MADI Optical/Coax", 1, c.madi));
  }
}

TEST(ProfileTableEntries, TwoBandOctaCaptureShrinksOnlyAbove96k) {
  const std::string hi_z = "XLR/TRS Front VS Preamp (Hi-Z)";
  const Channels full_inputs = join({
      numbered("Mic ", "Mic/Line ", hi_z, 1, 2),
      numbered("Mic ", "Mic/Line ", "XLR/TRS VS Preamp", 3, 6),
      {{"SPDF L", "COAXIAL In L", "RCA Coaxial Rear"}, {"SPDF R", "COAXIAL In R", "RCA Coaxial Rear"}},
      {{"Mix L", "MAIN Mix Return L", "Internal DSP Mix"},
       {"Mix R", "MAIN Mix Return R", "Internal DSP Mix"}},
  });
  const Channels full_outputs = join({
      {{"Main L", "Output 1", "1/4\" TRS Rear"}, {"Main R", "Output 2", "1/4\" TRS Rear"}},
      numbered("Line ", "Output ", "1/4\" TRS Rear", 3, 6),
      {{"SPDF L", "COAXIAL Out L", "RCA Coaxial Rear"},
       {"SPDF R", "COAXIAL Out R", "RCA Coaxial Rear"}},
  });
  // 48001 belongs with the lower rates here: this row changes once, after 96000, where the ADAT
  // rows change twice.
  for (uint32_t rate : {0u, 48000u, 48001u, 96000u}) {
    const StageboxProfile p = row("roland:octa_capture", rate);
    EXPECT_EQ(p.inputs, full_inputs) << rate;
    EXPECT_EQ(p.outputs, full_outputs) << rate;
  }
  const Channels high_inputs = {
      {"Mic 1", "Mic/Line 1", hi_z},
      {"Mic 2", "Mic/Line 2", hi_z},
      {"Mic 3", "Mic/Line 3", "XLR/TRS VS Preamp"},
      {"Mic 4", "Mic/Line 4", "XLR/TRS VS Preamp"},
  };
  const Channels high_outputs = {
      {"Main L", "Output 1", "1/4\" TRS Rear"},
      {"Main R", "Output 2", "1/4\" TRS Rear"},
      {"Line 3", "Output 3", "1/4\" TRS Rear"},
      {"Line 4", "Output 4", "1/4\" TRS Rear"},
  };
  for (uint32_t rate : {96001u, 192000u}) {
    const StageboxProfile p = row("roland:octa_capture", rate);
    EXPECT_EQ(p.inputs, high_inputs) << rate;
    EXPECT_EQ(p.outputs, high_outputs) << rate;
  }
}

TEST(ProfileTableEntries, CountersStartWhereTheInterfaceNumbersThem) {
  const StageboxProfile wing = row("behringer:wing", 96000);
  // Positions count from 0 and labels from 1, so index 32 is U33. The USB run carries on the
  // numbering of the 32 inputs before it; the outputs have 16 entries before theirs and so start
  // at U17.
  EXPECT_EQ(slice(wing.inputs, 32, 16), numbered("U", "USB In ", "WING USB Virtual", 33, 16));
  EXPECT_EQ(slice(wing.outputs, 16, 32), numbered("U", "USB Out ", "WING USB Virtual", 17, 32));
  EXPECT_EQ(wing.inputs[32], (ProfileChannel{"U33", "USB In 33", "WING USB Virtual"}));
  EXPECT_EQ(wing.outputs.back(), (ProfileChannel{"U48", "USB Out 48", "WING USB Virtual"}));

  const StageboxProfile tascam = row("tascam:us16x08", 48000);
  EXPECT_EQ(slice(tascam.inputs, 8, 8),
            join({{{"Inst 9", "Instrument 9", "1/4\" TRS Front"},
                   {"Inst 10", "Instrument 10", "1/4\" TRS Front"}},
                  numbered("Line ", "Line In ", "1/4\" TRS Rear", 11, 6)}));

  const StageboxProfile ufx = row("rme:fireface_ufx", 48000);
  // The mains hold numbers 1 and 2, which show only in their names, so the analog run goes from 3
  // to 8 and the phones from 9 to 12. That makes 2 + 6 + 4 = 12 entries.
  EXPECT_EQ(slice(ufx.outputs, 0, 12),
            join({{{"Main L", "Main Out L (1)", "XLR Rear"}, {"Main R", "Main Out R (2)", "XLR Rear"}},
                  numbered("An ", "Analog Out ", "1/4\" TRS Rear", 3, 6),
                  {{"Ph9 L", "Phones 9 L", "1/4\" TRS Front"},
                   {"Ph10 R", "Phones 10 R", "1/4\" TRS Front"},
                   {"Ph11 L", "Phones 11 L", "1/4\" TRS Front"},
                   {"Ph12 R", "Phones 12 R", "1/4\" TRS Front"}}}));

  EXPECT_EQ(slice(row("motu:ultralite_mk5", 48000).inputs, 2, 6),
            numbered("Line ", "Line In ", "1/4\" TRS Rear", 3, 6));
  EXPECT_EQ(slice(row("rme:fireface_ucx_ii", 48000).inputs, 4, 4),
            numbered("An ", "Analog In ", "1/4\" TRS Rear", 5, 4));
  EXPECT_EQ(slice(row("rme:fireface_400", 48000).inputs, 2, 6),
            numbered("An ", "Analog ", "1/4\" TRS Rear", 3, 6));
  EXPECT_EQ(slice(row("behringer:umc1820", 48000).inputs, 0, 8),
            join({numbered("Mic ", "Mic/Line ", "XLR/TRS Front Combo", 1, 2),
                  numbered("Mic ", "Mic/Line ", "1/4\" TRS Rear", 3, 6)}));
}

TEST(ProfileTableEntries, SomeLabelsHaveNoSpaceBeforeTheirNumber) {
  const StageboxProfile digiface = row("rme:digiface_usb", 48000);
  // The label prefix lacks the trailing space that the name prefix has, giving ADAT1 beside ADAT
  // In 1. Other rows do have it, such as rme:fireface_ufx with ADAT 1.
  EXPECT_EQ(digiface.inputs, numbered("ADAT", "ADAT In ", "TOSLink Optical", 1, 32));
  EXPECT_EQ(digiface.outputs,
            join({numbered("ADAT", "ADAT Out ", "TOSLink Optical", 1, 32),
                  {{"Phon L", "Phones L", "1/4\" TRS Side"}, {"Phon R", "Phones R", "1/4\" TRS Side"}}}));

  EXPECT_EQ(slice(row("rme:hdspe_raydat", 96000).inputs, 4, 16),
            numbered("ADAT", "ADAT In ", "TOSLink Optical", 1, 16));
  EXPECT_EQ(row("rme:hdspe_madi", 48000).inputs[0],
            (ProfileChannel{"MADI1", "MADI In 1", "MADI Optical/Coax"}));

  const StageboxProfile wing = row("behringer:wing", 48000);
  // LCL and AUX each count from 1 and together fill the 32 places before the USB run, which takes
  // its number from the position instead.
  EXPECT_EQ(slice(wing.inputs, 0, 32),
            join({numbered("LCL", "LCL ", "Midas PRO XLR/TRSCombo", 1, 24),
                  numbered("AUX", "AUX ", "1/4\" TRS Aux In", 1, 8)}));
  EXPECT_EQ(slice(wing.outputs, 0, 16),
            join({numbered("Out", "LCL Out ", "XLR Rear", 1, 8),
                  numbered("Aux", "AUX Out ", "1/4\" TRS Aux Out", 1, 8)}));

  const StageboxProfile x32 = row("behringer:x32", 48000);
  EXPECT_EQ(x32.inputs, numbered("Ch", "Ch ", "X-USB Virtual", 1, 32));
  EXPECT_EQ(x32.outputs, numbered("Ch", "Ch ", "X-USB Virtual", 1, 32));
}

TEST(ProfileTableEntries, DigiAndRayDatKeepOnlyTheirOtherEntriesAbove96k) {
  const StageboxProfile digiface = row("rme:digiface_usb", 192000);
  EXPECT_TRUE(digiface.inputs.empty());
  EXPECT_EQ(digiface.outputs, (Channels{{"Phon L", "Phones L", "1/4\" TRS Side"},
                                        {"Phon R", "Phones R", "1/4\" TRS Side"}}));
  const Channels digital = {
      {"AES L", "AES/EBU L", "Breakout XLR"},
      {"AES R", "AES/EBU R", "Breakout XLR"},
      {"SPDF L", "SPDIF L", "Breakout RCA"},
      {"SPDF R", "SPDIF R", "Breakout RCA"},
  };
  // 96001 is the first rate past the upper edge. One list serves both directions, since these four
  // entries read the same as inputs and as outputs.
  const StageboxProfile raydat = row("rme:hdspe_raydat", 96001);
  EXPECT_EQ(raydat.inputs, digital);
  EXPECT_EQ(raydat.outputs, digital);
}

TEST(ProfileTableEntries, SharedTablesGiveTheSameListsUnderTheirOwnNames) {
  struct Pair {
    std::string_view id;
    std::string_view base;
  } pairs[] = {{"rme:fireface_ucx", "rme:fireface_uc"},
               {"rme:fireface_802", "rme:fireface_ufx"},
               {"rme:hdspe_madi", "rme:madiface_usb"}};
  for (const Pair& pair : pairs) {
    for (uint32_t rate : {0u, 48000u, 96000u, 192000u}) {
      // Not const, because its name fields are overwritten further down. The checks on its own
      // names have to come before that.
      StageboxProfile own = row(pair.id, rate);
      const StageboxProfile base = row(pair.base, rate);
      EXPECT_EQ(own.model_id, pair.id);
      EXPECT_NE(own.hal_name, base.hal_name);
      // Copying the four name fields from the base leaves the comparison below to whatever else
      // equality of two profiles covers. Without this the differing names would fail it for each
      // pair.
      own.short_name = base.short_name;
      own.display_name = base.display_name;
      own.hal_name = base.hal_name;
      own.model_id = base.model_id;
      EXPECT_EQ(own, base) << pair.id << " at " << rate;
    }
  }
}

TEST(ProfileTableEntries, MonitorPairsSitOnOppositeSidesOf24AiAnd24Ao) {
  const Channels monitors = {{"Mon L", "Monitor L", "1/4\" TRS"}, {"Mon R", "Monitor R", "1/4\" TRS"}};
  // The same two lists serve both models with the sides exchanged, so a row that had its inputs
  // and outputs the wrong way round would fail.
  const Channels analog = numbered("An ", "Analog ", "DB-25 (TRS)", 1, 24);
  const StageboxProfile ai = row("motu:24ai", 48000);
  EXPECT_EQ(ai.inputs, analog);
  EXPECT_EQ(ai.outputs, monitors);
  const StageboxProfile ao = row("motu:24ao", 48000);
  EXPECT_EQ(ao.inputs, monitors);
  EXPECT_EQ(ao.outputs, analog);
}

}  // namespace
}  // namespace kel::driver
