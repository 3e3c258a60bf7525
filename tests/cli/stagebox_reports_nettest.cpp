// stagebox-pull against a scripted box on 127.0.0.1:5106 and stagebox-listen fed by raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/stagebox_listener.h"
#include "cli/commands/stagebox_pull_command.h"
#include "observation/stagebox_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace kel::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The address goes straight into s_addr and must already be in network byte order, while the port
// is converted here. The caller owns the returned socket, and -1 means there is nothing to close.
int listen_on(uint32_t address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a test bind the port again while closed connections of the test before it
  // are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  // Bind and listen share one failure path, so a port that is already taken comes back as -1 with
  // the descriptor released.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or 5 s pass.
std::string read_all(int fd) {
  std::string data;
  char chunk[4096];
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms wait bounds how long a silent peer can keep the loop from looking at its
    // deadline. A timeout and a failed poll both simply go round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative value an error such as a reset. Both end the read
    // with whatever has arrived, so a caller can't tell a close from the 5 s timeout by the
    // result.
    if (n <= 0) break;
    data.append(chunk, size_t(n));
  }
  return data;
}

// One scripted box answer on 127.0.0.1:5106: the request is read up to its empty line, the pieces
// are sent with a pause between them, then the connection is closed.
class ScriptedBox {
 public:
  ScriptedBox(std::vector<std::string> pieces, std::chrono::milliseconds pause = 0ms) {
    // The socket is listening before the thread starts. A pull begun right after construction
    // therefore waits in the backlog instead of being refused, even if accept has not been reached
    // yet.
    fd_ = listen_on(htonl(INADDR_LOOPBACK), kel::driver::kStageboxHttpPort);
    // The thread owns the pieces but works on the members through this, so the box has to outlive
    // it. Both the destructor and request() join it.
    thread_ = std::thread([this, pieces = std::move(pieces), pause] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char chunk[4096];
      // The search runs over everything received so far, so an empty line split between two reads
      // is still found.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        // A client that closes early ends the reading, and the answer is still attempted.
        if (n <= 0) break;
        request_.append(chunk, size_t(n));
      }
      for (const std::string& piece : pieces) {
        // A pull that gives up midway closes its end. MSG_NOSIGNAL turns the next write into an
        // error instead of a SIGPIPE that would kill the test program, and the error ends the
        // script.
        if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        // The pause also follows the last piece, so it delays the close as well. The
        // announced-length test depends on that.
        std::this_thread::sleep_for(pause);
      }
      ::close(c);
    });
  }
  // Shutting the listening socket down wakes a thread still blocked in accept when no client ever
  // came. The close waits until after the join, so the descriptor number can't be reused while the
  // thread still uses it.
  ~ScriptedBox() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // The request, once the answer has been sent.
  std::string request() {
    // The join makes request_ readable without a lock, because the thread no longer writes to it.
    // It blocks until a client has connected and been answered, so call it after the pull.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

// What one run of the command left behind: its return code and the text of both streams.
struct PullResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the pull command inside the test process. The driver callback answers driver_reply whatever
// it is asked, and page_ip stands in for the address known to the page. With both left empty, the
// argument is the only address source.
PullResult pull(std::vector<std::string> args, const std::string& root, const std::string& driver_reply = "",
                const std::string& page_ip = "", std::chrono::milliseconds deadline = 30s) {
  // The pointers refer to the strings in args, which live until this function returns. There is no
  // closing null entry, so the count passed along is what bounds the array.
  std::vector<const char*> argv{"kel-driver-cli", "stagebox-pull"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  StageboxPullSettings settings;
  settings.store_root = root;
  settings.deadline = deadline;
  settings.page_stagebox_ip = [page_ip] { return page_ip; };
  PullResult r;
  r.code = run_stagebox_pull(int(argv.size()), argv.data(), out, err,
                             [driver_reply](const std::string&) { return driver_reply; }, settings);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// In this raw string the \n is a backslash and an n, thus a JSON escape. Only after parsing does
// it become the newline that the chunked test expects in the stored log.
const std::string kReport = R"({"node_id":"box-7","timestamp":"2030-05-06T01:02:03","stagebox_log":"line\n"})";
// No length is announced here, so the close of the connection marks the end of the body.
const std::string kOkHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
const std::string kTag = "[KEL-DRIVER-CLI] ";

TEST(StageboxPullNetTest, StoresTheBoxAnswerAndSendsTheExactRequest) {
  test::TempDir root;
  // Head and body leave 20 ms apart, so the pull has to go on reading after the head to get the
  // report.
  ScriptedBox box({kOkHead, kReport}, 20ms);
  const PullResult r = pull({"127.0.0.1"}, root.path());
  EXPECT_EQ(box.request(), "GET /api/v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // Only the first line is compared in full; the + 1 keeps its newline in the comparison. The
  // store path that follows has parts chosen at run time, so it is checked by its beginning.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), kTag + "Fetching logs from Stagebox at 127.0.0.1:5106...\n");
  EXPECT_NE(r.out.find(kTag + "Successfully stored stagebox logs in: " + root.path() + "/box-7/"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(StageboxPullNetTest, DecodesAChunkedAnswer) {
  test::TempDir root;
  // The report has 77 characters. The cut leaves 20 and 57, announced as 14 and 39 in hex, and
  // falls inside the JSON, so neither chunk parses by itself.
  const std::string half = kReport.substr(0, 20);
  const std::string rest = kReport.substr(20);
  char size1[16];
  char size2[16];
  // Chunk sizes are hexadecimal in HTTP, hence %zx for a size_t.
  snprintf(size1, sizeof size1, "%zx", half.size());
  snprintf(size2, sizeof size2, "%zx", rest.size());
  ScriptedBox box({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::string(size1) + "\r\n" + half + "\r\n",
                   std::string(size2) + "\r\n" + rest + "\r\n0\r\n\r\n"},
                  10ms);
  const PullResult r = pull({"127.0.0.1"}, root.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // The folder is what follows the last ": " of the output. The 3 taken off the length are these
  // two characters and the final newline.
  const std::string folder = r.out.substr(r.out.rfind(": ") + 2, r.out.size() - r.out.rfind(": ") - 3);
  EXPECT_EQ(test::read_file(folder + "/stagebox.log"), "line\n");
}

TEST(StageboxPullNetTest, FailuresGiveTheirMessages) {
  struct Case {
    std::vector<std::string> answer;
    std::string err;
  };
  // The empty list makes the box close without a byte. The 500 answer has a 200 status line in its
  // body, which must not be mistaken for the real one, and 2000 must not pass because it begins
  // with 200. The last case has a good head but JSON with nothing in it except a boot_id.
  const Case cases[] = {
      {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, "Stagebox returned error: HTTP/1.1 404 Not Found\n"},
      {{}, "Stagebox returned error: no response\n"},
      {{"HTTP/1.1 500 Oops\r\n\r\n<p>HTTP/1.1 200</p>" + kReport}, "Stagebox returned error: HTTP/1.1 500 Oops\n"},
      {{"HTTP/1.1 2000 OK\r\n\r\n" + kReport}, "Stagebox returned error: HTTP/1.1 2000 OK\n"},
      {{kOkHead + R"({"boot_id":"b"})"}, "Failed to parse Stagebox log JSON payload.\n"},
  };
  for (const Case& c : cases) {
    test::TempDir root;
    ScriptedBox box(c.answer);
    const PullResult r = pull({"127.0.0.1"}, root.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kTag + c.err);
    // A failed pull must leave nothing behind, not even an empty node folder.
    EXPECT_TRUE(fs::is_empty(root.path()));
  }
}

TEST(StageboxPullNetTest, TrickleIsCutAtTheDeadline) {
  test::TempDir root;
  // The head goes out as one piece and the 77 body bytes one by one. At 50 ms a piece the whole
  // answer takes about 3.9 s, far beyond the 400 ms deadline.
  std::vector<std::string> bytes{kOkHead};
  for (char c : kReport) bytes.emplace_back(1, c);
  ScriptedBox box(bytes, 50ms);
  const auto start = Clock::now();
  const PullResult r = pull({"127.0.0.1"}, root.path(), "", "", 400ms);
  // The 3 s bound lies between the deadline and the full trickle, so a pull that restarted its
  // timer on each byte would fail here.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(r.code, 1);
  // How many bytes got through depends on timing, so the message is checked only before and after
  // that number.
  EXPECT_EQ(r.err.rfind(kTag + "Stagebox answer timed out after 0.4 s (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" bytes received); nothing stored.\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(StageboxPullNetTest, AnswerAboveTheLimitIsSaidToBeCutAndNotStored) {
  test::TempDir root;
  const std::string log(256 * 1024, 'x');
  const std::string big = R"({"node_id":"box-7","stagebox_log":")" + log + "\"}";
  ScriptedBox box({kOkHead, big});
  // The command is called directly because pull() has no parameter for max_bytes. The null driver
  // callback goes with an address given as argument.
  std::vector<const char*> argv{"kel-driver-cli", "stagebox-pull", "127.0.0.1"};
  std::ostringstream out;
  std::ostringstream err;
  StageboxPullSettings settings;
  settings.store_root = root.path();
  // 64 * 1024 is the 65536 named in the message. The log alone is four times that size.
  settings.max_bytes = 64 * 1024;
  EXPECT_EQ(run_stagebox_pull(int(argv.size()), argv.data(), out, err, nullptr, settings), 1);
  EXPECT_EQ(err.str().rfind(kTag + "Stagebox answer was cut at its limit of 65536 bytes (", 0), 0u) << err.str();
  EXPECT_EQ(out.str().find("Successfully"), std::string::npos) << out.str();
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(StageboxPullNetTest, AnnouncedLengthEndsTheAnswerWithoutWaitingForTheClose) {
  test::TempDir root;
  // The lower-case header name checks that the length is recognised whatever its case.
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kReport.size()) + "\r\n\r\n";
  // The box keeps the connection open for 2 s after its answer.
  ScriptedBox box({head + kReport, ""}, 2000ms);
  const auto start = Clock::now();
  const PullResult r = pull({"127.0.0.1"}, root.path());
  // The box holds the connection for at least 2000 ms after the report, so finishing within 1500
  // ms shows that the announced length ended the read.
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(StageboxPullNetTest, AddressRulesWithoutAnArgument) {
  test::TempDir root;
  {
    // A host name is not resolved. The progress line comes out first and the refusal follows on
    // the error stream.
    const PullResult r = pull({"box.local"}, root.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, kTag + "Fetching logs from Stagebox at box.local:5106...\n");
    EXPECT_EQ(r.err, kTag + "Error: invalid IP address 'box.local'.\n");
  }
  {
    // With no address from any source the command stops before the progress line, so the normal
    // output stays empty.
    const PullResult r = pull({}, root.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kTag + "Error: Stagebox IP not specified and not found in driver status.\n" +
                         "Usage: kel-driver-cli stagebox-pull [IP]\n");
  }
  {
    // server_ip names the mixer server, never a box.
    const PullResult r = pull({}, root.path(), R"({"server_ip":"127.0.0.1"})");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("not found in driver status"), std::string::npos);
  }
  {
    ScriptedBox box({kOkHead, kReport});
    // An empty driver reply leaves the page's address as the one to use.
    const PullResult r = pull({}, root.path(), "", "127.0.0.1");
    EXPECT_EQ(r.code, 0) << r.err;
  }
  {
    ScriptedBox box({kOkHead, kReport});
    // Both sources offer an address here, but the box answers only on loopback. Success therefore
    // shows that the driver's stagebox_ip goes before the page's address, and that server_ip is
    // passed over.
    const PullResult r = pull({}, root.path(), R"({"stagebox_ip":"127.0.0.1","server_ip":"10.9.9.9"})", "10.8.8.8");
    EXPECT_EQ(r.code, 0) << r.err;
  }
  {
    // No box runs in this block, so nothing listens on the port and the connection is refused.
    const PullResult r = pull({"127.0.0.1"}, root.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kTag + "Could not connect to Stagebox at 127.0.0.1:5106\n");
  }
}

TEST(StageboxPullNetTest, UnwritableStoreIsAFailure) {
  test::TempDir dir;
  // The store root is a regular file, so no folder can be created below it. Unlike removed write
  // permission, this also fails for a test run as root.
  ASSERT_TRUE(test::write_file(dir.file("file"), "x"));
  ScriptedBox box({kOkHead, kReport});
  const PullResult r = pull({"127.0.0.1"}, dir.file("file"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, kTag + "Failed to store stagebox report.\n");
}

// The fixture's server and the client helpers share this port, so two of these tests can't run at
// the same time on one machine.
constexpr uint16_t kListenPort = 7000;

// Sends the pieces to the listener (a pause between them) and returns everything it answers.
std::string exchange(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = 0ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kListenPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // The server starts on another thread and may not be listening yet. 200 tries with 10 ms between
  // them give it about 2 s.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  // The result of the sends is not looked at, because the listener may refuse a request and close
  // before it has taken all of it. What counts is the answer read afterwards.
  for (const std::string& piece : pieces) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause);
  }
  answer = read_all(fd);
  ::close(fd);
  return answer;
}

// Tests compare this with the full answer, so the order and spelling of the headers are part of
// what they fix.
std::string reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string post(const std::string& body) {
  return "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs the listener on its own thread and stops it through the shared running flag. The two
// streams have no lock, so tests read them after ended_within has seen the server finish.
class ListenerFixture : public ::testing::Test {
 protected:
  // The short default times let a test with a slow client finish quickly. Tests that need clients
  // to hang on pass longer ones.
  void start(bool once, std::function<bool(uint32_t)> allowed = nullptr, std::chrono::milliseconds idle = 300ms,
             std::chrono::milliseconds deadline = 700ms) {
    StageboxListenLimits limits;
    limits.receive_timeout = idle;
    limits.connection_deadline = deadline;
    limits.store_root = root.path();
    limits.peer_allowed = std::move(allowed);
    // The explicit async policy gives the server its own thread at once. A deferred task would not
    // start until someone waited for it, and the clients would find no listener.
    result = std::async(std::launch::async, [this, once, limits] {
      return serve_stagebox_reports({kListenPort, once}, limits, running, out, err);
    });
  }
  // The flag has to be cleared before the wait, or a server without once would keep it waiting.
  // The future is no longer valid once ended_within has taken its result, and waiting on it then
  // is not allowed.
  ~ListenerFixture() override {
    running = false;
    if (result.valid()) result.wait();
  }
  bool ended_within(std::chrono::milliseconds limit) {
    // get() runs only when the result is ready, and it empties the future. Once the server has
    // ended, result must not be used again, so this can't be called a second time.
    return result.wait_for(limit) == std::future_status::ready && result.get() == 0;
  }
  test::TempDir root;
  std::atomic<bool> running{true};
  std::ostringstream out;
  std::ostringstream err;
  std::future<int> result;
};

TEST_F(ListenerFixture, AnswersEachCaseAndStopsAfterTheFirstStoredReportWithOnce) {
  // With once set, the four refused requests must not end the server; the later exchanges show
  // that it still answers.
  start(true);
  EXPECT_EQ(exchange({"GET / HTTP/1.1\r\n\r\n"}),
            reply("405 Method Not Allowed", R"({"ok":false,"error":"Method Not Allowed: expected POST"})"));
  // POST in the path must not be taken for the method.
  EXPECT_EQ(exchange({"GET /POST HTTP/1.1\r\n\r\n"}),
            reply("405 Method Not Allowed", R"({"ok":false,"error":"Method Not Allowed: expected POST"})"));
  EXPECT_EQ(exchange({post(R"({"boot_id":"b"})")}),
            reply("400 Bad Request", R"({"ok":false,"error":"Invalid JSON report payload"})"));
  // 67108865 is 64 MiB plus one byte. No body follows, so the refusal rests on the announced
  // length alone.
  EXPECT_EQ(exchange({"POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"}),
            reply("413 Payload Too Large", R"({"ok":false,"error":"Payload too large"})"));
  // The body is cut to the announced length: what follows is no part of it.
  const std::string body = R"({"node_id":"n\"x","event_type":"crash","stagebox_log":"L"})";
  const std::string answer = exchange({"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                                       body + R"(,"dmesg":"smuggled"})"},
                                      30ms);
  // The quote in the node id becomes an underscore in the folder name, while the log message below
  // shows the id as it was sent.
  const std::string folder = root.path() + "/n_x/";
  ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find(R"({"ok":true,"path":")" + folder), std::string::npos) << answer;
  EXPECT_TRUE(ended_within(2s));
  EXPECT_NE(out.str().find(kTag + "Stored report from 'n\"x' (crash) in: " + folder), std::string::npos) << out.str();
  std::vector<std::string> files;
  // Reports lie three levels deep, as node, day and report folder, with the files inside. A dmesg
  // file in the list would mean that bytes past the announced length were used.
  for (const auto& day : fs::directory_iterator(folder))
    for (const auto& report : fs::directory_iterator(day.path()))
      for (const auto& file : fs::directory_iterator(report.path())) files.push_back(file.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"stagebox.log"});
}

// Sends one header byte every 40 ms until the listener answers or closes; the time that took.
std::chrono::milliseconds trickle_until_closed() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kListenPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  // The clock starts after the connection is made, so time spent waiting for the listener to start
  // doesn't count.
  const auto begin = Clock::now();
  const std::string head = "POST / HTTP/1.1\r\nX-Slow: ";
  for (size_t i = 0; Clock::now() - begin < 10s; ++i) {
    // After the head come endless 'a' bytes in the same header line, so the request never reaches
    // its empty line.
    const char byte = i < head.size() ? head[i] : 'a';
    ::send(fd, &byte, 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    // The poll sets the 40 ms pace and also notices the end, since both an answer and a close make
    // the socket readable.
    if (::poll(&p, 1, 40) > 0) break;
  }
  ::close(fd);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
}

TEST_F(ListenerFixture, TrickleIsClosedAtTheDeadlineAndServingGoesOn) {
  start(false);
  // Gaps of 40 ms stay below the 300 ms idle time, so it is the 700 ms connection deadline that
  // must act. Without it the trickle would run to its own 10 s cap and miss the 5 s bound.
  EXPECT_LT(trickle_until_closed(), 5s);
  EXPECT_EQ(exchange({post(R"({"node_id":"fast"})")}).substr(0, 15), "HTTP/1.1 200 OK");
  // A future that isn't ready means the server still runs after both clients.
  EXPECT_FALSE(result.wait_for(0ms) == std::future_status::ready);
}

// The caller closes the returned socket. After about 2 s without a listener the result is -1.
int connect_to_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kListenPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  return -1;
}

TEST_F(ListenerFixture, ValidPushIsAnsweredWithinASecondWhileIdleAndTricklingClientsHang) {
  // An idle time of 3 s and a deadline of 30 s keep the hanging clients connected during the push.
  // Its speed therefore can't come from their having been dropped.
  start(false, nullptr, 3000ms, 30000ms);
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(connect_to_listener());
    ASSERT_GE(idle.back(), 0);
  }
  std::atomic<bool> trickling{true};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 4; ++i) {
    // The threads hold a reference to trickling, so they are joined before it goes out of scope.
    tricklers.emplace_back([&trickling] {
      const int fd = connect_to_listener();
      const std::string head = "POST / HTTP/1.1\r\nX-Slow: ";
      for (size_t n = 0; trickling.load(); ++n) {
        const char byte = n < head.size() ? head[n] : 'a';
        ::send(fd, &byte, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(100ms);
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(300ms);  // the trickles are under way
  const auto begin = Clock::now();
  const std::string answer = exchange({post(R"({"node_id":"fast"})")});
  const auto took = Clock::now() - begin;
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  // A server that took its clients one after another would be held for about 3 s by the first idle
  // one.
  EXPECT_LT(took, 1s);
  trickling = false;
  for (std::thread& t : tricklers) t.join();
  for (int fd : idle) ::close(fd);
  running = false;
  EXPECT_TRUE(ended_within(3s));
}

TEST_F(ListenerFixture, OnlyOneLargeReportIsReadAtATime) {
  start(false, nullptr, 3000ms, 30000ms);
  const std::string body = R"({"node_id":"big","stagebox_log":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // A second large push while the first is still arriving is turned away. The probe closes its
  // side after the head, so a probe that got the slot is answered 400 at once; and when the probe
  // wins the race for the slot, the first is the one turned away: then both start again, once the
  // server has finished with the first (its end of the connection closes only after its worker let
  // the slot go), so a stale first can never hold the slot against the next one.
  const std::string busy =
      reply("503 Service Unavailable", R"({"ok":false,"error":"Busy with another large report; try again"})");
  const auto probe = [&head] {
    const int fd = connect_to_listener();
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    const std::string answer = read_all(fd);
    ::close(fd);
    return answer;
  };
  int first = -1;
  EXPECT_TRUE(test::wait_for(
      [&] {
        // A retry begins by ending the first push of the round before. Reading until the server
        // closes makes sure that the slot is free before a new first push asks for it.
        if (first >= 0) {
          ::shutdown(first, SHUT_WR);
          read_all(first);
          ::close(first);
        }
        // The whole head but only 1024 of about 2 MiB go out, so this push is known to be large
        // and stays unfinished. When the wait succeeds, it is still open and holds the slot.
        first = connect_to_listener();
        ::send(first, head.data(), head.size(), MSG_NOSIGNAL);
        ::send(first, body.data(), 1024, MSG_NOSIGNAL);
        return probe() == busy;
      },
      10s));
  // A small push is served all the same.
  EXPECT_EQ(exchange({post(R"({"node_id":"small"})")}).substr(0, 15), "HTTP/1.1 200 OK");
  // Sending resumes after the 1024 bytes that went out in the last round. A send may accept only
  // part of the rest, so the loop moves on by what was taken.
  size_t sent = 1024;
  while (sent < body.size()) {
    const ssize_t n = ::send(first, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += size_t(n);
  }
  EXPECT_EQ(read_all(first).substr(0, 15), "HTTP/1.1 200 OK");
  ::close(first);
  // The slot is free again.
  EXPECT_EQ(exchange({head + body}).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(ListenerFixture, HeadThatNeverEndsIsRefusedAtItsLimit) {
  start(false, nullptr, 3000ms, 30000ms);
  // 70 KiB of one header line with no empty line after it. The long times set above leave the size
  // as the reason for the refusal.
  const std::string answer = exchange({"POST / HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'a')});
  EXPECT_EQ(answer, reply("431 Request Header Fields Too Large", R"({"ok":false,"error":"Header too large"})"));
}

TEST_F(ListenerFixture, StoreOverItsQuotaLosesItsOldestReportsAndSaysSo) {
  // start() has no parameters for the quota, so this test fills the limits and launches the server
  // itself.
  StageboxListenLimits limits;
  limits.store_root = root.path();
  limits.quota.per_node_bytes = 3000;
  limits.quota.total_bytes = 4500;
  result = std::async(std::launch::async, [this, limits] {
    return serve_stagebox_reports({kListenPort, false}, limits, running, out, err);
  });
  const std::string log(1000, 'l');
  // Each report counts 1000 bytes. The fourth of a makes 4000, over the 3000 per node, and one
  // goes. Two of b then bring the store from 3000 to 5000, over 4500, and the oldest left, again
  // one of a, goes. Two of each remain.
  for (const char* node : {"a", "a", "a", "a", "b", "b"}) {
    const std::string answer =
        exchange({post(std::string(R"({"node_id":")") + node + R"(","stagebox_log":")" + log + "\"}")});
    ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    std::this_thread::sleep_for(20ms);  // each report folder gets its own write time
  }
  running = false;
  ASSERT_TRUE(ended_within(3s));
  // Counts report folders over all day folders, so a run that passes midnight gives the same
  // number.
  const auto reports_of = [this](const std::string& node) {
    size_t n = 0;
    for (const auto& day : fs::directory_iterator(root.path() + "/" + node))
      for ([[maybe_unused]] const auto& report : fs::directory_iterator(day.path())) ++n;
    return n;
  };
  EXPECT_EQ(reports_of("a"), 2u);  // the fourth put a over 3000 bytes; the sixth put the store over 4500
  EXPECT_EQ(reports_of("b"), 2u);
  EXPECT_NE(out.str().find(kTag + "Report store over its quota: removed the 1 oldest report(s), 1000 bytes.\n"),
            std::string::npos)
      << out.str();
}

TEST_F(ListenerFixture, PeerOutsideTheLocalNetworksIsClosedUnanswered) {
  start(false, [](uint32_t) { return false; });
  // An empty answer means the connection was closed without any HTTP reply, even to a valid
  // report.
  EXPECT_EQ(exchange({post(R"({"node_id":"n"})")}), "");
  EXPECT_EQ(exchange({post(R"({"node_id":"n"})")}), "");
  EXPECT_TRUE(fs::is_empty(root.path()));
  running = false;
  EXPECT_TRUE(ended_within(2s));
  // Two connections were turned away but the exact text holds one line, so the second added no
  // message of its own.
  EXPECT_EQ(err.str(), kTag + "Ignored a connection from 127.0.0.1: not on a local wired network (1 ignored so far).\n");
}

TEST(StageboxListenerNetTest, LoopbackIsALocalPeerAndAStrangerIsNot) {
  // The address is given in network byte order, as it stands in a sockaddr_in.
  EXPECT_TRUE(is_local_report_peer(htonl(INADDR_LOOPBACK)));
  EXPECT_FALSE(is_local_report_peer(inet_addr("10.99.0.1")));
}

TEST(StageboxListenerNetTest, BusyPortFailsWithItsMessage) {
  // Holding the port on every interface makes the listener's bind fail whichever address it picks.
  const int holder = listen_on(htonl(INADDR_ANY), 7001);
  ASSERT_GE(holder, 0);
  std::atomic<bool> running{true};
  std::ostringstream out;
  std::ostringstream err;
  // running stays true, so the return can't come from a requested stop.
  EXPECT_EQ(serve_stagebox_reports({7001, false}, {}, running, out, err), 1);
  EXPECT_EQ(err.str(), kTag + "Failed to bind to port 7001.\n");
  ::close(holder);
}

TEST(StageboxListenerNetTest, SigintInAWaitEndsWithZero) {
  std::ostringstream out;
  std::ostringstream err;
  const char* argv[] = {"kel-driver-cli", "stagebox-listen", "7002"};
  // The task refers to the streams and argv of this test. They are declared before the future,
  // whose destructor waits for the task, so they outlive it.
  auto result = std::async(std::launch::async, [&] { return run_stagebox_listen(3, argv, out, err); });
  // Listening (and so the handlers installed) once a connection is accepted.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // Each try uses a new socket and closes it at once. 500 tries with 5 ms between them allow
    // about 2.5 s for the start.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7002);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    if (connected) break;
    std::this_thread::sleep_for(5ms);
  }
  // The pause gives the listener time to finish with the probe and return to its wait. The signal
  // goes to the whole process, so without the handler installed it would end the test program
  // itself.
  std::this_thread::sleep_for(50ms);
  ::kill(::getpid(), SIGINT);
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  // The exact match shows that the probe, which sent nothing, left no message here.
  EXPECT_EQ(out.str(), kTag + "Listening for Stagebox push reports on port 7002...\n");
}

}  // namespace
}  // namespace kel::cli
