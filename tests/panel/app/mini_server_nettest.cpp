/*
 * Drives the panel's HTTP server over real loopback sockets: replies and refusals, deadlines, the
 * connection limit, start and stop, and routes that block. The fixture supplies a page folder and
 * request builders; a test either starts the fixture's server with a short deadline or makes its
 * own with the full one. Hooks in the config replace slow or variable sources, and they run on
 * server threads, so what they share with the test is atomic. HungPeer and SlowClients supply the
 * bad company: a peer that never answers and clients that never finish a request.
 */
#include "panel/app/mini_server_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/config/driver_config.h"
#include "observation/stagebox_service.h"
#include "tests/panel/app/panel_http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace kel::driver {
namespace {

using std::chrono::milliseconds;
using test::http_exchange;
using test::PanelHttpClient;
using test::ParsedReply;

// For tests in which a deadline has to expire; tests that must show that no deadline was waited
// for use the server's default.
constexpr milliseconds kShortDeadline{300};

// A server on a free loopback port over a page folder with a few files.
class MiniServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no server is opened outside
    // the namespace.
    ASSERT_TRUE(test::in_test_namespace()) << "sockets only inside tests/netns-run";
    ASSERT_TRUE(test::write_file(ui_.file("index.html"), "<html>panel</html>"));
    ASSERT_TRUE(test::write_file(ui_.file("app.js"), "export {};"));
  }

  // Replaces any ui_root in the given config. The port is known only after the start, so requests
  // for the fixture's server are built after this call.
  void start(MiniServerConfig config = {}) {
    config.ui_root = ui_.path();
    server_ = std::make_unique<MiniServerWin>(std::move(config), kShortDeadline);
    ASSERT_TRUE(server_->start());
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // Uses port_, so a test with a server of its own must set port_ before calling get() or post().
  std::string host() const { return "Host: localhost:" + std::to_string(port_) + "\r\n"; }
  // The extra text is whole header lines, each with its own line end; the blank line is added
  // here.
  std::string get(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\n" + host() + extra + "\r\n";
  }
  std::string post(const std::string& target, const std::string& body = "") const {
    return "POST " + target + " HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  // Declared before server_, so the folder is removed only after the server is destroyed.
  test::TempDir ui_;
  std::unique_ptr<MiniServerWin> server_;
  uint16_t port_ = 0;
};

// Every reply of the server: its fixed headers and a Content-Length equal to the body's size.
void expect_reply_form(const ParsedReply& r, const std::string& what) {
  // No reply may carry this header, since it would let pages of other origins read the panel's
  // answers.
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << what;
  EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'") << what;
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.header("Connection"), "close") << what;
  // The body is what came before the close, so a wrong length would show here.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << what;
}

