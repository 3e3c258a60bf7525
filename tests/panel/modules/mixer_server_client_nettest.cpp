// The mixer server client on loopback: exact request bytes and reply handling against a scripted
// peer, and the module routes of the built kel-mixer-emu.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "modules/module_store.h"
#include "modules/sshsig.h"
#include "panel/modules/mixer_module_list.h"
#include "panel/modules/mixer_reload.h"
#include "panel/modules/mixer_server_client.h"
#include "platform/net/connect_with_timeout.h"
#include "tests/modules/support/module_package_writer.h"
#include "tests/modules/support/ssh_keygen_fixture.h"
#include "tests/observation/scripted_tcp_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace mixer_server_client_nettest {

namespace km = kel::driver::modules;
using Clock = std::chrono::steady_clock;
using kel::test::ScopedEnv;

using kel::test::PeerScript;
using kel::test::ScriptedTcpPeer;

PeerScript reply_script(const std::string& bytes) {
  PeerScript script;
  script.steps = {{bytes, 0}};
  return script;
}

// The one request the peer took, waiting a little for it.
std::string taken_request(const ScriptedTcpPeer& peer) {
  // Polls every 5 ms for at most 5 s, because the peer may record the request slightly after the
  // client has its reply.
  for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end && peer.requests().empty();)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::vector<std::string> requests = peer.requests();
  // No request at all and more than one both give an empty string, so a comparison with the
  // expected bytes also fails when the client sends its request twice.
  return requests.size() == 1 ? requests[0] : std::string();
}

