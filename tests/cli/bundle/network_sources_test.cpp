// The bundle's box and mixer-server sources with scripted peers and fixed clocks, and the report
// store window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/bundle/mixer_bundle_sources.h"
#include "cli/bundle/stagebox_bundle_sources.h"
#include "tests/support/temp_dir.h"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;
using kel::driver::HttpReply;
using kel::test::ScopedEnv;

// A peer that answers from a table of path -> reply and records what was asked.
struct ScriptedPeer {
  std::map<std::string, std::optional<HttpReply>> replies;  // by path without the query
  std::vector<std::string> asked;                            // "METHOD host:port path timeout cap"
  // The lambdas hold this, so the ScriptedPeer must stay in place and outlive the BundlePeers it
  // returns. Calls made through them share one request log and one clock, which the tests can
  // inspect afterwards.
  BundlePeers peers() {
    BundlePeers p;
    p.request = [this](std::string_view method, const std::string& host, uint16_t port, std::string_view path,
                       int32_t timeout_ms, size_t cap) -> std::optional<HttpReply> {
      // Recorded before the lookup, so a request that gets no answer is in the list too, with its
      // query still on the path.
      asked.push_back(std::string(method) + " " + host + ":" + std::to_string(port) + " " + std::string(path) + " " +
                      std::to_string(timeout_ms) + " " + std::to_string(cap));
      // Without a question mark find gives npos and substr keeps the whole path. The probe request
      // "/api/v1/probe?mode=clock_anchor&t0=5000001000" is looked up as "/api/v1/probe".
      const std::string bare(path.substr(0, path.find('?')));
      const auto it = replies.find(bare);
      // A path with no entry gives nullopt, which stands for a peer that did not answer, so an
      // empty table makes a silent peer.
      return it == replies.end() ? std::nullopt : it->second;
    };
    // Each reading moves the clock on by 1000 ns and returns the new value: 5000001000 first, then
    // 5000002000. Expected times in the tests therefore also fix how many readings come before
    // them.
    p.steady_ns = [this] { return now_ns += 1000; };
    p.wall_ms = [] { return int64_t{1795705387045}; };  // 2026-11-26T15:03:07.045Z
    return p;
  }
  uint64_t now_ns = 5000000000;
};

// Puts status 200 on the body as it is, even an empty or non-JSON one, since several tests need a
// good status with a useless body.
HttpReply ok(const std::string& body) { return HttpReply{200, body}; }

class NetworkSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.temp_dir = dir_.path();
    // Becomes the last part of a stored file's name, as in
    // kel_card_passport_10_0_0_9.json.20261126-140307, while the name listed in sources stays
    // without it.
    c_.timestamp = "20261126-140307";
  }
  // Gives the path of the first source with this name, or an empty string when none was collected.
  std::string source(const std::string& name) const {
    for (const auto& [n, path] : c_.sources)
      if (n == name) return path;
    return {};
  }
  kel::test::TempDir dir_;
  BundleCollection c_;
};

