/*
 * Spares the boxes a card request on each poll by keeping the last passport per address. The lock
 * is taken once to read and once to store and is free during the fetch, so a slow box does not
 * hold up lookups of others. Two callers that miss together may therefore both fetch, and the
 * later store wins.
 */
#include "panel/sources/card_passport_cache.h"

#include <chrono>

#include "observation/box_http_client.h"
#include "observation/stagebox_service.h"

namespace kel::driver {

CardPassport CardPassportCache::lookup(const std::string& ip, const std::string& card, int64_t now_ns,
                                       const FetchFn& fetch) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(ip);
    // An entry exactly as old as its lifetime is already stale. A changed card forces a new fetch
    // at any age.
    if (it != entries_.end() && it->second.card == card && now_ns - it->second.fetched_at < it->second.ttl_s * 1'000'000'000)
      return it->second.passport;
  }
  CardPassport passport;
  int64_t ttl_s = kSilentTtlS;
  if (fetch) {
    const FetchReply reply = fetch(ip);
    if (reply.ok) {
      ttl_s = kAnsweredTtlS;
      // Any reply earns the long lifetime; one with another status is stored as an empty passport.
      if (reply.status == 200) passport = parse_card_passport(reply.body);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The time is from before the fetch, so a silent box that took 300 ms is asked again about 700
  // ms later.
  entries_[ip] = Entry{card, now_ns, ttl_s, passport};
  return passport;
}

CardPassportCache::FetchReply fetch_card_passport(const std::string& ip) {
  CardPassportCache::FetchReply out;
  const auto reply = http_request("GET", ip, kStageboxHttpPort, kStageboxCardPath, CardPassportCache::kFetchTimeoutMs,
                                  "", CardPassportCache::kFetchMaxReply);
  if (reply) {
    out.ok = true;
    out.status = reply->status;
    out.body = reply->body;
  }
  return out;
}

CardPassport panel_probe_card_passport_cached(const std::string& ip, const std::string& card) {
  static CardPassportCache cache;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return cache.lookup(ip, card, now, fetch_card_passport);
}

}  // namespace kel::driver
