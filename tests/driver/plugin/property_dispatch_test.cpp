/*
 * Sends raw object numbers and four-character selectors through the plug-in's property entry
 * points and checks status, size, value and notifications. In these tests 1 is the plug-in object,
 * 2 the main device with streams 3 and 4, and 10 the Stagebox device with streams 11 and 12,
 * volume control 13 and mute control 14. Reads and writes go through the helpers of
 * InitializedPlugin, whose lists show what was announced or logged. The driver is shared, so
 * several tests restore the rate, channel count or name hook they changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/driver/plugin/plugin_fixture.h"

namespace kel::driver {
namespace {

using kel::platform::four_cc;

// A status packs four characters into 32 bits, first character highest. In decimal, who? is
// 2003332927, the form in which it appears in the log.
constexpr OSStatus kWho = OSStatus(four_cc("who?"));
constexpr OSStatus kSiz = OSStatus(four_cc("!siz"));
constexpr OSStatus kNope = OSStatus(four_cc("nope"));
constexpr OSStatus kUnop = OSStatus(four_cc("unop"));
constexpr uint32_t kGlob = four_cc("glob");
constexpr uint32_t kInpt = four_cc("inpt");
constexpr uint32_t kOutp = four_cc("outp");

class PropertyDispatch : public kel::test::InitializedPlugin {
 protected:
  static bool has(AudioObjectID object, uint32_t selector, uint32_t element = 0) {
    const AudioObjectPropertyAddress a{selector, kGlob, element};
    return plugin_has_property(driver_reference(), object, 0, &a) != 0;
  }
  static std::string element_name(AudioObjectID object, uint32_t scope, uint32_t element) {
    CFStringRef s = nullptr;
    uint32_t size = 0;
    // The size of 8 is that of the CFStringRef pointer, not of the text. A failed read returns a
    // marker that matches none of the expected names.
    if (get(object, four_cc("lchn"), 8, &s, &size, scope, element) != 0 || !s) return "<error>";
    char text[128];
    CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(s);
    return text;
  }
};

TEST_F(PropertyDispatch, HasPropertyFollowsTheObjectKind) {
  // Channel names belong to channels, so the device has this property from element 1 on and not
  // for element 0.
  EXPECT_FALSE(has(2, four_cc("lchn"), 0));
  EXPECT_TRUE(has(2, four_cc("lchn"), 1));
  EXPECT_TRUE(has(1, four_cc("dev#")));
  EXPECT_FALSE(has(1, four_cc("nsrt")));
  EXPECT_TRUE(has(3, four_cc("sfmt")));
  // Objects 13 and 14 are both controls but answer to different selectors: decibels belong to the
  // volume, the on/off value to the mute.
  EXPECT_TRUE(has(13, four_cc("lcdv")));
  EXPECT_FALSE(has(14, four_cc("lcdv")));
  EXPECT_TRUE(has(14, four_cc("bcvl")));
  // Numbers 5 and 15 have no object behind them, so even the basic class and name selectors are
  // absent.
  for (uint32_t sel : {four_cc("bcls"), four_cc("clas"), four_cc("lnam")}) {
    EXPECT_FALSE(has(5, sel));
    EXPECT_FALSE(has(15, sel));
  }
}

TEST_F(PropertyDispatch, OnlyFilledSlotsAnswer) {
  uint32_t value = 0, size = 0;
  for (AudioObjectID id = 10; id <= 14; ++id) EXPECT_EQ(get(id, four_cc("bcls"), 4, &value, &size), 0) << id;
  for (AudioObjectID id = 15; id <= 29; ++id) EXPECT_EQ(get(id, four_cc("bcls"), 4, &value, &size), kWho) << id;
}

TEST_F(PropertyDispatch, DeviceListHoldsOnlyRegistryDevices) {
  uint32_t ids[2] = {0, 0};
  uint32_t size = 0;
  // There is room for two ids, but the returned size of 4 bytes means one device. The main device,
  // object 2, is not listed.
  ASSERT_EQ(get(1, four_cc("dev#"), 8, ids, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ids[0], 10u);
  ASSERT_EQ(get(1, four_cc("ownd"), 4, ids, &size), 0);
  EXPECT_EQ(size, 4u);
}

TEST_F(PropertyDispatch, TranslateUidFindsOnlyListedDevices) {
  uint32_t id = 99, size = 0;
  CFStringRef main_uid = CFStringCreateWithCString(nullptr, kMainDeviceUid, kCFStringEncodingUTF8);
  // An unlisted UID is not an error: the call succeeds and writes 0. The starting value of 99
  // proves that the result was written.
  EXPECT_EQ(get(1, four_cc("uidd"), 4, &id, &size, kGlob, 0, &main_uid, sizeof main_uid), 0);
  EXPECT_EQ(id, 0u);
  CFRelease(main_uid);

  CFStringRef box_uid = nullptr;
  ASSERT_EQ(get(10, four_cc("uid "), 8, &box_uid, &size), 0);
  ASSERT_NE(box_uid, nullptr);
  EXPECT_EQ(get(1, four_cc("uidd"), 4, &id, &size, kGlob, 0, &box_uid, sizeof box_uid), 0);
  EXPECT_EQ(id, 10u);
  // A qualifier of 4 bytes is too short to hold the 8-byte string reference, and this too gives id
  // 0 with a success status.
  EXPECT_EQ(get(1, four_cc("uidd"), 4, &id, &size, kGlob, 0, &box_uid, 4), 0);
  EXPECT_EQ(id, 0u);
  CFRelease(box_uid);
}

TEST_F(PropertyDispatch, ShortBufferGetsBadSizeAndIsNotWritten) {
  const struct {
    AudioObjectID object;
    uint32_t selector;
  } cases[] = {{1, four_cc("clas")}, {2, four_cc("fsiz")}, {10, four_cc("tran")}, {3, four_cc("sdir")},
               {13, four_cc("lcsv")}, {14, four_cc("bcvl")}, {2, four_cc("oink")}};
  for (const auto& c : cases) {
    unsigned char buffer[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    uint32_t size = 0;
    // Three bytes are one short of these 4-byte values. The 0x5A pattern must survive, which rules
    // out a partial write before the size is checked.
    EXPECT_EQ(get(c.object, c.selector, 3, buffer, &size), kSiz) << c.object;
    for (unsigned char b : buffer) EXPECT_EQ(b, 0x5A);
  }
  AudioValueRange ranges[3];
  uint32_t size = 0;
  // Three ranges are fewer than the device has rates, and the list is refused as a whole instead
  // of being cut to fit.
  EXPECT_EQ(get(2, four_cc("nsr#"), sizeof ranges, ranges, &size), kSiz);
}

TEST_F(PropertyDispatch, SetRejectsNullDataFirstAndThePlugInObject) {
  const AudioObjectPropertyAddress a{four_cc("nsrt"), kGlob, 0};
  // Object 999 does not exist, so getting nope and not who? shows that null data is checked before
  // the object is looked up.
  EXPECT_EQ(plugin_set_property_data(driver_reference(), 999, 0, &a, 0, nullptr, 8, nullptr), kNope);
  // Here the data pointer is valid and the address is null, which gives the same status.
  EXPECT_EQ(plugin_set_property_data(driver_reference(), 1, 0, nullptr, 0, nullptr, 8, &a), kNope);
  const double rate = 48000;
  EXPECT_EQ(set(1, four_cc("nsrt"), 8, &rate), kWho);
}

TEST_F(PropertyDispatch, MainRateChangeAnnouncesFormatsAndRefusedRateDoesNot) {
  double rate = 44100;
  ASSERT_EQ(set(2, four_cc("nsrt"), 8, &rate), 0);
  // One rate change concerns the device and its two streams, because the stream formats contain
  // the rate: 9 addresses on the device and 4 on each stream.
  EXPECT_EQ(notified_addresses(2), 9u);
  EXPECT_EQ(notified_addresses(3), 4u);
  EXPECT_EQ(notified_addresses(4), 4u);
  EXPECT_TRUE(logged("KelvaneAudio: set sample rate 44100"));
  // The successful change has filled the list, so it is emptied before the refused one is tried.
  notifications().clear();
  rate = 22050;
  EXPECT_EQ(set(2, four_cc("nsrt"), 8, &rate), kUnop);
  EXPECT_TRUE(notifications().empty());
  rate = 48000;
  EXPECT_EQ(set(2, four_cc("nsrt"), 8, &rate), 0);
}

TEST_F(PropertyDispatch, StreamSettersLogAndNotifyOrReject) {
  const uint32_t one = 1;
  ASSERT_EQ(set(11, four_cc("sact"), 4, &one), 0);
  EXPECT_TRUE(logged("KelvaneAudio Stagebox: set stream active=1"));
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].object, 11u);
  EXPECT_EQ(notifications()[0].addresses[0].mSelector, four_cc("sact"));

  const uint32_t term = four_cc("spkr");
  EXPECT_EQ(set(3, four_cc("term"), 4, &term), kWho);
  // The log prints both codes in decimal: 1952805485 is the selector term and 2003332927 the
  // status who?.
  EXPECT_TRUE(logged("KelvaneAudio: set stream property REJECTED sel=1952805485 err=2003332927"));
}

TEST_F(PropertyDispatch, RefusedStreamFormatStoresNothing) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = 22050;
  f.mFormatID = four_cc("lpcm");
  // The flags combine float (1) and packed (8). Two channels of 4 bytes give the 8 bytes per frame
  // set below.
  f.mFormatFlags = 9;
  f.mChannelsPerFrame = 2;
  f.mBytesPerFrame = f.mBytesPerPacket = 8;
  f.mFramesPerPacket = 1;
  f.mBitsPerChannel = 32;
  EXPECT_EQ(set(3, four_cc("sfmt"), sizeof f, &f), kUnop);
  // Two channels would have been acceptable, so an unchanged count shows that the bad rate stopped
  // the request before any part of it was stored.
  EXPECT_EQ(kel::driver::KelvaneDriver::instance().main_device().active_input_channels(), kel::driver::KelvaneDriver::instance().main_device().input_channels());
  f.mSampleRate = 48000;
  f.mChannelsPerFrame = 4096;
  EXPECT_NE(set(3, four_cc("sfmt"), sizeof f, &f), 0);
  EXPECT_EQ(kel::driver::KelvaneDriver::instance().main_device().active_input_channels(), kel::driver::KelvaneDriver::instance().main_device().input_channels());
  // With a valid rate and a valid count together, the format is accepted and narrows the active
  // input channels to 2.
  f.mChannelsPerFrame = 2;
  EXPECT_EQ(set(3, four_cc("sfmt"), sizeof f, &f), 0);
  EXPECT_EQ(kel::driver::KelvaneDriver::instance().main_device().active_input_channels(), 2u);
  kel::driver::KelvaneDriver::instance().main_device().set_active_input_channels(kel::driver::KelvaneDriver::instance().main_device().input_channels());
}

TEST_F(PropertyDispatch, HogModeFollowsOwnership) {
  // Process 100 takes the free device and 200 is turned away. When the owner sends its own pid
  // again it lets go, so the third step ends at -1. After 100 takes it back, 200 cannot release it
  // with -1, but 100 can.
  const struct {
    pid_t pid;
    int32_t value;
    OSStatus status;
    int32_t owner_after;
  } steps[] = {
      {100, 100, 0, 100}, {200, 200, kNope, 100}, {100, 100, 0, -1}, {100, 100, 0, 100}, {200, -1, kNope, 100},
      {100, -1, 0, -1},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(set(10, four_cc("oink"), 4, &s.value, s.pid), s.status);
    int32_t owner = 0;
    uint32_t size = 0;
    ASSERT_EQ(get(10, four_cc("oink"), 4, &owner, &size), 0);
    EXPECT_EQ(owner, s.owner_after);
  }
}

TEST_F(PropertyDispatch, VolumeCurveAndControlNotifications) {
  const float scalar = 0.125f;
  ASSERT_EQ(set(13, four_cc("lcsv"), 4, &scalar), 0);
  ASSERT_EQ(notifications().size(), 1u);
  // Scalar and decibel value describe the same volume, so setting one announces both.
  ASSERT_EQ(notifications()[0].addresses.size(), 2u);
  EXPECT_EQ(notifications()[0].addresses[0].mSelector, four_cc("lcsv"));
  EXPECT_EQ(notifications()[0].addresses[1].mSelector, four_cc("lcdv"));
  float db = 0;
  uint32_t size = 0;
  ASSERT_EQ(get(13, four_cc("lcdv"), 4, &db, &size), 0);
  EXPECT_NEAR(db, -32.0f, 1e-4);

  // The scalar 0.125 and -32 dB convert into each other in both directions. A level of -80 dB
  // stores 0, and 6 dB is limited to the top of the range, 1.
  const struct {
    float set_db;
    float stored;
  } cases[] = {{-32.0f, 0.125f}, {-80.0f, 0.0f}, {0.0f, 1.0f}, {6.0f, 1.0f}};
  for (const auto& c : cases) {
    ASSERT_EQ(set(13, four_cc("lcdv"), 4, &c.set_db), 0);
    float v = -1;
    ASSERT_EQ(get(13, four_cc("lcsv"), 4, &v, &size), 0);
    EXPECT_NEAR(v, c.stored, 1e-6) << c.set_db;
  }
  float in_place = 2.0f;
  // This selector converts the value in the caller's own buffer, so in_place is both input and
  // output. The scalar 2.0 is limited to 1, which is 0 dB.
  ASSERT_EQ(get(13, four_cc("lcsd"), 4, &in_place, &size), 0);
  EXPECT_EQ(in_place, 0.0f);

  const uint32_t seven = 7;
  ASSERT_EQ(set(14, four_cc("bcvl"), 4, &seven), 0);
  uint32_t mute = 0;
  ASSERT_EQ(get(14, four_cc("bcvl"), 4, &mute, &size), 0);
  // A nonzero value such as 7 is stored as 1, so the mute state reads back as 0 or 1.
  EXPECT_EQ(mute, 1u);
  const uint32_t zero = 0;
  ASSERT_EQ(set(14, four_cc("bcvl"), 4, &zero), 0);
}

TEST_F(PropertyDispatch, ScopeRulesOfStageboxDeviceArraysAndNames) {
  uint32_t ids[4] = {};
  uint32_t size = 0;
  // In the output scope the device owns stream 12 and controls 13 and 14; three ids of 4 bytes
  // make 12.
  ASSERT_EQ(get(10, four_cc("ownd"), sizeof ids, ids, &size, kOutp), 0);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(ids[0], 12u);
  EXPECT_EQ(ids[1], 13u);
  EXPECT_EQ(ids[2], 14u);
  uint32_t flag = 9;
  ASSERT_EQ(get(10, four_cc("dflt"), 4, &flag, &size, kInpt), 0);
  // Stagebox may not be the default input, but the global scope answers 1.
  EXPECT_EQ(flag, 0u);
  ASSERT_EQ(get(10, four_cc("dflt"), 4, &flag, &size, kGlob), 0);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(element_name(10, kOutp, 65), "Out 65");
  // Input element 3 has a label of its own, whereas element 19 gets the numbered form.
  EXPECT_EQ(element_name(10, kInpt, 3), "Line 1");
  EXPECT_EQ(element_name(10, kInpt, 19), "In 19");
  EXPECT_EQ(element_name(10, kOutp, 15), "Out 15");
  EXPECT_EQ(element_name(2, kInpt, 5), "In 5");
  EXPECT_EQ(element_name(2, kOutp, 5), "Out 5");
}

// Name source that returns a differently damaged text for the elements used below, to show what
// the property makes of it.
std::string untrusted_channel_name(const kel::driver::KelvaneDevice&, uint32_t element, bool) {
  switch (element) {
    case 1:
      return "Kick\xFF\xFE";
    case 2:
      return "Gain \xE2\x82";  // cut inside a three-byte character
    case 3:
      return "";
    case 4:
      return "Vox\x1B[2J\r";
    default: {
      std::string text;
      while (text.size() < 70) text += "\xE2\x82\xAC";  // longer than the property's 64 bytes
      return text;
    }
  }
}

TEST_F(PropertyDispatch, MainDeviceChannelNamesAreAlwaysWholeValidStrings) {
  // The hook sits on the shared main device, so the previous one is kept and put back at the end.
  const ChannelNameHook previous = kel::driver::KelvaneDriver::instance().main_device().set_channel_name_hook(&untrusted_channel_name);
  // These three bytes are the UTF-8 form of U+FFFD, the replacement character. The two invalid
  // bytes after Kick become one such character each.
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(element_name(2, kInpt, 1), "Kick" + fffd + fffd);
  // A character cut off at the end of the text is dropped, not replaced.
  EXPECT_EQ(element_name(2, kInpt, 2), "Gain ");
  EXPECT_EQ(element_name(2, kInpt, 3), "In 3");
  // The escape and carriage return characters disappear, while the printable rest of the sequence
  // stays.
  EXPECT_EQ(element_name(2, kOutp, 4), "Vox[2J");
  std::string euros;
  // The hook returns 24 characters of 3 bytes, 72 in total. Of these, 21 fit: 63 bytes plus the
  // terminating zero fill the 64, and no character is split.
  for (int i = 0; i < 21; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(element_name(2, kOutp, 5), euros);
  kel::driver::KelvaneDriver::instance().main_device().set_channel_name_hook(previous);
}

TEST_F(PropertyDispatch, IconIsUnknownAfterTheSizeCheck) {
  void* url = nullptr;
  uint32_t size = 0;
  // Four bytes cannot hold the 8-byte reference, so the size error comes first; with enough room
  // the same selector turns out to be unknown.
  EXPECT_EQ(get(10, four_cc("icon"), 4, &url, &size), kSiz);
  EXPECT_EQ(get(10, four_cc("icon"), 8, &url, &size), kWho);
}

}  // namespace
}  // namespace kel::driver
