/*
 * Serves canned interface lists and lets a test stop a query midway. A query counts itself as
 * entered, then waits while the hold flag is set, and only then throws or copies the records. A
 * test therefore calls hold(), starts the querying thread, uses wait_entered() to know it is
 * inside, changes what it likes and calls release(). One mutex and one condition variable serve
 * both directions.
 */
#pragma once
// An interface source for tests: fixed records and wireless names, a count of queries, and
// optional blocking or throwing of the next query.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/net/interface_source.h"

namespace kel::test {

// a.b.c.d in network byte order.
inline uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

inline platform::net::InterfaceAddressRecord inet_record(const std::string& name, uint32_t address, uint32_t netmask,
                                                         uint32_t flags = platform::net::kInterfaceUp,
                                                         uint32_t ifindex = 0) {
  platform::net::InterfaceAddressRecord r;
  r.name = name;
  r.family = platform::net::AddressFamily::kIpv4;
  r.has_address = true;
  r.address = address;
  r.has_netmask = true;
  r.netmask = netmask;
  r.flags = flags;
  r.ifindex = ifindex;
  return r;
}

inline platform::net::InterfaceAddressRecord link_record(const std::string& name, std::vector<uint8_t> mac,
                                                         uint32_t flags = platform::net::kInterfaceUp) {
  platform::net::InterfaceAddressRecord r;
  r.name = name;
  r.family = platform::net::AddressFamily::kLink;
  r.has_address = true;
  r.flags = flags;
  // The length is kept in eight bits and the copy takes its size from mac, so callers pass no more
  // bytes than link_address holds.
  r.link_address_len = uint8_t(mac.size());
  std::copy(mac.begin(), mac.end(), r.link_address);
  return r;
}

class FakeInterfaceSource : public platform::net::IInterfaceSource {
 public:
  FakeInterfaceSource(std::vector<platform::net::InterfaceAddressRecord> records = {},
                      std::vector<std::string> wireless = {})
      : records_(std::move(records)), wireless_(std::move(wireless)) {}

  std::vector<platform::net::InterfaceAddressRecord> list_addresses() override {
    std::unique_lock<std::mutex> lock(mutex_);
    queries_.fetch_add(1);
    // Counted before the wait, so wait_entered() can return while this query is still held.
    ++entered_;
    cv_.notify_all();
    // The wait gives up the mutex, so set(), throw_next() and release() can run meanwhile, and a
    // held query sees their effect when it goes on.
    cv_.wait(lock, [this] { return !hold_; });
    if (throw_next_) {
      // Cleared before throwing, so one call to throw_next() fails one query.
      throw_next_ = false;
      throw std::bad_alloc();
    }
    return records_;
  }

  std::vector<std::string> wireless_names() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return wireless_;
  }

  void set(std::vector<platform::net::InterfaceAddressRecord> records, std::vector<std::string> wireless) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_ = std::move(records);
    wireless_ = std::move(wireless);
  }
  // Queries block from now on until release().
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until n queries have started in total.
  void wait_entered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is never reset, so n includes the queries made before hold().
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  // The next query throws std::bad_alloc.
  void throw_next() {
    std::lock_guard<std::mutex> lock(mutex_);
    throw_next_ = true;
  }
  int queries() const { return queries_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<platform::net::InterfaceAddressRecord> records_;
  std::vector<std::string> wireless_;
  std::atomic<int> queries_{0};
  int entered_ = 0;
  bool hold_ = false;
  bool throw_next_ = false;
};

}  // namespace kel::test
