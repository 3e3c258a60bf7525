/*
 * Exercises the Core Foundation style string and UUID calls: object lifetime, copying text out,
 * equality and UTF-8 checking. The lifetime test reads a live-object counter before and after, so
 * it compares differences and does not rely on the counter starting at zero.
 */
#include "platform/cf/cf_types.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CfString, CreatedStringIsCountedUntilReleased) {
  const long before = kel::platform::cf_live_objects();
  CFStringRef s = CFStringCreateWithCString(nullptr, "Kelvane", kCFStringEncodingUTF8);
  EXPECT_EQ(kel::platform::cf_live_objects(), before + 1);
  // The counter follows objects, not references: a retain and its matching release leave it at
  // before + 1, and only the last release brings it down.
  CFRetain(s);
  CFRelease(s);
  EXPECT_EQ(kel::platform::cf_live_objects(), before + 1);
  CFRelease(s);
  EXPECT_EQ(kel::platform::cf_live_objects(), before);
}

TEST(CfString, GetCStringRefusesSmallBufferAndLeavesItUntouched) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "abcdef", kCFStringEncodingUTF8);
  // The text needs 7 bytes with its terminator, so 4 cannot hold it.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
  EXPECT_EQ(std::memcmp(small, "xxxx", 4), 0);
  char big[16];
  EXPECT_TRUE(CFStringGetCString(s, big, sizeof big, kCFStringEncodingUTF8));
  EXPECT_STREQ(big, "abcdef");
  CFRelease(s);
}

TEST(CfUuid, EqualBytesCompareEqualAcrossConstantAndCreated) {
  CFUUIDBytes bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  CFUUIDRef made = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  CFUUIDRef other = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17);
  EXPECT_TRUE(CFEqual(made, constant));
  EXPECT_FALSE(CFEqual(made, other));
  // Asking for the same constant again must give the same pointer, not merely an equal object.
  EXPECT_EQ(constant, CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));
  EXPECT_FALSE(CFEqual(made, nullptr));
  CFRelease(made);
}

TEST(CfString, TextThatIsNotWellFormedUtf8MakesNoString) {
  // In order: a byte UTF-8 never uses, a sequence cut short, an overlong form, a surrogate, and a
  // code point above U+10FFFF.
  for (const char* bad : {"In\xFF", "cut \xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_EQ(CFStringCreateWithCString(nullptr, bad, kCFStringEncodingUTF8), nullptr) << bad;
  }
  CFStringRef good = CFStringCreateWithCString(nullptr, "Kick \xE2\x82\xAC \xF0\x9F\x8E\xB5", kCFStringEncodingUTF8);
  ASSERT_NE(good, nullptr);
  CFRelease(good);
}

}  // namespace
