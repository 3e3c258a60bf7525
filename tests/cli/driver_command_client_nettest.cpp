// The driver command client against stand-ins for the plug-in's IPC port on 127.0.0.1:5105: a
// scripted fake that records what it gets, and the plug-in's own port server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/cli_runner.h"
#include "cli/commands/driver_command_client.h"
#include "cli/commands/reply_field.h"
#include "driver/bridge/driver_ipc_server.h"
#include "driver/bridge/driver_telemetry_json.h"
#include "tests/driver/bridge/ipc_fake_bridge.h"
#include "tests/support/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Listens on 127.0.0.1:5105 and serves each connection by a script: the request is read, the
// chunks are sent with a pause between them, then the server stays silent until the client closes.
// Every byte the client sent is kept.
class ScriptedIpcServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect straight
  // away. If bind or listen fails, no thread is started and listening() is false, which a test has
  // to check first.
  explicit ScriptedIpcServer(std::vector<std::string> chunks, std::chrono::milliseconds pause = 0ms)
      : chunks_(std::move(chunks)), pause_(pause) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the next server take the same port while closed connections of the
    // previous one still linger.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kel::cli::kDriverIpcPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The descriptor is closed only after the join, because the thread polls it until it sees the
  // flag. A connection still being served delays the join until the client closes or a read times
  // out.
  ~ScriptedIpcServer() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  bool listening() const { return listen_fd_ >= 0; }
  // Counts a connection as soon as it is accepted, whereas requests() gains its entry only after
  // the connection has ended.
  int connections() const { return connections_.load(); }
  // The bytes of every finished connection, in order.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (running_) {
      pollfd waiting{listen_fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to the flag regularly; a blocking accept would leave
      // the destructor waiting in join.
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      std::string request = read_some(fd);
      // The first chunk goes out at once and the pause falls only between chunks. An empty script
      // sends nothing, which gives a silent server. MSG_NOSIGNAL prevents SIGPIPE when the client
      // has already closed.
      for (size_t i = 0; i < chunks_.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(pause_);
        (void)::send(fd, chunks_[i].data(), chunks_[i].size(), MSG_NOSIGNAL);
      }
      // Anything further the client sends, until it closes.
      for (std::string more = read_some(fd); !more.empty(); more = read_some(fd)) request += more;
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
  }
  // What one receive gets within 2 s; empty at the end of the stream, on an error or time-out.
  static std::string read_some(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 2000) <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the end of the stream and a negative value an error; both become the empty string
    // that ends the reading loop in serve().
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  const std::vector<std::string> chunks_;
  const std::chrono::milliseconds pause_;
  int listen_fd_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Compared for equality with all the bytes received, so the client may add neither a newline nor a
// NUL.
const std::string kStatusRequest = "{\"cmd\":\"status\"}";

TEST(DriverCommandClient, ReplyIsTheFirstChunkCutAtNulAndAt2047Bytes) {
  // The port number is fixed, so the test insists on its own network namespace, away from other
  // listeners on the host.
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  const std::string long_reply(3000, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string expected;
  };
  // The NUL case passes its length, 7 + 1 + 7 = 15, because a string built from the bare literal
  // would already end at the NUL. In the last case the second part follows 100 ms later, and the
  // client does not wait for it.
  const Case cases[] = {
      {"one reply", {"{\"tx_packets\":7}"}, "{\"tx_packets\":7}"},
      {"embedded NUL", {std::string("{\"a\":1}\0{\"b\":2}", 15)}, "{\"a\":1}"},
      {"3000 bytes", {long_reply}, long_reply.substr(0, 2047)},
      {"two sends", {"{\"first\":1,", "\"second\":2}"}, "{\"first\":1,"},
  };
  for (const Case& c : cases) {
    // The server lives for one round only, which frees the port for the next case.
    ScriptedIpcServer server(c.chunks, 100ms);
    ASSERT_TRUE(server.listening()) << c.what;
    EXPECT_EQ(kel::cli::send_driver_command("status"), c.expected) << c.what;
    // The server thread stores the request after the client has closed, which can be later than
    // the client's return, so the entry is waited for.
    ASSERT_TRUE(kel::test::wait_for([&] { return server.requests().size() == 1; }, 5s)) << c.what;
    EXPECT_EQ(server.requests()[0], kStatusRequest) << c.what;
  }
}

TEST(DriverCommandClient, MembersBehindTheCutAreNotFound) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  // 31 bytes come before the padding, so 2100 more reach byte 2131 and the cut at 2047 falls
  // inside "pad". The text is then no longer complete JSON, yet the member before the cut is still
  // found.
  const std::string reply = "{\"server_ip\":\"10.0.0.5\",\"pad\":\"" + std::string(2100, 'p') + "\",\"stagebox_ip\":\"10.0.0.2\"}";
  ScriptedIpcServer server({reply});
  ASSERT_TRUE(server.listening());
  const std::string got = kel::cli::send_driver_command("status");
  EXPECT_EQ(got.size(), 2047u);
  EXPECT_EQ(kel::cli::find_reply_field(got, "server_ip"), "10.0.0.5");
  EXPECT_EQ(kel::cli::find_reply_field(got, "stagebox_ip"), "");
}

