/*
 * Opens the plug-in's shared object and turns its factory's reference into a checked driver
 * reference. load goes through file, library, factory and interface in that order, and a failing
 * step returns through refuse with its own text. driver_ is set only after the last check, so a
 * first load that fails leaves driver() null; release gives that one reference back.
 */
#include "tools/kel-hal-host/plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>

namespace kel::halhost {
namespace {

using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);

// The name of the first member of the table, other than the reserved one, that is null; null when all are set.
const char* missing_member(const AudioServerPlugInDriverInterface& t) {
// Turns the member into text, so a table whose StartIO is null yields "StartIO"; the checks run in
// order and the first gap wins.
#define KEL_CHECK(member) \
  if (!t.member) return #member;
  KEL_CHECK(QueryInterface) KEL_CHECK(AddRef) KEL_CHECK(Release) KEL_CHECK(Initialize) KEL_CHECK(CreateDevice)
  KEL_CHECK(DestroyDevice) KEL_CHECK(AddDeviceClient) KEL_CHECK(RemoveDeviceClient)
  KEL_CHECK(PerformDeviceConfigurationChange) KEL_CHECK(AbortDeviceConfigurationChange) KEL_CHECK(HasProperty)
  KEL_CHECK(IsPropertySettable) KEL_CHECK(GetPropertyDataSize) KEL_CHECK(GetPropertyData) KEL_CHECK(SetPropertyData)
  KEL_CHECK(StartIO) KEL_CHECK(StopIO) KEL_CHECK(GetZeroTimeStamp) KEL_CHECK(WillDoIOOperation)
  KEL_CHECK(BeginIOOperation) KEL_CHECK(DoIOOperation) KEL_CHECK(EndIOOperation)
#undef KEL_CHECK
  return nullptr;
}

}  // namespace

bool PluginLoader::load(const std::string& path, std::string* error) {
  auto refuse = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (driver_) return refuse("a plug-in is already loaded");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(path + ": no such plug-in file");
  // A name without a slash would be searched for on the library path: always load this very file.
  const std::string load_path = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves the symbols here, so a missing one fails the load and not a later call in
  // the middle of IO.
  handle_ = ::dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    return refuse(std::string("dlopen failed: ") + (why ? why : "unknown error"));
  }
  auto factory = reinterpret_cast<Factory>(::dlsym(handle_, kFactoryName));
  if (!factory) return refuse(std::string("the plug-in exports no ") + kFactoryName);

  CFUUIDRef type = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, kAudioServerPlugInTypeUUIDBytes);
  void* unknown = factory(kCFAllocatorDefault, type);
  if (type) CFRelease(type);
  if (!unknown) return refuse("the factory refused the AudioServerPlugIn type");

  // The factory hands out an IUnknown-shaped reference: the first members of the driver table.
  auto iunknown = static_cast<AudioServerPlugInDriverRef>(unknown);
  // The reference points to a pointer to the table, so both levels are checked before the two
  // members this method calls through it.
  if (!*iunknown || !(*iunknown)->QueryInterface || !(*iunknown)->Release)
    return refuse("the factory's reference has no interface table");
  LPVOID out = nullptr;
  const HRESULT hr = (*iunknown)->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUIDBytes, &out);
  if (hr != S_OK || !out) {
    char text[96];
    std::snprintf(text, sizeof text, "QueryInterface for the driver interface failed (0x%08x)", unsigned(hr));
    return refuse(text);
  }
  auto driver = static_cast<AudioServerPlugInDriverRef>(out);
  if (!*driver) return refuse("the driver reference has no interface table");
  if (const char* member = missing_member(**driver))
    return refuse(std::string("the driver interface has no ") + member);
  driver_ = driver;
  // QueryInterface added its own reference, so the factory's can go now: with a plain counter the
  // count runs 1, 2 and back to 1.
  count_after_load_ = (*iunknown)->Release(unknown);
  return true;
}

// Clearing driver_ makes a second call return 0 instead of releasing twice. Users of the driver
// must be finished by now; main ends HalHost's scope first.
ULONG PluginLoader::release() {
  if (!driver_) return 0;
  const ULONG count = (*driver_)->Release(driver_);
  driver_ = nullptr;
  return count;
}

}  // namespace kel::halhost
