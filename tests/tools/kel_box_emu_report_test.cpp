/*
 * Checks how the box's state leaves it as JSON and how that text reaches a file. A filled
 * BoxReport is turned into text and parsed again with an independent JSON library, so bad escaping
 * fails the parse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"
#include "tools/kel-box-emu/box_report.h"

namespace kel::boxemu {
namespace {

TEST(BoxReport, JsonCarriesEveryGroupAndEscapesTexts) {
  BoxReport r;
  // A quote, a line break and a control byte are not allowed bare in a JSON string.
  r.name = "box \"a\"\n\x01";
  r.data_port = 6138;
  r.rate = 48000;
  r.owner = OwnerReport{0x0100007F, 6134, 2, 7};
  r.claimants.push_back(Claimant{emu::Endpoint{0x0100007F, 6134}, 6134, 7, 0});
  r.counters.claims_granted = 3;
  r.faults.reordered = 4;
  r.playback.blocks_complete = 5;
  // One half is exact in binary, so it survives the way through text unchanged.
  r.playback.peak = 0.5f;
  r.loopback = true;
  r.loopback_delay_frames = 960;
  const nlohmann::json j = nlohmann::json::parse(report_json(r));
  EXPECT_EQ(j["name"], "box \"a\"\n\x01");
  EXPECT_EQ(j["data_port"], 6138);
  EXPECT_EQ(j["owner"]["address"], "127.0.0.1");
  EXPECT_EQ(j["owner"]["uid"], 7);
  EXPECT_EQ(j["claimants"][0]["port"], 6134);
  EXPECT_EQ(j["counters"]["claims_granted"], 3);
  EXPECT_EQ(j["faults"]["reordered"], 4);
  EXPECT_EQ(j["playback"]["blocks_complete"], 5);
  EXPECT_DOUBLE_EQ(j["playback"]["peak"].get<double>(), 0.5);
  EXPECT_EQ(j["loopback"]["enabled"], true);
  EXPECT_EQ(j["loopback"]["delay_frames"], 960);
  EXPECT_EQ(j["latency_mode"], "reserve");
}

TEST(BoxReport, TheFileIsReplacedWholeAndNeverWrittenThroughAnotherKindOfFile) {
  kel::test::TempDir dir;
  std::string error;
  const std::string path = dir.file("r.json");
  ASSERT_TRUE(write_report_file(path, "{\"a\":1}", &error)) << error;
  // The second text is shorter, so leftovers of the first would show at the end.
  ASSERT_TRUE(write_report_file(path, "{}", &error)) << error;
  EXPECT_EQ(kel::test::read_file(path), "{}");
  // A directory stands at the target path, which must be refused and left alone.
  ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
  EXPECT_FALSE(write_report_file(dir.file("d"), "{}", &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace kel::boxemu
