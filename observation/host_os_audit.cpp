/*
 * Gathers facts about the host that bear on network audio and writes them as one JSON line.
 * collect_host_os_audit first reads kernel files below the sources' root, then asks the sources'
 * callbacks about the audio server, socket buffers and network interfaces, and last judges how the
 * box address is reached. A fact that cannot be obtained leaves the audit member at its default,
 * so collecting goes on past a missing file or callback. write_host_os_audit_json then turns the
 * finished audit into text without looking anything up.
 */
#include "observation/host_os_audit.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/text/json_escape.h"
#include "platform/audio_hal_client.h"
#include "platform/system_info.h"

namespace kel::driver {
namespace {

// Reads up to cap bytes instead of asking for the file's size, since files under /proc commonly
// report a size of 0. A file that does not open gives an empty text.
std::string audit_read_text(const std::string& path, size_t cap = 65536) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(cap, '\0');
  in.read(text.data(), static_cast<std::streamsize>(cap));
  // A file shorter than cap ends the read early, so the buffer is cut to the bytes that really
  // arrived.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// No value means that the file is missing or does not start with a number, and lets the caller
// keep its default. The newline after the digits is ignored.
std::optional<uint64_t> audit_read_u64(const std::string& path) {
  const std::string text = audit_read_text(path, 64);
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  // strtoull alone would accept a minus sign and wrap the value, and would return 0 for plain
  // words, which would look like a real reading.
  if (*begin < '0' || *begin > '9') return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(begin, &end, 10);
  return static_cast<uint64_t>(v);
}

// The number of processors in a kernel CPU list ("0-7,16-23"); 0 when it does not parse.
uint32_t count_cpu_list(const std::string& text) {
  // For "0-7,16-23" the two ranges add 8 and 8, giving 16; a single number such as "4" adds 1.
  uint32_t count = 0;
  std::stringstream ranges(text);
  std::string range;
  while (std::getline(ranges, range, ',')) {
    while (!range.empty() && (range.back() == '\n' || range.back() == ' ')) range.pop_back();
    if (range.empty()) continue;
    const size_t dash = range.find('-');
    char* end = nullptr;
    // Conversion stops at the dash, so "16-23" gives 16 here and the part after the dash is
    // converted separately.
    const unsigned long first = std::strtoul(range.c_str(), &end, 10);
    if (end == range.c_str()) return 0;
    unsigned long last = first;
    if (dash != std::string::npos) {
      last = std::strtoul(range.c_str() + dash + 1, &end, 10);
      if (last < first) return 0;
    }
    count += static_cast<uint32_t>(last - first + 1);
  }
  return count;
}

// InErrors and RcvbufErrors of the "Udp:" lines of /proc/net/snmp.
void read_udp_counters(const std::string& snmp, HostOsAudit& audit) {
  // The file gives each protocol two lines with the same prefix, first the column names and then
  // the numbers. The colon in the prefix keeps the "UdpLite:" lines out.
  std::istringstream lines(snmp);
  std::string header, values, line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Udp:")) continue;
    if (header.empty()) {
      header = line;
    } else {
      values = line;
      break;
    }
  }
  if (values.empty()) return;
  std::istringstream names(header), numbers(values);
  std::string name, number;
  // Both lines begin with the word "Udp:", so reading them in step keeps each name beside its
  // number. Matching by name makes the result independent of the column order.
  while (names >> name && numbers >> number) {
    if (name == "InErrors") audit.udp_in_errors = std::strtoull(number.c_str(), nullptr, 10);
    if (name == "RcvbufErrors") audit.udp_rcvbuf_drops = std::strtoull(number.c_str(), nullptr, 10);
  }
}

// The address is taken in network byte order, as in_addr stores it, so it needs no swap.
std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Only the value is escaped; the key goes in as it is and must be plain text.
void audit_text(std::string& out, const char* key, const std::string& value) {
  out += "\"";
  out += key;
  out += "\": ";
  out += json_quote(value);
}

template <typename T>
void audit_number(std::string& out, const char* key, T value) {
  out += "\"";
  out += key;
  out += "\": ";
  out += std::to_string(value);
}

void audit_bool(std::string& out, const char* key, bool value) {
  out += "\"";
  out += key;
  out += "\": ";
  out += value ? "true" : "false";
}

}  // namespace

