#include "common/net/network_adapter_registry.h"

#include <cstring>
#include <exception>
#include <utility>

#include "common/net/interface_rules.h"
#include "common/net/system_interface_name_resolver.h"
#include "platform/net/udp_socket_options.h"

namespace kel::net {
namespace {

// Cache slot layout: bits 0-31 the sender (network byte order), bit 32 the verdict, bits 33-56 the
// arrival interface index (0: not known), bit 63 set in every occupied slot.
constexpr uint64_t kSlotVerdict = uint64_t(1) << 32;
constexpr unsigned kSlotIndexShift = 33;
constexpr uint32_t kMaxCachedIndex = (uint32_t(1) << 24) - 1;
constexpr uint64_t kSlotOccupied = uint64_t(1) << 63;
constexpr uint64_t kSlotEmpty = 0;

uint64_t slot_key(uint32_t address, uint32_t ifindex) {
  return kSlotOccupied | (uint64_t(ifindex) << kSlotIndexShift) | address;
}

uint8_t first_octet(uint32_t address) {
  uint8_t octet;
  std::memcpy(&octet, &address, 1);
  return octet;
}

bool on_subnet(uint32_t address, const InterfaceEntry& entry) {
  return ((address ^ entry.address) & entry.netmask) == 0;
}

bool passes_list(std::string_view name, const std::vector<std::string>& list) {
  for (const auto& allowed : list) {
    // An empty entry, an equal one and a prefix all match; a longer entry never does.
    if (name.starts_with(allowed)) return true;
  }
  return false;
}

const InterfaceTable kNoInterfaces{};

}  // namespace

NetworkAdapterRegistry::NetworkAdapterRegistry(std::shared_ptr<const IInterfaceNameResolver> names,
                                               InterfaceTableCache* tables)
    : names_(names ? std::move(names) : std::make_shared<const SystemInterfaceNameResolver>()),
      tables_(tables ? *tables : interface_table_state()),
      allowed_interfaces_(std::make_unique<const AllowedList>()) {
  tables_.get(false);
}

NetworkAdapterRegistry::~NetworkAdapterRegistry() = default;

bool NetworkAdapterRegistry::configure_socket(int fd) {
  if (fd < 0) return false;
  return platform::net::enable_receive_interface(fd);
}

bool NetworkAdapterRegistry::set_allowed_interfaces(const std::vector<std::string>& interfaces) {
  std::unique_ptr<const AllowedList> next;
  try {
    // Verdicts read the table without refreshing it; a list change is the moment to bring it up to date.
    tables_.get(true);
    next = std::make_unique<const AllowedList>(interfaces);
  } catch (const std::exception&) {
    return false;
  }
  // publish() returns once no reader can still decide with the old list; readers store their
  // verdict before they leave, so emptying the cache now drops every verdict of the old list.
  allowed_interfaces_.publish(std::move(next));
  for (auto& slot : cache_) slot.store(kSlotEmpty, std::memory_order_relaxed);
  run_change_callbacks();
  return true;
}

std::vector<std::string> NetworkAdapterRegistry::get_allowed_interfaces() const {
  PublishedSnapshot<AllowedList>::Reader list(allowed_interfaces_);
  return *list;
}

bool NetworkAdapterRegistry::is_packet_allowed(uint32_t address, int ifindex) const {
  const uint32_t index = ifindex < 1 ? 0u : uint32_t(ifindex);
  const bool cacheable = index <= kMaxCachedIndex;
  const uint64_t key = slot_key(address, cacheable ? index : 0u);
  if (cacheable) {
    for (const auto& slot : cache_) {
      const uint64_t word = slot.load(std::memory_order_relaxed);
      if ((word & ~kSlotVerdict) == key) return (word & kSlotVerdict) != 0;
    }
  }

  // The reader stays alive until the verdict is stored (see set_allowed_interfaces).
  PublishedSnapshot<AllowedList>::Reader list(allowed_interfaces_);
  const bool verdict = decide(*list, address, index);
  if (cacheable) {
    const uint32_t slot = cache_cursor_.fetch_add(1, std::memory_order_relaxed) % kCacheSlots;
    cache_[slot].store(key | (verdict ? kSlotVerdict : 0), std::memory_order_relaxed);
  }
  return verdict;
}

bool NetworkAdapterRegistry::decide(const AllowedList& list, uint32_t address, uint32_t ifindex) const {
  const std::shared_ptr<const InterfaceTable> held = tables_.get(false);
  const InterfaceTable& table = held ? *held : kNoInterfaces;
  if (ifindex != 0) {
    InterfaceNameBuffer name{};
    if (names_->name_of(ifindex, name)) {
      name.back() = '\0';
      if (interface_name_allowed(table, std::string_view(name.data()), list)) return true;
    }
  }
  // An arrival interface that is not allowed does not by itself refuse a sender on an allowed subnet.
  return is_address_allowed(table, address, list);
}

void NetworkAdapterRegistry::add_change_callback(ChangeCallback callback) {
  auto held = std::make_shared<const ChangeCallback>(std::move(callback));
  std::lock_guard<std::mutex> lock(callbacks_lock_);
  callbacks_.push_back(std::move(held));
}

void NetworkAdapterRegistry::run_change_callbacks() {
  // Callbacks are never removed, so the ones present now keep their places; each is fetched under
  // the lock and run without it, so a callback may call into the registry, even add a callback.
  size_t count;
  {
    std::lock_guard<std::mutex> lock(callbacks_lock_);
    count = callbacks_.size();
  }
  std::exception_ptr first_failure;
  for (size_t i = 0; i < count; ++i) {
    std::shared_ptr<const ChangeCallback> callback;
    {
      std::lock_guard<std::mutex> lock(callbacks_lock_);
      callback = callbacks_[i];
    }
    if (!callback || !*callback) continue;
    try {
      (*callback)();
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

bool NetworkAdapterRegistry::interface_name_allowed(std::string_view name, const std::vector<std::string>& list,
                                                    bool refresh) {
  if (list.empty()) return !is_wireless_interface(name, refresh);
  return passes_list(name, list);
}

bool NetworkAdapterRegistry::interface_name_allowed(const InterfaceTable& table, std::string_view name,
                                                    const std::vector<std::string>& list) {
  if (list.empty()) return !is_wireless_interface(table, name);
  return passes_list(name, list);
}

bool NetworkAdapterRegistry::is_address_allowed(uint32_t address, const std::vector<std::string>& list) {
  const auto table = get_interface_table(false);
  return is_address_allowed(table ? *table : kNoInterfaces, address, list);
}

bool NetworkAdapterRegistry::is_address_allowed(const InterfaceTable& table, uint32_t address,
                                                const std::vector<std::string>& list) {
  if (list.empty()) return !is_on_wireless_subnet(table, address);
  if (first_octet(address) == 127) return true;
  for (const auto& entry : table.entries) {
    if (entry.address == address) return interface_name_allowed(table, entry.name, list);
  }
  for (const auto& entry : table.entries) {
    if (on_subnet(address, entry) && interface_name_allowed(table, entry.name, list)) return true;
  }
  return false;
}

}  // namespace kel::net
