/*
 * Checks how a box's HTTP reply becomes a BoxTelemetry record, and how build stamps and versions
 * are parsed and compared. A probe takes two callbacks, one returning the reply and one looking up
 * the card passport; TelemetryProbeRig supplies both from its own fields, so a test sets those,
 * calls probe() and reads the record. The passport is looked up after a good reply, and its status
 * is then adjusted from the card state in that same reply. The stamp, version and buffer tests are
 * plain tables without a rig.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/sources/box_telemetry.h"
#include "common/build/build_stamps.h"

namespace kel::driver {
namespace {

// A panel build the comparisons are made against.
constexpr const char* kPanelRelease = "0.9.0-beta.14";
constexpr const char* kPanelBuildStamp = "0.9.0-beta.14+2026.11.26-f2470c0a1";

// Codes seen here: 0 same stamp, 1 box older, 2 box newer, 3 same version that the dates cannot
// put in order, 4 unreadable box stamp. The version decides before the date, so beta.13 gives 1
// despite an equal date. Numbers compare as numbers, which puts 0.10.0 above 0.9.0, and a release
// ranks above its own betas. "00.9.0-beta.14" parses to the panel's numbers but differs as text,
// and gives 2.
TEST(BuildStamps, BoxStampAgainstThePanelsBuild) {
  struct Case {
    const char* box;
    int code;
  };
  const Case cases[] = {
      {"0.9.0-beta.14+2026.11.26-f2470c0a1", 0},
      {"0.9.0-beta.14", 4},
      {"+2026.11.26-abc", 4},
      {"0.9.0-beta.14+2026.11.20-abc", 1},
      {"0.9.0-beta.14+2026.12.01-abc", 2},
      {"0.9.0-beta.14+2026.11.26-abc", 3},
      {"0.9.0-beta.14+2026-11-26", 3},
      {"0.9.0-beta.13+2026.11.26-abc", 1},
      {"0.9.0+2026.11.26-abc", 2},
      {"0.10.0-beta.1+2026.11.26-abc", 2},
      {"0.9+2026.11.26-abc", 4},
      {"0.9.0-rc+2026.11.26-abc", 4},
      {"1.2.3.4+2026.11.26-abc", 4},
      {"00.9.0-beta.14+2026.11.26-abc", 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compare_build_stamps(kPanelRelease, c.box, kPanelBuildStamp), c.code) << c.box;
}

// Without a panel stamp, a matching version is enough and whatever follows the plus sign is
// ignored, even "junk". Without a panel version the answer is 5 whatever the other two arguments
// hold here.
TEST(BuildStamps, EmptyPanelStampMatchesTheVersionAndEmptyPanelVersionIsUnknown) {
  EXPECT_EQ(compare_build_stamps("0.9.0-beta.14", "0.9.0-beta.14+2026.01.01-dead", ""), 0);
  EXPECT_EQ(compare_build_stamps("0.9.0-beta.14", "0.9.0-beta.14+junk", ""), 0);
  EXPECT_EQ(compare_build_stamps("", "0.9.0-beta.14+2026.11.26-f2470c0a1", kPanelBuildStamp), 5);
  EXPECT_EQ(compare_build_stamps("", "", ""), 5);
  // A panel stamp whose date cannot be read makes any other build of the same version a mismatch.
  EXPECT_EQ(compare_build_stamps("1.0.0", "1.0.0+2026.01.01-a", "1.0.0+2026.1.1-a"), 3);
  // The date must be followed by a dash or the end of the text. "01.01x" is unreadable and gives
  // 3, while the bare "01.01" on the next line is read and is older than 01.02.
  EXPECT_EQ(compare_build_stamps("1.0.0", "1.0.0+2026.01.01x", "1.0.0+2026.01.02-a"), 3);
  EXPECT_EQ(compare_build_stamps("1.0.0", "1.0.0+2026.01.01", "1.0.0+2026.01.02-a"), 1);
}

// The result holds three version numbers and then the last number of the suffix; the label itself
// leaves no trace, so "rc.1.7" yields 7. A version without a suffix, or with a bare dash, gets the
// largest 32-bit value so that it sorts above its pre-releases. Nine digits are accepted and ten
// refused, even where ten would fit. An empty vector means unreadable.
TEST(BuildStamps, DottedVersionTable) {
  constexpr uint32_t kRelease = 4294967295u;
  struct Case {
    const char* text;
    std::vector<uint32_t> numbers;
  };
  const Case cases[] = {
      {"0.9.0-beta.14", {0, 9, 0, 14}},
      {"0.9.0", {0, 9, 0, kRelease}},
      {"0.9.0-", {0, 9, 0, kRelease}},
      {"1.2.3-rc.1.7", {1, 2, 3, 7}},
      {"123456789.0.1", {123456789, 0, 1, kRelease}},
      {"00.9.0-beta.14", {0, 9, 0, 14}},
      {"1234567890.0.1", {}},
      {"0.9", {}},
      {"1.2.3.4", {}},
      {"1..3", {}},
      {".1.2", {}},
      {"1.2.", {}},
      {"1.2.x", {}},
      {"1.2.+3", {}},
      {" 1.2.3", {}},
      {"0.9.0-rc", {}},
      {"0.9.0-beta.", {}},
      {"0.9.0-beta.1x", {}},
      {"0.9.0-beta.-1", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_dotted_version(c.text), c.numbers) << c.text;
}

// The size steps up at 88200: 88199 in "low" gives 32 and 88200 gives 64. "low" must match
// exactly; "LOW", "low " and the empty text get the other column, which is twice as large for
// comparable rates. A rate of 0 is handled like the lowest band.
TEST(BoxTelemetry, RecommendedBufferTable) {
  struct Case {
    uint64_t rate;
    const char* mode;
    int32_t frames;
  };
  const Case cases[] = {
      {0, "low", 32},        {48000, "low", 32},       {88199, "low", 32},  {88200, "low", 64},
      {96000, "reserve", 128}, {96000, "", 128},       {192000, "low", 128}, {176400, "", 256},
      {44100, "LOW", 64},    {48000, "low ", 64},      {0, "", 64},          {1000000, "reserve", 256},
  };
  for (const Case& c : cases) EXPECT_EQ(recommended_buffer_frames(c.rate, c.mode), c.frames) << c.rate << c.mode;
}

BeaconPeer telemetry_box_peer() {
  BeaconPeer p;
  p.name = "sb-a";
  p.kind = 4;
  // Must equal the address that TelemetryProbeRig expects in its passport lookup.
  p.ip = "10.77.0.2";
  return p;
}

// An unset reply stands for a box that did not answer. The passport callback also checks its
// arguments, so a reply meant to reach it has to name "hw:X,0" as its audio_device.
struct TelemetryProbeRig {
  std::optional<HttpReply> reply;
  int passport_lookups = 0;
  CardPassport passport{"works", "known", "measured", "clean"};

  BoxTelemetry probe() {
    return probe_box_telemetry(
        telemetry_box_peer(), [this](const std::string&) { return reply; },
        [this](const std::string& ip, const std::string& card) {
          ++passport_lookups;
          // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
          // return a passport.
          EXPECT_EQ(ip, "10.77.0.2");
          EXPECT_EQ(card, "hw:X,0");
          return passport;
        });
  }
};

// The 404 carries a readable rate, yet sample_rate stays 0, so the status is checked before the
// body is used. The 64 frames are what the buffer table gives for rate 0 and an empty mode.
TEST(BoxTelemetry, BoxAnswering404ReadsOfflineAndItsPassportIsNotFetched) {
  for (const std::optional<HttpReply>& reply : {std::optional<HttpReply>(HttpReply{404, R"({"sample_rate":96000})"}),
                                                std::optional<HttpReply>()}) {
    TelemetryProbeRig rig;
    rig.reply = reply;
    const BoxTelemetry t = rig.probe();
    EXPECT_FALSE(t.online);
    EXPECT_EQ(t.peer.name, "sb-a");
    EXPECT_EQ(t.sample_rate, 0u);
    EXPECT_EQ(t.recommended_buffer_frames, 64);
    EXPECT_TRUE(t.passport.summary.empty());
    EXPECT_EQ(rig.passport_lookups, 0);
  }
}

TEST(BoxTelemetry, ReplyFillsTheRecordWherePeerKeysAreNested) {
  TelemetryProbeRig rig;
  // alsa_channels_out sits inside the nested "alsa" object and must still be found. The 96000 rate
  // with mode "low" leads to the 64 frames expected below.
  rig.reply = HttpReply{200, R"({"ok":true,"build_stamp":"0.9.0-beta.14+2026.11.26-f2470c0a1","latency_mode":"low",)"
                             R"("audio_device":"hw:X,0","audio_card_name":"Card X","sample_rate":96000,)"
                             R"("supported_rate_mask":10,"alsa_channels_in":18,"alsa":{"alsa_channels_out":14},)"
                             R"("return_owner_ip":"10.77.0.1","alsa_open":true})"};
  const BoxTelemetry t = rig.probe();
  EXPECT_TRUE(t.online);
  EXPECT_EQ(t.build_stamp, "0.9.0-beta.14+2026.11.26-f2470c0a1");
  EXPECT_EQ(t.latency_mode, "low");
  EXPECT_EQ(t.audio_card_name, "Card X");
  EXPECT_EQ(t.return_owner_ip, "10.77.0.1");
  EXPECT_EQ(t.sample_rate, 96000u);
  EXPECT_EQ(t.supported_rate_mask, 10u);
  EXPECT_EQ(t.alsa_channels_in, 18u);
  EXPECT_EQ(t.alsa_channels_out, 14u);
  EXPECT_EQ(t.recommended_buffer_frames, 64);
  EXPECT_EQ(rig.passport_lookups, 1);
  EXPECT_EQ(t.passport.summary, "works");
  EXPECT_EQ(t.passport.runtime, "clean");
}

TEST(BoxTelemetry, EscapedQuotesInTheBoxTextsComeBackWhole) {
  TelemetryProbeRig rig;
  rig.reply = HttpReply{200, R"({"build_stamp":"0.9.0 \"q\" <b>\\","latency_mode":"low","audio_device":"hw:X,0",)"
                             R"("audio_card_name":"Card \"X\"\u00e9"})"};
  const BoxTelemetry t = rig.probe();
  EXPECT_EQ(t.build_stamp, "0.9.0 \"q\" <b>\\");
  EXPECT_EQ(t.audio_card_name, "Card \"X\"\xc3\xa9");
  EXPECT_EQ(t.latency_mode, "low");
}

// An open flag counts when it is true, bare or quoted; True and 1 do not, and then the fetched
// passport stays as it was. A non-zero error total wins over the flag in both directions: the
// fourth case is open with three errors, the fifth closed with two, and both report issues.
TEST(BoxTelemetry, CardOpenFlagAndErrorTotalDecideTheCardStatus) {
  struct Case {
    const char* tail;
    const char* summary;
    const char* runtime;
  };
  const Case cases[] = {
      {R"("alsa_open":"true")", "works", "clean"},
      {R"("alsa_open":True)", "box-said", "box-runtime"},
      {R"("alsa_open":1)", "box-said", "box-runtime"},
      {R"("alsa_open":true,"alsa_xruns":1,"playback_xruns":1,"read_errors":0,"device_reconnects":1)", "runtime_issues", "issues"},
      {R"("alsa_open":false,"read_errors":2)", "runtime_issues", "issues"},
  };
  for (const Case& c : cases) {
    TelemetryProbeRig rig;
    rig.passport = CardPassport{"box-said", "known", "x", "box-runtime"};
    rig.reply = HttpReply{200, std::string(R"({"audio_device":"hw:X,0",)") + c.tail + "}"};
    const BoxTelemetry t = rig.probe();
    EXPECT_EQ(t.passport.summary, c.summary) << c.tail;
    EXPECT_EQ(t.passport.runtime, c.runtime) << c.tail;
  }
}

TEST(BoxTelemetry, RateInfoLeavesPeerAndPassportAlone) {
  BoxTelemetry t;
  t.peer = telemetry_box_peer();
  t.passport.summary = "kept";
  // An empty object still marks the box online and sets the buffer for rate 0. Peer and passport
  // are not part of this step, so values stored beforehand survive it.
  read_box_rate_info("{}", t);
  EXPECT_TRUE(t.online);
  EXPECT_EQ(t.peer.name, "sb-a");
  EXPECT_EQ(t.passport.summary, "kept");
  EXPECT_EQ(t.recommended_buffer_frames, 64);
}

}  // namespace
}  // namespace kel::driver
