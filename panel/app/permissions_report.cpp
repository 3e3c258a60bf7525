/*
 * Answers the permissions request by choosing one of two report forms and filling it from live
 * checks. The local-network form infers its state from discovered boxes or, when there are none,
 * from the outcome of sending one broadcast datagram. The Windows form asks the runner about the
 * firewall rule and a hook about the driver registration, with a mutex-guarded cache serving calls
 * that have no runner. Both forms end with the same two fields on configuration and first run.
 */
#include "panel/app/permissions_report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/config/driver_config.h"
#include "common/text/json_escape.h"
#include "panel/app/box_registry.h"
#include "panel/app/firewall_rule_listing.h"
#include "panel/app/first_run_marker.h"
#include "panel/sources/panel_error_json.h"
#include "platform/host_time.h"

namespace kel::driver {
namespace {

constexpr uint16_t kTriggerPort = 6163;

struct FirewallCheckCache {
  std::mutex mutex;  // held for a whole recomputation
  int64_t checked_at = 0;  // 0: never
  bool answer = false;
};

FirewallCheckCache& firewall_cache() {
  static FirewallCheckCache cache;
  return cache;
}

const char* local_network_state(const PermissionSources& s) {
  const std::vector<BeaconPeer> boxes = s.boxes ? s.boxes() : panel_box_snapshot();
  // A discovered box already shows that local traffic gets through, so nothing is sent.
  if (!boxes.empty()) return "granted";
  const DriverConfig config = load_driver_config(system_driver_config_path());
  const int sent = s.trigger ? s.trigger(config.stagebox_interface) : local_network_trigger(config.stagebox_interface);
  if (sent == 0) return "granted";
  // errno still comes from the trigger; any call placed between the two could overwrite it.
  return errno == EHOSTUNREACH || errno == EPERM ? "denied" : "unknown";
}

}  // namespace

int local_network_trigger(const std::string& interface) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Without SO_BROADCAST the system refuses to send to the broadcast address.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (!interface.empty() && ::if_nametoindex(interface.c_str()) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(), socklen_t(interface.size()));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kTriggerPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const ssize_t sent = ::sendto(fd, "KELP", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (sent == 4) return 0;
  // A short send sets no errno, so EIO stands in, and the report then reads "unknown".
  errno = sent < 0 ? err : EIO;
  return -1;
}

bool config_writable() {
  const std::string path = system_driver_config_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return ::access(path.c_str(), W_OK) == 0;
  // Saving makes the missing folders, so the nearest folder that exists decides.
  std::string dir = path;
  for (;;) {
    const size_t slash = dir.rfind('/');
    // The walk goes from "/a/b/c" to "/a/b" and "/a"; when "/a" is missing too, the answer is
    // false and the root itself is not tested.
    if (slash == std::string::npos || slash == 0) return false;
    dir.resize(slash);
    // Creating an entry in a folder takes search permission as well as write permission.
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0;
  }
}

bool check_firewall_rule(const RunCommandHook& run_command) {
  if (!run_command) return false;
  return firewall_listing_allows_stagebox(run_command(kFirewallRuleName));
}

bool probe_windows_firewall_status(const RunCommandHook& run_command, const PermissionSources& sources) {
  if (run_command) return check_firewall_rule(run_command);
  const auto now = [&] { return sources.now_ns ? sources.now_ns() : int64_t(platform::monotonic_ns()); };
  FirewallCheckCache& cache = firewall_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // The lock is already held, so callers that waited for a recomputation find its fresh answer
  // here instead of repeating it.
  if (cache.checked_at == 0 || now() - cache.checked_at >= kFirewallCheckTtlNs) {
    cache.answer = check_firewall_rule(nullptr);
    cache.checked_at = now();
  }
  return cache.answer;
}

std::string panel_permissions_json(const RunCommandHook& run_command, const CheckRegistrationHook& check_registration,
                                   const std::map<std::string, std::string>& query, const PermissionSources& sources) {
  const auto os = query.find("os");
  // Either hook alone selects this form, whatever the query says.
  const bool windows = run_command || check_registration || (os != query.end() && os->second == "win");
  std::string out;
  if (windows) {
    const bool firewall = probe_windows_firewall_status(run_command, sources);
    // Without a registration hook the driver is reported as not registered.
    const bool asio = check_registration && check_registration(kFirewallRuleName, kAsioDriverClassId);
    out = std::string("{\"ok\":true,\"os\":\"win\",\"firewall_rules\":") + json_bool(firewall) +
          ",\"asio_registered\":" + json_bool(asio);
  } else {
    out = std::string("{\"ok\":true,\"os\":\"mac\",\"local_network\":\"") + local_network_state(sources) + "\"";
  }
  out += std::string(",\"config_writable\":") + json_bool(config_writable()) + ",\"first_run_done\":" +
         json_bool(first_run_done()) + "}";
  return out;
}

std::string panel_fix_firewall(const std::function<bool()>& fix_firewall) {
  // A missing fixer counts as success; only one that ran and returned false gives the error.
  if (!fix_firewall || fix_firewall()) return "{\"ok\":true}";
  return panel_error_json("fix_failed", "runner_failed");
}

}  // namespace kel::driver
