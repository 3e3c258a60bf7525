#pragma once
// Typed reads and writes of plug-in properties through the driver interface, with the checks the
// audio server relies on: a fixed-size property must answer exactly its size, an array a whole
// number of elements within what was asked.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/coreaudio/plugin_interface.h"

namespace kel::halhost {

class PropertyReader {
 public:
  // Status returned when the plug-in answers a size other than the property's.
  static constexpr OSStatus kWrongSize = kAudioHardwareBadPropertySizeError;
  // Largest array read, in bytes.
  static constexpr uint32_t kMaxArrayBytes = 1u << 20;

  PropertyReader(AudioServerPlugInDriverRef driver, pid_t client_pid);

  // HasProperty.
  bool has(AudioObjectID object, AudioObjectPropertySelector selector,
           AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal, AudioObjectPropertyElement element = 0) const;
  // IsPropertySettable; false also when the call fails.
  bool settable(AudioObjectID object, AudioObjectPropertySelector selector,
                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;

  // Reads a property of exactly size bytes into out; returns the plug-in's status, or kWrongSize
  // when it answered another size (out may then hold a partial value).
  OSStatus get_fixed(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                     AudioObjectPropertyElement element, void* out, uint32_t size, const void* qualifier = nullptr,
                     uint32_t qualifier_size = 0) const;

  template <typename T>
  OSStatus get(AudioObjectID object, AudioObjectPropertySelector selector, T* out,
               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
               AudioObjectPropertyElement element = 0) const {
    return get_fixed(object, selector, scope, element, out, sizeof(T));
  }

  // Reads a CFString property into out as UTF-8 (the string is released); a null string reads as
  // empty with *was_null set. Returns the plug-in's status or kWrongSize.
  OSStatus get_string(AudioObjectID object, AudioObjectPropertySelector selector, std::string* out,
                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                      AudioObjectPropertyElement element = 0, bool* was_null = nullptr) const;

  // Reads an array property: asks its size, then the data; returns the status, or kWrongSize when
  // a size is not a whole number of elements, is above kMaxArrayBytes or grew between the calls.
  template <typename T>
  OSStatus get_array(AudioObjectID object, AudioObjectPropertySelector selector, std::vector<T>* out,
                     AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
    out->clear();
    uint32_t bytes = 0;
    OSStatus st = get_array_bytes(object, selector, scope, sizeof(T), nullptr, &bytes);
    if (st != 0 || bytes == 0) return st;
    out->resize(bytes / sizeof(T));
    st = get_array_bytes(object, selector, scope, sizeof(T), out->data(), &bytes);
    out->resize(st == 0 ? bytes / sizeof(T) : 0);
    return st;
  }

  // Writes a property of size bytes; returns the plug-in's status.
  OSStatus set(AudioObjectID object, AudioObjectPropertySelector selector, const void* data, uint32_t size,
               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;

 private:
  // With data null: the property's size in *bytes. Otherwise reads up to *bytes into data and
  // stores the size answered.
  OSStatus get_array_bytes(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                           uint32_t element_size, void* data, uint32_t* bytes) const;

  AudioServerPlugInDriverRef driver_;
  pid_t pid_;
};

}  // namespace kel::halhost
