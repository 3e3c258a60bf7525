#pragma once
// A run of beacon announcements as the discovery targets read their input: each datagram is led by
// a length byte and a time step byte (50 ms a step) and comes from a sender of its own. Every
// datagram is parsed from an exact-size copy, so a read past it is caught by the address sanitizer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/discovery/beacon_datagram.h"

namespace kel::fuzz {

// Calls heard(parsed announcement or none, sender number from 1, time in ns) for each datagram;
// the time after the last one.
template <typename Heard>
int64_t for_each_announcement(const uint8_t* data, size_t size, Heard&& heard) {
  int64_t now_ns = 1'000'000'000;
  uint32_t sender = 0;
  while (size >= 2) {
    const size_t length = std::min<size_t>(data[0], size - 2);
    now_ns += int64_t(data[1]) * 50'000'000;
    const std::vector<uint8_t> datagram(data + 2, data + 2 + length);
    data += 2 + length;
    size -= 2 + length;
    ++sender;
    heard(kel::parse_beacon_announce(datagram.empty() ? nullptr : datagram.data(), datagram.size()), sender, now_ns);
  }
  return now_ns;
}

}  // namespace kel::fuzz
