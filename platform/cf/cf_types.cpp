/*
 * Implements reference-counted strings and UUIDs behind CoreFoundation's function names. Every
 * object starts with a __CFObject header, whose kind tells CFEqual and CFRelease which type they
 * hold. Created objects start with one reference, owned by the caller, and are deleted when the
 * last one is released. Constant objects ignore retain and release and stay out of the live count
 * g_live.
 */
#include "platform/cf/cf_types.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/utf8_sequence.h"

// What an object is, kept in its header; a type of its own name (not a file-local one), as the
// objects that hold it are seen beyond this file.
enum class CFObjectKind : uint32_t { kString = 0x53545249, kUuid = 0x55554944 };

namespace {

std::atomic<long> g_live{0};

}  // namespace

struct __CFObject {
  CFObjectKind kind;
  bool constant;
  std::atomic<long> refs;
};

struct __CFString : __CFObject {
  std::string text;
};

struct __CFUUID : __CFObject {
  CFUUIDBytes bytes;
};

namespace {

// Relies on __CFObject sitting at the start of both object types. Another base placed before it,
// or a virtual function in a derived type, would make this cast point to the wrong place.
const __CFObject* object_of(CFTypeRef p) { return static_cast<const __CFObject*>(p); }

}  // namespace

CFTypeRef CFRetain(CFTypeRef object) {
  if (!object) return nullptr;
  auto* o = const_cast<__CFObject*>(object_of(object));
  // Relaxed order is enough because the caller must already hold a reference, so the object cannot
  // go away meanwhile.
  if (!o->constant) o->refs.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void CFRelease(CFTypeRef object) {
  if (!object) return;
  auto* o = const_cast<__CFObject*>(object_of(object));
  if (o->constant) return;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire and release order makes other threads' earlier use of the object finish before the
  // delete.
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  // The header has no virtual destructor, so the delete must name the real type. A new kind needs
  // its own branch here and in CFEqual.
  if (o->kind == CFObjectKind::kString)
    delete static_cast<__CFString*>(o);
  else
    delete static_cast<__CFUUID*>(o);
}

bool CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const auto* x = object_of(a);
  const auto* y = object_of(b);
  if (x->kind != y->kind) return false;
  if (x->kind == CFObjectKind::kString)
    return static_cast<const __CFString*>(x)->text == static_cast<const __CFString*>(y)->text;
  // The struct is sixteen single bytes without padding, so comparing its memory compares the
  // values.
  return std::memcmp(&static_cast<const __CFUUID*>(x)->bytes, &static_cast<const __CFUUID*>(y)->bytes,
                     sizeof(CFUUIDBytes)) == 0;
}

namespace {

// True when text is well-formed UTF-8 (no stray, overlong, surrogate, cut or out-of-range sequence).
bool well_formed_utf8(const char* text) {
  const size_t size = std::strlen(text);
  for (size_t at = 0; at < size;) {
    size_t full = 0;
    if (kel::platform::utf8_sequence_prefix(text, size, at, &full) != full) return false;
    at += full;
  }
  return true;
}

}  // namespace

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (!text) return nullptr;
  // As CoreFoundation does, text that is not valid in its encoding makes no string.
  if (encoding == kCFStringEncodingUTF8 && !well_formed_utf8(text)) return nullptr;
  auto* s = new (std::nothrow) __CFString();
  if (!s) return nullptr;
  s->kind = CFObjectKind::kString;
  s->constant = false;
  s->refs.store(1, std::memory_order_relaxed);
  s->text = text;
  // Counted only once the object exists; CFRelease takes it off again.
  g_live.fetch_add(1, std::memory_order_relaxed);
  return s;
}

bool CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding) {
  if (!string || !buffer || size <= 0) return false;
  const std::string& t = string->text;
  // The NUL needs room too: a text of 4 bytes needs a size of at least 5.
  if (CFIndex(t.size()) + 1 > size) return false;
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  return true;
}

// Counts UTF-8 bytes, not characters, so a single two-byte letter gives 2.
CFIndex CFStringGetLength(CFStringRef string) { return string ? CFIndex(string->text.size()) : 0; }

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  auto* u = new (std::nothrow) __CFUUID();
  if (!u) return nullptr;
  u->kind = CFObjectKind::kUuid;
  u->constant = false;
  u->refs.store(1, std::memory_order_relaxed);
  u->bytes = bytes;
  g_live.fetch_add(1, std::memory_order_relaxed);
  return u;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4,
                                         uint8_t b5, uint8_t b6, uint8_t b7, uint8_t b8, uint8_t b9, uint8_t b10,
                                         uint8_t b11, uint8_t b12, uint8_t b13, uint8_t b14, uint8_t b15) {
  const CFUUIDBytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  static std::mutex mu;
  // Never freed, so constants already handed out stay valid even while static objects are
  // destroyed at exit.
  static auto* table = new std::unordered_map<std::string, __CFUUID*>();
  // The key is the 16 raw bytes with an explicit length, so zero bytes do not cut it short.
  std::string key(reinterpret_cast<const char*>(&bytes), sizeof bytes);
  // Held over both lookup and insert, so two threads asking for the same bytes get the same
  // object.
  std::lock_guard<std::mutex> lock(mu);
  auto it = table->find(key);
  if (it != table->end()) return it->second;
  auto* u = new __CFUUID();
  u->kind = CFObjectKind::kUuid;
  u->constant = true;
  u->refs.store(1, std::memory_order_relaxed);
  u->bytes = bytes;
  table->emplace(key, u);
  return u;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  if (!uuid) return CFUUIDBytes{};
  return uuid->bytes;
}

namespace kel::platform {

long cf_live_objects() { return g_live.load(std::memory_order_relaxed); }

// Each call makes a new object that is never freed, so keep the result instead of calling again
// for the same text. Null gives an empty string.
CFStringRef cf_constant_string(const char* text) {
  auto* s = new __CFString();
  s->kind = CFObjectKind::kString;
  s->constant = true;
  s->refs.store(1, std::memory_order_relaxed);
  s->text = text ? text : "";
  return s;
}

}  // namespace kel::platform
