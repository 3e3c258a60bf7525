// The built tool files a large report, pulled from a box or pushed to its listener, with its peak
// memory well below the report's size: the body goes to the store as it arrives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kLargeLogLines = 512 * 1024;  // 64 bytes each in the body: 32 MiB
constexpr size_t kSmallLogLines = 16;
constexpr uint16_t kBoxPort = 5106;
constexpr uint16_t kListenPort = 7110;

// Line i of the log as the box sends it (JSON-escaped, 64 bytes) and as it is filed (62 bytes).
std::string sent_line(size_t i) {
  char line[80];
  std::snprintf(line, sizeof line, "[%010zu] rx_pause value=%08zx \\\"quoted\\\" tail-padding-xx\\n", i, i * 7);
  return line;
}
std::string filed_line(size_t i) {
  char line[80];
  std::snprintf(line, sizeof line, "[%010zu] rx_pause value=%08zx \"quoted\" tail-padding-xx\n", i, i * 7);
  return line;
}

const std::string kBodyStart = R"({"node_id":"box-big","timestamp":"2030-05-06T01:02:03Z","stagebox_log":")";
const std::string kBodyEnd = R"(","dmesg":"d"})";

uint64_t body_bytes(size_t lines) { return kBodyStart.size() + lines * sent_line(0).size() + kBodyEnd.size(); }

// Sends the body of a log of lines lines in pieces of about 1 MiB, never holding it whole.
bool send_body(int fd, size_t lines) {
  const auto send_all = [fd](const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  };
  std::string piece = kBodyStart;
  for (size_t i = 0; i < lines; ++i) {
    piece += sent_line(i);
    if (piece.size() >= 1024 * 1024) {
      if (!send_all(piece)) return false;
      piece.clear();
    }
  }
  return send_all(piece + kBodyEnd);
}

// True when the file at path holds the filed log of lines lines exactly.
bool holds_filed_log(const std::string& path, size_t lines) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool same = true;
  std::string expected;
  std::vector<char> got(1024 * 1024);
  for (size_t i = 0; same && i < lines;) {
    expected.clear();
    for (; i < lines && expected.size() < got.size() - 64; ++i) expected += filed_line(i);
    same = std::fread(got.data(), 1, expected.size(), f) == expected.size() &&
           std::string_view(got.data(), expected.size()) == expected;
  }
  same = same && std::fgetc(f) == EOF;
  std::fclose(f);
  return same;
}

// The stored stagebox.log under root, the one report there.
std::string stored_log(const std::string& root) {
  if (!fs::exists(root)) return {};
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename() == "stagebox.log") return entry.path().string();
  return {};
}

// The built tool run with HOME=home and args, waited for with its peak resident memory.
struct MeasuredRun {
  int code = -1;
  long max_rss_kib = 0;
};

class MeasuredTool {
 public:
  MeasuredTool(const std::string& home, const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<std::string> text = {KEL_DRIVER_CLI_PATH};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, out_path.c_str(), O_WRONLY | O_APPEND, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~MeasuredTool() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Waits at most limit for the tool to end (killed then); its exit code and peak memory.
  MeasuredRun wait(std::chrono::milliseconds limit) {
    MeasuredRun run;
    int status = 0;
    rusage usage{};
    const bool ended = kel::test::wait_for([&] { return ::wait4(pid_, &status, WNOHANG, &usage) == pid_; }, limit, 10ms);
    if (!ended) return run;
    pid_ = -1;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.max_rss_kib = usage.ru_maxrss;
    return run;
  }

 private:
  pid_t pid_ = -1;
};

int listen_on_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class LargeReportMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kel::test::in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
  }
  std::string root() const { return home_.path() + "/Desktop/KelvaneAudio/stagebox"; }

  // stagebox-pull of a box answering a report with a log of lines lines; the log is checked.
  MeasuredRun pull(size_t lines) {
    fs::remove_all(root());
    const int listener = listen_on_loopback(kBoxPort);
    EXPECT_GE(listener, 0);
    std::thread box([listener, lines] {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, size_t(n));
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_bytes(lines)) + "\r\n\r\n";
      if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0) send_body(c, lines);
      ::close(c);
    });
    MeasuredTool tool(home_.path(), {"stagebox-pull", "127.0.0.1"}, home_.file("cli.out"));
    EXPECT_TRUE(tool.started());
    const MeasuredRun run = tool.wait(60s);
    ::shutdown(listener, SHUT_RDWR);
    box.join();
    ::close(listener);
    EXPECT_EQ(run.code, 0) << kel::test::read_file(home_.file("cli.out"));
    EXPECT_TRUE(holds_filed_log(stored_log(root()), lines));
    return run;
  }

  // stagebox-listen --once pushed a report with a log of lines lines; the log is checked.
  MeasuredRun push(size_t lines) {
    fs::remove_all(root());
    MeasuredTool tool(home_.path(), {"stagebox-listen", std::to_string(kListenPort), "--once"}, home_.file("cli.out"));
    EXPECT_TRUE(tool.started());
    int fd = -1;
    EXPECT_TRUE(kel::test::wait_for(
        [&] {
          fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(kListenPort);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
          ::close(fd);
          return false;
        },
        10s, 10ms));
    const std::string head =
        "POST /report HTTP/1.1\r\nContent-Length: " + std::to_string(body_bytes(lines)) + "\r\n\r\n";
    EXPECT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    EXPECT_TRUE(send_body(fd, lines));
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, size_t(n));
    ::close(fd);
    const MeasuredRun run = tool.wait(60s);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer << kel::test::read_file(home_.file("cli.out"));
    EXPECT_EQ(run.code, 0) << kel::test::read_file(home_.file("cli.out"));
    EXPECT_TRUE(holds_filed_log(stored_log(root()), lines));
    return run;
  }

  kel::test::TempDir home_;
};

// What filing the large report may add to the peak memory of filing a small one: an eighth of the
// large body (reading it whole took twice the body and more).
long allowed_growth_kib() { return long(body_bytes(kLargeLogLines) / 8 / 1024); }

TEST_F(LargeReportMemory, PulledReportIsFiledWithMemoryFarBelowItsSize) {
  const MeasuredRun small = pull(kSmallLogLines);
  const MeasuredRun large = pull(kLargeLogLines);
  EXPECT_LT(large.max_rss_kib - small.max_rss_kib, allowed_growth_kib())
      << "peak " << large.max_rss_kib << " KiB for a body of " << body_bytes(kLargeLogLines) / 1024 << " KiB, "
      << small.max_rss_kib << " KiB for a small one";
}

TEST_F(LargeReportMemory, PushedReportIsFiledWithMemoryFarBelowItsSize) {
  const MeasuredRun small = push(kSmallLogLines);
  const MeasuredRun large = push(kLargeLogLines);
  EXPECT_LT(large.max_rss_kib - small.max_rss_kib, allowed_growth_kib())
      << "peak " << large.max_rss_kib << " KiB for a body of " << body_bytes(kLargeLogLines) / 1024 << " KiB, "
      << small.max_rss_kib << " KiB for a small one";
}

}  // namespace
