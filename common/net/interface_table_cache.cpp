#include "common/net/interface_table_cache.h"

#include <exception>
#include <utility>

#include "platform/host_time.h"

namespace kel::net {

InterfaceTableCache::InterfaceTableCache(std::shared_ptr<platform::net::IInterfaceSource> source, SteadyClockFn clock)
    : source_(std::move(source)), clock_(std::move(clock)), empty_(std::make_shared<const InterfaceTable>()) {
  if (!clock_) clock_ = [] { return platform::monotonic_ns(); };
}

InterfaceTableCache::~InterfaceTableCache() = default;

std::shared_ptr<const InterfaceTable> InterfaceTableCache::get(bool refresh) {
  const uint64_t now = clock_();
  std::shared_ptr<const InterfaceTable> previous;
  std::shared_ptr<platform::net::IInterfaceSource> source;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (current) {
      // A table published after `now` was read is younger than zero: never stale.
      const bool stale = now >= built_at && now - built_at >= kInterfaceTableMaxAgeNs;
      if (!refresh || !stale || rebuilding) return current;
      previous = current;
    } else {
      // Another thread builds the first table: wait for it; if that build fails, build here.
      cv.wait(lock, [this] { return current || !rebuilding; });
      if (current) return current;
    }
    rebuilding = true;
    source = source_;
  }

  std::shared_ptr<const InterfaceTable> fresh;
  try {
    fresh = source ? std::make_shared<const InterfaceTable>(build_interface_table(*source)) : empty_;
  } catch (const std::exception&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      rebuilding = false;
    }
    cv.notify_all();
    return previous ? previous : empty_;
  }

  const uint64_t published_at = clock_();
  std::shared_ptr<const InterfaceTable> retired;
  {
    std::lock_guard<std::mutex> lock(mutex);
    retired = std::exchange(current, fresh);
    built_at = published_at;
    rebuilding = false;
  }
  cv.notify_all();
  return fresh;
}

std::shared_ptr<platform::net::IInterfaceSource> InterfaceTableCache::source() const {
  std::lock_guard<std::mutex> lock(mutex);
  return source_;
}

void InterfaceTableCache::install_for_testing(std::shared_ptr<platform::net::IInterfaceSource> source,
                                              SteadyClockFn clock) {
  std::shared_ptr<const InterfaceTable> retired;
  {
    std::lock_guard<std::mutex> lock(mutex);
    source_ = std::move(source);
    clock_ = clock ? std::move(clock) : SteadyClockFn([] { return platform::monotonic_ns(); });
    retired = std::exchange(current, nullptr);
    built_at = 0;
    rebuilding = false;
  }
}

InterfaceTableCache& interface_table_state() {
  // Never destroyed: threads that the exit handlers do not stop (a discovery beacon in a loaded
  // plug-in, say) may still ask for the table while the process ends.
  static InterfaceTableCache* const st =
      new InterfaceTableCache(platform::net::make_system_interface_source(), [] { return platform::monotonic_ns(); });
  return *st;
}

std::shared_ptr<const InterfaceTable> get_interface_table(bool refresh) {
  return interface_table_state().get(refresh);
}

}  // namespace kel::net
