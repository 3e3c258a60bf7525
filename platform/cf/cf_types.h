#pragma once
// A minimal stand-in for the CoreFoundation objects the plug-in interface passes around:
// reference-counted immutable strings and UUIDs. On macOS the system's CoreFoundation replaces it.
#include <cstddef>
#include <cstdint>

struct CFUUIDBytes {
  uint8_t byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  uint8_t byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

struct __CFObject;
struct __CFString;
struct __CFUUID;
struct __CFAllocator;
using CFTypeRef = const void*;
using CFStringRef = const __CFString*;
using CFUUIDRef = const __CFUUID*;
using CFURLRef = const void*;
using CFAllocatorRef = const __CFAllocator*;
using CFIndex = long;
using CFStringEncoding = uint32_t;

constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
bool CFEqual(CFTypeRef a, CFTypeRef b);

// Strings hold UTF-8 bytes; text that is not well-formed UTF-8 gives null, as on macOS.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
// Copies the text with its NUL into buffer; false when it does not fit (the buffer is then untouched).
bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef string);

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);
// A UUID that lives for the whole process (never freed, retain and release have no effect).
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef allocator, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
                                         uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7, uint8_t b8, uint8_t b9,
                                         uint8_t b10, uint8_t b11, uint8_t b12, uint8_t b13, uint8_t b14,
                                         uint8_t b15);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

namespace kel::platform {
// Number of CF objects created and not yet released (constant objects excluded); tests check leaks with it.
long cf_live_objects();
// A constant string: never freed, retain and release have no effect.
CFStringRef cf_constant_string(const char* text);
}  // namespace kel::platform
