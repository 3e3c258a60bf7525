/*
 * Runs request texts through answer_ipc_request against a fake bridge and checks the whole path:
 * the text is cut, matched to a command, handed to the bridge once and answered with telemetry
 * taken afterwards. The bridge parses the matched command again, so a request that matching leaves
 * unchanged can still move the port. Replies are compared byte for byte, which makes field order
 * and number format part of the check.
 */
#include "driver/bridge/ipc_command_match.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "driver/bridge/ipc_request_answer.h"
#include "tests/driver/bridge/ipc_fake_bridge.h"

namespace {

using kel::driver::answer_ipc_request;
using kel::driver::ipc_request_text;
using kel::driver::kIpcMaxRequestBytes;
using kel::driver::match_ipc_command;

constexpr uint16_t kConfiguredPort = 6130;
constexpr uint16_t kMovedPort = 7000;

// The reply of a bridge with every counter at zero, no beacon peers and this server port.
std::string zero_reply(uint16_t port) {
  return "{\"tx_packets\":0,\"rx_packets\":0,\"underruns\":0,\"overruns\":0,\"send_errors\":0,"
         "\"tx_peak\":0,\"push_peak\":0,\"channels\":0,\"frames_per_packet\":0,\"server_ip\":\"0.0.0.0\","
         "\"server_port\":" +
         std::to_string(port) +
         ",\"ptp_synced\":false,\"domain_rate_ppb\":0,\"domain_rate_usable\":false,\"rate_raw_ppb\":0,"
         "\"rate_spread\":0,\"rate_jitter_ns\":0,\"rate_points\":0,\"ptp_drift_ms\":0,\"jitter_buffer_size\":0,"
         "\"timeline_steps\":0,\"foreign_datagrams\":0,\"stray_datagrams\":0,\"non_finite_samples\":0,"
         "\"limited_samples\":0,\"cluster\":{\"server_active\":false,\"active_master_id\":\"\",\"worker_count\":0}}";
}

struct RequestCase {
  const char* name;
  std::string request;
  std::string command;  // what the handler is given
  uint16_t port_after;  // the bridge starts on kMovedPort, configured kConfiguredPort
};

// The explicit length keeps the bytes after an embedded NUL, which building from a plain C string
// would drop.
std::string text(const char* bytes, size_t length) { return std::string(bytes, length); }

// A recognised pattern is replaced by its short command and other text is passed on whole.
// "reset\n" becomes "reset", while "reset\n\n" stays as it is and still restores 6130, because the
// parser finds reset anywhere. The routing case shows the reverse: only "routing" is passed on, so
// the reset in its window value has no effect and 7000 stays. In the last case the filler leaves 8
// bytes, just enough for "set_port", so its number is cut off.
const RequestCase kCases[] = {
    {"TelemetryJson", "{\"cmd\":\"telemetry\"}\n", "{\"cmd\":\"telemetry\"}\n", kMovedPort},
    {"ResetJson", "{\"cmd\":\"reset\"}\n", "reset", kConfiguredPort},
    {"ResetBare", "reset", "reset", kConfiguredPort},
    {"ResetBareNewline", "reset\n", "reset", kConfiguredPort},
    {"ResetTwoNewlinesIsWholeText", "reset\n\n", "reset\n\n", kConfiguredPort},
    {"ResetOtherCase", "Reset", "Reset", kMovedPort},
    {"ResetDepthRestoresThroughWholeText", "{\"cmd\":\"reset_depth\"}", "{\"cmd\":\"reset_depth\"}", kConfiguredPort},
    {"ResetWithSpacedJson", "{\"cmd\": \"reset\"}", "{\"cmd\": \"reset\"}", kConfiguredPort},
    {"SetPortJson", "{\"cmd\":\"set_port 6140\"}\n", "{\"cmd\":\"set_port 6140\"}\n", 6140},
    {"SetPortBare", "set_port 6140", "set_port 6140", 6140},
    {"SetPortBareNewline", "set_port 6140\n", "set_port 6140\n", 6140},
    {"SetPortQuotesColonsSign", "set_port:\" +6141", "set_port:\" +6141", 6141},
    {"SetPortTabBeforeNumber", "set_port \t6142x", "set_port \t6142x", 6142},
    {"SetPortSeparateMember", "{\"cmd\":\"set_port\",\"port\":6140}", "{\"cmd\":\"set_port\",\"port\":6140}", kMovedPort},
    {"SetPortZero", "set_port 0", "set_port 0", kMovedPort},
    {"SetPortTooLarge", "set_port 65536", "set_port 65536", kMovedPort},
    {"SetPortNegative", "set_port -1", "set_port -1", kMovedPort},
    {"SetPortSeventyThousand", "set_port 70000", "set_port 70000", kMovedPort},
    {"SetPortOverflow", "set_port 99999999999999999999", "set_port 99999999999999999999", kMovedPort},
    {"SetPortWithoutNumber", "set_port", "set_port", kMovedPort},
    {"SetPortBeforeResetWins", "set_port x reset", "set_port x reset", kMovedPort},
    {"RoutingWithResetValue", "{\"cmd\":\"routing\",\"window\":\"reset\"}", "routing", kMovedPort},
    {"TestTone", "{\"cmd\":\"test_tone\",\"on\":true}", "test_tone", kMovedPort},
    {"ResetBeatsTestTone", "{\"cmd\":\"test_tone\"}{\"cmd\":\"reset\"}", "reset", kConfiguredPort},
    {"Status", "{\"cmd\":\"status\"}\n", "{\"cmd\":\"status\"}\n", kMovedPort},
    {"SetIp", "set_ip 10.0.0.5\n", "set_ip 10.0.0.5\n", kMovedPort},
    {"Garbage", text("\xff\xfe\x01garbage\x7f", 11), text("\xff\xfe\x01garbage\x7f", 11), kMovedPort},
    {"StopsAtNul", text("reset\0set_port 6140", 19), "reset", kConfiguredPort},
    {"OversizedCutBeforeReset", std::string(kIpcMaxRequestBytes, 'a') + "reset", std::string(kIpcMaxRequestBytes, 'a'),
     kMovedPort},
    {"OversizedCutInsideSetPort", std::string(kIpcMaxRequestBytes - 8, 'a') + "set_port 6150",
     std::string(kIpcMaxRequestBytes - 8, 'a') + "set_port", kMovedPort},
};

class IpcRequestTable : public testing::TestWithParam<RequestCase> {};

TEST_P(IpcRequestTable, PassesMatchedCommandAndRepliesWithTelemetryAfterIt) {
  const RequestCase& c = GetParam();
  kel::test::IpcFakeBridge bridge(kConfiguredPort);
  // Starting away from the configured port makes a restore visible: 6130 means reset took effect,
  // 7000 means nothing did.
  bridge.set_port(kMovedPort);

  const std::string reply = answer_ipc_request(c.request, bridge);

  // This has to stop the test on failure, since the next check reads the first element.
  ASSERT_EQ(bridge.commands().size(), 1u);
  EXPECT_EQ(bridge.commands()[0], c.command);
  EXPECT_EQ(bridge.port(), c.port_after);
  EXPECT_EQ(reply, zero_reply(c.port_after));
  // With exceptions turned off, bad JSON gives a discarded value that the next line can test.
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["server_port"].get<int>(), c.port_after);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, IpcRequestTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST(IpcRequestText, IsCutToTheReadLimitAndAtTheFirstNul) {
  EXPECT_EQ(ipc_request_text(std::string(2000, 'x')), std::string(kIpcMaxRequestBytes, 'x'));
  EXPECT_EQ(ipc_request_text(text("ab\0cd", 5)), "ab");
  // A NUL in front leaves an empty request, and the reset behind it is lost.
  EXPECT_EQ(ipc_request_text(text("\0reset", 6)), "");
  EXPECT_EQ(ipc_request_text("reset\n"), "reset\n");
}

TEST(IpcCommandMatch, PatternsAreExactAndCaseSensitive) {
  EXPECT_EQ(match_ipc_command("{\"CMD\":\"reset\"}"), "{\"CMD\":\"reset\"}");
  EXPECT_EQ(match_ipc_command("{\"cmd\":\"routing_x\"}"), "{\"cmd\":\"routing_x\"}");
  // The space before the brace does no harm here, whereas routing_x above fails because the name
  // must be followed by its closing quote.
  EXPECT_EQ(match_ipc_command("{\"cmd\":\"test_tone\" }"), "test_tone");
  EXPECT_EQ(match_ipc_command(" reset"), " reset");
  // A bare reset may be followed by one newline only; the carriage return makes it ordinary text.
  EXPECT_EQ(match_ipc_command("reset\r\n"), "reset\r\n");
  EXPECT_EQ(match_ipc_command(""), "");
}

}  // namespace
