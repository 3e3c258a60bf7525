/*
 * Checks the box's HTTP side without a socket: the telemetry JSON built from a report, the reply
 * text for a request line, and the parsing of fault options. The helpers supply parsed options and
 * a filled report; the service takes the options when built and the report through publish(), then
 * turns request text into a reply and hands back any scripted fault that applies.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kel-box-emu/box_http_service.h"
#include "tools/kel-box-emu/box_options.h"
#include "tools/kel-box-emu/box_telemetry_json.h"

namespace kel::boxemu {
namespace {

BoxOptions box_http_options(std::vector<const char*> args) {
  BoxOptions options;
  bool help = false;
  std::string error;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(parse_box_options(int(args.size()), args.data(), &options, &help, &error)) << error;
  return options;
}

BoxReport box_http_report() {
  BoxReport r;
  // The quotes in the name make the tests show that it is escaped in JSON.
  r.name = "box-\"a\"";
  r.model = "UltraLiteMk3";
  r.card = "MOTU UltraLite-mk3";
  r.rate = 48000;
  r.inputs = 18;
  r.outputs = 14;
  r.frames = 64;
  r.low_latency = true;
  r.owner.state = 1;
  // Kept in network byte order, as the telemetry turns it into dotted text.
  r.owner.address = htonl(0x0A4D0001);  // 10.77.0.1
  r.owner.port = 40000;
  r.counters.capture_datagrams = 123;
  r.playback.datagrams = 456;
  return r;
}

TEST(BoxHttp, TelemetryCarriesTheKeysTheHostReads) {
  const BoxOptions options = box_http_options({});
  const std::string t = box_telemetry_json(box_http_report(), options);
  // Some values are derived: capture_fps is 48000 / 64 = 750 blocks a second, and audio_device is
  // built from the model name. packets_sent and packets_received come from the report's capture
  // and playback datagram counts.
  for (const char* key :
       {"\"ok\":true", "\"node_id\":\"box-\\\"a\\\"\"", "\"audio_device\":\"hw:UltraLiteMk3,0\"",
        "\"sample_rate\":48000", "\"supported_rate_mask\":10", "\"alsa_channels_in\":18", "\"alsa_channels_out\":14",
        "\"alsa_open\":true", "\"capture_fps\":750", "\"latency_mode\":\"low\"", "\"return_owner_ip\":\"10.77.0.1\"",
        "\"packets_sent\":123", "\"packets_received\":456", "\"network_speed_mbps\":1000", "\"link_duplex\":1",
        "\"hw_crc_errors\":0", "\"link_flaps\":0", "\"alsa_xruns\":0", "\"read_errors\":0", "\"cpu_temp_c\":45.5",
        "\"build_stamp\":\"kel-box-emu\""})
    EXPECT_NE(t.find(key), std::string::npos) << key << " in " << t;
  EXPECT_EQ(t.find("period_frames"), std::string::npos);  // the box leaves its period unsaid
}

TEST(BoxHttp, RepliesAndScriptedFaultsPerPath) {
  const BoxOptions options = box_http_options(
      {"--http-fault", "/api/v1/telemetry=404", "--http-fault", "/api/v1/card=silent", "--card-summary", "works"});
  BoxHttpService service(options);
  // The name in the replies comes from this report, so it has to be published before the requests.
  service.publish(box_http_report());
  const HttpFault* fault = nullptr;
  std::string reply = service.reply_for("GET /api/v1/telemetry HTTP/1.1\r\nHost: x\r\n\r\n", &fault);
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
  // The query is left out when the path is matched, so this still reaches the health document.
  reply = service.reply_for("GET /api/v1/health?x=1 HTTP/1.1\r\n\r\n", &fault);
  EXPECT_EQ(fault, nullptr);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(reply.find("\r\n\r\n{\"ok\":true,\"node_id\":\"box-\\\"a\\\"\"}"), std::string::npos) << reply;
  reply = service.reply_for("GET /api/v1/card HTTP/1.1\r\n\r\n", &fault);
  // A silent fault still yields the full reply text; the fault pointer is what tells the caller to
  // hold it back. It is dereferenced next, hence ASSERT.
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->kind, HttpFault::Kind::kSilent);
  EXPECT_NE(reply.find("\"verdict\":{\"summary\":\"works\",\"profile\":\"known\""), std::string::npos) << reply;
  reply = service.reply_for("GET /nothing HTTP/1.1\r\n\r\n", &fault);
  EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u);
  // Text that is no request line gets 400, while a well-formed request for an unknown path gets
  // 404.
  reply = service.reply_for("garbage", &fault);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u);
}

TEST(BoxHttp, FaultOptionsTable) {
  struct Case {
    const char* text;
    bool ok;
    HttpFault::Kind kind;
    uint16_t status;
  };
  const Case cases[] = {
      {"/api/v1/health=503", true, HttpFault::Kind::kStatus, 503},
      {"/api/v1/health=trickle", true, HttpFault::Kind::kTrickle, 500},
      {"/api/v1/telemetry=oversize", true, HttpFault::Kind::kOversize, 500},
      {"/api/v1/health=99", false, HttpFault::Kind::kStatus, 0},
      {"api=404", false, HttpFault::Kind::kStatus, 0},
      {"/api/v1/health", false, HttpFault::Kind::kStatus, 0},
  };
  for (const Case& c : cases) {
    std::vector<const char*> args = {"--http-fault", c.text};
    // Fresh for each case, so the size check below sees only that case's fault.
    BoxOptions options;
    bool help = false;
    std::string error;
    const bool ok = parse_box_options(int(args.size()), args.data(), &options, &help, &error);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!ok || !c.ok) continue;
    ASSERT_EQ(options.http_faults.size(), 1u);
    EXPECT_EQ(options.http_faults[0].kind, c.kind) << c.text;
    // The status matters only for kStatus; the 500 in the trickle and oversize rows is not
    // compared.
    if (c.kind == HttpFault::Kind::kStatus) {
      EXPECT_EQ(options.http_faults[0].status, c.status);
    }
  }
  EXPECT_EQ(box_http_options({}).http_port, 5106);
}

}  // namespace
}  // namespace kel::boxemu