TEST_F(NetworkSourcesTest, MixerDiagnosticsDocumentMatchesTheGoldenFile) {
  // The tzset call has to follow this change, because localtime_r need not read TZ again by
  // itself.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  ScopedEnv port("KEL_HTTP_PORT", "6111");
  ScriptedPeer mixer;
  // The replies differ in kind: an object, one with white space around it, plain text, an error
  // status, an array and an empty body, while get-pacing-status has no entry and stays unanswered.
  // The golden file pins what becomes of them.
  mixer.replies["/api/v1/system/get-dashboard-snapshot"] = ok("{\"version\":\"1.2.0\",\"built\":\"1.2.0+2026.11.20-abc123\"}");
  mixer.replies["/api/v1/system/get-system-stats"] = ok("\n  {\n    \"overbudget_count\": 2\n  }\n");
  mixer.replies["/api/v1/system/get-diagnostics"] = ok("not json");
  // This route is asked twice, first for the clock anchor and later as one of the document's
  // routes, and both requests get this same body.
  mixer.replies["/api/v1/diag/snapshot"] = ok("{\"box_rx_mono_ns\":7000,\"box_tx_mono_ns\":7600}");
  mixer.replies["/api/v1/system/get-glitch-diagnostics"] = HttpReply{500, "{\"ok\":false}"};
  mixer.replies["/api/v1/system/get-xrun-ledger"] = ok("[1,2,3]");
  mixer.replies["/api/v1/system/get-clock-slip"] = ok("");
  add_mixer_diagnostics(c_, mixer.peers());
  const std::string golden = kel::test::read_file(KEL_SOURCE_DIR "/tests/cli/bundle/golden/mixer_diagnostics.json");
  // An empty golden file would equal an empty result, and the comparison below would then prove
  // nothing.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(kel::test::read_file(source("mixer_diagnostics.json")), golden);
  // The stamp is taken from the dashboard's built field, not from the shorter version field next
  // to it.
  EXPECT_EQ(c_.meta.mixer_build_stamp, "1.2.0+2026.11.20-abc123");
  ASSERT_EQ(c_.anchors.size(), 1u);
  // The offset is the host midpoint less the peer's midpoint: (5000001000 + 5000002000) / 2 =
  // 5000001500 and (7000 + 7600) / 2 = 7300, which leaves 4999994200. The round trip is the plain
  // host interval of 1000 ns; the peer's own 600 ns are not taken off.
  EXPECT_EQ(c_.anchors[0],
            "{\"ip\":\"127.0.0.1:6111\",\"node_id\":\"kel-server\",\"host_t0_ns\":5000001000,\"host_t1_ns\":5000002000,"
            "\"box_rx_mono_ns\":7000,\"box_tx_mono_ns\":7600,\"rtt_ns\":1000,\"offset_ns\":4999994200}");
  // The snapshot first, then the eight routes with their caps, each at 250 ms.
  EXPECT_EQ(mixer.asked, (std::vector<std::string>{
                             "GET 127.0.0.1:6111 /api/v1/diag/snapshot 250 131072",
                             "GET 127.0.0.1:6111 /api/v1/system/get-dashboard-snapshot 250 65536",
                             "GET 127.0.0.1:6111 /api/v1/system/get-system-stats 250 131072",
                             "GET 127.0.0.1:6111 /api/v1/system/get-diagnostics 250 131072",
                             "GET 127.0.0.1:6111 /api/v1/diag/snapshot 250 131072",
                             "GET 127.0.0.1:6111 /api/v1/system/get-glitch-diagnostics 250 65536",
                             "GET 127.0.0.1:6111 /api/v1/system/get-xrun-ledger 250 131072",
                             "GET 127.0.0.1:6111 /api/v1/system/get-clock-slip 250 65536",
                             "GET 127.0.0.1:6111 /api/v1/system/get-pacing-status 250 65536",
                         }));
}

TEST_F(NetworkSourcesTest, MixerPortComesFromTheEnvironment) {
  struct Case {
    const char* http_port;
    const char* mixer_port;
    const char* expected;
  };
  // KEL_HTTP_PORT is tried first, then KEL_MIXER_HTTP_PORT, then the default 6110. A value is
  // passed over when it is unset, does not start with a number or lies outside the port range, so
  // 0, 70000 and -5 fall through. Trailing letters do no harm: 7001x gives 7001.
  const std::vector<Case> cases = {
      {"0", "6111", "6111"},         {"70000", "6111", "6111"}, {nullptr, "abc", "6110"},
      {"7001x", "6111", "7001"},     {"abc", nullptr, "6110"},  {nullptr, nullptr, "6110"},
      {"65535", nullptr, "65535"},   {"-5", "6112", "6112"},
  };
  for (const Case& c : cases) {
    ScopedEnv a("KEL_HTTP_PORT", c.http_port);
    ScopedEnv b("KEL_MIXER_HTTP_PORT", c.mixer_port);
    ScriptedPeer mixer;
    // Only the first request is looked at, so the peer may stay silent and the collection gets no
    // temp_dir.
    BundleCollection collection;
    add_mixer_diagnostics(collection, mixer.peers());
    ASSERT_FALSE(mixer.asked.empty());
    // The space after the port closes the match, so 6111 cannot pass for the start of a longer
    // number such as 61110.
    EXPECT_NE(mixer.asked[0].find(std::string("127.0.0.1:") + c.expected + " "), std::string::npos)
        << (c.http_port ? c.http_port : "unset") << " " << mixer.asked[0];
  }
}