TEST_F(MiniServerTest, RequestTable) {
  MiniServerConfig config;
  config.status_json = [] { return std::string("{\"ok\":true,\"driver\":1}"); };
  start(std::move(config));
  // Exactly the largest body accepted; the row with 65537 bytes gets 413.
  const std::string big_body(65536, 'x');
  struct Case {
    std::string request;
    int status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {get("/"), 200, "text/html; charset=utf-8", "<html>panel</html>"},
      {get("/app.js"), 200, "application/javascript; charset=utf-8", "export {};"},
      {get("/settings/page"), 200, "text/html; charset=utf-8", "<html>panel</html>"},
      {get("/../x"), 403, "text/plain", "Forbidden"},
      {get("//etc/passwd"), 403, "text/plain", "Forbidden"},
      {get("/api/status"), 200, "application/json", "{\"ok\":true,\"driver\":1}"},
      {post("/api/status", big_body), 200, "application/json", "{\"ok\":true,\"driver\":1}"},
      {"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n", 200, "application/json",
       "{\"ok\":true,\"driver\":1}"},
      {"GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "application/json", "{\"ok\":true,\"driver\":1}"},
      {get("/api/status", "Origin: http://localhost:" + std::to_string(port_) + "\r\n"), 200, "application/json",
       "{\"ok\":true,\"driver\":1}"},
      {get("/api/status", "Origin: http://localhost\r\n"), 403, "application/json",
       "{\"ok\":false,\"error\":\"forbidden\"}"},
      {"GET /api/status HTTP/1.1\r\nHost: kel.example:" + std::to_string(port_) + "\r\n\r\n", 403, "application/json",
       "{\"ok\":false,\"error\":\"forbidden\"}"},
      {get("/api/export_diagnostics"), 405, "application/json", "{\"ok\":false,\"error\":\"method_not_allowed\"}"},
      {post("/api/export_diagnostics"), 200, "application/json", "{\"ok\":false,\"error\":\"no export runner\"}"},
      {post("/api/panel/grant_config"), 404, "application/json", "{\"ok\":false,\"error\":\"not_found\"}"},
      {get("/api/panel/set_mode"), 405, "application/json",
       "{\"ok\":false,\"error\":\"method_not_allowed\",\"detail\":\"\"}"},
      {get("/api/panel/flash/nothing"), 405, "application/json", "{\"ok\":false,\"error\":\"method_not_allowed\"}"},
      {post("/api/status", std::string(65537, 'x')), 413, "application/json",
       "{\"ok\":false,\"error\":\"payload_too_large\"}"},
      {"POST /api/status HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", 413, "application/json",
       "{\"ok\":false,\"error\":\"payload_too_large\"}"},
      {"POST /api/status HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400, "text/plain", "Bad Request"},
      {"GET /\r\n\r\n", 400, "text/plain", "Bad Request"},
      {"GET /api/status HTTP/1.1\r\nHost: localhost\r\nHost: kel.example\r\n\r\n", 400, "text/plain", "Bad Request"},
      {"POST /api/panel/reset_depth HTTP/1.1\r\n" + host() + host() + "Content-Length: 0\r\n\r\n", 400, "text/plain",
       "Bad Request"},
      {"GET nopath HTTP/1.1\r\n\r\n", 400, "text/plain", "Bad Request"},
      {"GET / HTTP/1.1\r\nX: " + std::string(17000, 'h'), 400, "text/plain", "Bad Request"},
  };
  for (const Case& c : cases) {
    // The request line, cut to 60 characters, names the row without printing a body of 64 KiB.
    const std::string what = c.request.substr(0, std::min<size_t>(60, c.request.find('\r')));
    // Each row needs a new connection because the server closes after one reply.
    const ParsedReply r = http_exchange(port_, c.request);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("Content-Type"), c.type) << what;
    EXPECT_EQ(r.body, c.body) << what;
    expect_reply_form(r, what);
  }
}

TEST_F(MiniServerTest, ConnectionsClosedEarly) {
  start();
  {
    PanelHttpClient silent(port_);
    silent.close_sending();
    // Nothing was asked, so nothing is answered: the close must come without a single byte, and
    // before the client's own time-out.
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_FALSE(silent.timed_out());
  }
  {
    PanelHttpClient mid_head(port_);
    mid_head.send("GET / HTTP/1.1\r\nHost: loc");
    mid_head.close_sending();
    EXPECT_EQ(test::parse_reply(mid_head.read_all()).status, 400);
  }
  {
    PanelHttpClient mid_body(port_);
    // With a five-digit port the head takes 72 bytes, so the cut at 80 leaves 8 of the 10
    // announced body bytes.
    mid_body.send(post("/api/status", "0123456789").substr(0, 80));
    mid_body.close_sending();
    EXPECT_EQ(test::parse_reply(mid_body.read_all()).status, 400);
  }
}

TEST_F(MiniServerTest, HeadInPiecesIsServed) {
  start();
  PanelHttpClient client(port_);
  const std::string request = get("/api/status");
  for (char c : request) {
    ASSERT_TRUE(client.send(std::string(1, c)));
    // The pauses let the pieces arrive apart. Three line ends cost about 15 ms, well inside the
    // 300 ms deadline.
    if (c == '\n') std::this_thread::sleep_for(milliseconds(5));
  }
  const ParsedReply r = test::parse_reply(client.read_all());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"ok\":true,\"host\":{", 0), 0u) << r.body;  // the driver status document
}

