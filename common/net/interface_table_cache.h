#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/net/interface_table.h"
#include "platform/net/interface_source.h"

namespace kel::net {

// Steady-clock nanoseconds.
using SteadyClockFn = std::function<uint64_t()>;

// How old a table may get before a refreshing caller rebuilds it.
constexpr uint64_t kInterfaceTableMaxAgeNs = 5'000'000'000ull;

// The cached interface table of a process: at most one thread builds at a time, outside the lock;
// callers that need the very first table wait for it, callers that already have one never wait.
class InterfaceTableCache {
 public:
  InterfaceTableCache(std::shared_ptr<platform::net::IInterfaceSource> source, SteadyClockFn clock);
  ~InterfaceTableCache();
  InterfaceTableCache(const InterfaceTableCache&) = delete;
  InterfaceTableCache& operator=(const InterfaceTableCache&) = delete;

  // The current table; with refresh a table 5 s old or older is rebuilt first, and the first
  // table is always built. Never null: a build that throws yields the previous (or an empty) table.
  std::shared_ptr<const InterfaceTable> get(bool refresh);
  // The source the cache builds from.
  std::shared_ptr<platform::net::IInterfaceSource> source() const;
  // Replaces the source and the clock and forgets the current table. Tests only; no other thread
  // may use the cache meanwhile.
  void install_for_testing(std::shared_ptr<platform::net::IInterfaceSource> source, SteadyClockFn clock);

 private:
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::shared_ptr<const InterfaceTable> current;
  uint64_t built_at = 0;
  bool rebuilding = false;

  std::shared_ptr<platform::net::IInterfaceSource> source_;
  SteadyClockFn clock_;
  const std::shared_ptr<const InterfaceTable> empty_;
};

// The process-wide cache over the system's interfaces and the monotonic clock, created on first use.
InterfaceTableCache& interface_table_state();
// The process-wide table (see InterfaceTableCache::get); never null.
std::shared_ptr<const InterfaceTable> get_interface_table(bool refresh);

}  // namespace kel::net
