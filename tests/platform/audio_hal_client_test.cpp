/*
 * Checks the line-based text exchanged with the audio device server: the device list, the requests
 * and the answer to a timed I/O run, with formatters and parsers tested against each other. The
 * final test covers the client calls when nothing is listening.
 */
#include "platform/audio_hal_client.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

// Tabs separate the fields, so a tab inside a name is written as a space and does not survive the
// trip. Bad lines are dropped one by one while good ones are kept; the last line has its five
// fields but no line feed, and counts as cut off.
TEST(AudioHalClient, ListTextRoundTripsAndSkipsBadLines) {
  std::vector<kel::platform::AudioHalDevice> devices = {{true, "Kelvane Stagebox\t1", 48000, 18, 14},
                                                        {false, "Other", 0, 0, 2}};
  const std::string text = kel::platform::format_audio_hal_devices(devices);
  EXPECT_EQ(text, "1\t48000\t18\t14\tKelvane Stagebox 1\n0\t0\t0\t2\tOther\n");
  const auto parsed = kel::platform::parse_audio_hal_devices(text + "2\t1\t1\t1\tbad running\n1\tx\t1\t1\tbad rate\n"
                                                             "1\t1\t1\tshort\n1\t1\t1\t1\tunfinished");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_TRUE(parsed[0].running);
  EXPECT_EQ(parsed[0].name, "Kelvane Stagebox 1");
  EXPECT_EQ(parsed[0].nominal_rate, 48000u);
  EXPECT_EQ(parsed[1].output_channels, 2u);
}

TEST(AudioHalClient, IoRunRequestAndAnswerTexts) {
  using kel::platform::AudioHalRequest;
  AudioHalRequest run;
  run.kind = AudioHalRequest::Kind::kIoRun;
  run.device = "Kelvane Stagebox 1";
  run.max_cycles = 64;
  run.time_limit_ms = 140;
  EXPECT_EQ(kel::platform::format_audio_hal_request(run), "io_run 64 140 Kelvane Stagebox 1\n");
  EXPECT_EQ(kel::platform::format_audio_hal_request(AudioHalRequest{}), "list\n");
  AudioHalRequest back;
  // The parser takes the line without the line feed that the formatter adds. The device name comes
  // last, so it may contain spaces.
  ASSERT_TRUE(kel::platform::parse_audio_hal_request("io_run 64 140 Kelvane Stagebox 1", &back));
  EXPECT_EQ(back.kind, AudioHalRequest::Kind::kIoRun);
  EXPECT_EQ(back.device, "Kelvane Stagebox 1");
  EXPECT_EQ(back.max_cycles, 64u);
  EXPECT_EQ(back.time_limit_ms, 140u);
  ASSERT_TRUE(kel::platform::parse_audio_hal_request("list", &back));
  EXPECT_EQ(back.kind, AudioHalRequest::Kind::kList);
  // Zero is refused for both numbers, as are 4097 cycles and 5001 ms. Signs and exponents are not
  // accepted, and the device name must not be empty.
  for (const char* bad : {"", "list x", "io_run 0 140 A", "io_run 4097 140 A", "io_run 64 0 A", "io_run 64 5001 A",
                          "io_run 64 140", "io_run 64 140 ", "io_run -1 140 A", "io_run 64 1e2 A", "run 64 140 A"})
    EXPECT_FALSE(kel::platform::parse_audio_hal_request(bad, &back)) << bad;

  // The rate travels in thousandths, so 96000 is written as 96000000 and divided again on parsing.
  // Cycle times follow, one per line.
  kel::platform::AudioHalIoRun answer{96000, 64, {1000, 667667, 1334334}};
  const std::string text = kel::platform::format_audio_hal_io_run(answer);
  EXPECT_EQ(text, "ok 96000000 64\n1000\n667667\n1334334\n");
  const auto parsed = kel::platform::parse_audio_hal_io_run(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->rate, 96000.0);
  EXPECT_EQ(parsed->buffer_frames, 64u);
  EXPECT_EQ(parsed->cycle_ns, answer.cycle_ns);
  EXPECT_EQ(kel::platform::parse_audio_hal_io_run("ok 44100000 0\n")->rate, 44100.0);
  // Unlike the device list, one bad or unfinished line rejects the whole answer, so a truncated
  // reply cannot pass for a shorter run.
  for (const char* bad : {"refused busy\n", "", "ok 48000000 64", "ok 48000000 64\n12\n13", "ok 48000000 64\nx\n",
                          "ok 48000000\n", "ok 48000000 64 1\n"})
    EXPECT_FALSE(kel::platform::parse_audio_hal_io_run(bad)) << bad;
}

TEST(AudioHalClient, NoServerGivesAnEmptyList) {
  kel::test::TempDir dir;
  EXPECT_TRUE(kel::platform::query_audio_hal_devices(dir.file("none.sock")).empty());
  EXPECT_FALSE(kel::platform::audio_hal_is_served(dir.file("none.sock")));
  // 200 characters exceed what a Unix socket address can hold, so this path has to fail before a
  // connection is possible.
  EXPECT_TRUE(kel::platform::query_audio_hal_devices(std::string(200, 'x')).empty());
  EXPECT_FALSE(kel::platform::run_audio_hal_io(dir.file("none.sock"), "Kelvane", 64, 140));
}

}  // namespace
