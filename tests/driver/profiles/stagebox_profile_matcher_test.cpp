/*
 * Checks how a device text, with its channel counts and a variant, is turned into a model id and
 * then into a profile. A table of cases walks the matching steps in order and holds two ways in
 * against each other: resolve_stagebox_profile_id gives the id, and match_stagebox_profile must
 * give what build_profile_by_id builds for that id, or the generic profile when the id is empty.
 * The remaining tests cover exact ids, text without a terminator, random bytes, very long text and
 * calls from several threads.
 */
#include "driver/profiles/stagebox_profile_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/profiles/generic_profile.h"
#include "driver/profiles/profile_model_ids.h"
#include "driver/profiles/profile_tables.h"
#include "tests/driver/profiles/profile_printer.h"

namespace kel::driver {
namespace {

// One input and the id it must give. The steps are tried in order and the first that fits wins, so
// m2 Hybrid UltraLite ends at motu:m2 although it holds words of step 15. Within a step the counts
// can outrank the text: Scarlett 2i2 with 4 inputs gives the 4i4 row, and Fireface 400 with 30
// inputs gives the 800 row.
struct MatchCase {
  const char* step;
  std::string_view name;
  // Has no part in picking the id; it is passed on only when the profile is built.
  uint32_t rate;
  uint16_t inputs;
  uint16_t outputs;
  // Compared whole and with case: hybrid picks the Hybrid row at step 15, while Hybrid, or hybrid
  // with a space after it, does not.
  std::string_view variant;
  std::string_view id;  // empty: the generic profile named after the text
};

// Every keyword step and RME sub-step in order, with the case and spacing variations that decide
// between neighbouring steps.
const MatchCase kCases[] = {
    {"empty", "", 48000, 0, 0, "", ""},
    {"empty", "", 96000, 8, 6, "hybrid", ""},
    {"id map", "motu:m2", 48000, 0, 0, "", "motu:m2"},
    {"id map", "MOTU:M2", 48000, 0, 0, "", "motu:m2"},  // not a key; step 1
    {"id map", "motu:m2 ", 48000, 0, 0, "", "motu:m2"},  // not a key; step 1
    {"id map", "rme:fireface_uc", 48000, 0, 0, "", "rme:fireface_uc"},
    {"id map", "RME:FIREFACE_UC", 48000, 0, 0, "", "rme:fireface_400"},  // step 20.13
    {"id map", "focusrite:scarlett_2i2", 48000, 4, 4, "", "focusrite:scarlett_2i2"},
    {"id map", "focusrite scarlett_2i2", 48000, 4, 4, "", "focusrite:scarlett_4i4"},
    {"id map", "behringer:wing", 96000, 0, 0, "", "behringer:wing"},
    {"id map", "roland:octa_capture ", 48000, 0, 0, "", "roland:octa_capture"},
    {"id map", "foo:bar", 48000, 0, 0, "", ""},
    {"id map", "umc:foo", 48000, 0, 0, "", "behringer:umc1820"},
    {"1", "MOTU M2", 48000, 2, 2, "", "motu:m2"},
    {"1", "xm2", 44100, 0, 0, "", "motu:m2"},
    {"1", "m2 Hybrid UltraLite", 48000, 0, 0, "hybrid", "motu:m2"},
    {"2", "MOTU M4", 96000, 4, 4, "", "motu:m4"},
    {"3", "motu m6", 192000, 6, 4, "", "motu:m6"},
    {"4", "MOTU OctaLite", 48000, 0, 0, "", "motu:octalite"},
    {"4", "OCTALITE", 96000, 0, 0, "", "motu:octalite"},
    {"5", "MOTU MicroBook IIc", 48000, 0, 0, "", "motu:microbook_iic"},
    {"5", "microbook", 176400, 0, 0, "", "motu:microbook_iic"},
    {"5", "IIc", 48000, 0, 0, "", "motu:microbook_iic"},
    {"5", "iic", 48000, 0, 0, "", "motu:microbook_iic"},
    {"5", "IIC", 48000, 0, 0, "", ""},
    {"5", "iic ", 48000, 0, 0, "", ""},
    {"5", "MOTU IIc", 48000, 0, 0, "", ""},
    {"6", "Stage-B16", 48000, 16, 12, "", "motu:stage_b16"},
    {"6", "STAGEB16", 48000, 0, 0, "", "motu:stage_b16"},
    {"6", "Stage B16", 48000, 0, 0, "", ""},
    {"7", "UltraLite AVB", 48000, 0, 0, "", "motu:ultralite_avb"},
    {"7", "ULTRALITEAVB", 48000, 0, 0, "hybrid", "motu:ultralite_avb"},
    {"7", "UltraLite-AVB", 48000, 0, 0, "", "motu:ultralite_mk3"},  // step 15
    {"8", "MOTU 828mk3", 48000, 0, 0, "", "motu:828mk3"},
    {"8", "828MK3 Hybrid", 48000, 0, 0, "", "motu:828mk3"},
    {"9", "MOTU 896mk3", 96000, 0, 0, "", "motu:896mk3"},
    {"10", "828gen5", 48000, 0, 0, "", "motu:828_gen5"},
    {"10", "MOTU 828 gen5", 48000, 0, 0, "", "motu:828_gen5"},
    {"10", "GEN5 828", 48000, 0, 0, "", "motu:828_gen5"},
    {"10", "828 Gen 5", 48000, 0, 0, "", ""},
    {"11", "MOTU 8pre", 192000, 0, 0, "", "motu:8pre"},
    {"11", "8PRE", 48000, 0, 0, "", "motu:8pre"},
    {"12", "MOTU 4pre", 48000, 0, 0, "", "motu:4pre"},
    {"13", "MOTU Audio Express", 48000, 0, 0, "", "motu:audio_express"},
    {"13", "AUDIOEXPRESS", 48000, 0, 0, "", "motu:audio_express"},
    {"13", "Audio-Express", 48000, 0, 0, "", ""},
    {"14", "UltraLite mk5", 48000, 0, 0, "", "motu:ultralite_mk5"},
    {"14", "MK5", 96000, 0, 0, "hybrid", "motu:ultralite_mk5"},
    {"15", "UltraLiteMk3", 48000, 18, 14, "", "motu:ultralite_mk3"},
    {"15", "UltraLite mk3", 48000, 0, 0, "hybrid", "motu:ultralite_mk3_hybrid"},
    {"15", "UltraLite mk3", 48000, 0, 0, "Hybrid", "motu:ultralite_mk3"},
    {"15", "UltraLite mk3", 48000, 0, 0, "hybrid ", "motu:ultralite_mk3"},
    {"15", "MOTU UltraLite-mk3 Hybrid", 48000, 0, 0, "", "motu:ultralite_mk3_hybrid"},
    {"15", "motu HYBRID firewire", 96000, 0, 0, "", "motu:ultralite_mk3_hybrid"},
    {"15", "motu firewire", 48000, 0, 0, "", "motu:ultralite_mk3"},
    {"15", "motu firewire", 48000, 0, 0, "hybrid", "motu:ultralite_mk3_hybrid"},
    {"15", "MOTU mk3", 48000, 0, 0, "", "motu:ultralite_mk3"},
    {"15", "ULTRALITE", 192000, 0, 0, "", "motu:ultralite_mk3"},
    {"15", "mk3", 48000, 0, 0, "", ""},
    {"15", "firewire", 48000, 0, 0, "", ""},
    {"16", "MOTU 24Ai", 48000, 24, 2, "", "motu:24ai"},
    {"16", "24AI", 48000, 0, 0, "", "motu:24ai"},
    {"16", "MOTU 24ao", 48000, 0, 0, "", "motu:24ai"},
    {"16", "motu 24a", 48000, 0, 0, "", "motu:24ai"},
    {"17", "24Ao", 48000, 2, 24, "", "motu:24ao"},
    {"18", "TASCAM US-16x08", 48000, 0, 0, "", "tascam:us16x08"},
    {"18", "US16X08", 48000, 0, 0, "", "tascam:us16x08"},
    {"18", "TASCAM 16x08", 48000, 0, 0, "", "tascam:us16x08"},
    {"18", "tascam", 48000, 0, 0, "", ""},
    {"18", "16x08", 48000, 0, 0, "", ""},
    {"19", "Roland OCTA-CAPTURE", 96000, 0, 0, "", "roland:octa_capture"},
    {"19", "octacapture", 48000, 0, 0, "", "roland:octa_capture"},
    {"19", "UA-1010", 48000, 0, 0, "", "roland:octa_capture"},
    {"19", "ua1010", 48000, 0, 0, "", "roland:octa_capture"},
    {"19", "RDUSB0120", 192000, 0, 0, "", "roland:octa_capture"},
    {"19", "ROLAND Octa", 48000, 0, 0, "", "roland:octa_capture"},
    {"19", "Octa", 48000, 0, 0, "", ""},
    {"20.1", "RME Babyface Pro FS", 48000, 0, 0, "", "rme:babyface_pro"},
    {"20.1", "babyface ufx", 48000, 0, 0, "", "rme:babyface_pro"},
    {"20.2", "Fireface UCX II", 48000, 0, 0, "", "rme:fireface_ucx_ii"},
    {"20.2", "FIREFACEUCXII", 48000, 0, 0, "", "rme:fireface_ucx_ii"},
    {"20.3", "fireface ucx", 48000, 0, 0, "", "rme:fireface_ucx"},
    {"20.3", "UCX", 96000, 0, 0, "", "rme:fireface_ucx"},
    {"20.4", "Fireface UC", 48000, 0, 0, "", "rme:fireface_uc"},
    {"20.4", "FIREFACEUC", 48000, 0, 0, "", "rme:fireface_uc"},
    {"20.5", "Fireface UFX", 48000, 0, 0, "", "rme:fireface_ufx"},
    {"20.5", "UFX II", 96000, 0, 0, "", "rme:fireface_ufx"},
    {"20.6", "Fireface 802", 48000, 0, 0, "", "rme:fireface_802"},
    {"20.7", "RME Digiface USB", 48000, 0, 0, "", "rme:digiface_usb"},
    {"20.8", "MADIface Pro", 48000, 0, 0, "", "rme:madiface_pro"},
    {"20.8", "madifacepro", 192000, 0, 0, "", "rme:madiface_pro"},
    {"20.9", "MADIface USB", 48000, 0, 0, "", "rme:madiface_usb"},
    {"20.9", "MADIFACE", 48000, 0, 0, "", "rme:madiface_usb"},
    {"20.10", "HDSPe RayDAT", 48000, 0, 0, "", "rme:hdspe_raydat"},
    {"20.10", "raydat", 96000, 0, 0, "", "rme:hdspe_raydat"},
    {"20.11", "HDSPe AIO", 48000, 0, 0, "", "rme:hdspe_aio"},
    {"20.12", "HDSPe MADI", 48000, 0, 0, "", "rme:hdspe_madi"},
    {"20.12", "Fireface hdspmadi", 48000, 0, 0, "", "rme:hdspe_madi"},
    {"20.12", "hdspmadi", 48000, 0, 0, "", ""},  // no step-20 word
    {"20.13", "Fireface 800", 48000, 0, 0, "", "rme:fireface_800"},
    {"20.13", "Fireface", 48000, 21, 0, "", "rme:fireface_800"},
    {"20.13", "Fireface", 48000, 20, 0, "", "rme:fireface_400"},
    {"20.13", "Fireface 400", 48000, 30, 0, "", "rme:fireface_800"},
    {"20.13", "Fireface 400", 48000, 18, 18, "", "rme:fireface_400"},
    {"20.13", "RME FF", 48000, 0, 0, "", "rme:fireface_400"},
    {"20.13", "HDSPE", 48000, 0, 0, "", "rme:fireface_400"},
    {"20.13", "rme", 48000, 0, 0, "", ""},
    {"21", "Scarlett 2i2", 48000, 4, 0, "", "focusrite:scarlett_4i4"},
    {"21", "Scarlett 2i2", 48000, 3, 0, "", "focusrite:scarlett_4i4"},
    {"21", "Scarlett 2i2", 48000, 0, 0, "", "focusrite:scarlett_2i2"},
    {"21", "Scarlett 18i20", 48000, 2, 0, "", "focusrite:scarlett_2i2"},
    {"21", "Focusrite", 48000, 1, 0, "", "focusrite:scarlett_2i2"},
    {"21", "Scarlett", 48000, 0, 0, "", "focusrite:scarlett_18i20"},
    {"21", "SCARLETT 4I4", 48000, 0, 0, "", "focusrite:scarlett_4i4"},
    {"21", "18i20", 48000, 18, 20, "", "focusrite:scarlett_18i20"},
    {"21", "Scarlett 4i4", 48000, 5, 0, "", "focusrite:scarlett_4i4"},
    {"22", "UMC", 48000, 2, 2, "", "behringer:umc202hd"},
    {"22", "UMC", 48000, 2, 4, "", "behringer:umc204hd"},
    {"22", "UMC", 48000, 4, 4, "", "behringer:umc404hd"},
    {"22", "UMC", 48000, 4, 2, "", "behringer:umc1820"},
    {"22", "Behringer UMC202HD", 48000, 8, 8, "", "behringer:umc202hd"},
    {"22", "umc204hd", 48000, 0, 0, "", "behringer:umc204hd"},
    {"22", "UMC404HD", 48000, 0, 0, "", "behringer:umc404hd"},
    {"22", "UMC1820", 48000, 2, 2, "", "behringer:umc202hd"},
    {"22", "UMC1820", 48000, 18, 20, "", "behringer:umc1820"},
    {"23", "Behringer WING Rack", 48000, 0, 0, "", "behringer:wing"},
    {"23", "W-LIVE", 48000, 0, 0, "", "behringer:wing"},
    {"23", "wlive", 48000, 0, 0, "", "behringer:wing"},
    {"23", "NGC-Rack", 48000, 0, 0, "", "behringer:wing"},
    {"23", "ngc-full", 48000, 0, 0, "", "behringer:wing"},
    {"23", "NGC-Compact", 48000, 0, 0, "", "behringer:wing"},
    {"24", "X32", 48000, 32, 32, "", "behringer:x32"},
    {"24", "Midas M32", 48000, 0, 0, "", "behringer:x32"},
    {"24", "xr18", 48000, 0, 0, "", "behringer:x32"},
    {"24", "X-USB", 48000, 0, 0, "", "behringer:x32"},
    {"24", "XUSB", 48000, 0, 0, "", "behringer:x32"},
    {"24", "X-UF", 48000, 0, 0, "", "behringer:x32"},
    {"24", "xuf", 48000, 0, 0, "", "behringer:x32"},
    {"24", "X-Live", 48000, 0, 0, "", "behringer:x32"},
    {"24", "XLIVE", 48000, 0, 0, "", "behringer:x32"},
    {"24", "DN32", 48000, 0, 0, "", "behringer:x32"},
    {"24", "Behringer USB", 48000, 0, 0, "", "behringer:x32"},
    {"24", "Behringer", 48000, 0, 0, "", ""},
    {"none", "MOTU", 48000, 0, 0, "", ""},
    {"none", "Some Device", 48000, 8, 6, "", ""},
};

TEST(StageboxProfileMatcher, EveryStepPicksItsRowInOrder) {
  for (const MatchCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << " name '" << c.name << "' in "
                                    << c.inputs << " out " << c.outputs << " variant '"
                                    << c.variant << "'");
    // An empty id is the expected result for a text that fits no step, so one comparison serves
    // both kinds of case.
    EXPECT_EQ(resolve_stagebox_profile_id(c.name, c.inputs, c.outputs, c.variant), c.id);
    const StageboxProfile got = match_stagebox_profile(c.name, c.rate, c.inputs, c.outputs,
                                                       c.variant);
    if (c.id.empty()) {
      EXPECT_EQ(got, build_generic_profile(c.name, c.inputs, c.outputs));
      EXPECT_TRUE(is_generic_profile(got));
    } else {
      EXPECT_EQ(got, build_profile_by_id(c.id, c.rate, c.inputs, c.outputs));
    }
  }
}

TEST(StageboxProfileMatcher, CaseTableReachesEveryModelId) {
  std::set<std::string_view> reached;
  for (const MatchCase& c : kCases) {
    // Leaves out texts with a colon, because an exact id is found in the map and proves nothing
    // about the keyword steps. Cases that expect the generic profile have no id to record.
    if (!c.id.empty() && c.name.find(':') == std::string_view::npos) reached.insert(c.id);
  }
  for (std::string_view id : profile_model_ids()) {
    EXPECT_TRUE(reached.count(id)) << id << " is reached by no keyword case";
  }
}

TEST(StageboxProfileMatcher, EveryModelIdResolvesThroughTheIdMap) {
  std::set<std::string_view> unique(profile_model_ids().begin(), profile_model_ids().end());
  // Counts distinct ids, so a repeated id lowers the number and fails here. The 43 has to be
  // raised when a model is added.
  EXPECT_EQ(unique.size(), 43u);
  for (std::string_view id : profile_model_ids()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(resolve_stagebox_profile_id(id, 0, 0), id);
    // Counts and variant do not override an exact id.
    EXPECT_EQ(resolve_stagebox_profile_id(id, 21, 2, "hybrid"), id);
    const StageboxProfile by_id = build_profile_by_id(id, 48000, 3, 5);
    EXPECT_EQ(match_stagebox_profile(id, 48000, 3, 5), by_id);
    ASSERT_NE(find_profile_row(id), nullptr);
    EXPECT_EQ(by_id.model_id, id);
    EXPECT_FALSE(is_generic_profile(by_id));
  }
}

TEST(StageboxProfileMatcher, IdNotInTheMapGivesGenericNamedById) {
  // These go straight to the builder, which looks the id up exactly and runs no keyword steps.
  // MOTU:M2 therefore gives a generic profile here, although the matcher resolves the same text to
  // motu:m2.
  for (std::string_view id : {"foo:bar", "MOTU:M2", "motu:m2 ", "", "motu", "rme:"}) {
    EXPECT_EQ(build_profile_by_id(id, 48000, 2, 3), build_generic_profile(id, 2, 3)) << id;
  }
}

TEST(StageboxProfileMatcher, DefaultDeviceModelGivesUltraLiteMk3WithItsCounts) {
  const StageboxProfile p = match_stagebox_profile("UltraLiteMk3", 48000, 18, 14);
  EXPECT_EQ(p, build_profile_by_id("motu:ultralite_mk3", 48000, 18, 14));
  EXPECT_EQ(p.model_id, "motu:ultralite_mk3");
  EXPECT_EQ(p.hal_name, "Kelvane Audio Stagebox (MOTU UltraLite-mk3)");
  // The sizes are checked as well because the loops below would pass on empty lists without
  // looking at a single name.
  EXPECT_EQ(p.inputs.size(), 18u);
  EXPECT_EQ(p.outputs.size(), 14u);
  for (const auto& ch : p.inputs) EXPECT_FALSE(ch.name.empty());
  for (const auto& ch : p.outputs) EXPECT_FALSE(ch.name.empty());
}

TEST(StageboxProfileMatcher, NameNeedNotEndInNul) {
  // No zero byte follows, so the length of the view is the only limit. With length 1 the text is M
  // and fits nothing; reading one byte too far would see M2 and give motu:m2.
  const char bytes[] = {'M', '2', 'x'};
  EXPECT_EQ(resolve_stagebox_profile_id(std::string_view(bytes, 1), 0, 0), "");
  EXPECT_EQ(resolve_stagebox_profile_id(std::string_view(bytes, 2), 0, 0), "motu:m2");
  // The same for the variant, which must be equal as a whole: 6 bytes are hybrid, while 7 bytes
  // are hybridX and do not pick the Hybrid row.
  const char variant[] = {'h', 'y', 'b', 'r', 'i', 'd', 'X'};
  EXPECT_EQ(resolve_stagebox_profile_id("UltraLite", 0, 0, std::string_view(variant, 6)),
            "motu:ultralite_mk3_hybrid");
  EXPECT_EQ(resolve_stagebox_profile_id("UltraLite", 0, 0, std::string_view(variant, 7)),
            "motu:ultralite_mk3");
}

TEST(StageboxProfileMatcher, ArbitraryBytesGiveAKnownIdOrTheGenericProfile) {
  // A fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  // The literal is split after \x80 because a hex escape takes in every hex digit that follows and
  // would swallow the 8 as well. It also holds a zero byte, so its length has to come from sizeof,
  // less one for the terminator; strlen would stop early.
  const char alphabet[] = "m2M4:6uUlLtTrRaAiIcC -x0\0\xFF\x80" "8gen5ffrmewi";
  for (int round = 0; round < 3000; ++round) {
    std::string name(rng() % 24, '\0');
    for (char& ch : name) ch = alphabet[rng() % (sizeof alphabet - 1)];
    // One round in three replaces the text with arbitrary bytes. The others keep characters that
    // occur in the keywords, which makes a match more likely than arbitrary bytes would.
    if (round % 3 == 0) {
      for (char& ch : name) ch = static_cast<char>(rng());
    }
    // 0 to 69 takes in counts that decide a step, such as the change from 20 to 21 inputs.
    const auto in = static_cast<uint16_t>(rng() % 70);
    const auto out = static_cast<uint16_t>(rng() % 70);
    const uint32_t rate = rng();
    const std::string_view id = resolve_stagebox_profile_id(name, in, out, "hybrid");
    const StageboxProfile p = match_stagebox_profile(name, rate, in, out, "hybrid");
    if (id.empty()) {
      EXPECT_EQ(p, build_generic_profile(name, in, out));
    } else {
      // Needed beside the next comparison, because build_profile_by_id does not reject an unknown
      // id but falls back to a generic profile.
      EXPECT_TRUE(is_profile_model_id(id)) << id;
      EXPECT_EQ(p, build_profile_by_id(id, rate, in, out));
    }
  }
}

TEST(StageboxProfileMatcher, LongTextIsMatchedToTheEnd) {
  // 65536 characters, one more than the largest 16-bit number. A length cut to 16 bits would be 0
  // here, and 3 once X32 is appended, so the end of the text would be missed.
  std::string name(1 << 16, 'z');
  EXPECT_EQ(resolve_stagebox_profile_id(name, 0, 0), "");
  name.append("X32");
  EXPECT_EQ(resolve_stagebox_profile_id(name, 0, 0), "behringer:x32");
}

TEST(StageboxProfileMatcher, ConcurrentMatchesGiveTheSameProfiles) {
  // Filled on one thread before the others start and only read afterwards, so the threads can
  // share it without a lock.
  std::vector<StageboxProfile> expected;
  for (const MatchCase& c : kCases) {
    expected.push_back(match_stagebox_profile(c.name, c.rate, c.inputs, c.outputs, c.variant));
  }
  // One counter per thread, at full size before the first thread starts, so no two threads write
  // the same element and no element moves. The test checks them after joining, not inside the
  // threads.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value, since the loop changes it while the thread may still be starting.
    // The rest is captured by reference and outlives the threads, which are joined in this
    // function.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Walks expected in step with kCases, which works because expected was filled in the same
        // order. It starts at 0 again each round.
        size_t i = 0;
        for (const MatchCase& c : kCases) {
          if (match_stagebox_profile(c.name, c.rate, c.inputs, c.outputs, c.variant) !=
              expected[i++]) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  // Joining before the counters are read makes the writes of the threads visible here.
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace kel::driver
