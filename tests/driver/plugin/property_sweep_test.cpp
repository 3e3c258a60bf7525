// Every property of the plug-in object, the main device and its streams, at every scope: the size
// reported is what is written, one byte less is refused without touching the buffer, the settable
// flag follows the table, and nothing leaks.
#include <cstring>
#include <vector>

#include "driver/plugin/property_tables.h"
#include "tests/driver/plugin/plugin_fixture.h"

namespace kel::driver {
namespace {

using kel::platform::four_cc;

// Walks each selector in the tables of four driver objects, at three scopes and two elements, and
// asks the driver for the settable flag, the size and the data of each combination. selectors_of
// reduces tables of different row types to one vector type, so a single loop serves them all.
// release_if_object gives back the string references the reads hand out, which lets the live
// object count return to its starting value. Two further tests pin exact bytes: the stream format
// with its list of rates, and the address lists announced when the nominal rate changes.
constexpr uint32_t kScopes[] = {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
                                kAudioObjectPropertyScopeOutput};
// Fill byte for read buffers: a position that still holds it afterwards counts as not written.
constexpr unsigned char kCanary = 0xC7;

class PropertySweep : public kel::test::InitializedPlugin {};

// N is deduced from the array, so tables of any length fit, and a row type needs only selector and
// settable members. Table order is kept.
template <class Row, size_t N>
std::vector<std::pair<uint32_t, uint8_t>> selectors_of(const Row (&table)[N]) {
  std::vector<std::pair<uint32_t, uint8_t>> out;
  for (const auto& r : table) out.emplace_back(r.selector, r.settable);
  return out;
}

// A string property hands its reader a reference that the reader must release. A string selector
// added to a table belongs in this list too, otherwise the live object count at the end of the
// sweep stays above the baseline.
void release_if_object(uint32_t selector, const unsigned char* data) {
  const bool is_string = selector == kAudioObjectPropertyName || selector == kAudioObjectPropertyManufacturer ||
                         selector == kAudioDevicePropertyDeviceUID || selector == kAudioDevicePropertyModelUID ||
                         selector == kAudioObjectPropertyElementName ||
                         selector == kAudioPlugInPropertyResourceBundle;
  if (!is_string) return;
  CFStringRef s;
  // Copied rather than cast, because the bytes come from a plain unsigned char buffer and not from
  // a CFStringRef object.
  std::memcpy(&s, data, sizeof s);
  // CFRelease must not be given null.
  if (s) CFRelease(s);
}

TEST_F(PropertySweep, SizeMatchesWhatIsWrittenAndShortBuffersAreRefusedUntouched) {
  const long baseline = kel::platform::cf_live_objects();
  struct Object {
    AudioObjectID id;
    std::vector<std::pair<uint32_t, uint8_t>> selectors;
  };
  // Both streams are checked against the same table, so objects 3 and 4 must offer the same
  // selectors and settable flags.
  const Object objects[] = {{1, selectors_of(kPlugInTable)},
                            {2, selectors_of(kKelvaneDeviceTable)},
                            {3, selectors_of(kStreamTable)},
                            {4, selectors_of(kStreamTable)}};
  int checked = 0;
  for (const auto& object : objects) {
    for (const auto& [selector, settable] : object.selectors) {
      for (uint32_t scope : kScopes) {
        for (uint32_t element : {0u, 1u}) {
          char name[5];
          kel::platform::four_cc_text(selector, name);
          SCOPED_TRACE(testing::Message() << "object " << object.id << " '" << name << "' scope " << scope
                                          << " element " << element);
          const AudioObjectPropertyAddress address{selector, scope, element};
          // 9 is neither true nor false, so a call that succeeds without setting the flag fails
          // the comparison below.
          Boolean can_set = 9;
          ASSERT_EQ(plugin_is_property_settable(driver_reference(), object.id, 0, &address, &can_set), 0);
          EXPECT_EQ(can_set, settable);

          uint32_t size = 0;
          ASSERT_EQ(size_of(object.id, selector, &size, scope, element), 0);
          // The 16 spare bytes catch a write past the reported size, and they keep the data
          // pointer valid when the size is 0.
          std::vector<unsigned char> buffer(size + 16, kCanary);
          uint32_t written = 12345;
          const OSStatus status = get(object.id, selector, size, buffer.data(), &written, scope, element);
          // The icon reports a size and a settable flag, but reading it here is answered with
          // 'who?'. It therefore skips the written-size and short-buffer checks and is not counted
          // in checked.
          if (selector == kAudioDevicePropertyIcon) {
            EXPECT_EQ(status, OSStatus(four_cc("who?")));
            continue;
          }
          ASSERT_EQ(status, 0);
          EXPECT_EQ(written, size);
          for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kCanary) << "byte " << i;
          release_if_object(selector, buffer.data());
          ++checked;

          // With size 0, size - 1 would wrap to 4294967295 and ask for a huge buffer instead of a
          // short one.
          if (size == 0) continue;
          // The memory is larger than the size passed to the call, so a driver that ignored the
          // limit would overwrite canaries and not foreign memory.
          std::vector<unsigned char> small(size + 16, kCanary);
          EXPECT_EQ(get(object.id, selector, size - 1, small.data(), &written, scope, element),
                    OSStatus(four_cc("!siz")));
          for (unsigned char b : small) ASSERT_EQ(b, kCanary);
        }
      }
    }
  }
  // Guards against a sweep that passes because the tables are nearly empty. Each selector adds 3
  // scopes x 2 elements = 6 reads, so passing 300 takes at least 51 selectors over the four
  // objects.
  EXPECT_GT(checked, 300);
  EXPECT_EQ(kel::platform::cf_live_objects(), baseline);
}

TEST_F(PropertySweep, MainStreamFormatAndFormatListGoldenBytes) {
  // 48 kHz, 80 channels of packed 32-bit float.
  const unsigned char expected_format[40] = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0xE7, 0x40,  // 48000.0
      'm',  'c',  'p',  'l',                           // 'lpcm' as a little-endian u32
      0x09, 0x00, 0x00, 0x00,                          // float | packed
      0x40, 0x01, 0x00, 0x00,                          // 320 bytes per packet
      0x01, 0x00, 0x00, 0x00,                          // 1 frame per packet
      0x40, 0x01, 0x00, 0x00,                          // 320 bytes per frame
      0x50, 0x00, 0x00, 0x00,                          // 80 channels
      0x20, 0x00, 0x00, 0x00,                          // 32 bits
      0x00, 0x00, 0x00, 0x00};
  unsigned char format[40];
  uint32_t size = 0;
  ASSERT_EQ(get(4, four_cc("sfmt"), sizeof format, format, &size), 0);
  ASSERT_EQ(size, 40u);
  EXPECT_EQ(std::memcmp(format, expected_format, 40), 0);

