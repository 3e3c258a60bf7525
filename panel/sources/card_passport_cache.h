#pragma once
// The card passports of the boxes, fetched at most every 15 s per box (every second while a box
// does not answer) and kept for the life of the process.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "panel/sources/card_passport.h"

namespace kel::driver {

class CardPassportCache {
 public:
  static constexpr int64_t kAnsweredTtlS = 15;
  static constexpr int64_t kSilentTtlS = 1;
  static constexpr int kFetchTimeoutMs = 300;
  static constexpr size_t kFetchMaxReply = 131072;

  struct FetchReply {
    bool ok = false;  // a reply came
    int status = 0;
    std::string body;
  };
  using FetchFn = std::function<FetchReply(const std::string& ip)>;

  struct Entry {
    std::string card;         // the box's audio device when the entry was stored
    int64_t fetched_at = 0;   // steady ns at the start of the lookup that stored it
    int64_t ttl_s = 0;
    CardPassport passport;
  };

  // The box's passport: the stored one while it is fresh and the card is unchanged, else fetched
  // (without the lock) and stored; an empty passport when no reply or not status 200.
  CardPassport lookup(const std::string& ip, const std::string& card, int64_t now_ns, const FetchFn& fetch);

 private:
  std::mutex mutex_;  // guards entries_ only, never held while fetching
  std::map<std::string, Entry> entries_;
};

// GET /api/v1/card of the box at ip, port 5106, 300 ms, 128 KiB at most.
CardPassportCache::FetchReply fetch_card_passport(const std::string& ip);

// The passport of the box through the process-wide cache and the built-in fetch.
CardPassport panel_probe_card_passport_cached(const std::string& ip, const std::string& card);

}  // namespace kel::driver
