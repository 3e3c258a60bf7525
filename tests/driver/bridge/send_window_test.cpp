/*
 * Tests which slices of an audio block go out under a SendWindow. selected_slices runs a silent
 * block through packetize_audio and applies send_window_selects to each slice, returning the first
 * channels of those let through. With last greater than first the window decides, by overlap;
 * otherwise a slice goes out when one of its channels is marked 1 in the activity table.
 */
#include "driver/bridge/send_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "common/wire/audio_packetizer.h"

namespace kel::driver {
namespace {

// Slices of a block the bridge's send step lets through.
std::vector<uint16_t> selected_slices(const SendWindow& w, const uint8_t* hot, uint16_t channels,
                                      uint16_t mtu, uint16_t frames) {
  // Only the layout matters here, so all samples stay zero.
  std::vector<float> samples(size_t(channels) * frames);
  AudioBlockSource src;
  src.samples = samples.data();
  src.total_channels = channels;
  src.frames = frames;
  src.mtu = mtu;
  std::vector<uint16_t> firsts;
  std::vector<uint8_t> buffer(kDatagramBufferSize);
  packetize_audio(src, buffer.data(), buffer.size(),
                  [&](const uint8_t*, size_t, uint16_t first, uint16_t count) {
                    if (send_window_selects(w, hot, first, count)) firsts.push_back(first);
                  });
  return firsts;
}

TEST(AudioPacketizer, WindowEightToFifteenSendsOnlyItsSlices) {
  SendWindow w;
  w.first = 8;
  w.last = 15;
  w.channel_base = 100;  // does not enter the test
  w.server_tag = 9;
  uint8_t hot[kHotChannelCount] = {};
  // The table is all quiet, so the window alone lets the slices 8 to 11 and 12 to 15 through.
  EXPECT_EQ(selected_slices(w, hot, 32, 1500, 64), (std::vector<uint16_t>{8, 12}));
}

TEST(AudioPacketizer, WindowOverlapCountsPartialSlices) {
  SendWindow w;
  w.first = 6;
  w.last = 9;
  // A slice goes out whole once the window touches it: 6 to 9 meets channels 4 to 7 and 8 to 11.
  // The null table shows that activity is not needed in window mode.
  EXPECT_EQ(selected_slices(w, nullptr, 32, 1500, 64), (std::vector<uint16_t>{4, 8}));
}

TEST(AudioPacketizer, WithoutAWindowActiveChannelsDecide) {
  uint8_t hot[kHotChannelCount] = {};
  SendWindow empty;  // first 0, last 0
  EXPECT_TRUE(selected_slices(empty, hot, 32, 1500, 64).empty());
  hot[5] = 1;
  hot[20] = 2;  // only 1 counts as active
  EXPECT_EQ(selected_slices(empty, hot, 32, 1500, 64), (std::vector<uint16_t>{4}));
  SendWindow one;  // a one-channel window is not window mode
  one.first = one.last = 30;
  EXPECT_EQ(selected_slices(one, hot, 32, 1500, 64), (std::vector<uint16_t>{4}));
  SendWindow reversed;
  reversed.first = 20;
  reversed.last = 10;
  EXPECT_EQ(selected_slices(reversed, hot, 32, 1500, 64), (std::vector<uint16_t>{4}));
}

TEST(AudioPacketizer, SendStepSelectsSlicesOfAnEighteenChannelBlock) {
  // 18 channels at mtu 1500 and 64 frames: slices start at 0, 4, 8, 12 and 16 (two channels).
  struct Case {
    const char* name;
    uint16_t first, last;
    std::vector<uint16_t> hot;
    std::vector<uint16_t> sent;
  };
  // A window that misses the block sends nothing even with channel 0 active, so there is no
  // fallback to activity. The rows with equal first and last, 0 and 0 or 5 and 5, are not windows
  // and go by the hot list.
  const Case cases[] = {
      {"window on the short last slice", 16, 17, {}, {16}},
      {"window reaching past the block", 17, 300, {}, {16}},
      {"window wholly beyond the block", 40, 50, {0}, {}},
      {"window across a slice boundary", 3, 4, {}, {0, 4}},
      {"window over everything", 0, 0xFFFF, {}, {0, 4, 8, 12, 16}},
      {"window decides, activity ignored", 0, 1, {9, 17}, {0}},
      {"active channel in the short last slice", 0, 0, {17}, {16}},
      {"active channels on both sides of a boundary", 0, 0, {3, 4}, {0, 4}},
      {"every slice active", 5, 5, {1, 5, 9, 13, 16}, {0, 4, 8, 12, 16}},
      {"nothing active", 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SendWindow w;
    w.first = c.first;
    w.last = c.last;
    uint8_t hot[kHotChannelCount] = {};
    for (uint16_t ch : c.hot) hot[ch] = 1;
    EXPECT_EQ(selected_slices(w, hot, 18, 1500, 64), c.sent) << c.name;
  }
}

TEST(AudioPacketizer, ChannelsBeyondTheActivityTableCountAsQuiet) {
  uint8_t hot[kHotChannelCount];
  std::memset(hot, 1, sizeof hot);
  SendWindow none;
  EXPECT_TRUE(send_window_selects(none, hot, 252, 4));
  EXPECT_FALSE(send_window_selects(none, hot, 256, 4));
  // A slice of no channels has none that could be active.
  EXPECT_FALSE(send_window_selects(none, hot, 0, 0));
  // The same test must work on a table of atomics.
  std::atomic<uint8_t> atomic_hot[kHotChannelCount];
  for (auto& h : atomic_hot) h.store(0);
  atomic_hot[3].store(1);
  EXPECT_TRUE(send_window_selects(none, atomic_hot, 0, 4));
  EXPECT_FALSE(send_window_selects(none, atomic_hot, 4, 4));
}

TEST(AudioPacketizer, SendWindowWordHoldsFourFieldsInOrder) {
  // From the top 16 bits down: 0x000F is last, 0x0008 first, 0x0064 the base 100 and 0x0009 the
  // tag.
  const SendWindow w = SendWindow::from_word(0x000F000800640009ull);
  EXPECT_EQ(w.server_tag, 9);
  EXPECT_EQ(w.channel_base, 100);
  EXPECT_EQ(w.first, 8);
  EXPECT_EQ(w.last, 15);
  EXPECT_EQ(w.word(), 0x000F000800640009ull);
  EXPECT_TRUE(w.window_mode());
}

}  // namespace
}  // namespace kel::driver