// A port that nothing listens on (bound once by the system's choice, then closed).
uint16_t free_port() {
  // sin_port stays 0 from the zero initialisation, which asks the system for an unused port;
  // getsockname then tells which one it chose.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The result of one client call. The defaults are the values of a failure, with status 0 meaning
// that no status line was understood.
struct Exchange {
  bool ok = false;
  bool connected = false;
  int status = 0;
  std::string body;
  double seconds = 0;
};

// Calls the client and times the whole call, connecting included, so that tests can put bounds on
// its time-outs. The steady clock keeps a change of the system time out of the measurement.
Exchange request(const std::string& method, const std::string& path, const std::string& body = "") {
  Exchange e;
  const auto start = Clock::now();
  e.ok = km::mixer_server_request(method, path, body, e.connected, e.status, e.body);
  e.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return e;
}

// Points the client at a port and a token through the environment, which is where it looks them
// up. Keep the object alive for as long as requests are made. The offset variables are covered
// too, since KEL_PORT_OFFSET can also take part in the choice of port.
class MixerEnv {
 public:
  MixerEnv(uint16_t port, const char* token)
      : port_text_(std::to_string(port)),
        http_("KEL_HTTP_PORT", port_text_.c_str()),
        worktree_("KEL_WORKTREE_OFFSET", nullptr),
        offset_("KEL_PORT_OFFSET", nullptr),
        token_("KEL_CONTROL_TOKEN", token) {}

 private:
  // Must stay declared before http_: members are built in the order of declaration, and http_ is
  // built from this string's c_str().
  std::string port_text_;
  ScopedEnv http_, worktree_, offset_, token_;
};

const std::string kOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

// The reload's outcome as one text: empty when it was done, else its error.
std::string reload_outcome(const std::function<std::string()>& hook,
                           std::chrono::milliseconds deadline = km::kMixerReloadConnectDeadline) {
  std::string error;
  const bool done = km::reload_mixer_modules(hook, &error, deadline);
  // The return value and the text must agree: true with an error text, or false without one, fails
  // the calling test. This is what lets the callers compare the text alone.
  EXPECT_EQ(done, error.empty()) << error;
  return error;
}

// Compares the whole request, so the order of the headers counts as well. With an empty token
// there is no x-kel-token line; with a token it comes last, after Connection. Content-Length is 12
// because {"peers":{}} has 12 bytes.
TEST(MixerServerClient, SendsTheExactRequestBytes) {
  ScriptedTcpPeer peer(reply_script(kOkReply));
  {
    MixerEnv env(peer.port(), "");
    const Exchange e = request("GET", "/api/modules");
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body, "{}");
    EXPECT_EQ(taken_request(peer), "GET /api/modules HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // A fresh peer, since taken_request expects exactly one request for each peer. The block above
  // has ended, so its environment is gone before the next one is set.
  ScriptedTcpPeer second(reply_script(kOkReply));
  MixerEnv env(second.port(), "s3cret");
  EXPECT_TRUE(request("POST", "/api/modules/peer-versions", R"({"peers":{}})").ok);
  EXPECT_EQ(taken_request(second), "POST /api/modules/peer-versions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(second.port()) +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n"
                                  "x-kel-token: s3cret\r\n\r\n{\"peers\":{}}");
}

TEST(MixerServerClient, AnOffsetPastTheLastPortConnectsNowhere) {
  // 6110 + 100 × 600 wraps to 574 in 16 bits; a listener there must see nothing.
  ScriptedTcpPeer peer(reply_script(kOkReply), 574);
  // Without a listener on 574 the empty request list at the end would prove nothing, so the test
  // stops here.
  ASSERT_TRUE(peer.ok());
  // No explicit port is given, so that the client has to work it out from the base port and the
  // offset.
  ScopedEnv http("KEL_HTTP_PORT", nullptr);
  ScopedEnv worktree("KEL_WORKTREE_OFFSET", nullptr);
  ScopedEnv offset("KEL_PORT_OFFSET", "600");
  ScopedEnv token("KEL_CONTROL_TOKEN", "s3cret");
  const Exchange e = request("GET", "/api/modules");
  EXPECT_FALSE(e.ok);
  EXPECT_FALSE(e.connected);
  // A mistaken connection would be recorded on the peer's side a moment later, so the test leaves
  // it 100 ms before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(peer.requests().empty());
}

// A loopback port without a listener refuses at once, so the call must end quickly, with the
// status left at 0.
TEST(MixerServerClient, NoServerFailsWithoutAConnection) {
  MixerEnv env(free_port(), nullptr);
  const Exchange e = request("GET", "/api/modules");
  EXPECT_FALSE(e.ok);
  EXPECT_FALSE(e.connected);
  EXPECT_EQ(e.status, 0);
  EXPECT_LT(e.seconds, 2.0);
}

// The reply has no Content-Length and carries 3 << 20 = 3145728 bytes of filler, about three times
// the cap. The call still succeeds with status 200; the cut shows only in the body, which ends
// inside the JSON string and so no longer parses.
TEST(MixerServerClient, AnOversizedReplyIsCutAfterTheCap) {
  const std::string big = "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"modules\":[\"" + std::string(3 << 20, 'x') + "\"]}";
  ScriptedTcpPeer peer(reply_script(big));
  MixerEnv env(peer.port(), nullptr);
  const Exchange e = request("GET", "/api/modules");
  EXPECT_TRUE(e.ok);
  EXPECT_TRUE(e.connected);
  EXPECT_EQ(e.status, 200);
  EXPECT_GT(e.body.size(), 1000000u);
  // The body may pass 1048575 bytes, but by no more than 4096.
  EXPECT_LE(e.body.size(), 1048575u + 4096u);
  // The third argument turns exceptions off, so broken JSON comes back as a discarded value.
  EXPECT_TRUE(nlohmann::json::parse(e.body, nullptr, false).is_discarded());
}

// Connections to the test's namespace that were dropped because a listener had no room for them.
uint64_t listen_overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  // The file comes in pairs of lines, the names first and their values below, both with the same
  // prefix. Two lines are therefore read at a time.
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    // Walks both lines in step, so each name meets its own value; the first pair is the prefix
    // itself on both sides.
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::stoull(value);
    }
  }
  // Without the counter the result stays 0, so serve_after_a_drop never sees it rise and dropped()
  // gives false.
  return 0;
}

