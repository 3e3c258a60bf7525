// The JSON report of kel-mixer-emu.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/kel-mixer-emu/mixer_report.h"

namespace kel::mixeremu {
namespace {

// Fills a MixerReport with distinct numbers, turns it into text with report_json and parses that
// text back, so that a swapped or misplaced member shows up as a wrong value.
TEST(MixerEmuReportTest, ReportIsOneJsonObjectWithEscapedTexts) {
  MixerReport r;
  r.name = "mixer \"A\"";
  r.bridge = "127.0.0.1:6131";
  // The explicit length of 10 takes in the literal's closing NUL after its 9 characters, so the
  // escaping has to carry a tab, a control character and a zero byte.
  r.status.node_name = std::string("tab\there\x01", 10);
  r.received.malformed_audio = 3;
  r.malformed_by_rule["audio_flags"] = 2;
  r.malformed_by_rule["audio_length"] = 1;
  r.bridge_audio.missed_blocks = 4;
  r.sent.restarts = 1;
  r.faults.reordered = 5;
  r.loopback.complete_blocks = 9;
  const std::string text = report_json(r);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["name"], "mixer \"A\"");
  EXPECT_EQ(j["bridge_status"]["node_name"], std::string("tab\there\x01", 10));
  EXPECT_EQ(j["received"]["malformed_audio"], 3);
  // The rule counts are a separate member of MixerReport but appear inside the received object.
  EXPECT_EQ(j["received"]["malformed_by_rule"]["audio_flags"], 2);
  EXPECT_EQ(j["bridge_audio"]["missed_blocks"], 4);
  EXPECT_EQ(j["sent"]["restarts"], 1);
  EXPECT_EQ(j["faults"]["reordered"], 5);
  EXPECT_EQ(j["loopback"]["complete_blocks"], 9);
  EXPECT_EQ(j["announcing"], false);
}

}  // namespace
}  // namespace kel::mixeremu