TEST_F(NetworkSourcesTest, MixerThatGivesNoJsonIsSkipped) {
  ScriptedPeer mixer;
  mixer.replies["/api/v1/system/get-dashboard-snapshot"] = ok("plain text");
  // The body is valid JSON here; the 404 alone rules it out.
  mixer.replies["/api/v1/diag/snapshot"] = HttpReply{404, "{}"};
  add_mixer_diagnostics(c_, mixer.peers());
  EXPECT_TRUE(c_.sources.empty());
  // One entry stands for the whole document, not one for each route that failed.
  EXPECT_EQ(c_.meta.skipped, (std::vector<SkippedEntry>{{"mixer_diagnostics.json", "kel_server_unreachable"}}));
  EXPECT_EQ(c_.meta.mixer_build_stamp, "");
  EXPECT_TRUE(c_.anchors.empty());
}

TEST_F(NetworkSourcesTest, MixerSnapshotWithoutUsableTimesGivesNoAnchor) {
  // Zero, a missing field, a number given as text and an array in place of an object all count as
  // having no receive time.
  for (const char* snapshot : {"{\"box_rx_mono_ns\":0}", "{}", "{\"box_rx_mono_ns\":\"123\"}", "[1]"}) {
    ScriptedPeer mixer;
    mixer.replies["/api/v1/diag/snapshot"] = ok(snapshot);
    mixer.replies["/api/v1/system/get-dashboard-snapshot"] = ok("{\"built\":42}");
    // Each snapshot gets its own collection, because anchors and sources would otherwise add up
    // over the loop.
    BundleCollection c;
    c.temp_dir = dir_.path();
    add_mixer_diagnostics(c, mixer.peers());
    EXPECT_TRUE(c.anchors.empty()) << snapshot;
    // The dashboard reply is usable JSON, so the document is still written when the anchor cannot
    // be made.
    EXPECT_EQ(c.sources.size(), 1u) << snapshot;
    EXPECT_EQ(c.meta.mixer_build_stamp, "") << snapshot;  // a build stamp of another type counts as empty
  }
}

TEST_F(NetworkSourcesTest, BuildStampIsTakenOnlyAsText) {
  EXPECT_EQ(reply_build_stamp("{\"ok\":true,\"build_stamp\":\"1.0+2026.01.01-abc\",\"x\":1}"), "1.0+2026.01.01-abc");
  EXPECT_EQ(reply_build_stamp("{\"build_stamp\":123}"), "");
  EXPECT_EQ(reply_build_stamp("{\"build_stamp\":null}"), "");
  EXPECT_EQ(reply_build_stamp("{\"build_stamp\":{\"a\":1}}"), "");
  // Text cut off after the colon gives an empty stamp as well, so a caller sees no difference
  // between a broken reply and a missing stamp.
  EXPECT_EQ(reply_build_stamp("{\"build_stamp\":"), "");
  EXPECT_EQ(reply_build_stamp("{\"other\":1}"), "");
  EXPECT_EQ(bundle_box_key("192.168.1.20"), "192_168_1_20");
  // Replacement goes byte by byte: dash, colon and slash become one underscore each, and the two
  // UTF-8 bytes of the last letter become two more, which makes three at the end.
  EXPECT_EQ(bundle_box_key("box-1:80/\xc3\xa9"), "box_1_80___");
}

