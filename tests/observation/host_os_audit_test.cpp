/*
 * Checks the audit of the host's network and system settings. Every source the audit reads from is
 * replaced: a temporary folder takes the place of the file system root, and small functions supply
 * the interfaces, link data and socket buffers. The box's address decides which interface is
 * reported and how the route is classed, while the kernel figures come from files below the root.
 * The last tests pin the JSON text and the result when no socket buffers can be read.
 */
#include "observation/host_os_audit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/observation/interface_record_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// The interfaces cover a loopback, one that is down, two ordinary ones and a link-local one. Their
// order matters: eth0 is the first that is up and not loopback, and the tests expect it when no
// interface matches the box.
kel::driver::HostAuditSources audit_sources(const std::string& root) {
  kel::driver::HostAuditSources s;
  s.root = root;
  s.interfaces = [] {
    return std::vector<kel::platform::net::InterfaceAddressRecord>{
        kel::test::ipv4_interface_record("lo", "127.0.0.1", "255.0.0.0", kel::platform::net::kInterfaceUp | kel::platform::net::kInterfaceLoopback),
        kel::test::ipv4_interface_record("down0", "10.9.9.9", "255.255.255.0", 0),
        kel::test::ipv4_interface_record("eth0", "192.168.1.20", "255.255.255.0"),
        kel::test::ipv4_interface_record("veth1", "10.77.0.1", "255.255.255.0"),
        kel::test::ipv4_interface_record("eth2", "169.254.3.4", "255.255.0.0"),
    };
  };
  s.interface_mtu = [](const std::string& name) { return name == "veth1" ? 9000u : 1500u; };
  // Only veth1 has link data. For the others the audit has to keep its unknown values, a speed of
  // -1 and the duplex "unknown".
  s.link_media = [](const std::string& name) -> std::optional<kel::platform::net::LinkMedia> {
    if (name != "veth1") return std::nullopt;
    kel::platform::net::LinkMedia m;
    m.speed_mbps = 10000;
    m.full_duplex = true;
    return m;
  };
  s.hal_accessible = [] { return false; };
  s.default_udp_buffers = [] { return std::make_optional(std::make_pair(212992u, 212992u)); };
  return s;
}

TEST(HostOsAudit, RouteTopologyTable) {
  kel::test::TempDir dir;
  struct Case {
    const char* box;
    const char* topology;
    const char* nic;
    int32_t speed;
    const char* duplex;
    uint32_t mtu;
  };
  const Case cases[] = {
      {"", "unknown", "eth0", -1, "unknown", 1500},
      {"auto", "unknown", "eth0", -1, "unknown", 1500},
      {"10.77.0.2", "l2_direct", "veth1", 10000, "full", 9000},
      {"8.8.8.8", "l3_routed", "eth0", -1, "unknown", 1500},
      {"127.0.0.1", "loopback", "lo", -1, "unknown", 1500},
      {"not-an-ip", "unknown", "eth0", -1, "unknown", 1500},
  };
  for (const Case& c : cases) {
    // The folder is empty, so each of these audits also has to get by without any kernel files.
    const kel::driver::HostOsAudit a = kel::driver::collect_host_os_audit(c.box, audit_sources(dir.path()));
    EXPECT_EQ(a.route_topology, c.topology) << c.box;
    EXPECT_EQ(a.primary_nic, c.nic) << c.box;
    EXPECT_EQ(a.nic_speed_mbps, c.speed) << c.box;
    EXPECT_EQ(a.nic_duplex, c.duplex) << c.box;
    EXPECT_EQ(a.nic_mtu, c.mtu) << c.box;
  }
}

TEST(HostOsAudit, LinkLocalPrimaryIsMarked) {
  kel::test::TempDir dir;
  auto s = audit_sources(dir.path());
  const kel::driver::HostOsAudit a = kel::driver::collect_host_os_audit("169.254.9.9", s);
  EXPECT_EQ(a.primary_nic, "eth2");
  EXPECT_EQ(a.primary_netmask, "255.255.0.0");
  EXPECT_TRUE(a.nic_link_local);
  EXPECT_EQ(a.route_topology, "l2_direct");
}

