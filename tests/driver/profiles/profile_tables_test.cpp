/*
 * Checks the profile tables as a whole: ids, lookup, priority order, and the counts, names and
 * rates that a built profile carries. Two hand-written tables give the expected values by model
 * id; profiles are built from those ids through build_profile_by_id and compared with them at
 * several rates. The loops over these two tables also collect the ids they have seen and compare
 * them with profile_model_ids(), so a model added without its expected values fails. Other tests
 * go to the stored rows directly, by table function, by lookup or in matching order.
 */
#include "driver/profiles/profile_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/profiles/profile_model_ids.h"
#include "driver/profiles/profile_row_builder.h"
#include "driver/profiles/stagebox_profile_matcher.h"
#include "tests/driver/profiles/profile_printer.h"

namespace kel::driver {
namespace {

// Rates that fall into each band: its edges, the listed rates inside it, and the extremes.
constexpr uint32_t kRatesUpTo48k[] = {0, 44100, 48000};
// 48001 is the first rate past the lower edge and 96000 the last one before the upper edge, so an
// edge that is off by one fails.
constexpr uint32_t kRatesUpTo96k[] = {48001, 88200, 96000};
constexpr uint32_t kRatesAbove96k[] = {96001, 176400, 192000, 0xFFFFFFFFu};

struct Counts {
  size_t inputs;
  size_t outputs;
};

// One model with its counts in the three rate bands. A row that does not change with the rate
// repeats its pair. For motu:octalite the pairs are {24, 28}, {16, 20} and {8, 12}: 8 channels go
// in each direction at each edge.
struct CountCase {
  std::string_view id;
  Counts up_to_48k;
  Counts up_to_96k;
  Counts above_96k;
};

// Channel counts of every row per rate band (inputs / outputs).
const CountCase kCountCases[] = {
    {"motu:m2", {2, 2}, {2, 2}, {2, 2}},
    {"motu:m4", {4, 4}, {4, 4}, {4, 4}},
    {"motu:m6", {6, 4}, {6, 4}, {6, 4}},
    {"motu:octalite", {24, 28}, {16, 20}, {8, 12}},
    {"motu:microbook_iic", {6, 8}, {6, 8}, {0, 0}},
    {"motu:stage_b16", {16, 12}, {16, 12}, {16, 12}},
    {"motu:ultralite_avb", {18, 18}, {14, 14}, {10, 10}},
    {"motu:828mk3", {28, 30}, {20, 22}, {12, 14}},
    {"motu:896mk3", {28, 32}, {20, 24}, {12, 16}},
    {"motu:828_gen5", {28, 32}, {20, 24}, {12, 16}},
    {"motu:8pre", {16, 12}, {12, 8}, {8, 4}},
    {"motu:4pre", {6, 8}, {6, 8}, {6, 8}},
    {"motu:audio_express", {6, 6}, {6, 6}, {6, 6}},
    {"motu:ultralite_mk5", {18, 22}, {14, 18}, {10, 14}},
    {"motu:ultralite_mk3_hybrid", {10, 14}, {10, 14}, {10, 14}},
    {"motu:ultralite_mk3", {18, 14}, {14, 14}, {10, 14}},
    {"motu:24ai", {24, 2}, {24, 2}, {24, 2}},
    {"motu:24ao", {2, 24}, {2, 24}, {2, 24}},
    {"tascam:us16x08", {16, 8}, {16, 8}, {16, 8}},
    {"rme:babyface_pro", {12, 12}, {8, 8}, {4, 4}},
    {"rme:fireface_ucx_ii", {20, 20}, {16, 16}, {12, 12}},
    {"rme:fireface_ucx", {18, 18}, {14, 14}, {10, 10}},
    {"rme:fireface_uc", {18, 18}, {14, 14}, {10, 10}},
    {"rme:fireface_ufx", {30, 30}, {22, 22}, {14, 14}},
    {"rme:fireface_802", {30, 30}, {22, 22}, {14, 14}},
    {"rme:digiface_usb", {32, 34}, {16, 18}, {0, 2}},
    {"rme:madiface_pro", {68, 68}, {36, 36}, {20, 20}},
    {"rme:madiface_usb", {64, 64}, {32, 32}, {16, 16}},
    {"rme:hdspe_raydat", {36, 36}, {20, 20}, {4, 4}},
    {"rme:hdspe_aio", {14, 16}, {10, 12}, {6, 8}},
    {"rme:hdspe_madi", {64, 64}, {32, 32}, {16, 16}},
    {"rme:fireface_800", {28, 28}, {20, 20}, {12, 12}},
    {"rme:fireface_400", {18, 18}, {14, 14}, {10, 10}},
    {"focusrite:scarlett_4i4", {4, 4}, {4, 4}, {4, 4}},
    {"focusrite:scarlett_2i2", {2, 2}, {2, 2}, {2, 2}},
    {"focusrite:scarlett_18i20", {18, 20}, {14, 16}, {10, 12}},
    {"behringer:umc202hd", {2, 2}, {2, 2}, {2, 2}},
    {"behringer:umc204hd", {2, 4}, {2, 4}, {2, 4}},
    {"behringer:umc404hd", {4, 4}, {4, 4}, {4, 4}},
    {"behringer:umc1820", {18, 20}, {14, 16}, {10, 12}},
    {"behringer:x32", {32, 32}, {32, 32}, {32, 32}},
    {"behringer:wing", {48, 48}, {48, 48}, {48, 48}},
    {"roland:octa_capture", {12, 10}, {12, 10}, {4, 4}},
};

// The fields of a profile that must stay the same at the rates tested. has_adat cannot be read
// from the channel counts: rme:madiface_usb has 0 although its counts fall from 64 to 32 to 16.
struct RecordCase {
  std::string_view id;
  std::string_view short_name;
  std::string_view display_name;
  std::string_view hal_name;
  uint8_t has_adat;
  std::vector<uint32_t> rates;
  uint16_t value_a;
  uint16_t value_b;
};

// These lists must stand above kRecordCases, which copies them into its rows. They are built at
// start-up in the order of definition within this file, so a list moved below the table would be
// copied before it exists.
const std::vector<uint32_t> kSix = {44100, 48000, 88200, 96000, 176400, 192000};
const std::vector<uint32_t> kFour = {44100, 48000, 88200, 96000};
const std::vector<uint32_t> kTwo = {44100, 48000};

// The names, rates and values of every row.
const RecordCase kRecordCases[] = {
    {"motu:m2", "M2", "MOTU M2", "Kelvane Audio Stagebox (MOTU M2)", 0, kSix, 32, 16},
    {"motu:m4", "M4", "MOTU M4", "Kelvane Audio Stagebox (MOTU M4)", 0, kSix, 32, 16},
    {"motu:m6", "M6", "MOTU M6", "Kelvane Audio Stagebox (MOTU M6)", 0, kSix, 32, 16},
    {"motu:octalite", "OctaLite", "MOTU OctaLite", "Kelvane Audio Stagebox (MOTU OctaLite)", 1,
     kSix, 32, 32},
    {"motu:microbook_iic", "MicroBookIIc", "MOTU MicroBook IIc",
     "Kelvane Audio Stagebox (MOTU MicroBook IIc)", 0, kFour, 32, 16},
    {"motu:stage_b16", "StageB16", "MOTU Stage-B16", "Kelvane Audio Stagebox (MOTU Stage-B16)", 0,
     kSix, 32, 32},
    {"motu:ultralite_avb", "UltraLiteAVB", "MOTU UltraLite AVB",
     "Kelvane Audio Stagebox (MOTU UltraLite AVB)", 1, kSix, 32, 16},
    {"motu:828mk3", "MOTU828mk3", "MOTU 828mk3", "Kelvane Audio Stagebox (MOTU 828mk3)", 1, kSix,
     32, 32},
    {"motu:896mk3", "MOTU896mk3", "MOTU 896mk3", "Kelvane Audio Stagebox (MOTU 896mk3)", 1, kSix,
     32, 32},
    {"motu:828_gen5", "MOTU828Gen5", "MOTU 828 (Gen 5)", "Kelvane Audio Stagebox (MOTU 828 Gen 5)",
     1, kSix, 32, 32},
    {"motu:8pre", "MOTU8pre", "MOTU 8pre", "Kelvane Audio Stagebox (MOTU 8pre)", 1, kFour, 32, 32},
    {"motu:4pre", "MOTU4pre", "MOTU 4pre", "Kelvane Audio Stagebox (MOTU 4pre)", 0, kFour, 32, 32},
    {"motu:audio_express", "AudioExpress", "MOTU Audio Express",
     "Kelvane Audio Stagebox (MOTU Audio Express)", 0, kFour, 32, 32},
    {"motu:ultralite_mk5", "UltraLiteMk5", "MOTU UltraLite mk5",
     "Kelvane Audio Stagebox (MOTU UltraLite mk5)", 1, kSix, 32, 16},
    {"motu:ultralite_mk3_hybrid", "UltraLiteMk3Hybrid", "MOTU UltraLite-mk3 Hybrid",
     "Kelvane Audio Stagebox (MOTU UltraLite-mk3 Hybrid)", 0, kSix, 32, 32},
    {"motu:ultralite_mk3", "UltraLiteMk3", "MOTU UltraLite-mk3",
     "Kelvane Audio Stagebox (MOTU UltraLite-mk3)", 1, kSix, 32, 32},
    {"motu:24ai", "MOTU24Ai", "MOTU 24Ai", "Kelvane Audio Stagebox (MOTU 24Ai)", 0, kSix, 32, 32},
    {"motu:24ao", "MOTU24Ao", "MOTU 24Ao", "Kelvane Audio Stagebox (MOTU 24Ao)", 0, kSix, 32, 32},
    {"tascam:us16x08", "US16x08", "TASCAM US-16x08", "Kelvane Audio Stagebox (TASCAM US-16x08)", 0,
     kFour, 32, 32},
    {"rme:babyface_pro", "BabyfacePro", "RME Babyface Pro FS",
     "Kelvane Audio Stagebox (RME Babyface Pro FS)", 1, kSix, 32, 16},
    {"rme:fireface_ucx_ii", "FirefaceUCXII", "RME Fireface UCX II",
     "Kelvane Audio Stagebox (RME Fireface UCX II)", 1, kSix, 32, 16},
    {"rme:fireface_ucx", "FirefaceUCX", "RME Fireface UCX",
     "Kelvane Audio Stagebox (RME Fireface UCX)", 1, kSix, 32, 16},
    {"rme:fireface_uc", "FirefaceUC", "RME Fireface UC", "Kelvane Audio Stagebox (RME Fireface UC)",
     1, kSix, 32, 16},
    {"rme:fireface_ufx", "FirefaceUFX", "RME Fireface UFX",
     "Kelvane Audio Stagebox (RME Fireface UFX)", 1, kSix, 32, 16},
    {"rme:fireface_802", "Fireface802", "RME Fireface 802",
     "Kelvane Audio Stagebox (RME Fireface 802)", 1, kSix, 32, 16},
    {"rme:digiface_usb", "DigifaceUSB", "RME Digiface USB",
     "Kelvane Audio Stagebox (RME Digiface USB)", 1, kFour, 32, 16},
    {"rme:madiface_pro", "MADIfacePro", "RME MADIface Pro",
     "Kelvane Audio Stagebox (RME MADIface Pro)", 0, kSix, 32, 32},
    {"rme:madiface_usb", "MADIfaceUSB", "RME MADIface USB",
     "Kelvane Audio Stagebox (RME MADIface USB)", 0, kSix, 32, 32},
    {"rme:hdspe_raydat", "HDSPeRayDAT", "RME HDSPe RayDAT",
     "Kelvane Audio Stagebox (RME HDSPe RayDAT)", 1, kSix, 32, 16},
    {"rme:hdspe_aio", "HDSPeAIO", "RME HDSPe AIO", "Kelvane Audio Stagebox (RME HDSPe AIO)", 1, kSix,
     32, 16},
    {"rme:hdspe_madi", "HDSPeMADI", "RME HDSPe MADI", "Kelvane Audio Stagebox (RME HDSPe MADI)", 0,
     kSix, 32, 32},
    {"rme:fireface_800", "Fireface800", "RME Fireface 800",
     "Kelvane Audio Stagebox (RME Fireface 800)", 1, kSix, 32, 16},
    {"rme:fireface_400", "Fireface400", "RME Fireface 400",
     "Kelvane Audio Stagebox (RME Fireface 400)", 1, kSix, 32, 16},
    {"focusrite:scarlett_4i4", "Scarlett4i4", "Focusrite Scarlett 4i4",
     "Kelvane Audio Stagebox (Focusrite Scarlett 4i4)", 0, kSix, 32, 16},
    {"focusrite:scarlett_2i2", "Scarlett2i2", "Focusrite Scarlett 2i2",
     "Kelvane Audio Stagebox (Focusrite Scarlett 2i2)", 0, kSix, 32, 16},
    {"focusrite:scarlett_18i20", "Scarlett18i20", "Focusrite Scarlett 18i20",
     "Kelvane Audio Stagebox (Focusrite Scarlett 18i20)", 1, kSix, 32, 16},
    {"behringer:umc202hd", "UMC202HD", "Behringer UMC202HD",
     "Kelvane Audio Stagebox (Behringer UMC202HD)", 0, kSix, 32, 16},
    {"behringer:umc204hd", "UMC204HD", "Behringer UMC204HD",
     "Kelvane Audio Stagebox (Behringer UMC204HD)", 0, kSix, 32, 16},
    {"behringer:umc404hd", "UMC404HD", "Behringer UMC404HD",
     "Kelvane Audio Stagebox (Behringer UMC404HD)", 0, kSix, 32, 16},
    {"behringer:umc1820", "UMC1820", "Behringer UMC1820",
     "Kelvane Audio Stagebox (Behringer UMC1820)", 1, kFour, 32, 32},
    {"behringer:x32", "X32", "Behringer X32", "Kelvane Audio Stagebox (Behringer X32)", 0, kTwo, 64,
     32},
    {"behringer:wing", "WING", "Behringer WING Rack", "Kelvane Audio Stagebox (Behringer WING Rack)",
     0, kTwo, 64, 32},
    {"roland:octa_capture", "OctaCapture", "Roland OCTA-CAPTURE",
     "Kelvane Audio Stagebox (Roland OCTA-CAPTURE)", 0, {44100, 48000, 96000, 192000}, 32, 16},
};

TEST(ProfileTables, EveryRowIsWellFormedAndCarriesItsOwnId) {
  // Lives outside the loop over the tables, so an id found in two different tables counts as a
  // repeat as well.
  std::set<std::string_view> seen;
  for (auto rows : {motu_tascam_profile_rows(), rme_profile_rows(),
                    focusrite_behringer_roland_profile_rows()}) {
    EXPECT_TRUE(profile_rows_are_well_formed(rows));
    for (const ProfileRow& row : rows) {
      EXPECT_TRUE(seen.insert(row.model_id).second) << row.model_id << " appears twice";
      // Compares addresses, not contents: the lookup must return the stored row itself. This needs
      // the table functions to give views of one table, since a container returned by value would
      // hold its rows elsewhere.
      EXPECT_EQ(find_profile_row(row.model_id), &row);
      for (uint32_t rate : {0u, 48000u, 96000u, 192000u}) {
        const StageboxProfile p = build_profile_row(row, rate);
        EXPECT_FALSE(is_generic_profile(p)) << row.model_id;
        EXPECT_EQ(p.model_id, row.model_id);
      }
    }
  }
  // 19 + 14 + 10 makes 43, the number of distinct ids that the matcher test expects. A new row
  // needs the size changed here, the total changed there, and an entry in both kCountCases and
  // kRecordCases.
  EXPECT_EQ(motu_tascam_profile_rows().size(), 19u);
  EXPECT_EQ(rme_profile_rows().size(), 14u);
  EXPECT_EQ(focusrite_behringer_roland_profile_rows().size(), 10u);
}

TEST(ProfileTables, MatcherOrderHoldsEveryRowOnceInStrictlyRisingPriority) {
  const auto order = profile_rows_by_priority();
  EXPECT_EQ(order.size(), profile_model_ids().size());
  // A set of addresses drops repeats, so equal sizes mean that no row stands in the order twice.
  // With the size check above, a missing row cannot be hidden by a doubled one.
  std::set<const ProfileRow*> rows(order.begin(), order.end());
  EXPECT_EQ(rows.size(), order.size());
  for (size_t i = 1; i < order.size(); ++i) {
    // Strictly less, because two rows of equal priority would leave it open which of them comes
    // first for a text that fits both. Comparing neighbours is enough, since the relation carries
    // over along the list.
    EXPECT_LT(order[i - 1]->match.priority, order[i]->match.priority)
        << order[i - 1]->model_id << " and " << order[i]->model_id;
  }
}

TEST(ProfileTables, EveryModelIdHasItsRow) {
  for (std::string_view id : profile_model_ids()) {
    const ProfileRow* row = find_profile_row(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->model_id, id);
  }
}

TEST(ProfileTables, LookupIsExactAndCaseSensitive) {
  // No trimming, case folding or prefix search takes place in this lookup. MOTU:M2 and the id with
  // a space after it still reach motu:m2 through the keyword steps of the matcher, but not through
  // here.
  for (std::string_view id : {"", "generic", "MOTU:M2", "motu:m2 ", " motu:m2", "motu", "foo:bar"}) {
    EXPECT_EQ(find_profile_row(id), nullptr) << id;
  }
}

TEST(ProfileTables, ChannelCountsPerRateBandMatchEveryRow) {
  std::set<std::string_view> covered;
  for (const CountCase& c : kCountCases) {
    covered.insert(c.id);
    // Ties each set of rates to the counts expected for it. Spans let arrays of three and of four
    // rates sit in one list. A row is thus built 3 + 3 + 4 = 10 times.
    const std::pair<std::span<const uint32_t>, Counts> bands[] = {
        {kRatesUpTo48k, c.up_to_48k}, {kRatesUpTo96k, c.up_to_96k}, {kRatesAbove96k, c.above_96k}};
    for (const auto& [rates, counts] : bands) {
      for (uint32_t rate : rates) {
        // The box's counts play no part in a row.
        const StageboxProfile p = build_profile_by_id(c.id, rate, 7, 3);
        // Neither 7 inputs nor 3 outputs occurs anywhere in kCountCases, so counts taken from the
        // arguments instead of the row would fail.
        EXPECT_EQ(p.inputs.size(), counts.inputs) << c.id << " at " << rate;
        EXPECT_EQ(p.outputs.size(), counts.outputs) << c.id << " at " << rate;
      }
    }
  }
  // Together with the loop below this proves that both sets of ids are the same: the loop finds a
  // model without an entry, and the size finds an extra id that is no model. A repeated entry
  // changes neither, as the set keeps one.
  EXPECT_EQ(covered.size(), profile_model_ids().size());
  for (std::string_view id : profile_model_ids()) EXPECT_TRUE(covered.count(id)) << id;
}

TEST(ProfileTables, NamesRatesAndValuesMatchEveryRowAtEveryRate) {
  std::set<std::string_view> covered;
  for (const RecordCase& c : kRecordCases) {
    covered.insert(c.id);
    // Rate 0 and both sides of 96000 are tried because these fields must not follow the requested
    // rate. motu:microbook_iic keeps its names and its four rates at 192000, where it has no
    // channels.
    for (uint32_t rate : {0u, 48000u, 96000u, 96001u, 192000u}) {
      const StageboxProfile p = build_profile_by_id(c.id, rate, 0, 0);
      SCOPED_TRACE(testing::Message() << c.id << " at " << rate);
      EXPECT_EQ(p.model_id, c.id);
      EXPECT_EQ(p.short_name, c.short_name);
      EXPECT_EQ(p.display_name, c.display_name);
      EXPECT_EQ(p.hal_name, c.hal_name);
      EXPECT_EQ(p.has_adat, c.has_adat);
      EXPECT_EQ(p.rates, c.rates);
      // The default stays 48000 even when the profile is built for 96000 or 192000; it is not the
      // rate passed in.
      EXPECT_EQ(p.default_rate, 48000u);
      EXPECT_EQ(p.value_a, c.value_a);
      EXPECT_EQ(p.value_b, c.value_b);
      EXPECT_FALSE(is_generic_profile(p));
    }
  }
  EXPECT_EQ(covered.size(), profile_model_ids().size());
  for (std::string_view id : profile_model_ids()) EXPECT_TRUE(covered.count(id)) << id;
}

TEST(ProfileTables, EveryEntryHasALabelANameAndAConnector) {
  for (std::string_view id : profile_model_ids()) {
    for (uint32_t rate : {48000u, 96000u, 192000u}) {
      const StageboxProfile p = build_profile_by_id(id, rate, 0, 0);
      // Pointers avoid copying the two lists into the braces. An empty list passes, which some
      // models need: motu:microbook_iic has no channels at 192000.
      for (const auto* list : {&p.inputs, &p.outputs}) {
        for (const ProfileChannel& ch : *list) {
          // One check covers three fields. The message prints label and name in quotes, so if both
          // show text, the connector is the empty one.
          EXPECT_FALSE(ch.label.empty() || ch.name.empty() || ch.connector.empty())
              << id << " at " << rate << ": '" << ch.label << "' '" << ch.name << "'";
        }
      }
    }
  }
}

}  // namespace
}  // namespace kel::driver