TEST(DriverCommandClient, ASilentServerGivesTheEmptyTextAfterTheTimeOut) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  ScriptedIpcServer server({});
  ASSERT_TRUE(server.listening());
  const auto start = Clock::now();
  EXPECT_EQ(kel::cli::send_driver_command("status"), "");
  // A lower bound shows that the client really waited for a reply; 150 ms leaves some slack below
  // its time-out of 200 ms.
  EXPECT_GE(Clock::now() - start, 150ms);
  ASSERT_TRUE(kel::test::wait_for([&] { return server.requests().size() == 1; }, 5s));
  EXPECT_EQ(server.requests()[0], kStatusRequest);
}

TEST(DriverCommandClient, NobodyListeningGivesTheEmptyTextWithoutWaiting) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  // The fastest of three tries counts, so a single delay on a busy machine does not fail the test.
  auto fastest = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(kel::cli::send_driver_command("status"), "");
    fastest = std::min(fastest, Clock::now() - start);
  }
  EXPECT_LT(fastest, 150ms);  // well below the 200 ms receive time-out
}

// Runs kel-driver-cli's command line with the real driver client.
struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};
// The argv pointers refer to the strings inside args, so args must not change once they are
// collected. The closing null is not part of the argument count. The call inside is fully
// qualified to reach the real run_cli instead of this helper.
CliRun run_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "kel-driver-cli");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::ostringstream out;
  std::ostringstream err;
  CliRun r;
  r.code = kel::cli::run_cli(static_cast<int>(args.size()), argv.data(), out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(SetIpCommand, OnlyAPlainAddressEverReachesThePort) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  // This line is printed before the outcome is known, so it is expected both with and without a
  // server.
  const std::string setting = "[KEL-DRIVER-CLI] Setting target server IP to 10.0.0.1...\n";
  {
    ScriptedIpcServer server({"{\"server_ip\":\"10.0.0.1\",\"server_port\":6130}"});
    ASSERT_TRUE(server.listening());
    const CliRun r = run_cli({"set-ip", "10.0.0.1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, setting + "[KEL-DRIVER-CLI] Driver response: {\"server_ip\":\"10.0.0.1\",\"server_port\":6130}\n");
    ASSERT_TRUE(kel::test::wait_for([&] { return server.requests().size() == 1; }, 5s));
    EXPECT_EQ(server.requests()[0], "{\"cmd\":\"set_ip 10.0.0.1\"}");
  }
  {
    // The server above is gone with its block, so nobody listens now. Here that gives exit code 1,
    // unlike the status command, which ends with 0.
    const CliRun r = run_cli({"set-ip", "10.0.0.1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, setting + "[KEL-DRIVER-CLI] Driver IPC port 5105 not responding; target IP not changed.\n");
  }
  // The values are a text with a space, one whose quotes would end the cmd string early and add
  // another member, a host name and an empty argument. The output stays empty because the address
  // is checked before the "Setting" line is printed.
  for (const char* refused : {"set_port 9", "1.2.3.4\",\"cmd\":\"reset", "box.local", ""}) {
    ScriptedIpcServer server({"{\"server_port\":9}"});
    ASSERT_TRUE(server.listening());
    const CliRun r = run_cli({"set-ip", refused});
    EXPECT_EQ(r.code, 1) << refused;
    EXPECT_EQ(r.out, "") << refused;
    EXPECT_EQ(r.err, std::string("[KEL-DRIVER-CLI] Error: invalid IP address '") + refused +
                         "'.\nUsage: kel-driver-cli set-ip <IP_ADDRESS>\n")
        << refused;
    // A connection would have been counted before its reply, so before run_cli returned.
    EXPECT_EQ(server.connections(), 0) << refused;
  }
}

TEST(StatusCommand, NobodyListeningPrintsTheNotRespondingLineAndEndsWithZero) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  const CliRun r = run_cli({"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "[KEL-DRIVER-CLI] Driver IPC port 5105 not responding (check if coreaudiod / KelvaneAudio.driver is "
            "active).\n");
}

TEST(DriverCommandClient, ConcurrentStatusRequestsToThePluginsPortEachGetAWholeReply) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  kel::driver::DriverTelemetry telemetry;
  telemetry.tx_packets = 123456;
  telemetry.server_ip = "10.77.0.2";
  telemetry.cluster.active_master_id = "mixer-a";
  kel::test::IpcFakeBridge bridge(6130);
  bridge.set_base(telemetry);
  kel::driver::DriverIpcServer server(bridge);
  ASSERT_TRUE(server.start(kel::cli::kDriverIpcPort)) << server.last_error();
  // The base handed to the bridge had no port set; the expected text carries 6130, the number the
  // bridge was built with.
  telemetry.server_port = 6130;
  const std::string expected = kel::driver::driver_telemetry_json(telemetry);

  constexpr int kRequestsPerThread = 10;
  // Each thread appends only to its own vector, and the vectors are read after the joins, so no
  // lock is needed.
  std::vector<std::string> replies[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it while the thread is already running.
    threads[t] = std::thread([&replies, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) replies[t].push_back(kel::cli::send_driver_command("status"));
    });
  }
  for (std::thread& t : threads) t.join();
  server.stop();
  for (const auto& per_thread : replies) {
    ASSERT_EQ(per_thread.size(), size_t(kRequestsPerThread));
    // Comparing the whole text catches a reply that is cut short or mixed with another one.
    for (const std::string& reply : per_thread) EXPECT_EQ(reply, expected);
  }
  // 2 threads with 10 requests each make 20 entries; they are all alike, so the order in which
  // they arrived does not matter.
  EXPECT_EQ(bridge.commands(), std::vector<std::string>(2 * kRequestsPerThread, kStatusRequest));
}

}  // namespace