HostAuditSources default_host_audit_sources() {
  HostAuditSources s;
  s.interfaces = [] { return platform::net::make_system_interface_source()->list_addresses(); };
  s.interface_mtu = [](const std::string& name) { return platform::net::interface_mtu(name); };
  s.link_media = [](const std::string& name) { return platform::net::read_link_media(name); };
  s.hal_accessible = [] {
    // A server that accepts the connection answers; an empty list is still an answer.
    return platform::audio_hal_is_served(platform::audio_hal_socket_path());
  };
  // Opens an unbound UDP socket just to ask what buffer sizes a new one receives. No value means
  // that no socket could be made; a single size that cannot be read becomes 0 instead.
  s.default_udp_buffers = []() -> std::optional<std::pair<uint32_t, uint32_t>> {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    int rcv = 0, snd = 0;
    socklen_t length = sizeof rcv;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &length) != 0) rcv = 0;
    // getsockopt writes the length back, so it is set again before the second call.
    length = sizeof snd;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &length) != 0) snd = 0;
    ::close(fd);
    return std::make_pair(rcv > 0 ? uint32_t(rcv) : 0u, snd > 0 ? uint32_t(snd) : 0u);
  };
  return s;
}

HostOsAudit collect_host_os_audit(const std::string& box_address) {
  return collect_host_os_audit(box_address, default_host_audit_sources());
}

// The root prefix applies to the files read here, while sockets and interfaces come through the
// callbacks, so a test can supply both. Empty callbacks are allowed and skip their facts.
HostOsAudit collect_host_os_audit(const std::string& box_address, const HostAuditSources& s) {
  HostOsAudit audit;
  const platform::SystemInfo info = platform::read_system_info(s.root);
  const std::string os = platform::os_platform_name();
  // Without a release the name stands alone, with no trailing space.
  audit.os_release = info.os_release.empty() ? os : os + " " + info.os_release;
  if (auto v = audit_read_u64(s.root + "/proc/sys/net/core/rmem_max")) audit.udp_max_sockbuf_bytes = *v;
  if (auto v = audit_read_u64(s.root + "/proc/sys/net/core/rmem_default")) audit.udp_recvspace_bytes = uint32_t(*v);
  read_udp_counters(audit_read_text(s.root + "/proc/net/snmp"), audit);
  // A missing file reads as empty text and counts 0, so 0 in both members means that the kernel
  // shows no such split, not that there are no processors.
  audit.perf_cores = count_cpu_list(audit_read_text(s.root + "/sys/devices/cpu_core/cpus", 4096));
  audit.efficiency_cores = count_cpu_list(audit_read_text(s.root + "/sys/devices/cpu_atom/cpus", 4096));
  // The kernel ends the word with a newline, which must go before the exact comparison below.
  std::string profile = audit_read_text(s.root + "/sys/firmware/acpi/platform_profile", 64);
  while (!profile.empty() && (profile.back() == '\n' || profile.back() == ' ')) profile.pop_back();
  audit.low_power_mode = profile == "low-power";
  if (s.hal_accessible) audit.tcc_audio_status = s.hal_accessible() ? "hal_accessible" : "hal_not_loaded";

  const std::optional<std::pair<uint32_t, uint32_t>> buffers =
      s.default_udp_buffers ? s.default_udp_buffers() : std::nullopt;
  // The route is not judged on this path either, so route_topology keeps its default even for a
  // loopback box.
  if (!buffers) return audit;  // no socket: no interface facts either
  audit.default_rcvbuf_bytes = buffers->first;
  audit.default_sndbuf_bytes = buffers->second;

  const bool loopback_box = box_address == "127.0.0.1";
  in_addr target{};
  // Only a literal IPv4 address can be compared with the interfaces; an empty address, "auto" or a
  // host name leaves the target invalid.
  const bool target_valid = !box_address.empty() && box_address != "auto" &&
                            inet_pton(AF_INET, box_address.c_str(), &target) == 1;
  if (loopback_box) audit.route_topology = "loopback";
  // Holds unless the walk finds an interface on the box's own subnet.
  std::string walk_answer = "l3_routed";
  const auto records = s.interfaces ? s.interfaces() : std::vector<platform::net::InterfaceAddressRecord>{};
  for (const auto& r : records) {
    if (r.family != platform::net::AddressFamily::kIpv4 || !r.has_address || r.name.empty()) continue;
    if (!(r.flags & platform::net::kInterfaceUp)) continue;
    // A loopback interface says nothing about the path to a remote box, so it counts only when the
    // box is this host.
    if ((r.flags & platform::net::kInterfaceLoopback) && !loopback_box) continue;
    const std::string address = dotted(r.address);
    const std::string netmask = r.has_netmask ? dotted(r.netmask) : std::string();
    const bool on_subnet = target_valid && r.has_netmask && ((target.s_addr ^ r.address) & r.netmask) == 0;
    // The first usable interface serves as a provisional answer, so the audit names one even when
    // none shares the box's subnet. A later interface replaces it only by being on that subnet.
    if (audit.primary_nic.empty() || on_subnet) {
      audit.primary_nic = r.name;
      audit.primary_ipv4 = address;
      audit.primary_netmask = netmask;
      // 169.254.x.x is the range a host assigns itself when it gets no address by other means.
      audit.nic_link_local = address.starts_with("169.254.");
      const uint32_t mtu = s.interface_mtu ? s.interface_mtu(r.name) : 0;
      if (mtu > 0) audit.nic_mtu = mtu;
      if (const auto media = s.link_media ? s.link_media(r.name) : std::nullopt) {
        if (media->eee_enabled) audit.nic_eee_enabled = *media->eee_enabled;
        if (media->full_duplex) audit.nic_duplex = *media->full_duplex ? "full" : "half";
        if (media->speed_mbps) audit.nic_speed_mbps = *media->speed_mbps;
      }
    }
    if (on_subnet) {
      walk_answer = "l2_direct";
      // Ends the walk at the first match, so the interface just recorded stays the primary one.
      break;
    }
  }
  // Loopback was settled before the walk and must not be overwritten; with no valid target there
  // is no route to name.
  if (target_valid && !loopback_box) audit.route_topology = walk_answer;
  return audit;
}