TEST_F(MiniServerTest, IdleAndTricklingClientsAreDroppedWhileTheNextIsServed) {
  start();
  PanelHttpClient idle(port_);
  ASSERT_TRUE(idle.connected());
  PanelHttpClient trickler(port_);
  ASSERT_TRUE(trickler.connected());
  std::atomic<bool> stop_trickle{false};
  std::thread trickle([&] {
    // The head is never finished: after this text the loop adds to the X-Slow value without a line
    // end.
    const std::string head = "GET /api/status HTTP/1.1\r\nX-Slow: ";
    // The cap of 2000 bytes, about 40 s, ends the thread even if the server never drops the
    // client.
    for (size_t i = 0; !stop_trickle && i < 2000; ++i) {
      // A failed send means the server has closed the connection.
      if (!trickler.send(std::string(1, i < head.size() ? head[i] : 'z'))) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  // Both wait ahead of this request; each is dropped at its deadline and the request is answered.
  const ParsedReply served = http_exchange(port_, get("/api/status"));
  EXPECT_EQ(served.status, 200);
  // The idle client sent nothing and gets no bytes; the trickler began a request and gets a 400.
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_FALSE(idle.timed_out());
  // Bytes every 20 ms do not extend the deadline. In 300 ms about 15 arrive, far below the head
  // limit, so it is lateness that ends this request.
  const ParsedReply dropped = test::parse_reply(trickler.read_all());
  // Set only after the reply is read, so the client was still sending when it was dropped.
  stop_trickle = true;
  trickle.join();
  EXPECT_EQ(dropped.status, 400);
  EXPECT_EQ(dropped.body, "Bad Request");
}

TEST_F(MiniServerTest, RequestsBehindSilentConnectionsAreAnsweredBeforeTheirDeadline) {
  MiniServerConfig config;
  config.ui_root = ui_.path();
  config.status_json = [] { return std::string("{\"ok\":true}"); };
  MiniServerWin server(config);  // the full request deadline
  ASSERT_TRUE(server.start());
  // A browser opens connections ahead of its requests; they must not hold up the ones it uses.
  PanelHttpClient first_silent(server.port());
  PanelHttpClient second_silent(server.port());
  ASSERT_TRUE(first_silent.connected() && second_silent.connected());
  const auto before = std::chrono::steady_clock::now();
  for (const char* target : {"/api/status", "/app.js"}) {
    const ParsedReply r = http_exchange(server.port(), "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost:" +
                                                           std::to_string(server.port()) + "\r\n\r\n");
    EXPECT_EQ(r.status, 200) << target;
  }
  // Had either request waited for a silent connection to expire, at least one full deadline would
  // have passed.
  EXPECT_LT(std::chrono::steady_clock::now() - before, MiniServerWin::kRequestDeadline / 2);
  // A silent connection that speaks at last is answered too.
  ASSERT_TRUE(second_silent.send("GET /index.html HTTP/1.1\r\n\r\n"));
  // This request has no Host header; the page files are served without one.
  EXPECT_EQ(test::parse_reply(second_silent.read_all()).body, "<html>panel</html>");
}

TEST_F(MiniServerTest, HooksAnswerTheirRoutes) {
  MiniServerConfig config;
  std::atomic<int> grants{0};
  // The hook receives the request text from its first byte, method included.
  config.grant_config = [&](const std::string& request) {
    ++grants;
    return std::string("{\"ok\":true,\"post\":") + (request.rfind("POST ", 0) == 0 ? "true" : "false") + "}";
  };
  // The quotes in the path show that the reply escapes it for JSON.
  config.export_diagnostics = [] { return std::pair<bool, std::string>{true, "/tmp/b \"1\".zip"}; };
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit the hook.
  config.status_json = []() -> std::string { throw std::runtime_error("status source failed"); };
  start(std::move(config));

  const ParsedReply grant = http_exchange(port_, post("/api/panel/grant_config", "{}"));
  EXPECT_EQ(grant.status, 200);
  EXPECT_EQ(grant.body, "{\"ok\":true,\"post\":true}");
  expect_reply_form(grant, "grant");
  EXPECT_EQ(http_exchange(port_, get("/api/panel/grant_config")).status, 405);
  // The GET was refused before it reached the hook.
  EXPECT_EQ(grants.load(), 1);

  const ParsedReply exported = http_exchange(port_, post("/api/export_diagnostics"));
  EXPECT_EQ(exported.body, "{\"ok\":true,\"path\":\"/tmp/b \\\"1\\\".zip\"}");

  const ParsedReply failed = http_exchange(port_, get("/api/status"));
  EXPECT_EQ(failed.status, 500);
  // The exception's text stays out of the reply.
  EXPECT_EQ(failed.body, "Internal Server Error");
  // The server goes on after a failed request.
  EXPECT_EQ(http_exchange(port_, get("/")).status, 200);
}

TEST_F(MiniServerTest, TakenPortGivesAnotherAndStopFreesIt) {
  // Hold the wanted port with a listener of our own.
  MiniServerConfig first_config;
  // Port 0 lets the system choose a free port, which port() then reports.
  first_config.port = 0;
  first_config.ui_root = ui_.path();
  MiniServerWin holder(first_config);
  ASSERT_TRUE(holder.start());
  const uint16_t taken = holder.port();

  MiniServerConfig config;
  config.port = taken;
  config.ui_root = ui_.path();
  MiniServerWin server(config, kShortDeadline);
  ASSERT_TRUE(server.start());
  EXPECT_NE(server.port(), taken);
  const uint16_t bound = server.port();
  // Starting a running server succeeds and changes nothing: the port stays the same.
  EXPECT_TRUE(server.start()) << "a second start while running";
  EXPECT_EQ(server.port(), bound);
  EXPECT_EQ(http_exchange(bound, "GET /api/status HTTP/1.1\r\nHost: localhost:" + std::to_string(bound) + "\r\n\r\n").status,
            200);

  server.stop();
  EXPECT_FALSE(PanelHttpClient(bound).connected());
  // A second stop must be harmless.
  server.stop();
  // Started again, it asks first for the port it had.
  ASSERT_TRUE(server.start());
  // The config still names the taken port, but the one bound before has precedence, so a page
  // already open keeps its address.
  EXPECT_EQ(server.port(), bound);
}

TEST_F(MiniServerTest, StopDoesNotWaitForASilentClient) {
  MiniServerConfig config;
  config.ui_root = ui_.path();
  MiniServerWin server(config);  // the full request deadline
  ASSERT_TRUE(server.start());
  PanelHttpClient silent(server.port());
  ASSERT_TRUE(silent.connected());
  // Gives the server time to take the connection, so that stop() meets an open silent client.
  std::this_thread::sleep_for(milliseconds(50));
  const auto before = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, MiniServerWin::kRequestDeadline);
}

// A peer that takes every connection on 127.0.0.1:port and never answers.
class HungPeer {
 public:
  // If the port cannot be bound, no thread starts and listening() stays false, which tests must
  // check before relying on the peer.
  explicit HungPeer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 64) == 0;
    if (listening_)
      taker_ = std::thread([this] {
        // Accepted sockets are kept open, so a client connects and then waits for an answer in
        // vain. The loop ends when accept fails.
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held_.push_back(c);
      });
  }
  ~HungPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes the blocked accept. The join must come before the close, or the thread
    // could call accept on a closed or reused descriptor, and before held_ is read here.
    if (taker_.joinable()) taker_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::vector<int> held_;  // touched only by the taker thread until it is joined
  std::thread taker_;
};

