/*
 * Builds the state document in two stages: it gathers its inputs through replaceable sources, then
 * writes them as JSON text. Unset sources are filled in first, discovery is started before the box
 * list is read, and the listed boxes are then probed in parallel. The writing stage pairs a box's
 * beacon record with its probe result by index and derives the verdicts on version, subnet and
 * ownership from them and the host's own data. A box that does not answer its probe still gets an
 * entry.
 */
#include "panel/app/panel_state_document.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <locale>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "panel/app/box_registry.h"
#include "common/build/build_stamp.h"
#include "common/build/build_stamps.h"
#include "common/text/json_escape.h"
#include "platform/host_time.h"
#include "platform/system_info.h"

namespace kel::driver {
namespace {

// The release of a build stamp: its text before the first '+'.
std::string stamp_release(const std::string& stamp) { return stamp.substr(0, stamp.find('+')); }

// Words the comparison from the panel's side, so a newer box reads "driver_older". An offline box
// is "unknown" before any stamp is compared.
const char* version_word(const BoxTelemetry& t, const std::string& panel_stamp) {
  if (!t.online) return "unknown";
  switch (compare_build_stamps(stamp_release(panel_stamp), t.build_stamp, panel_stamp)) {
    case kBuildMatch: return "match";
    case kBuildBoxOlder: return "box_older";
    case kBuildBoxNewer: return "driver_older";
    case kBuildMismatch: return "build_mismatch";
    case kBuildBoxNotRelease: return "box_not_release";
    default: return "unknown";
  }
}

std::string system_interface_name(uint32_t ifindex) {
  char name[IF_NAMESIZE] = {};
  if (ifindex == 0 || ::if_indextoname(ifindex, name) == nullptr) return {};
  return name;
}

// Works on its own copy, so the caller's sources stay as given and a test can replace one member
// while the rest come from the system.
PanelStateSources with_defaults(PanelStateSources s) {
  if (!s.config) s.config = [] { return load_driver_config(system_driver_config_path()); };
  if (!s.wired_adapters) s.wired_adapters = [] { return wired_adapters(); };
  if (!s.local_addresses) s.local_addresses = [] { return local_ipv4_addresses(); };
  if (!s.up_interfaces) s.up_interfaces = [] { return net::list_up_ipv4_interfaces(); };
  if (!s.start_discovery)
    s.start_discovery = [] {
      panel_api_warm_up();
      return panel_discovery_state().listening();
    };
  if (!s.boxes) s.boxes = [] { return panel_box_snapshot(); };
  if (!s.probe) s.probe = [](const BeaconPeer& p) { return probe_box_telemetry(p); };
  if (!s.now_ns) s.now_ns = [] { return int64_t(platform::monotonic_ns()); };
  if (!s.interface_name) s.interface_name = system_interface_name;
  if (s.panel_build_stamp.empty()) s.panel_build_stamp = kBuildStamp;
  return s;
}

// Probes every box, several at a time; each result lands at its box's index.
std::vector<BoxTelemetry> probe_all(const std::vector<BeaconPeer>& boxes,
                                    const std::function<BoxTelemetry(const BeaconPeer&)>& probe) {
  // Sized up front so that threads write to separate elements and the vector never reallocates
  // under them; no lock is needed.
  std::vector<BoxTelemetry> out(boxes.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // fetch_add hands out each index once, so a slow box holds up one thread while the others go
    // on with the rest.
    for (size_t i = next.fetch_add(1); i < boxes.size(); i = next.fetch_add(1)) out[i] = probe(boxes[i]);
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min(boxes.size(), kPanelStateMaxParallelProbes);
  // Starts at 1 because the calling thread works too: 20 boxes give 7 helpers plus the caller, 8
  // probes at once, and one box starts no thread.
  for (size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the calling thread probes what no helper took
    }
  }
  work();
  // The helpers use this function's locals by reference, so they must all end before it returns.
  for (std::thread& t : helpers) t.join();
  return out;
}

}  // namespace

bool box_has_no_local_address(const BoxTelemetry& t, const std::vector<net::Ipv4InterfaceAddress>& interfaces) {
  if (t.online) return false;
  in_addr parsed{};
  if (::inet_pton(AF_INET, t.peer.ip.c_str(), &parsed) != 1) return false;
  // Host byte order puts the first octet in the top 8 bits, which the loopback test shifts down.
  const uint32_t box = ntohl(parsed.s_addr);
  if (box == 0 || (box >> 24) == 127) return false;
  // With no interface up, no subnet can hold the box.
  if (interfaces.empty()) return true;
  for (const net::Ipv4InterfaceAddress& i : interfaces) {
    const uint32_t address = ntohl(i.address);
    const uint32_t mask = ntohl(i.netmask);
    if (address == 0 || mask == 0 || (address >> 24) == 127) continue;
    // XOR leaves the bits that differ and the mask keeps those of the network part. With a 24-bit
    // mask, hosts 10 and 77 of one network differ by 71, which masks to 0, so the box is local.
    if ((mask & (address ^ box)) == 0) return false;
  }
  return true;
}

std::string panel_state_json(const PanelStateSources& given) {
  const PanelStateSources s = with_defaults(given);
  const DriverConfig config = s.config();
  const std::vector<WiredAdapter> adapters = s.wired_adapters();
  const std::set<std::string> mine = s.local_addresses();
  const std::vector<net::Ipv4InterfaceAddress> interfaces = s.up_interfaces();
  const bool discovery = s.start_discovery();
  const std::vector<BeaconPeer> boxes = s.boxes();
  // Read after the snapshot, so the listener's stamps are not later than it, and before the
  // probes, so their waiting time does not add to a box's age.
  const int64_t now = s.now_ns();
  const std::vector<BoxTelemetry> probes = probe_all(boxes, s.probe);

  std::ostringstream out;
  // A global locale with digit grouping would otherwise put separators into the numbers and break
  // the JSON.
  out.imbue(std::locale::classic());
  // Only the value is escaped, so keys must be plain literals. It writes no comma; the surrounding
  // code places them.
  const auto text = [&](const char* key, const std::string& value) {
    out << '"' << key << "\":\"" << escape_json_with_controls(value.data(), value.size()) << '"';
  };
  out << "{\"ok\":true,\"os\":\"" << platform::os_platform_name() << "\",\"edition\":\"beta\",";
  const std::string& panel_stamp = s.panel_build_stamp;
  text("release", stamp_release(panel_stamp));
  out << ',';
  text("build_stamp", panel_stamp);
  out << ',';
  text("commit", build_stamp_commit(panel_stamp));
  out << ",\"discovery\":" << json_bool(discovery) << ",\"config\":{";
  text("path", system_driver_config_path());
  out << ',';
  text("interface", config.stagebox_interface);
  out << ',';
  text("box", config.stagebox_node);
  out << "},\"interfaces\":[";
  for (size_t i = 0; i < adapters.size(); ++i) {
    out << (i ? ",{" : "{");
    text("name", adapters[i].name);
    out << ',';
    text("ip", adapters[i].address);
    out << '}';
  }
  out << "],\"boxes\":[";
  for (size_t i = 0; i < probes.size(); ++i) {
    const BoxTelemetry& t = probes[i];
    const BeaconPeer& p = boxes[i];
    const size_t plus = t.build_stamp.find('+');
    out << (i ? ",{" : "{");
    text("node_id", p.name);
    out << ',';
    text("ip", p.ip);
    out << ',';
    text("port", s.interface_name(p.ifindex));
    // Nanoseconds to whole milliseconds, rounded down: 2,500,000 ns gives 2.
    out << ",\"age_ms\":" << (now - p.last_seen) / 1'000'000;
    out << ",\"online\":" << json_bool(t.online);
    out << ",\"no_local_address\":" << json_bool(box_has_no_local_address(t, interfaces)) << ',';
    text("build_stamp", t.build_stamp);
    out << ',';
    text("commit", build_stamp_commit(t.build_stamp));
    // True only for identical stamps, a stricter test than the verdict below, which compares
    // through compare_build_stamps and needs the box online.
    out << ",\"build_match\":" << json_bool(t.build_stamp == panel_stamp) << ',';
    // A stamp without "+" gives an empty release here, whereas stamp_release would return the
    // whole stamp.
    text("release", plus == std::string::npos ? std::string() : t.build_stamp.substr(0, plus));
    out << ",\"version_verdict\":\"" << version_word(t, panel_stamp) << "\",";
    text("latency_mode", t.latency_mode);
    out << ",\"sample_rate\":" << t.sample_rate << ",\"supported_rate_mask\":" << t.supported_rate_mask
        << ",\"recommended_buffer_frames\":" << uint32_t(t.recommended_buffer_frames) << ',';
    text("audio_device", t.audio_device);
    out << ',';
    text("audio_card_name", t.audio_card_name);
    out << ",\"card_passport\":{";
    text("summary", t.passport.summary);
    out << ',';
    text("profile", t.passport.profile);
    out << ',';
    text("latency", t.passport.latency);
    out << ',';
    text("runtime", t.passport.runtime);
    // The probe's channel count wins when it is not 0; otherwise the beacon's value stands in, so
    // a box whose probe brought no count still shows one.
    out << "},\"channels_in\":" << (t.alsa_channels_in != 0 ? t.alsa_channels_in : uint64_t{p.ext_a})
        << ",\"channels_out\":" << (t.alsa_channels_out != 0 ? t.alsa_channels_out : uint64_t{p.ext_b}) << ',';
    text("owner_ip", t.return_owner_ip);
    // An empty owner means nobody is named, so it is never taken for this host.
    out << ",\"owner_is_me\":" << json_bool(!t.return_owner_ip.empty() && mine.count(t.return_owner_ip) != 0);
    out << ",\"selected\":" << json_bool(p.name == config.stagebox_node) << '}';
  }
  out << "]}";
  return out.str();
}

std::string panel_state_json() { return panel_state_json(PanelStateSources{}); }

}  // namespace kel::driver