// A mixer server that listens but is slow to accept: its queue of waiting connections is filled by
// the test's own, so a client's connection is not taken (the system drops it) until the server
// accepts one of those.
class SlowToAcceptServer {
 public:
  SlowToAcceptServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The steps stop at the first failure, which leaves ok_ false and skips the filling below. A
    // backlog of 0 still lets Linux queue a connection, so the queue has to be filled by trial.
    ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_fd_, 0) == 0 &&
          ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    port_ = ntohs(a.sin_port);
    a.sin_port = htons(port_);
    // Fill the queue until a connection is no longer taken.
    for (int i = 0; ok_ && i < 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto outcome = kel::platform::net::connect_within(fd, a, std::chrono::milliseconds(200));
      if (outcome == kel::platform::net::ConnectOutcome::kConnected) {
        // Kept so that the server thread knows how many queued connections to accept before the
        // client's.
        fillers_.push_back(fd);
        continue;
      }
      ::close(fd);
      // Only a time-out shows a full queue, since the system drops the attempt without an answer.
      // Another error, or eight connections that were all taken, leaves full_ false, and the tests
      // stop at their check of full().
      full_ = outcome == kel::platform::net::ConnectOutcome::kTimedOut;
      break;
    }
  }
  ~SlowToAcceptServer() {
    // The thread works with listen_fd_ and fillers_, so it has to end before they are closed. Its
    // waits have time-outs, so a client that stays away does not hold up the join for good.
    if (thread_.joinable()) thread_.join();
    for (const int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }

  // True when the queue is full, so that the next connection is not taken.
  bool full() const { return ok_ && full_; }
  uint16_t port() const { return port_; }

  // From now on: once the system has dropped another connection, take the test's own connections
  // off the queue, then accept one client, read its request and answer it with reply.
  void serve_after_a_drop(const std::string& reply) {
    // Read before the thread starts, and so before the caller can send anything; a count taken
    // inside the thread might already include the drop it waits for.
    const uint64_t before = listen_overflows();
    thread_ = std::thread([this, reply, before] {
      // The thread goes on to serve even if no drop was seen in 5 s; dropped() then tells the
      // test.
      dropped_ = kel::test::wait_for([&] { return listen_overflows() > before; }, std::chrono::seconds(5),
                                     std::chrono::milliseconds(2));
      // Connections are accepted in the order they were queued, so taking as many as there are
      // fillers leaves the client's as the next one.
      for (size_t i = 0; i < fillers_.size(); ++i) {
        const int queued = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (queued >= 0) ::close(queued);
      }
      // Waits for the client's next attempt, but for at most 5 s, so that a client that has given
      // up does not block the thread in accept.
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char chunk[4096];
      // Reads to the blank line that ends the headers and does not wait for a body; that is enough
      // for the reload, which is sent with an empty one.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request_.append(chunk, size_t(n));
      }
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  // After serve_after_a_drop: waits for the server's end; whether a connection was dropped first,
  // and the request it read.
  bool dropped() {
    // The thread writes dropped_ and request_ without a lock, so they may be read only after the
    // join. The joinable check lets dropped(), request() and the destructor come in any order.
    if (thread_.joinable()) thread_.join();
    return dropped_;
  }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok_ = false;
  bool full_ = false;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
  std::thread thread_;
  bool dropped_ = false;
  std::string request_;
};

TEST(MixerServerReload, ARefusedConnectionMeansNoServerAndSkipsTheReload) {
  MixerEnv env(free_port(), nullptr);
  // The flags start as the opposite of what is expected, so a call that leaves them unwritten
  // fails the test.
  bool connected = true, timed_out = true;
  int status = -1;
  std::string body;
  EXPECT_FALSE(km::mixer_server_request("POST", km::kMixerReloadPath, "", connected, status, body, &timed_out));
  EXPECT_FALSE(connected);
  EXPECT_FALSE(timed_out);
  const auto start = Clock::now();
  // With nobody listening there is nothing to reload, so the outcome counts as done and has no
  // error.
  EXPECT_EQ(reload_outcome({}), "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));  // no retries for a refusal
}

// The counterpart of the refusal: serve_after_a_drop is not called, so the queue stays full and
// the connection attempt runs out of time. timed_out is what separates this case from a missing
// server, as connected is false in both.
TEST(MixerServerReload, AServerThatNeverTakesTheConnectionIsAFailedReload) {
  SlowToAcceptServer server;
  ASSERT_TRUE(server.full());
  MixerEnv env(server.port(), nullptr);
  bool connected = true, timed_out = false;
  int status = -1;
  std::string body;
  EXPECT_FALSE(km::mixer_server_request("POST", km::kMixerReloadPath, "", connected, status, body, &timed_out));
  EXPECT_FALSE(connected);
  EXPECT_TRUE(timed_out);
  const auto start = Clock::now();
  // The short deadline keeps the test quick. The reload must use up its full 1000 ms before it
  // reports that nobody answered, and must end within 3 s.
  EXPECT_EQ(reload_outcome({}, std::chrono::milliseconds(1000)), km::kMixerReloadUnanswered);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(MixerServerReload, AServerSlowToAcceptGetsTheReloadOnALaterTry) {
  SlowToAcceptServer server;
  ASSERT_TRUE(server.full());
  MixerEnv env(server.port(), nullptr);
  server.serve_after_a_drop(kOkReply);
  // An empty outcome alone could also mean a reload skipped after a refusal. The drop and the
  // request line checked below show that a first attempt was lost and a later one arrived.
  EXPECT_EQ(reload_outcome({}), "");
  EXPECT_TRUE(server.dropped());
  EXPECT_EQ(server.request().rfind("POST /api/modules/reload HTTP/1.1\r\n", 0), 0u) << server.request();
}

// The built emulator with its module store, signed by a key of ssh-keygen's.
class MixerEmuFixture : public ::testing::Test {
 protected:
  // Prepares everything the emulator reads at its start: a key, a signers file naming it, and a
  // store with one signed module installed. The signers file must exist before store_config() is
  // called, because that reads it.
  void SetUp() override {
    ASSERT_TRUE(keys_.make_key("builder", "ed25519"));
    signers_ = keys_.put("allowed_signers", "builder " + keys_.key_fields("builder") + "\n");
    std::filesystem::create_directories(dir_.file("store"));
    kel::test::TestModule m;
    m.version = "1.1.0";
    // An SSH signature is bound to a namespace, so the list is signed under the one meant for
    // modules.
    m.sign = [this](const std::string& list) { return keys_.sign("builder", list, kel::modules::kModuleNamespace); };
    ASSERT_TRUE(kel::test::write_module_package(dir_.file("eq.kelmod"), m));
    kel::modules::ModuleStore store(store_config());
    kel::modules::InstallOutcome outcome;
    kel::modules::InstalledModule info;
    std::string error;
    ASSERT_TRUE(store.install(dir_.file("eq.kelmod"), outcome, info, &error, false)) << error;
  }

  // Lets a test open the same store as the emulator, with the same signers. Each call builds a new
  // verifier from the signers file.
  kel::modules::StoreConfig store_config() const {
    using kel::modules::Node;
    return {dir_.file("store"),
            kel::modules::make_ed25519_verifier(kel::test::read_file(signers_)),
            kel::modules::Limits{},
            {Node::mixer, Node::ui, Node::mcp},
            "linux-x86_64",
            "1.2.0"};
  }

  // Starts the emulator with the extra options and waits until its HTTP side accepts.
  void start(std::vector<std::string> extra) {
    // A new port for each start, so a test may start a second emulator after ending the first.
    // Create the MixerEnv only after this call, as port_ changes here.
    port_ = free_port();
    std::vector<std::string> args = {KEL_MIXER_EMU_PATH, "--quiet", "--report", dir_.file("report.json"),
                                     "--http-port", std::to_string(port_), "--modules-root", dir_.file("store"),
                                     "--signers", signers_};
    args.insert(args.end(), extra.begin(), extra.end());
    emu_ = std::make_unique<kel::test::ChildProcess>(args, dir_.file("out.txt"), dir_.file("err.txt"));
    ASSERT_TRUE(emu_->started());
    // Tries to connect every 20 ms for up to 10 s. The probe closes without sending a request, so
    // it does not show up in the counts that the tests check in the report.
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "kel-mixer-emu did not listen: " << kel::test::read_file(dir_.file("err.txt"));
  }

  // Ends the emulator and returns the "modules" member of its final report.
  nlohmann::json final_report() {
    // The report is read only after the process has ended with status 0, so it is complete.
    // Requests after this need another start().
    emu_->terminate();
    EXPECT_EQ(emu_->wait(std::chrono::seconds(10)), 0);
    return kel::test::parse_json_or_fail(kel::test::read_file(dir_.file("report.json")), "report",
                                         kel::test::read_file(dir_.file("err.txt")))["modules"];
  }

  // Declared first and so destroyed last: the emulator goes before the folder with its store and
  // output files.
  kel::test::TempDir dir_;
  kel::test::SshKeygenFixture keys_;
  std::string signers_;
  uint16_t port_ = 0;
  std::unique_ptr<kel::test::ChildProcess> emu_;
};

TEST_F(MixerEmuFixture, ListsItsStoreTakesPeerVersionsAndCountsReloads) {
  start({"--token", "s3cret"});
  MixerEnv env(port_, "s3cret");
  const Exchange list = request("GET", "/api/modules");
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.status, 200);
  const nlohmann::json doc = nlohmann::json::parse(list.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << list.body;
  EXPECT_EQ(doc["modulesRoot"], dir_.file("store"));
  kel::modules::ModuleStore store(store_config());
  std::vector<kel::modules::InstalledModule> modules;
  std::map<std::string, std::string> states;
  // Combines the server's answer with the store's own list; the state comes back separately, keyed
  // by module id.
  km::parse_mixer_modules(doc, store.list(), modules, states);
  ASSERT_EQ(modules.size(), 1u) << list.body;
  EXPECT_EQ(modules[0].id, "org.example.eq");
  EXPECT_EQ(modules[0].version, "1.1.0");
  EXPECT_EQ(modules[0].signer, "builder");
  EXPECT_TRUE(modules[0].valid);
  EXPECT_EQ(states["org.example.eq"], "active");

  EXPECT_TRUE(request("POST", "/api/modules/peer-versions", R"({"peers":{"10.77.0.2":{"org.example.eq":"1.1.0"}}})").ok);
  EXPECT_EQ(reload_outcome({}), "");
  EXPECT_EQ(reload_outcome({}), "");
  // The hook's text becomes the outcome, and the hook takes the place of the request: the report
  // below counts two reloads for three calls.
  EXPECT_EQ(reload_outcome([] { return std::string("hook"); }), "hook");
  const nlohmann::json report = final_report();
  EXPECT_EQ(report["reloads"], 2);
  EXPECT_EQ(report["list"], 1);
  EXPECT_EQ(report["refused"], 0);
  EXPECT_EQ(report["last_peer_versions"], R"({"peers":{"10.77.0.2":{"org.example.eq":"1.1.0"}}})");
}

TEST_F(MixerEmuFixture, AMissingTokenIsRefusedAndTheReloadReportsTheFailure) {
  start({"--token", "s3cret"});
  MixerEnv env(port_, nullptr);
  const Exchange e = request("GET", "/api/modules");
  // ok means that a reply was received and understood, whatever its status; a refusal has to be
  // read from the 403.
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.status, 403);
  EXPECT_EQ(reload_outcome({}), km::kMixerReloadFailed);
  const nlohmann::json report = final_report();
  // Both the list request and the reload were refused, hence 2, and no reload was carried out.
  EXPECT_EQ(report["refused"], 2);
  EXPECT_EQ(report["reloads"], 0);
}

TEST_F(MixerEmuFixture, ScriptedStatusAndGarbage) {
  start({"--http-status", "503"});
  MixerEnv env(port_, nullptr);
  const Exchange e = request("GET", "/api/modules");
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(reload_outcome({}), km::kMixerReloadFailed);
  // Ends the first emulator, and checks its exit status, before the second one takes its place.
  final_report();
  start({"--http-garbage"});
  // The second emulator has another port, so the environment has to be set again over the first
  // one.
  MixerEnv garbage_env(port_, nullptr);
  const Exchange g = request("GET", "/api/modules");
  EXPECT_FALSE(g.ok);
  // The connection was made, but the answer was not HTTP, so the call fails with no status.
  EXPECT_TRUE(g.connected);
  EXPECT_EQ(g.status, 0);
}

TEST_F(MixerEmuFixture, AnotherRootIsNamedInTheList) {
  start({"--other-root"});
  MixerEnv env(port_, nullptr);
  const Exchange e = request("GET", "/api/modules");
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(nlohmann::json::parse(e.body)["modulesRoot"], dir_.file("store") + "-other");
}

TEST_F(MixerEmuFixture, ASlowServerFailsAfterTheReadTimeOut) {
  start({"--http-delay-ms", "1500"});
  MixerEnv env(port_, nullptr);
  const Exchange e = request("GET", "/api/modules");
  EXPECT_FALSE(e.ok);
  EXPECT_TRUE(e.connected);
  // Less than the server's delay of 1.5 s, which shows that the client gave up by its own time-out
  // and did not wait for the late reply.
  EXPECT_LT(e.seconds, 1.4);
}

TEST_F(MixerEmuFixture, ATricklingServerIsCutOffByTheOverallDeadline) {
  // Each byte comes well within the 400 ms read time-out; the reply would take minutes.
  start({"--http-trickle", "150"});
  MixerEnv env(port_, nullptr);
  const Exchange e = request("GET", "/api/modules");
  EXPECT_FALSE(e.ok);
  EXPECT_TRUE(e.connected);
  // The lower bound shows that the read time-out did not end the call, as bytes kept coming; the
  // upper one shows that the overall deadline did.
  EXPECT_GE(e.seconds, 4.5);
  EXPECT_LT(e.seconds, 8.0);
}

}  // namespace mixer_server_client_nettest