TEST(BundleBoxReplies, ReportNodeStampAndAnswerFromTheTwoReplies) {
  using Reply = std::optional<HttpReply>;
  // The event type and timestamp are filled in to show that neither reaches the result: every case
  // expects ondemand and an empty timestamp.
  const std::string logs = "{\"node_id\":\"box-1\",\"event_type\":\"crash\",\"timestamp\":\"2026-01-01T00:00:00Z\","
                           "\"stagebox_log\":\"l\\n\"}";
  const std::string telemetry = "{\"build_stamp\":\"b1\",\"cpu\":3}";
  // Without a usable node_id the name is "stagebox-" plus the address, and the bare name
  // "stagebox" counts as unusable. A reply adds content only with status 200, so the 503 and 404
  // pair leaves the report empty although both bodies are well formed.
  const struct {
    Reply logs;
    Reply telemetry;
    std::string node_id;
    std::string log;
    std::string sysinfo;
    std::string build_stamp;
    bool answered;
  } cases[] = {
      {std::nullopt, std::nullopt, "stagebox-10.0.0.9", "", "", "", false},
      {HttpReply{503, logs}, HttpReply{404, telemetry}, "stagebox-10.0.0.9", "", "", "", false},
      {HttpReply{200, logs}, std::nullopt, "box-1", "l\n", "", "", true},
      {std::nullopt, HttpReply{200, telemetry}, "stagebox-10.0.0.9", "", telemetry, "b1", true},
      {HttpReply{200, logs}, HttpReply{200, telemetry}, "box-1", "l\n", telemetry, "b1", true},
      // A generic node name, a body that is no report and a stamp that is no text.
      {HttpReply{200, "{\"node_id\":\"stagebox\"}"}, HttpReply{200, "{\"build_stamp\":7}"}, "stagebox-10.0.0.9", "",
       "{\"build_stamp\":7}", "", true},
      {HttpReply{200, "not json"}, HttpReply{500, telemetry}, "stagebox-10.0.0.9", "", "", "", true},
  };
  for (const auto& c : cases) {
    const BundleBoxReplies got = bundle_box_replies("10.0.0.9", c.logs, c.telemetry);
    EXPECT_EQ(got.report.node_id, c.node_id);
    EXPECT_EQ(got.report.stagebox_log, c.log);
    // The telemetry body is kept whole, as received, even when its build_stamp is not text.
    EXPECT_EQ(got.report.sysinfo, c.sysinfo);
    EXPECT_EQ(got.report.event_type, "ondemand");
    EXPECT_EQ(got.report.timestamp, "");
    EXPECT_EQ(got.build_stamp, c.build_stamp);
    // Status 200 from either route is enough, whatever the body, so the "not json" case still
    // counts as answered.
    EXPECT_EQ(got.answered, c.answered);
  }
}

TEST(MixerRouteBody, OnlyAnOkReplyThatLooksLikeJson) {
  // The NUL case passes its length: 7 bytes, the NUL and 5 more make 13. Without it std::string
  // would stop at the NUL and the case would turn into the plain object that is accepted above.
  const struct {
    std::optional<HttpReply> reply;
    std::optional<std::string> body;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {HttpReply{200, "{\"a\":1}"}, "{\"a\":1}"},
      {HttpReply{200, "[1,2]"}, "[1,2]"},
      {HttpReply{503, "{\"a\":1}"}, std::nullopt},
      {HttpReply{200, "busy"}, std::nullopt},
      {HttpReply{200, ""}, std::nullopt},
      // A NUL byte ends what a JSON parser reads: the body would break the document it joins.
      {HttpReply{200, std::string("{\"a\":1}\0{\"b\"}", 13)}, std::nullopt},
  };
  // An empty optional does not equal an empty string, so the 200 reply without a body has to give
  // nullopt and not an empty text.
  for (const auto& c : cases) EXPECT_EQ(mixer_route_body(c.reply), c.body) << (c.reply ? c.reply->body : "none");
}

TEST_F(NetworkSourcesTest, BoxRequestsFollowTheirOrderTimeoutsAndCaps) {
  ScriptedPeer box;
  // The logs route has no entry and goes unanswered, yet the later requests are still sent: one
  // silent route does not end the query.
  box.replies["/api/v1/telemetry"] = ok("{\"build_stamp\":\"b1\"}");
  box.replies["/api/v1/card"] = ok("{\"card\":1}");
  box.replies["/api/v1/diag"] = ok("");
  box.replies["/api/v1/mixer"] = HttpReply{503, "busy"};
  box.replies["/api/v1/probe"] = ok("{\"box_rx_mono_ns\":\"12\",\"box_mono_ns\":900,\"box_wall_iso\":7}");
  query_bundle_box(c_, "10.0.0.9", box.peers());
  // The t0 in the probe is the first clock reading, 5000001000, so nothing ahead of the probe may
  // read the steady clock.
  EXPECT_EQ(box.asked, (std::vector<std::string>{
                           "GET 10.0.0.9:5106 /api/v1/logs 3000 4194304",
                           "GET 10.0.0.9:5106 /api/v1/telemetry 1500 4194304",
                           "GET 10.0.0.9:5106 /api/v1/card 2500 262144",
                           "GET 10.0.0.9:5106 /api/v1/diag 2500 262144",
                           "GET 10.0.0.9:5106 /api/v1/mixer 2500 262144",
                           "POST 10.0.0.9:5106 /api/v1/probe?mode=clock_anchor&t0=5000001000 1000 4194304",
                       }));
  // The reason carries the status as received, so a 200 with an empty body is listed as http_200.
  // There is no entry for the box itself, which did answer on other routes.
  EXPECT_EQ(c_.meta.skipped, (std::vector<SkippedEntry>{{"stagebox_diag_10_0_0_9.json", "http_200"},
                                                        {"stagebox_mixer_10_0_0_9.json", "http_503"}}));
  EXPECT_EQ(kel::test::read_file(source("card_passport_10_0_0_9.json")), "{\"card\":1}");
  EXPECT_EQ(fs::path(source("card_passport_10_0_0_9.json")).filename(), "kel_card_passport_10_0_0_9.json.20261126-140307");
  // A text time counts as absent (rx falls back to box_mono_ns); a wall time that is no text is dropped.
  ASSERT_EQ(c_.anchors.size(), 1u);
  EXPECT_NE(c_.anchors[0].find("\"box_rx_mono_ns\":900,\"box_tx_mono_ns\":900"), std::string::npos) << c_.anchors[0];
  EXPECT_EQ(c_.anchors[0].find("box_wall_iso"), std::string::npos) << c_.anchors[0];
  ASSERT_EQ(c_.boxes.size(), 1u);
  // The name falls back to the address, because node_id comes from the logs reply and none
  // arrived.
  EXPECT_EQ(c_.boxes[0].node_id, "stagebox-10.0.0.9");
  EXPECT_EQ(c_.boxes[0].build_stamp, "b1");
}