TEST(HostOsAudit, KernelFilesOfAFixtureTree) {
  kel::test::TempDir dir;
  // Parents stand before their children because mkdir makes only one level at a time.
  for (const char* d : {"/proc", "/proc/sys", "/proc/sys/kernel", "/proc/sys/net", "/proc/sys/net/core", "/proc/net",
                        "/sys", "/sys/devices", "/sys/devices/cpu_core", "/sys/devices/cpu_atom", "/sys/firmware",
                        "/sys/firmware/acpi"})
    mkdir((dir.path() + d).c_str(), 0755);
  kel::test::write_file(dir.file("proc/sys/kernel/osrelease"), "6.1.0-test\n");
  kel::test::write_file(dir.file("proc/sys/net/core/rmem_max"), "4194304\n");
  kel::test::write_file(dir.file("proc/sys/net/core/rmem_default"), "212992\n");
  // The file pairs a line of names with a line of values, so a counter is found by its column:
  // InErrors is the third name and reads 7, RcvbufErrors the fifth and reads 5. The Ip pair comes
  // first and must be passed over.
  kel::test::write_file(dir.file("proc/net/snmp"),
                        "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
                        "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti MemErrors\n"
                        "Udp: 100 2 7 50 5 0 0 0 0\n");
  // CPU lists are counted and not just read: 0-7 is 8 cores, and 8-15,20 is 8 + 1 = 9.
  kel::test::write_file(dir.file("sys/devices/cpu_core/cpus"), "0-7\n");
  kel::test::write_file(dir.file("sys/devices/cpu_atom/cpus"), "8-15,20\n");
  kel::test::write_file(dir.file("sys/firmware/acpi/platform_profile"), "low-power\n");
  const kel::driver::HostOsAudit a = kel::driver::collect_host_os_audit("", audit_sources(dir.path()));
  EXPECT_EQ(a.os_release, "Linux 6.1.0-test");
  EXPECT_EQ(a.udp_max_sockbuf_bytes, 4194304u);
  EXPECT_EQ(a.udp_recvspace_bytes, 212992u);
  EXPECT_EQ(a.udp_in_errors, 7u);
  EXPECT_EQ(a.udp_rcvbuf_drops, 5u);
  EXPECT_EQ(a.perf_cores, 8u);
  EXPECT_EQ(a.efficiency_cores, 9u);
  EXPECT_TRUE(a.low_power_mode);
  // Follows from hal_accessible returning false in the fixture, not from a file in the tree.
  EXPECT_EQ(a.tcc_audio_status, "hal_not_loaded");
  EXPECT_EQ(a.default_rcvbuf_bytes, 212992u);
}

// Compares the whole line for an audit with nothing filled in, which pins the member order, the
// spacing and the defaults. Adding, renaming or moving a member means changing this text too.
TEST(HostOsAudit, EmptyAuditJsonLine) {
  kel::driver::HostOsAudit a;
  EXPECT_EQ(kel::driver::write_host_os_audit_json(a),
            "{\"os_release\": \"\", \"udp_max_sockbuf_bytes\": 0, \"udp_recvspace_bytes\": 0, "
            "\"default_rcvbuf_bytes\": 0, \"default_sndbuf_bytes\": 0, \"udp_in_errors\": 0, \"udp_rcvbuf_drops\": 0, "
            "\"perf_cores\": 0, \"efficiency_cores\": 0, \"thermal_pressure\": 0, \"low_power_mode\": false, "
            "\"audio_workgroup_supported\": false, \"sip_status\": \"unknown\", \"firewall_status\": \"unknown\", "
            "\"tcc_audio_status\": \"unknown\", \"win_timer_min_ms\": 0, \"win_timer_max_ms\": 0, "
            "\"win_timer_current_100ns\": 0, \"win_power_scheme\": \"\", \"mmcss_pro_audio_ok\": false, "
            "\"primary_nic\": \"\", \"primary_ipv4\": \"\", \"primary_netmask\": \"\", \"nic_mtu\": 0, "
            "\"nic_speed_mbps\": -1, \"nic_duplex\": \"unknown\", \"nic_eee_enabled\": false, "
            "\"nic_link_local\": false, \"route_topology\": \"unknown\", \"daw_udp_block_rules\": []}");
  // The quote inside the first rule has to be escaped, and the expected end "]}" keeps this list
  // as the last member.
  a.daw_udp_block_rules = {"a\"b", "c"};
  const std::string json = kel::driver::write_host_os_audit_json(a);
  EXPECT_NE(json.find("\"daw_udp_block_rules\": [\"a\\\"b\", \"c\"]}"), std::string::npos) << json;
}

// Without socket buffer sizes the interface part is left out altogether: the address would match
// veth1, as in the route table, yet the name stays empty and the route unknown.
TEST(HostOsAudit, NoSocketLeavesTheInterfaceFactsOut) {
  kel::test::TempDir dir;
  auto s = audit_sources(dir.path());
  s.default_udp_buffers = [] { return std::optional<std::pair<uint32_t, uint32_t>>(); };
  const kel::driver::HostOsAudit a = kel::driver::collect_host_os_audit("10.77.0.2", s);
  EXPECT_EQ(a.primary_nic, "");
  EXPECT_EQ(a.route_topology, "unknown");
}

}  // namespace