// Sends a request a byte at a time, one byte every interval, until told to stop.
class SlowClients {
 public:
  SlowClients(uint16_t port, size_t count, milliseconds interval) {
    // The clients connect before the thread starts, so all_connected() has its answer as soon as
    // the constructor returns.
    for (size_t i = 0; i < count; ++i) clients_.push_back(std::make_unique<PanelHttpClient>(port));
    trickle_ = std::thread([this, interval] {
      const std::string head = "GET /api/status HTTP/1.1\r\nX-Slow: ";
      for (size_t at = 0; !stop_; ++at) {
        // Each round sends one byte to each client, and the head never ends, so the server keeps
        // waiting for more.
        for (auto& c : clients_) c->send(std::string(1, at < head.size() ? head[at] : 'z'));
        // The interval is slept in steps of 10 ms so that the destructor need not wait out a long
        // one.
        for (auto waited = milliseconds(0); waited < interval && !stop_; waited += milliseconds(10))
          std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  ~SlowClients() {
    // Must be set before the join, or the thread would never end.
    stop_ = true;
    trickle_.join();
  }
  bool all_connected() const {
    for (const auto& c : clients_)
      if (!c->connected()) return false;
    return true;
  }

 private:
  std::vector<std::unique_ptr<PanelHttpClient>> clients_;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

TEST_F(MiniServerTest, HungBoxBusyPeerRoutesAndSlowConnectionsDoNotHoldUpThePagesRequests) {
  // The box address is saved below this temporary home, so the user's own settings are neither
  // read nor changed.
  test::TempDir home;
  test::ScopedEnv env_home("HOME", home.path().c_str());
  test::ScopedEnv env_xdg("XDG_CONFIG_HOME", nullptr);
  DriverConfig box_here;
  // Loopback stands for the box, so status fetches reach the hung peer below.
  box_here.stagebox_ip = "127.0.0.1";
  ASSERT_TRUE(save_driver_config(box_here, ""));
  HungPeer box(kStageboxHttpPort);  // the status document asks it for its telemetry
  ASSERT_TRUE(box.listening());
  // The export route gets a hung peer of its own, apart from the one the status document asks.
  HungPeer bundle_peer(kStageboxHttpPort + 1);
  ASSERT_TRUE(bundle_peer.listening());

  MiniServerConfig config;
  // A route that waits on a peer: it asks the hung peer and waits up to 2 s for an answer.
  config.export_diagnostics = [port = uint16_t(kStageboxHttpPort + 1)] {
    // The 2 s limit is what keeps this route busy: the peer accepts the connection but sends
    // nothing.
    PanelHttpClient peer(port, std::chrono::seconds(2));
    peer.send("GET / HTTP/1.1\r\n\r\n");
    peer.read_all();
    return std::pair<bool, std::string>{false, "peer did not answer"};
  };
  config.ui_root = ui_.path();
  MiniServerWin server(config);  // the full request deadline
  ASSERT_TRUE(server.start());
  port_ = server.port();
  // The first status document waits for the box's time-outs; the ones after it do not.
  EXPECT_EQ(http_exchange(port_, get("/api/status")).status, 200);

  std::vector<std::thread> exports;
  // Two at once: as a route runs one request at a time, the second waits for the first, and
  // together they keep the route busy for about 4 s.
  for (int i = 0; i < 2; ++i)
    exports.emplace_back([this] { EXPECT_EQ(http_exchange(port_, post("/api/export_diagnostics")).status, 200); });
  SlowClients slow(port_, 64, milliseconds(500));
  ASSERT_TRUE(slow.all_connected());
  // 64 slow clients and 2 exports make 66. With the request being timed that is 67, so the
  // connection limit must leave room for them.
  ASSERT_TRUE(test::wait_for([&] { return server.connections_open() >= 66; }, std::chrono::seconds(10)));

  // Generous bounds: on a busy two-core machine each still lies below the 2 s peer wait.
  constexpr auto kInTime = std::chrono::milliseconds(1500);
  // Five rounds of three targets are timed one by one, so a single request stuck behind an export
  // or a slow client fails the test.
  for (int round = 0; round < 5; ++round) {
    for (const char* target : {"/api/status", "/", "/app.js"}) {
      const auto before = std::chrono::steady_clock::now();
      const ParsedReply r = http_exchange(port_, get(target));
      EXPECT_EQ(r.status, 200) << target;
      EXPECT_LT(std::chrono::steady_clock::now() - before, kInTime) << target;
    }
  }
  for (std::thread& t : exports) t.join();
  // The crowd stayed within the limit, so no client was closed to make room.
  EXPECT_EQ(server.connections_dropped(), 0u);
}

TEST_F(MiniServerTest, AtTheLimitTheQuietestConnectionIsDroppedForANewOne) {
  MiniServerConfig config;
  config.ui_root = ui_.path();
  MiniServerWin server(config);  // the full request deadline: nothing is closed for lateness here
  ASSERT_TRUE(server.start());
  port_ = server.port();
  std::vector<std::unique_ptr<PanelHttpClient>> quiet;
  for (size_t i = 0; i < MiniServerWin::kMaxConnections; ++i) {
    // The 200 ms read time-out is for the end of the test, where a connection that stays open has
    // to be told from a closed one.
    quiet.push_back(std::make_unique<PanelHttpClient>(port_, milliseconds(200)));
    ASSERT_TRUE(quiet.back()->connected());
  }
  // Connecting succeeds before the server has taken the socket, so wait for its own count;
  // otherwise the next client might find room.
  ASSERT_TRUE(test::wait_for([&] { return server.connections_open() == MiniServerWin::kMaxConnections; },
                             std::chrono::seconds(5)));
  const ParsedReply served = http_exchange(port_, get("/app.js"));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "export {};");
  EXPECT_EQ(server.connections_dropped(), 1u);
  EXPECT_EQ(quiet[0]->read_all(), "");
  EXPECT_FALSE(quiet[0]->timed_out()) << "the quietest, opened first, was closed";
  // No data and no close arrive, so this read ends by the client's time-out.
  quiet[1]->read_all();
  EXPECT_TRUE(quiet[1]->timed_out()) << "the others stay open";
}

TEST_F(MiniServerTest, EachRouteRunsOneRequestAtATimeWhileOtherRoutesGoOn) {
  MiniServerConfig config;
  std::atomic<int> inside{0}, most_inside{0}, finished{0};
  std::atomic<bool> release{false};
  config.export_diagnostics = [&] {
    const int now = ++inside;
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
    // seen is no lower than now: with now 2 and seen 1 it stores 2.
    for (int seen = most_inside; now > seen && !most_inside.compare_exchange_weak(seen, now);) {
    }
    // The 5 s cap lets the hook return even if the test fails before it sets release.
    test::wait_for([&] { return release.load(); }, std::chrono::seconds(5));
    --inside;
    ++finished;
    return std::pair<bool, std::string>{true, "/tmp/x.zip"};
  };
  config.status_json = [] { return std::string("{\"ok\":true}"); };
  start(std::move(config));
  std::vector<std::thread> exports;
  for (int i = 0; i < 3; ++i)
    exports.emplace_back([this] { EXPECT_EQ(http_exchange(port_, post("/api/export_diagnostics")).status, 200); });
  // Waits until one export is inside, so that the requests below really meet a busy route.
  ASSERT_TRUE(test::wait_for([&] { return inside.load() == 1; }, std::chrono::seconds(5)));
  // Another route is answered while the export waits.
  EXPECT_EQ(http_exchange(port_, get("/api/status")).body, "{\"ok\":true}");
  EXPECT_EQ(http_exchange(port_, get("/api/panel/measure_status")).status, 200);
  // Stays set, so the exports still queued pass through without waiting.
  release = true;
  for (std::thread& t : exports) t.join();
  EXPECT_EQ(finished.load(), 3);
  // Three exports finished and no two were ever inside together, so the route ran them one after
  // another.
  EXPECT_EQ(most_inside.load(), 1);
}

}  // namespace
}  // namespace kel::driver