TEST_F(NetworkSourcesTest, PassportGivesTheBuildStampWhenTelemetryHasNone) {
  ScriptedPeer box;
  // An empty stamp counts as none, so the other replies are searched. The card reply has no stamp
  // either, and diag comes before mixer, so from-diag wins.
  box.replies["/api/v1/telemetry"] = ok("{\"build_stamp\":\"\"}");
  box.replies["/api/v1/card"] = ok("{\"card\":1}");
  box.replies["/api/v1/diag"] = ok("{\"build_stamp\":\"from-diag\"}");
  box.replies["/api/v1/mixer"] = ok("{\"build_stamp\":\"from-mixer\"}");
  query_bundle_box(c_, "10.0.0.9", box.peers());
  ASSERT_EQ(c_.boxes.size(), 1u);
  EXPECT_EQ(c_.boxes[0].build_stamp, "from-diag");
}

TEST_F(NetworkSourcesTest, SilentBoxLeavesNoRecordInTheStoreAndAMistypedAddressIsNeverAsked) {
  ASSERT_NE(std::getenv("HOME"), nullptr);
  // HOME points at a folder that does not exist yet, so a store kept under the home folder starts
  // out absent.
  ScopedEnv home("HOME", dir_.file("home").c_str());
  ScriptedPeer box;  // answers nothing
  query_bundle_box(c_, "10.0.0.9", box.peers());
  // The slashes and the space make this no address. It must be turned away before it can become
  // part of a request or a file path.
  query_bundle_box(c_, "../../x y", box.peers());
  // The silent box gives one entry for the port and one for each of the three files it did not
  // deliver; the bad address gives a single entry.
  EXPECT_EQ(c_.meta.skipped, (std::vector<SkippedEntry>{{"stagebox:10.0.0.9", "http_5106_unreachable"},
                                                         {"card_passport_10_0_0_9.json", "unreachable"},
                                                         {"stagebox_diag_10_0_0_9.json", "unreachable"},
                                                         {"stagebox_mixer_10_0_0_9.json", "unreachable"},
                                                         {"stagebox:../../x y", "invalid_address"}}));
  for (const std::string& asked : box.asked) EXPECT_EQ(asked.find("x y"), std::string::npos) << asked;
  // A box that stays silent is still recorded as a box; only the malformed address is left out.
  ASSERT_EQ(c_.boxes.size(), 1u);
  EXPECT_EQ(c_.boxes[0].ip, "10.0.0.9");
  EXPECT_FALSE(fs::exists(stagebox_report_root())) << "the store holds what the tool wrote about itself";
  EXPECT_FALSE(fs::exists(dir_.file("x y")));
}

