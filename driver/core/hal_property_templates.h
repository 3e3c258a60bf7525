#pragma once
// The accessor templates from which every row of the property tables is built. Each fixes the
// selector, the context type and the value type; a row never writes a buffer partially, except the
// arrays, which write as many whole elements as fit once the minimum size is met.
#include <cstring>
#include <type_traits>

#include "driver/core/hal_property_request.h"
#include "platform/cf/cf_types.h"

namespace kel::driver {

// A constant u32 (class, base class, owner, scope, element).
template <uint32_t Selector, class Context, uint32_t Value>
struct ObjectIdentity {
  static uint32_t size(Context&, const HalPropertyRequest&) { return 4; }
  static OSStatus get(Context&, const HalPropertyRequest&, uint32_t in_size, void* out, uint32_t* out_size) {
    if (in_size < 4) return kAudioHardwareBadPropertySizeError;
    const uint32_t v = Value;
    std::memcpy(out, &v, 4);
    *out_size = 4;
    return kAudioHardwareNoError;
  }
  static constexpr HalPropertyRow<Context> row{Selector, 0, &size, &get, nullptr};
};

// One value of type T read by a getter that fills it and returns a status.
template <uint32_t Selector, class Context, class T, OSStatus (*Getter)(Context&, const HalPropertyRequest&, T*)>
struct ReadOnlyScalar {
  static uint32_t size(Context&, const HalPropertyRequest&) { return sizeof(T); }
  static OSStatus get(Context& c, const HalPropertyRequest& r, uint32_t in_size, void* out, uint32_t* out_size) {
    if (in_size < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    T value{};
    const OSStatus status = Getter(c, r, &value);
    if (status != kAudioHardwareNoError) return status;
    std::memcpy(out, &value, sizeof(T));
    *out_size = sizeof(T);
    return kAudioHardwareNoError;
  }
  static constexpr HalPropertyRow<Context> row{Selector, 0, &size, &get, nullptr};
};

// One value of type T with a setter that takes the caller's value and returns a status.
template <uint32_t Selector, class Context, class T, OSStatus (*Getter)(Context&, const HalPropertyRequest&, T*),
          OSStatus (*Setter)(Context&, const HalPropertyRequest&, const T&)>
struct WritableScalar {
  static OSStatus set(Context& c, const HalPropertyRequest& r, uint32_t in_size, const void* in) {
    if (in_size < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    T value;
    std::memcpy(&value, in, sizeof(T));
    return Setter(c, r, value);
  }
  static constexpr HalPropertyRow<Context> row{Selector, 1, &ReadOnlyScalar<Selector, Context, T, Getter>::size,
                                               &ReadOnlyScalar<Selector, Context, T, Getter>::get, &set};
};

// A list of T: count gives the full length for the request, fill writes at most max elements and
// returns how many it wrote.
template <uint32_t Selector, class Context, class T, uint32_t (*Count)(Context&, const HalPropertyRequest&),
          uint32_t (*Fill)(Context&, const HalPropertyRequest&, T*, uint32_t)>
struct ReadOnlyArray {
  static uint32_t size(Context& c, const HalPropertyRequest& r) { return Count(c, r) * uint32_t(sizeof(T)); }
  static OSStatus get(Context& c, const HalPropertyRequest& r, uint32_t in_size, void* out, uint32_t* out_size) {
    const uint32_t count = Count(c, r);
    if (count == 0) {
      *out_size = 0;
      return kAudioHardwareNoError;
    }
    if (uint64_t(in_size) < uint64_t(count) * sizeof(T)) return kAudioHardwareBadPropertySizeError;
    const uint32_t room = in_size / uint32_t(sizeof(T));
    T items[64];
    const uint32_t limit = room < 64 ? room : 64;
    const uint32_t written = Fill(c, r, items, limit);
    std::memcpy(out, items, written * sizeof(T));
    *out_size = written * uint32_t(sizeof(T));
    return kAudioHardwareNoError;
  }
  static constexpr HalPropertyRow<Context> row{Selector, 0, &size, &get, nullptr};
};

// A string made fresh for the caller, who owns it; an absent text gives an empty string, a text the
// system cannot make a string of gives an error.
template <uint32_t Selector, class Context, const char* (*Getter)(Context&, const HalPropertyRequest&)>
struct ReadOnlyCFString {
  static uint32_t size(Context&, const HalPropertyRequest&) { return sizeof(CFStringRef); }
  static OSStatus get(Context& c, const HalPropertyRequest& r, uint32_t in_size, void* out, uint32_t* out_size) {
    if (in_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    const char* text = Getter(c, r);
    CFStringRef s = CFStringCreateWithCString(nullptr, text ? text : "", kCFStringEncodingUTF8);
    if (s == nullptr) return kAudioHardwareUnspecifiedError;  // never success without a string
    std::memcpy(out, &s, sizeof s);
    *out_size = sizeof(CFStringRef);
    return kAudioHardwareNoError;
  }
  static constexpr HalPropertyRow<Context> row{Selector, 0, &size, &get, nullptr};
};

// Converts the f32 the caller placed in the buffer and writes the result over it.
template <uint32_t Selector, class Context, float (*Convert)(float)>
struct InPlaceScalar {
  static uint32_t size(Context&, const HalPropertyRequest&) { return 4; }
  static OSStatus get(Context&, const HalPropertyRequest&, uint32_t in_size, void* out, uint32_t* out_size) {
    if (in_size < 4) return kAudioHardwareBadPropertySizeError;
    float v;
    std::memcpy(&v, out, 4);
    v = Convert(v);
    std::memcpy(out, &v, 4);
    *out_size = 4;
    return kAudioHardwareNoError;
  }
  static constexpr HalPropertyRow<Context> row{Selector, 0, &size, &get, nullptr};
};

}  // namespace kel::driver
