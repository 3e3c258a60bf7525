// Loads the built plug-in the way the audio server does and talks to it only through its factory
// and driver interface table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coreaudio/plugin_interface.h"

namespace {

using kel::platform::four_cc;

// One property-change call as the host saw it. The addresses are held in a vector of their own, so
// the record stays readable after the caller's array is gone.
struct Notification {
  AudioObjectID object;
  std::vector<AudioObjectPropertyAddress> addresses;
};
std::vector<Notification> g_notifications;

// Host callback in the first slot of kHost. The half-open range from addresses to addresses +
// count is copied, so a count of 0 gives an empty list, and the return of 0 reports success to the
// plug-in.
OSStatus record_properties_changed(AudioServerPlugInHostRef, AudioObjectID object, UInt32 count,
                                   const AudioObjectPropertyAddress* addresses) {
  g_notifications.push_back({object, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count)});
  return 0;
}

// Only the change callback is filled in; the other four entries are null. The table has static
// storage because Initialize is handed its address, which must stay valid beyond that call.
const AudioServerPlugInHostInterface kHost = {record_properties_changed, nullptr, nullptr, nullptr, nullptr};

using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);

// The library is loaded and initialized once for the whole suite, and the tests share the one
// driver pointer. Reference counts therefore carry over from one test to the next, so a test must
// compare them with a starting value it reads itself.
class PluginLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves undefined functions at load time, so a missing one fails here with the
    // dlerror text and not at some later call. RTLD_LOCAL keeps the plug-in's symbols from
    // resolving those of libraries loaded later.
    handle_ = dlopen(KEL_DRIVER_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    factory_ = reinterpret_cast<Factory>(dlsym(handle_, "KelvaneAudioDriverFactory"));
    ASSERT_NE(factory_, nullptr);
    CFUUIDRef type = CFUUIDCreateFromUUIDBytes(nullptr, kAudioServerPlugInTypeUUIDBytes);
    driver_ = static_cast<AudioServerPlugInDriverRef>(factory_(nullptr, type));
    CFRelease(type);
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ((*driver_)->Initialize(driver_, &kHost), 0);
  }

  // Reads one property through the interface table, with client process 0 and no qualifier. It
  // hands back the raw status, so tests can check failures as well as values.
  static OSStatus get(AudioObjectID object, uint32_t selector, uint32_t in_size, void* out, uint32_t* out_size,
                      uint32_t scope = kAudioObjectPropertyScopeGlobal, uint32_t element = 0) {
    const AudioObjectPropertyAddress a{selector, scope, element};
    return (*driver_)->GetPropertyData(driver_, object, 0, &a, 0, nullptr, in_size, out_size, out);
  }

  // Reads a string property and releases the returned reference itself, so callers only handle a
  // std::string. Failures come back as marker texts that show up in a failed comparison. The text
  // must fit 256 bytes with its terminator, otherwise the result is "<unreadable>".
  static std::string get_string(AudioObjectID object, uint32_t selector) {
    CFStringRef s = nullptr;
    uint32_t size = 0;
    if (get(object, selector, sizeof s, &s, &size) != 0 || !s) return "<error>";
    char text[256];
    const bool ok = CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(s);
    return ok ? text : "<unreadable>";
  }

  static void* handle_;
  static Factory factory_;
  static AudioServerPlugInDriverRef driver_;
};

void* PluginLoad::handle_ = nullptr;
Factory PluginLoad::factory_ = nullptr;
AudioServerPlugInDriverRef PluginLoad::driver_ = nullptr;

// Lists the dynamic symbols the library defines by running nm on the file, so it needs no loaded
// plug-in and uses plain TEST.
TEST(PluginExports, ExportsExactlyTheFactory) {
  const std::string command = std::string("nm -D --defined-only ") + KEL_DRIVER_SO;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> symbols;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // The symbol name is the last column of nm's output, so whatever follows the last space is
    // kept; a line without a space is taken whole.
    const size_t space = s.rfind(' ');
    const std::string name = space == std::string::npos ? s : s.substr(space + 1);
    symbols.push_back(name);
  }
  ASSERT_EQ(pclose(p), 0);
  ASSERT_EQ(symbols.size(), 1u) << "exported: " << ::testing::PrintToString(symbols);
  EXPECT_EQ(symbols[0], "KelvaneAudioDriverFactory");
}