// Members the collector does not fill, such as thermal_pressure, sip_status and the win_ values,
// are written with the defaults of HostOsAudit, so the set of keys is the same on every host. Each
// statement adds one member and then its separator.
std::string write_host_os_audit_json(const HostOsAudit& a) {
  std::string out = "{";
  auto sep = [&out] { out += ", "; };
  audit_text(out, "os_release", a.os_release), sep();
  audit_number(out, "udp_max_sockbuf_bytes", a.udp_max_sockbuf_bytes), sep();
  audit_number(out, "udp_recvspace_bytes", a.udp_recvspace_bytes), sep();
  audit_number(out, "default_rcvbuf_bytes", a.default_rcvbuf_bytes), sep();
  audit_number(out, "default_sndbuf_bytes", a.default_sndbuf_bytes), sep();
  audit_number(out, "udp_in_errors", a.udp_in_errors), sep();
  audit_number(out, "udp_rcvbuf_drops", a.udp_rcvbuf_drops), sep();
  audit_number(out, "perf_cores", a.perf_cores), sep();
  audit_number(out, "efficiency_cores", a.efficiency_cores), sep();
  audit_number(out, "thermal_pressure", a.thermal_pressure), sep();
  audit_bool(out, "low_power_mode", a.low_power_mode), sep();
  audit_bool(out, "audio_workgroup_supported", a.audio_workgroup_supported), sep();
  audit_text(out, "sip_status", a.sip_status), sep();
  audit_text(out, "firewall_status", a.firewall_status), sep();
  audit_text(out, "tcc_audio_status", a.tcc_audio_status), sep();
  audit_number(out, "win_timer_min_ms", a.win_timer_min_ms), sep();
  audit_number(out, "win_timer_max_ms", a.win_timer_max_ms), sep();
  audit_number(out, "win_timer_current_100ns", a.win_timer_current_100ns), sep();
  audit_text(out, "win_power_scheme", a.win_power_scheme), sep();
  audit_bool(out, "mmcss_pro_audio_ok", a.mmcss_pro_audio_ok), sep();
  audit_text(out, "primary_nic", a.primary_nic), sep();
  audit_text(out, "primary_ipv4", a.primary_ipv4), sep();
  audit_text(out, "primary_netmask", a.primary_netmask), sep();
  audit_number(out, "nic_mtu", a.nic_mtu), sep();
  audit_number(out, "nic_speed_mbps", a.nic_speed_mbps), sep();
  audit_text(out, "nic_duplex", a.nic_duplex), sep();
  audit_bool(out, "nic_eee_enabled", a.nic_eee_enabled), sep();
  audit_bool(out, "nic_link_local", a.nic_link_local), sep();
  audit_text(out, "route_topology", a.route_topology), sep();
  // The list comes last and is written even when empty, so the separator before it is always
  // followed by a member.
  out += "\"daw_udp_block_rules\": [";
  for (size_t i = 0; i < a.daw_udp_block_rules.size(); ++i) {
    if (i) out += ", ";
    out += json_quote(a.daw_udp_block_rules[i]);
  }
  return out + "]}";
}

}  // namespace kel::driver