TEST_F(NetworkSourcesTest, StoreWindowLeavesOutTheFailedProbeRecordsOfEarlierRuns) {
  const std::string root = dir_.file("store");
  // The files are written during the test and the window goes by write time, so the real clock is
  // needed. The dates in the folder names play no part.
  const auto now = std::chrono::system_clock::now();
  // Only the first file is left out, a stagebox.err that holds just the failed-probe message. The
  // second has the phrase inside another message and the third has the exact text in a .log file,
  // so neither the phrase nor the text alone is enough.
  const std::pair<std::string, std::string> files[] = {
      {"stagebox-10.0.0.3/2026-11-26/14-00-00_ondemand/stagebox.err", "stagebox 10.0.0.3 did not answer on HTTP 5106\n"},
      {"box-1/2026-11-26/14-00-00_crash/stagebox.err", "alsa: did not answer on HTTP 5106 from the mixer\n"},
      {"box-1/2026-11-26/14-00-00_crash/stagebox.log", "stagebox 10.0.0.3 did not answer on HTTP 5106\n"},
  };
  for (const auto& [rel, text] : files) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    ASSERT_TRUE(kel::test::write_file(root + "/" + rel, text));
  }
  std::vector<std::string> names;
  for (const auto& [name, path] : collect_recent_stagebox_logs(root, 48, now)) names.push_back(name);
  // A directory listing has no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"stagebox/box-1/2026-11-26/14-00-00_crash/stagebox.err",
                                             "stagebox/box-1/2026-11-26/14-00-00_crash/stagebox.log"}));
}

// Report store files by their write time: 48 h 59 min old is in (48 whole hours), 49 h is out;
// links are not followed.
TEST_F(NetworkSourcesTest, StoreWindowTakesRegularFilesOfTheLast48Hours) {
  const std::string root = dir_.file("store");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1795705387));
  // Writes a file and dates it by age before the fixed now; a negative age lies in the future. The
  // ASSERT lines return from this lambda only, so the test body would go on after a failure here.
  const auto stamp = [&](const std::string& rel, std::chrono::seconds age) {
    const std::string path = root + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(kel::test::write_file(path, "r"));
    // Access time and write time, in that order. They are set after the write, because writing
    // would put the current time back.
    const timespec times[2] = {{1795705387 - age.count(), 0}, {1795705387 - age.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  // Both files sit in the same folder, so only the write time can tell them apart.
  stamp("node/2026-11-24/101500_ondemand/in.log", hours(48) + minutes(59));
  stamp("node/2026-11-24/101500_ondemand/out.log", hours(49));
  stamp("node/2026-11-26/140000_crash/new.log", minutes(1));
  // Dated two hours ahead of now; such a file is kept, not treated as out of the window.
  stamp("node/2026-11-26/140000_crash/future.log", -hours(2));
  ASSERT_TRUE(kel::test::write_file(dir_.file("outside.txt"), "secret"));
  fs::create_symlink(dir_.file("outside.txt"), root + "/node/link.log");
  // This link leads to the directory that holds the store, so following it would come round to the
  // same files again.
  fs::create_directory_symlink(dir_.path(), root + "/node/dirlink");
  std::vector<std::string> names;
  for (const auto& [name, path] : collect_recent_stagebox_logs(root, 48, now)) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"stagebox/node/2026-11-24/101500_ondemand/in.log",
                                             "stagebox/node/2026-11-26/140000_crash/future.log",
                                             "stagebox/node/2026-11-26/140000_crash/new.log"}));
  // Zero hours means no limit, so out.log joins the other three, while the two links still stay
  // out.
  EXPECT_EQ(collect_recent_stagebox_logs(root, 0, now).size(), 4u);
  // A store that does not exist gives an empty list, not an error.
  EXPECT_TRUE(collect_recent_stagebox_logs(dir_.file("absent"), 48, now).empty());
}

// A report still being written (a hidden folder) and files left empty by a full disk stay out.
TEST_F(NetworkSourcesTest, StoreWindowLeavesOutReportsBeingWrittenAndEmptyFiles) {
  const std::string root = dir_.file("store");
  // Fresh files and the real clock put all three inside the 48 hours, so only the hidden folder
  // and the zero size can keep one out.
  const auto now = std::chrono::system_clock::now();
  for (const auto& [rel, text] : {std::pair<std::string, std::string>{"node/2026-11-26/140000_crash/new.log", "r"},
                                  {"node/2026-11-26/140000_crash/empty.log", ""},
                                  {"node/2026-11-26/.incoming-x1Y2z3/stagebox.log", "half"}}) {
    const std::string path = root + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(kel::test::write_file(path, text));
  }
  std::vector<std::string> names;
  for (const auto& [name, path] : collect_recent_stagebox_logs(root, 48, now)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"stagebox/node/2026-11-26/140000_crash/new.log"}));
}

}  // namespace
}  // namespace kel::cli
