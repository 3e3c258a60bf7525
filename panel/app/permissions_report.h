#pragma once
// What stands between the panel and its work: the local-network permission (or, on a host with a
// firewall rule and an ASIO driver registration, those two), whether the system-wide driver
// configuration is writable, and whether the first-run introduction has been seen.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/discovery/beacon_peer.h"

namespace kel::driver {

inline constexpr char kAsioDriverClassId[] = "{E5B7C8A2-2D3F-4C5E-B6A7-8D9E0F1A2B3C}";
inline constexpr int64_t kFirewallCheckTtlNs = 10'000'000'000;

using RunCommandHook = std::function<std::string(const std::string&)>;
using CheckRegistrationHook = std::function<bool(const std::string& driver_name, const std::string& class_id)>;

// Where the report's probes come from; every empty member takes the system's own.
struct PermissionSources {
  std::function<std::vector<BeaconPeer>()> boxes;
  // The local-network trigger for an interface name: 0, or -1 with errno set.
  std::function<int(const std::string& interface)> trigger;
  std::function<int64_t()> now_ns;  // steady clock of the firewall check cache
};

// Sends the 4 bytes "KELP" to 255.255.255.255:6163, tied to the named interface when it exists;
// 0 when sent, -1 with errno kept otherwise.
int local_network_trigger(const std::string& interface);

// True when the system configuration file is writable by this process, or, when it does not
// exist, its folder is.
bool config_writable();

// True when the runner's listing of the rule "Kelvane Audio Stagebox" has an enabled UDP rule for
// local ports 6134 and 6163; false without a runner.
bool check_firewall_rule(const RunCommandHook& run_command);

// The firewall answer: checked every time through the runner when there is one; otherwise the
// process-wide answer without a runner, recomputed at most every 10 s.
bool probe_windows_firewall_status(const RunCommandHook& run_command, const PermissionSources& sources = {});

// The permissions reply: the Windows form when a hook is set or the query has os=win, else the
// local-network form (tag "mac"). Never fails.
std::string panel_permissions_json(const RunCommandHook& run_command, const CheckRegistrationHook& check_registration,
                                   const std::map<std::string, std::string>& query, const PermissionSources& sources = {});

// Runs the firewall fixer: {"ok":true} without one or when it succeeds, else fix_failed.
std::string panel_fix_firewall(const std::function<bool()>& fix_firewall);

}  // namespace kel::driver
