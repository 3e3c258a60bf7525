/*
 * Builds the panel's status document from replaceable sources and compares the JSON it gives. Each
 * test starts from sources where nothing answers, replaces the few that matter and reads single
 * members back out of the text. The driver part can be filled from the IPC reply, the telemetry
 * page or the audio device list, and the stagebox part from HTTP replies of the chosen box. What
 * no source supplies must appear as a fixed fallback, so the panel finds the same members in every
 * state.
 */
#include "observation/driver_status_document.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/observation/interface_record_fixture.h"

namespace {

// Page ages are counted back from this fixed instant, which keeps the freshness limits exact
// however slowly the test runs.
constexpr int64_t kStatusNowMs = 1'800'000'000'000;

// Sources with nothing answering: no driver, no page, no device, no box, 16 GiB, no interface.
kel::driver::DriverStatusSources quiet_status_sources() {
  kel::driver::DriverStatusSources s;
  s.load_config = [] { return kel::driver::DriverConfig{}; };
  s.config_path = [] { return std::string("/home/u/.config/KelvaneAudio/driver_config.json"); };
  s.find_log = [] { return std::string("/tmp/KelvaneAudio.log"); };
  s.active_client = [](const std::string&) { return std::string("None / Idle"); };
  s.io_frames = [](const std::string&) { return 0u; };
  s.system_info = [] {
    kel::platform::SystemInfo info;
    info.cpu_model = "Test CPU";
    info.cpu_threads = 8;
    info.memory_bytes = 16ull << 30;
    info.os_name = "Linux";
    info.os_release = "6.1.0";
    info.machine = "x86_64";
    return info;
  };
  s.interfaces = [] { return std::vector<kel::platform::net::InterfaceAddressRecord>{}; };
  // Larger than the fallback of 1500, so the two can be told apart. With no interface to choose,
  // the document must still show 1500.
  s.interface_mtu = [](const std::string&) { return 9000u; };
  s.driver_ipc = [] { return std::string(); };
  // Returning false means there is no page, and the snapshot is left unfilled.
  s.read_page = [](kel::driver::TelemetrySnapshot&) { return false; };
  s.wall_clock_ms = [] { return kStatusNowMs; };
  s.audio_devices = [] { return std::vector<kel::driver::CoreAudioDeviceInfo>{}; };
  s.boxes = [] { return std::vector<kel::BeaconPeer>{}; };
  // An empty optional stands for a failed connection. That differs from an empty string, which is
  // a box that accepted the connection but sent nothing.
  s.box_get = [](const std::string&, std::string_view, int, int, size_t) { return std::optional<std::string>(); };
  return s;
}

// The text of one member ("key":value) of the document, the value up to the next comma or brace
// outside quotes.
std::string status_member(const std::string& doc, const std::string& object, const std::string& key) {
  const size_t obj = doc.find("\"" + object + "\":{");
  if (obj == std::string::npos) return "<no object>";
  // Starting at the object lets a key that occurs in several of them, such as "online" or
  // "ptp_drift_ppb", be read from the right one.
  const size_t at = doc.find("\"" + key + "\":", obj);
  if (at == std::string::npos) return "<no key>";
  // Steps over the key, its two quotes and the colon: for mtu that is 3 + 3 = 6 characters.
  size_t i = at + key.size() + 3;
  const size_t begin = i;
  bool quoted = false;
  for (; i < doc.size(); ++i) {
    // The character after a backslash is skipped as well, so an escaped quote inside a name does
    // not count as the end of the string.
    if (doc[i] == '\\' && quoted) {
      ++i;
      continue;
    }
    // The quotes stay in the returned text, which is why expected strings in the tables are
    // written as "\"m1\"" and numbers are not.
    if (doc[i] == '"') quoted = !quoted;
    if (!quoted && (doc[i] == ',' || doc[i] == '}')) break;
  }
  return doc.substr(begin, i - begin);
}

// A complete HTTP reply, headers included, since the status line is part of what is judged. The
// drift of -4294967297 is -(2^32 + 1), chosen to lie outside 32 bits.
const char* kUltraliteTelemetry =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
    "{\"ok\":true,\"node_id\":\"box-a\",\"audio_device\":\"hw:UltraLiteMk3,0\",\"alsa_channels_in\":18,"
    "\"alsa_channels_out\":14,\"cpu_load\":0.25,\"cpu_temp_c\":51.5,\"capture_fps\":1500,\"alsa_xruns\":0,"
    "\"read_errors\":0,\"hw_crc_errors\":0,\"link_flaps\":0,\"network_speed_mbps\":1000,\"link_duplex\":1,"
    "\"ptp_lock_state\":2,\"ptp_offset_ns\":-120,\"ptp_drift_ppb\":-4294967297,\"alsa_open\":true,"
    "\"latency_mode\":\"low\",\"period_frames\":0}";

TEST(DriverStatusDocument, NothingAnsweringStillGivesEveryFallback) {
  const std::string doc = kel::driver::build_driver_status_json(quiet_status_sources());
  // Comparing the whole text also fixes the order of the members and the way numbers are written,
  // so a new or moved member has to be entered here. The three bytes in net_interface are a dash
  // in UTF-8. An offline box still shows link speed 1000 and full duplex, but an unknown
  // temperature is -1 and unknown model values are null.
  EXPECT_EQ(doc,
            "{\"ok\":true,\"host\":{\"os\":\"Linux\",\"arch\":\"x86_64\",\"audio_subsystem\":\"CoreAudio HAL\","
            "\"config_path\":\"/home/u/.config/KelvaneAudio/driver_config.json\",\"log_path\":\"/tmp/KelvaneAudio.log\","
            "\"active_client\":\"None / Idle\",\"cpu_model\":\"Test CPU\",\"cpu_cores\":8,\"ram_gb\":16,"
            "\"os_version\":\"Linux 6.1.0\",\"net_interface\":\"\xE2\x80\x94\",\"net_ip\":\"127.0.0.1\",\"net_mtu\":1500},"
            "\"driver\":{\"online\":false,\"device_name\":\"KelvaneAudio Audio (Console Bus)\","
            "\"clock_source\":\"PTP IEEE 1588\",\"sample_rate\":48000,\"buffer_size\":64,\"channels\":80,\"mtu\":1500,"
            "\"ptp_synced\":false,\"ptp_drift_ppb\":0,\"domain_rate_ppb\":0,\"domain_rate_usable\":false,"
            "\"tx_packets\":0,\"rx_packets\":0,\"underruns\":0,\"overruns\":0,\"send_errors\":0,"
            "\"active_master_id\":\"\"},"
            "\"stagebox\":{\"online\":false,\"hardware_suitable\":false,\"stability_rating\":\"Offline\","
            "\"cpu_load\":0,\"cpu_temp_c\":-1,\"audio_device\":\"\",\"capture_fps\":0,\"alsa_xruns\":0,"
            "\"read_errors\":0,\"hw_crc_errors\":0,\"link_flaps\":0,\"network_speed_mbps\":1000,\"link_duplex\":1,"
            "\"ptp_lock_state\":0,\"ptp_offset_ns\":0,\"ptp_drift_ppb\":0,\"alsa_open\":false,\"ip\":\"\","
            "\"port\":5106,\"node_id\":\"\",\"channels_in\":0,\"channels_out\":0,\"latency_mode\":\"low\","
            "\"model_rtl_known\":false,\"model_rtl_ms\":null,\"playout_depth_frames\":null,"
            "\"return_state\":\"idle\"}}");
}

TEST(DriverStatusDocument, IpcReplyTable) {
  struct Case {
    const char* name;
    std::string reply;
    std::map<std::string, std::string> want;
  };
  // Any non-empty reply makes the driver online. The frames of a packet become buffer_size, and
  // the one rate is shown as both ptp_drift_ppb and domain_rate_ppb. Zero channels fall back to 80
  // and missing frames to 64. JSON has no form for nan, so it must come out as 0.
  const Case cases[] = {
      {"full reply",
       "{\"tx_packets\":10,\"rx_packets\":11,\"underruns\":2,\"overruns\":3,\"send_errors\":4,\"channels\":64,"
       "\"frames_per_packet\":128,\"ptp_synced\":true,\"domain_rate_ppb\":12.5,\"domain_rate_usable\":true,"
       "\"cluster\":{\"server_active\":true,\"active_master_id\":\"m1\",\"worker_count\":0}}",
       {{"online", "true"}, {"tx_packets", "10"}, {"rx_packets", "11"}, {"overruns", "3"}, {"channels", "64"},
        {"buffer_size", "128"}, {"ptp_synced", "true"}, {"ptp_drift_ppb", "12.5"}, {"domain_rate_ppb", "12.5"},
        {"domain_rate_usable", "true"}, {"active_master_id", "\"m1\""}}},
      {"no frames and zero channels", "{\"channels\":0,\"ptp_synced\":false}",
       {{"online", "true"}, {"buffer_size", "64"}, {"channels", "80"}, {"ptp_synced", "false"}}},
      {"non-finite drift", "{\"domain_rate_ppb\":nan}", {{"ptp_drift_ppb", "0"}}},
  };
  for (const Case& c : cases) {
    auto s = quiet_status_sources();
    // The capture by reference is sound because the document is built inside the same loop round.
    s.driver_ipc = [&] { return c.reply; };
    const std::string doc = kel::driver::build_driver_status_json(s);
    for (const auto& [key, value] : c.want) EXPECT_EQ(status_member(doc, "driver", key), value) << c.name << " " << key;
  }
}

TEST(DriverStatusDocument, TelemetryPageFreshnessTable) {
  struct Case {
    const char* name;
    int64_t age_ms;
    uint32_t io_active;
    bool used;
  };
  // The limit of 5000 ms is inclusive and holds in both directions, as the page's clock may run
  // ahead of the reader's. A page without active IO is ignored even at age 0.
  const Case cases[] = {
      {"5000 ms old", 5000, 1, true},
      {"5001 ms old", 5001, 1, false},
      {"5001 ms in the future", -5001, 1, false},
      {"5000 ms in the future", -5000, 1, true},
      {"io inactive", 0, 0, false},
  };
  for (const Case& c : cases) {
    auto s = quiet_status_sources();
    s.read_page = [&](kel::driver::TelemetrySnapshot& page) {
      page = kel::driver::TelemetrySnapshot{};
      page.io_active = c.io_active;
      // A negative age puts the stamp ahead of now: -5001 gives 1800000000000 + 5001.
      page.wall_ms = static_cast<uint64_t>(kStatusNowMs - c.age_ms);
      kel::driver::TelemetrySnapshot::set_text(page.device_name, "Kelvane \"Stagebox\" 1");
      // A rate of 0 means not known, and the document shows 48000 instead.
      page.sample_rate = 0;
      page.buffer_frames = 32;
      // With 18 inputs and 14 outputs the single channel figure is 18.
      page.in_channels = 18;
      page.out_channels = 14;
      page.tx_slices_sent = 100;
      page.io_cycles = 200;
      // Two pairs are added together: skips 1 + rebases 2 give 3 underruns, and encode errors 3 +
      // slice drops 4 give 7 send errors. Distinct numbers reveal a field that was left out or
      // swapped.
      page.host_skips_in = 1;
      page.underrun_rebases = 2;
      page.tx_encode_errors = 3;
      page.tx_slice_drops = 4;
      // The page holds parts per million and the document parts per billion, so 1.5 becomes 1500.
      page.discipline_ppm = 1.5;
      page.rate_usable = 1;
      return true;
    };
    const std::string doc = kel::driver::build_driver_status_json(s);
    EXPECT_EQ(status_member(doc, "driver", "online"), c.used ? "true" : "false") << c.name;
    // A page that is too old or idle must not put the driver online, and its other fields have no
    // values to compare.
    if (!c.used) continue;
    EXPECT_EQ(status_member(doc, "driver", "device_name"), "\"Kelvane \\\"Stagebox\\\" 1\"");
    EXPECT_EQ(status_member(doc, "driver", "sample_rate"), "48000");
    EXPECT_EQ(status_member(doc, "driver", "buffer_size"), "32");
    EXPECT_EQ(status_member(doc, "driver", "channels"), "18");
    EXPECT_EQ(status_member(doc, "driver", "tx_packets"), "100");
    EXPECT_EQ(status_member(doc, "driver", "rx_packets"), "200");
    EXPECT_EQ(status_member(doc, "driver", "underruns"), "3");
    EXPECT_EQ(status_member(doc, "driver", "send_errors"), "7");
    EXPECT_EQ(status_member(doc, "driver", "ptp_drift_ppb"), "1500");
    EXPECT_EQ(status_member(doc, "driver", "ptp_synced"), "true");
  }
}

TEST(DriverStatusDocument, PlayoutDepthOnlyFromAFreshPageOfTheBoxAsked) {
  struct Case {
    const char* name;
    int64_t age_ms;
    const char* page_box;
    uint32_t setpoint;
    bool ipc_answers;
    std::string want;
  };
  // The depth belongs to one box, so the page counts if its address equals the configured one. An
  // answering IPC port must not stop the page from being read. A setpoint of 0 means none yet and
  // becomes null, since 0 would look like a real depth.
  const Case cases[] = {
      {"fresh page of this box", 100, "10.77.0.2", 96, false, "96"},
      {"also while the IPC port answers", 100, "10.77.0.2", 96, true, "96"},
      {"page of another box", 100, "10.77.0.3", 96, false, "null"},
      {"stale page", 6000, "10.77.0.2", 96, false, "null"},
      {"no setpoint yet", 100, "10.77.0.2", 0, false, "null"},
  };
  for (const Case& c : cases) {
    auto s = quiet_status_sources();
    // A configured address settles which box is asked, without any discovery.
    s.load_config = [] {
      kel::driver::DriverConfig config;
      config.stagebox_ip = "10.77.0.2";
      return config;
    };
    if (c.ipc_answers) s.driver_ipc = [] { return std::string("{\"tx_packets\":1}"); };
    s.read_page = [&](kel::driver::TelemetrySnapshot& page) {
      page = kel::driver::TelemetrySnapshot{};
      page.io_active = 1;
      page.wall_ms = static_cast<uint64_t>(kStatusNowMs - c.age_ms);
      kel::driver::TelemetrySnapshot::set_text(page.stagebox_ip, c.page_box);
      page.ring_setpoint_frames = c.setpoint;
      return true;
    };
    // The box itself gives no answer in this test, so the depth comes from the driver's page alone
    // and does not need an online box.
    EXPECT_EQ(status_member(kel::driver::build_driver_status_json(s), "stagebox", "playout_depth_frames"), c.want)
        << c.name;
  }
}

TEST(DriverStatusDocument, RunningStageboxDeviceWithoutChannelsCounts14) {
  auto s = quiet_status_sources();
  s.audio_devices = [] {
    // The second entry is the one that counts, so the rate is 96000 and not 44100. Its channel
    // counts are both 0, and the document then shows 14, not the 80 used when no device is found.
    return std::vector<kel::driver::CoreAudioDeviceInfo>{{false, "Kelvane Other", 44100, 2, 2},
                                                          {true, "Kelvane Stagebox 1", 96000, 0, 0}};
  };
  // Neither the IPC port nor the page answers here, so the buffer size is taken from the log.
  s.io_frames = [](const std::string&) { return 256u; };
  const std::string doc = kel::driver::build_driver_status_json(s);
  EXPECT_EQ(status_member(doc, "driver", "online"), "true");
  EXPECT_EQ(status_member(doc, "driver", "channels"), "14");
  EXPECT_EQ(status_member(doc, "driver", "sample_rate"), "96000");
  EXPECT_EQ(status_member(doc, "driver", "buffer_size"), "256");
  EXPECT_EQ(status_member(doc, "driver", "ptp_synced"), "true");
  EXPECT_EQ(status_member(doc, "driver", "clock_source"), "\"MOTU Hardware Clock (96 kHz Direct)\"");
}

TEST(DriverStatusDocument, BoxRepliesTable) {
  struct Case {
    const char* name;
    std::optional<std::string> telemetry;
    std::optional<std::string> health;
    std::map<std::string, std::string> want;
  };
  const std::string speed100 = [] {
    std::string t = kUltraliteTelemetry;
    // The text searched for is 25 characters long, and the count must match it or a digit is left
    // behind. If the telemetry text changes so that it is not found, replace() throws and the test
    // fails loudly.
    t.replace(t.find("\"network_speed_mbps\":1000"), 25, "\"network_speed_mbps\":100");
    return t;
  }();
  // Telemetry is asked first. The 404 has "200 OK" in its body, which must not pass for success;
  // the health reply then puts the box online, but without figures to rate it stays degraded. A
  // link of 100 also degrades it, while a missing speed counts as 1000 and does not. The drift of
  // -4294967297 appears as -1, its low 32 bits.
  const Case cases[] = {
      {"telemetry", std::string(kUltraliteTelemetry), std::nullopt,
       {{"online", "true"}, {"hardware_suitable", "true"}, {"stability_rating", "\"Verified (100% Stable)\""},
        {"node_id", "\"box-a\""}, {"cpu_temp_c", "51.5"}, {"channels_in", "18"}, {"ptp_offset_ns", "-120"},
        {"ptp_drift_ppb", "-1"}, {"alsa_open", "true"}, {"model_rtl_known", "true"}, {"model_rtl_ms", "10.4375"}}},
      {"speed 100", speed100, std::nullopt,
       {{"hardware_suitable", "false"}, {"stability_rating", "\"Degraded / Warnings\""}}},
      {"no speed counts as 1000", std::string("HTTP/1.1 200 OK\r\n\r\n{\"node_id\":\"b\"}"), std::nullopt,
       {{"network_speed_mbps", "1000"}, {"hardware_suitable", "true"}, {"model_rtl_known", "false"}}},
      {"404 then health 200", std::string("HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"200 OK\"}"),
       std::string("HTTP/1.1 200 OK\r\n\r\n{\"node_id\":\"hb\"}"),
       {{"online", "true"}, {"hardware_suitable", "false"}, {"stability_rating", "\"Degraded / Warnings\""},
        {"node_id", "\"hb\""}, {"network_speed_mbps", "1000"}, {"link_duplex", "1"}, {"cpu_temp_c", "-1"}}},
      {"silent telemetry then health fails", std::string(), std::nullopt, {{"online", "false"}}},
      {"no connection", std::nullopt, std::string("HTTP/1.1 200 OK\r\n\r\n{}"), {{"online", "false"}}},
  };
  for (const Case& c : cases) {
    auto s = quiet_status_sources();
    s.load_config = [] {
      kel::driver::DriverConfig config;
      config.stagebox_ip = "10.77.0.2";
      return config;
    };
    int health_calls = 0;
    // Any path but the telemetry one is counted as the health request.
    s.box_get = [&](const std::string& ip, std::string_view path, int, int, size_t) -> std::optional<std::string> {
      EXPECT_EQ(ip, "10.77.0.2");
      if (path == "/api/v1/telemetry") return c.telemetry;
      ++health_calls;
      return c.health;
    };
    const std::string doc = kel::driver::build_driver_status_json(s);
    for (const auto& [key, value] : c.want) EXPECT_EQ(status_member(doc, "stagebox", key), value) << c.name << " " << key;
    // The address is shown in every row, also for an offline box, so the user can see which one
    // was tried.
    EXPECT_EQ(status_member(doc, "stagebox", "ip"), "\"10.77.0.2\"");
    // A failed connection must end the attempt: a second request to an absent box would just cost
    // another timeout. The last row offers a good health reply to prove it is not asked for.
    if (!c.telemetry) {
      EXPECT_EQ(health_calls, 0) << c.name;
    }
  }
}

TEST(DriverStatusDocument, AutoWithoutBoxesMakesNoConnection) {
  auto s = quiet_status_sources();
  int calls = 0;
  s.box_get = [&](const std::string&, std::string_view, int, int, size_t) {
    ++calls;
    return std::optional<std::string>();
  };
  const std::string doc = kel::driver::build_driver_status_json(s);
  // With no address configured and no box discovered there is no target, so not a single request
  // may be made while the panel waits for its status.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(status_member(doc, "stagebox", "ip"), "\"\"");
}

TEST(DriverStatusDocument, BoxChoicePrefersTheConfiguredNode) {
  kel::driver::DriverConfig config;
  std::vector<kel::BeaconPeer> boxes(2);
  boxes[0].name = "a";
  boxes[0].ip = "10.0.0.1";
  boxes[1].name = "b";
  boxes[1].ip = "10.0.0.2";
  // No node is configured yet, so the first box in the list is taken.
  EXPECT_EQ(kel::driver::panel_status_box_ip(config, boxes), "10.0.0.1");
  config.stagebox_node = "b";
  EXPECT_EQ(kel::driver::panel_status_box_ip(config, boxes), "10.0.0.2");
  // A configured node that is not among the boxes falls back to the first one instead of giving no
  // address.
  config.stagebox_node = "c";
  EXPECT_EQ(kel::driver::panel_status_box_ip(config, boxes), "10.0.0.1");
  EXPECT_EQ(kel::driver::panel_status_box_ip(config, {}), "");
}

TEST(DriverStatusDocument, HostValuesTable) {
  auto s = quiet_status_sources();
  s.system_info = [] {
    kel::platform::SystemInfo info;
    // 17.25 is exact in binary, so the tie is real: the document rounds it up to 17.3, where
    // formatting to one decimal with ties to even would give 17.2.
    info.memory_bytes = static_cast<uint64_t>(17.25 * 1073741824.0);
    return info;
  };
  s.interfaces = [] {
    // The order is deliberate: br0 stands behind three usable interfaces and has to be preferred
    // over them, while eth1 in the same address range comes after it and must not replace it.
    return std::vector<kel::platform::net::InterfaceAddressRecord>{
        kel::test::ipv4_interface_record("lo", "127.0.0.1", nullptr, kel::platform::net::kInterfaceLoopback),
        kel::test::ipv4_interface_record("wlan0", "10.1.1.5"), kel::test::ipv4_interface_record("eth0", "10.0.0.5"),
        kel::test::ipv4_interface_record("enp3s0", "10.0.1.5"), kel::test::ipv4_interface_record("br0", "192.168.10.7"),
        kel::test::ipv4_interface_record("eth1", "192.168.10.9")};
  };
  std::string mtu_asked;
  s.interface_mtu = [&](const std::string& name) {
    mtu_asked = name;
    // 0 means the size could not be found out, and the document falls back to 1500.
    return 0u;
  };
  std::string doc = kel::driver::build_driver_status_json(s);
  EXPECT_EQ(status_member(doc, "host", "ram_gb"), "17.3");
  // The fields not set above exercise the fallbacks: a default model name, at least one core, and
  // a system name without a trailing blank when there is no release.
  EXPECT_EQ(status_member(doc, "host", "cpu_model"), "\"Intel Processor\"");
  EXPECT_EQ(status_member(doc, "host", "cpu_cores"), "1");
  EXPECT_EQ(status_member(doc, "host", "os_version"), "\"Linux\"");
  EXPECT_EQ(status_member(doc, "host", "net_interface"), "\"br0\"");
  EXPECT_EQ(status_member(doc, "host", "net_ip"), "\"192.168.10.7\"");
  EXPECT_EQ(status_member(doc, "host", "net_mtu"), "1500");
  // The size must be asked for the chosen interface, not for the first one in the list.
  EXPECT_EQ(mtu_asked, "br0");

  s.interfaces = [] {
    // Wireless stands first here, so choosing eth0 shows that a wired name is preferred whatever
    // the order.
    return std::vector<kel::platform::net::InterfaceAddressRecord>{kel::test::ipv4_interface_record("wlan0", "10.1.1.5"),
                                                                   kel::test::ipv4_interface_record("eth0", "10.0.0.5")};
  };
  s.interface_mtu = [](const std::string&) { return 9000u; };
  doc = kel::driver::build_driver_status_json(s);
  EXPECT_EQ(status_member(doc, "host", "net_interface"), "\"eth0\"");
  EXPECT_EQ(status_member(doc, "host", "net_mtu"), "9000");
}

TEST(DriverStatusDocument, NamesAreEscaped) {
  auto s = quiet_status_sources();
  s.active_client = [](const std::string&) { return std::string("a\"b\\c\td"); };
  const std::string doc = kel::driver::build_driver_status_json(s);
  // The quote and the backslash each gain a backslash and the tab becomes \t. Left raw, they would
  // end the string early or make the document invalid JSON.
  EXPECT_EQ(status_member(doc, "host", "active_client"), "\"a\\\"b\\\\c\\td\"");
}

TEST(DriverStatusDocument, StatusLineDecidesAnAnswer) {
  EXPECT_TRUE(kel::driver::http_status_line_is_ok("HTTP/1.1 200 OK\r\n\r\n"));
  // The reason phrase after the code may be absent.
  EXPECT_TRUE(kel::driver::http_status_line_is_ok("HTTP/1.0 200\r\n"));
  // A later header holding "200 OK" must not count, so the test stops at the first line.
  EXPECT_FALSE(kel::driver::http_status_line_is_ok("HTTP/1.1 404 Not Found\r\nX: 200 OK\r\n\r\n"));
  // The code has to end after three digits; a plain prefix match would accept 2000.
  EXPECT_FALSE(kel::driver::http_status_line_is_ok("HTTP/1.1 2000 OK\r\n"));
  // Without the protocol name in front this is not a status line at all.
  EXPECT_FALSE(kel::driver::http_status_line_is_ok("200 OK"));
  EXPECT_FALSE(kel::driver::http_status_line_is_ok(""));
}

}  // namespace
