#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kel::wire {

// An integer stored as little-endian bytes at any address. Records built from these have
// alignment 1, so they match a wire layout exactly and references to their fields are never
// misaligned. Reads and writes convert explicitly, whatever the host's byte order.
template <class T>
struct Le {
  static_assert(std::is_integral_v<T>, "Le holds integers");
  uint8_t bytes[sizeof(T)];

  Le() = default;
  constexpr Le(T v) { store(v); }  // NOLINT(google-explicit-constructor)
  constexpr Le& operator=(T v) {
    store(v);
    return *this;
  }
  constexpr operator T() const { return load(); }  // NOLINT(google-explicit-constructor)
  constexpr T load() const {
    std::make_unsigned_t<T> v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= std::make_unsigned_t<T>(bytes[i]) << (8 * i);
    return T(v);
  }

 private:
  constexpr void store(T value) {
    const auto v = std::make_unsigned_t<T>(value);
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = uint8_t(v >> (8 * i));
  }
};

using Le16 = Le<uint16_t>;
using Le32 = Le<uint32_t>;
using Le64 = Le<uint64_t>;
using LeI64 = Le<int64_t>;

static_assert(sizeof(Le64) == 8 && alignof(Le64) == 1);
static_assert(std::is_trivially_copyable_v<Le64> && std::is_standard_layout_v<Le64>);

}  // namespace kel::wire