  AudioStreamRangedDescription list[4];
  // 224 bytes are four entries of 56: a 40-byte format followed by a 16-byte rate range.
  ASSERT_EQ(get(3, four_cc("sfma"), sizeof list, list, &size), 0);
  ASSERT_EQ(size, 224u);
  const double rates[4] = {44100, 48000, 88200, 96000};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].mFormat.mSampleRate, rates[i]);
    EXPECT_EQ(list[i].mSampleRateRange.mMinimum, rates[i]);
    EXPECT_EQ(list[i].mSampleRateRange.mMaximum, rates[i]);
    EXPECT_EQ(list[i].mFormat.mChannelsPerFrame, 80u);
    // Offset 8 skips the sample rate, and the other 32 bytes must be the same at every rate.
    EXPECT_EQ(std::memcmp(&list[i].mFormat.mFormatID, expected_format + 8, 32), 0);
  }
}

TEST_F(PropertySweep, FormatChangeAnnouncesTheExactAddressLists) {
  const double rate = 96000;
  ASSERT_EQ(set(2, four_cc("nsrt"), 8, &rate), 0);
  // Read straight after the set call with no wait, so the notifications must have arrived by the
  // time it returns: one for the device, then one for each stream.
  ASSERT_EQ(notifications().size(), 3u);
  const uint32_t wild = kAudioObjectPropertyElementWildcard;
  const AudioObjectPropertyAddress device[9] = {
      {four_cc("lnam"), four_cc("glob"), 0}, {four_cc("muid"), four_cc("glob"), 0},
      {four_cc("lchn"), four_cc("inpt"), wild}, {four_cc("lchn"), four_cc("outp"), wild},
      {four_cc("nsrt"), four_cc("glob"), 0}, {four_cc("nsr#"), four_cc("glob"), 0},
      {four_cc("slay"), four_cc("inpt"), 0}, {four_cc("slay"), four_cc("outp"), 0},
      {four_cc("diff"), four_cc("glob"), 0}};
  const AudioObjectPropertyAddress stream[4] = {{four_cc("sfmt"), four_cc("glob"), 0},
                                                {four_cc("pft "), four_cc("glob"), 0},
                                                {four_cc("pfta"), four_cc("glob"), 0},
                                                {four_cc("sfma"), four_cc("glob"), 0}};
  const auto& n = notifications();
  EXPECT_EQ(n[0].object, 2u);
  ASSERT_EQ(n[0].addresses.size(), 9u);
  // An address is three 32-bit values without padding, so comparing bytes checks the order of the
  // list as well as its content.
  EXPECT_EQ(std::memcmp(n[0].addresses.data(), device, sizeof device), 0);
  for (int i : {1, 2}) {
    EXPECT_EQ(n[i].object, uint32_t(2 + i));
    ASSERT_EQ(n[i].addresses.size(), 4u);
    EXPECT_EQ(std::memcmp(n[i].addresses.data(), stream, sizeof stream), 0);
  }
  // Puts back 48000 Hz, the rate the format test above expects.
  const double back = 48000;
  ASSERT_EQ(set(2, four_cc("nsrt"), 8, &back), 0);
}

}  // namespace
}  // namespace kel::driver
