/*
 * Wraps the driver table's property calls, building the address and passing the same client pid
 * each time. Reads take one of two checked paths: get_fixed serves single values and strings,
 * get_array_bytes serves both steps of get_array. A non-zero status from the plug-in comes back as
 * it is and a size that breaks the rules becomes kWrongSize, so readers have one OSStatus to test.
 */
#include "tools/kel-hal-host/property_reader.h"

namespace kel::halhost {

PropertyReader::PropertyReader(AudioServerPlugInDriverRef driver, pid_t client_pid)
    : driver_(driver), pid_(client_pid) {}

bool PropertyReader::has(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                         AudioObjectPropertyElement element) const {
  const AudioObjectPropertyAddress a{selector, scope, element};
  return (*driver_)->HasProperty(driver_, object, pid_, &a) != 0;
}

bool PropertyReader::settable(AudioObjectID object, AudioObjectPropertySelector selector,
                              AudioObjectPropertyScope scope) const {
  const AudioObjectPropertyAddress a{selector, scope, 0};
  Boolean out = 0;
  return (*driver_)->IsPropertySettable(driver_, object, pid_, &a, &out) == 0 && out != 0;
}

OSStatus PropertyReader::get_fixed(AudioObjectID object, AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope, AudioObjectPropertyElement element, void* out,
                                   uint32_t size, const void* qualifier, uint32_t qualifier_size) const {
  const AudioObjectPropertyAddress a{selector, scope, element};
  // Starting at 0 means that a success without a stored size still ends as kWrongSize for a
  // property that has bytes.
  UInt32 answered = 0;
  const OSStatus st =
      (*driver_)->GetPropertyData(driver_, object, pid_, &a, qualifier_size, qualifier, size, &answered, out);
  if (st != 0) return st;
  return answered == size ? kAudioHardwareNoError : kWrongSize;
}

OSStatus PropertyReader::get_string(AudioObjectID object, AudioObjectPropertySelector selector, std::string* out,
                                    AudioObjectPropertyScope scope, AudioObjectPropertyElement element,
                                    bool* was_null) const {
  out->clear();
  if (was_null) *was_null = false;
  CFStringRef s = nullptr;
  const OSStatus st = get_fixed(object, selector, scope, element, &s, sizeof s);
  if (st != 0) {
    // A wrong-size answer may still have handed over a string.
    if (st == kWrongSize && s) CFRelease(s);
    return st;
  }
  if (!s) {
    if (was_null) *was_null = true;
    return kAudioHardwareNoError;
  }
  const CFIndex length = CFStringGetLength(s);
  // CFStringGetLength counts UTF-16 units, and a unit needs at most 3 bytes in UTF-8, so 4 per
  // unit plus the terminator is enough: length 5 gives 21 bytes.
  std::string text(size_t(length > 0 ? length : 0) * 4 + 1, '\0');
  if (CFStringGetCString(s, text.data(), CFIndex(text.size()), kCFStringEncodingUTF8))
    out->assign(text.c_str());
  CFRelease(s);
  return kAudioHardwareNoError;
}

// get_array calls this with null data for the size, then with a buffer of that size. With 4-byte
// elements a size of 12 passes and 10 is refused.
OSStatus PropertyReader::get_array_bytes(AudioObjectID object, AudioObjectPropertySelector selector,
                                         AudioObjectPropertyScope scope, uint32_t element_size, void* data,
                                         uint32_t* bytes) const {
  const AudioObjectPropertyAddress a{selector, scope, 0};
  if (!data) {
    UInt32 size = 0;
    const OSStatus st = (*driver_)->GetPropertyDataSize(driver_, object, pid_, &a, 0, nullptr, &size);
    if (st != 0) return st;
    // The cap applies before get_array resizes its vector, so a wild size can't cause a huge
    // allocation.
    if (size % element_size != 0 || size > kMaxArrayBytes) return kWrongSize;
    *bytes = size;
    return kAudioHardwareNoError;
  }
  const UInt32 asked = *bytes;
  UInt32 answered = 0;
  const OSStatus st = (*driver_)->GetPropertyData(driver_, object, pid_, &a, 0, nullptr, asked, &answered, data);
  if (st != 0) return st;
  // A list may shrink between the two calls, and get_array then cuts its vector to match; an
  // answer above what was asked is refused because the buffer holds no such bytes.
  if (answered > asked || answered % element_size != 0) return kWrongSize;
  *bytes = answered;
  return kAudioHardwareNoError;
}

OSStatus PropertyReader::set(AudioObjectID object, AudioObjectPropertySelector selector, const void* data,
                             uint32_t size, AudioObjectPropertyScope scope) const {
  const AudioObjectPropertyAddress a{selector, scope, 0};
  return (*driver_)->SetPropertyData(driver_, object, pid_, &a, 0, nullptr, size, data);
}

}  // namespace kel::halhost
