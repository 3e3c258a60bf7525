#pragma once
// The allow-list of network interfaces for received traffic: an owner names the interfaces (or
// name prefixes) it may use, and a receive loop asks per datagram whether the sender is acceptable.
// Recent verdicts are kept in a small cache that is read without a lock.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/discovery/i_packet_allow_list.h"
#include "common/net/i_interface_name_resolver.h"
#include "common/net/interface_table.h"
#include "common/net/interface_table_cache.h"
#include "common/net/published_snapshot.h"

namespace kel::net {

class NetworkAdapterRegistry final : public IPacketAllowList {
 public:
  static constexpr size_t kCacheSlots = 8;
  using ChangeCallback = std::function<void()>;

  // A registry without a list (every interface that is not wireless is acceptable). names null:
  // the system's index-to-name table; tables null: the process-wide interface table. Builds the
  // first interface table when none exists yet, so that verdicts never have to.
  explicit NetworkAdapterRegistry(std::shared_ptr<const IInterfaceNameResolver> names = nullptr,
                                  InterfaceTableCache* tables = nullptr);
  ~NetworkAdapterRegistry() override;
  NetworkAdapterRegistry(const NetworkAdapterRegistry&) = delete;
  NetworkAdapterRegistry& operator=(const NetworkAdapterRegistry&) = delete;

  // Makes every datagram received on fd carry its arrival interface; false for a negative fd (no
  // system call) or when the system refuses. The registry does not keep fd.
  static bool configure_socket(int fd);

  // Refreshes the interface table, replaces the list (an empty list: no list), forgets every
  // cached verdict and then runs each change callback once, in the order added, with no lock held.
  // False (list unchanged, no callbacks) when memory runs out. When callbacks throw, the others
  // still run and the first exception reaches the caller; the new list is in effect.
  bool set_allowed_interfaces(const std::vector<std::string>& interfaces);
  // A copy of the list, in the order given.
  std::vector<std::string> get_allowed_interfaces() const;
  // True when a datagram from address (network byte order) that arrived on interface ifindex
  // (below 1: not known) is acceptable. Never allocates, waits for the list's writer, or rebuilds
  // the interface table.
  bool is_packet_allowed(uint32_t address, int ifindex) const override;
  // Appends a callback that runs after each list change; an empty one is kept and skipped.
  void add_change_callback(ChangeCallback callback);

  // How many verdicts were decided rather than taken from the cache.
  uint32_t cache_misses() const { return cache_cursor_.load(std::memory_order_relaxed); }

  // Whether an interface name passes the list: with no list, when it is not wireless (in the
  // process-wide table for refresh); otherwise when an entry is empty, equal to it or a prefix of it.
  static bool interface_name_allowed(std::string_view name, const std::vector<std::string>& list, bool refresh);
  // The same against a given table.
  static bool interface_name_allowed(const InterfaceTable& table, std::string_view name,
                                     const std::vector<std::string>& list);
  // Whether a sender address passes the list by the interface table (process-wide, never rebuilt):
  // with no list, when it is not on a wireless subnet; otherwise 127.x, an own address of an
  // allowed interface, or an address on an allowed interface's subnet.
  static bool is_address_allowed(uint32_t address, const std::vector<std::string>& list);
  // The same against a given table.
  static bool is_address_allowed(const InterfaceTable& table, uint32_t address, const std::vector<std::string>& list);

 private:
  using AllowedList = std::vector<std::string>;

  bool decide(const AllowedList& list, uint32_t address, uint32_t ifindex) const;
  void run_change_callbacks();

  const std::shared_ptr<const IInterfaceNameResolver> names_;
  InterfaceTableCache& tables_;

  PublishedSnapshot<AllowedList> allowed_interfaces_;
  // Each slot packs the sender, the arrival interface and the verdict into one word; 0 is empty.
  mutable std::array<std::atomic<uint64_t>, kCacheSlots> cache_{};
  mutable std::atomic<uint32_t> cache_cursor_{0};

  mutable std::mutex callbacks_lock_;
  std::vector<std::shared_ptr<const ChangeCallback>> callbacks_;
};

}  // namespace kel::net