TEST_F(PluginLoad, FactoryRefusesAnotherTypeAndReturnsOneReference) {
  CFUUIDBytes other = kAudioServerPlugInTypeUUIDBytes;
  // Flipping a single bit of the last byte gives a type that differs as little as possible, so a
  // factory that compared only part of the UUID would be caught.
  other.byte15 ^= 1;
  CFUUIDRef wrong = CFUUIDCreateFromUUIDBytes(nullptr, other);
  EXPECT_EQ(factory_(nullptr, wrong), nullptr);
  CFRelease(wrong);
  CFUUIDRef right = CFUUIDCreateFromUUIDBytes(nullptr, kAudioServerPlugInTypeUUIDBytes);
  EXPECT_EQ(factory_(nullptr, right), driver_);
  EXPECT_EQ(factory_(nullptr, right), driver_);
  CFRelease(right);
}

TEST_F(PluginLoad, QueryInterfaceCountsReferencesAndRefusesUnknownInterfaces) {
  // The pointer starts out non-null, so the null check below proves that the refused query cleared
  // it.
  void* out = reinterpret_cast<void*>(1);
  CFUUIDBytes unknown = kAudioServerPlugInDriverInterfaceUUIDBytes;
  unknown.byte0 ^= 0xFF;
  EXPECT_EQ((*driver_)->QueryInterface(driver_, unknown, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // AddRef returns the new count, so one less is the count before the call. Working from this base
  // keeps the test independent of references taken earlier. Two successful queries add one each
  // and the next AddRef makes base + 3; three releases then lead back to base, leaving the shared
  // driver as it was found.
  const ULONG base = (*driver_)->AddRef(driver_) - 1;
  EXPECT_EQ((*driver_)->Release(driver_), base);
  EXPECT_EQ((*driver_)->QueryInterface(driver_, IUnknownUUIDBytes, &out), S_OK);
  EXPECT_EQ(out, driver_);
  EXPECT_EQ((*driver_)->QueryInterface(driver_, kAudioServerPlugInDriverInterfaceUUIDBytes, &out), S_OK);
  EXPECT_EQ((*driver_)->AddRef(driver_), base + 3);
  EXPECT_EQ((*driver_)->Release(driver_), base + 2);
  EXPECT_EQ((*driver_)->Release(driver_), base + 1);
  EXPECT_EQ((*driver_)->Release(driver_), base);
}

TEST_F(PluginLoad, PlugInObjectAnswersItsProperties) {
  uint32_t value = 0, size = 0;
  EXPECT_EQ(get(1, four_cc("clas"), 4, &value, &size), 0);
  EXPECT_EQ(value, four_cc("aplg"));
  EXPECT_EQ(get(1, four_cc("bcls"), 4, &value, &size), 0);
  EXPECT_EQ(value, four_cc("aobj"));
  EXPECT_EQ(get_string(1, four_cc("lmak")), "Kelvane Audio");

  // The buffer has room for two IDs, but the reported size of 4 bytes shows that just one device
  // is listed.
  uint32_t devices[2] = {0, 0};
  EXPECT_EQ(get(1, four_cc("dev#"), sizeof devices, devices, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(devices[0], 10u);

  EXPECT_EQ(get_string(10, four_cc("lnam")), "Kelvane Audio Stagebox (MOTU UltraLite-mk3)");
  EXPECT_EQ(get_string(2, four_cc("lnam")), "KelvaneAudio Audio");
}

TEST_F(PluginLoad, TooSmallBufferGetsBadSizeAndStaysUntouched) {
  // The request offers 3 bytes for a 4-byte value. The fill pattern would reveal even a partial
  // write.
  unsigned char buffer[4] = {0xAB, 0xAB, 0xAB, 0xAB};
  uint32_t size = 77;
  EXPECT_EQ(get(1, four_cc("clas"), 3, buffer, &size), OSStatus(four_cc("!siz")));
  for (unsigned char b : buffer) EXPECT_EQ(b, 0xAB);
}

TEST_F(PluginLoad, UnknownObjectGetsWho) {
  // The preset 55 shows that a failed lookup leaves the caller's size alone.
  uint32_t value = 0, size = 55;
  EXPECT_EQ(get(5, four_cc("clas"), 4, &value, &size), OSStatus(four_cc("who?")));
  EXPECT_EQ(size, 55u);
  EXPECT_EQ(get(30, four_cc("clas"), 4, &value, &size), OSStatus(four_cc("who?")));
  EXPECT_EQ(get(15, four_cc("clas"), 4, &value, &size), OSStatus(four_cc("who?")));
}

TEST_F(PluginLoad, CreateDeviceIsUnsupported) {
  AudioObjectID id = 0;
  EXPECT_EQ((*driver_)->CreateDevice(driver_, nullptr, nullptr, &id), OSStatus(four_cc("unop")));
  // Object 10 is the device the plug-in does list, so the refusal is not due to an unknown ID.
  EXPECT_EQ((*driver_)->DestroyDevice(driver_, 10), OSStatus(four_cc("unop")));
}

}  // namespace
