// kel-driver-cli's dashboard run in a tmux pane of 120 x 40 and read back from the pane.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/tools/kel_bridge_rig.h"

namespace {

using namespace std::chrono_literals;
using kel::test::ChildProcess;

// A private tmux server with one pane running kel-driver-cli; the pane stays after the tool ends
// so its exit status can be read.
class DashboardPane {
 public:
  // Writes the tmux configuration, then starts a detached session of the given size. Switching the
  // status line off leaves all the rows to the pane. The outcome is kept in started_, which a test
  // checks before anything else.
  explicit DashboardPane(const std::vector<std::string>& cli_args, int columns = 120, int rows = 40) {
    {
      std::FILE* conf = std::fopen(dir_.file("tmux.conf").c_str(), "w");
      std::fputs("set -g remain-on-exit on\nset -g default-terminal tmux-256color\nset -g status off\n", conf);
      std::fclose(conf);
    }
    // A shell in the pane runs the tool and writes its exit status to a file.
    std::vector<std::string> args = {"-f", dir_.file("tmux.conf"), "new-session", "-d", "-s", "dash", "-x",
                                     std::to_string(columns), "-y", std::to_string(rows), "sh", "-c", "\"$0\" \"$@\"; echo $? > '" + dir_.file("status") + "'",
                                     KEL_DRIVER_CLI_PATH};
    // The tool's path becomes $0 of the shell line and these arguments become $@, so the shell
    // passes them on unchanged instead of parsing them again.
    args.insert(args.end(), cli_args.begin(), cli_args.end());
    started_ = tmux(args) == 0;
  }
  // Ends the pane and whatever still runs in it. dir_ is a member and is removed only after this
  // body, so the server's socket is still there to talk to.
  ~DashboardPane() { tmux({"kill-server"}); }

  bool started() const { return started_; }
  // The pane's text (with colour escapes when escapes is set).
  std::string capture(bool escapes = false) {
    // The text comes back through tmux.out, the file that all tmux calls here write to, so it has
    // to be read before the next call.
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "dash"};
    if (escapes) args.push_back("-e");
    tmux(args);
    return kel::test::read_file(dir_.file("tmux.out"));
  }
  // True once the pane's text contains needle (checked every 50 ms up to limit).
  bool shows(const std::string& needle, std::chrono::milliseconds limit = 10s, bool escapes = false) {
    // Each try starts a tmux process, so the checks are 50 ms apart.
    return kel::test::wait_for([&] { return capture(escapes).find(needle) != std::string::npos; }, limit, 50ms);
  }
  void keys(const std::string& key) { tmux({"send-keys", "-t", "dash", key}); }
  std::string pane_format(const std::string& format) {
    tmux({"display-message", "-p", "-t", "dash", format});
    std::string text = kel::test::read_file(dir_.file("tmux.out"));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The tool's exit status once it has ended ("" while it runs).
  std::string exit_status() {
    // The shell writes this file only after the tool has ended, so a status in it also proves that
    // the tool is gone.
    std::string text = kel::test::read_file(dir_.file("status"));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The tool's process (the child of the pane's shell); 0 when there is none.
  pid_t tool_pid() {
    // Linux lists children by thread, and the main thread of a process has the same number as the
    // process, so the shell's pid is used twice in the path.
    const std::string shell = pane_format("#{pane_pid}");
    const std::string children = kel::test::read_file("/proc/" + shell + "/task/" + shell + "/children");
    // stol reads the first number and stops at the blank after it.
    return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
  }
  bool ends_with(const std::string& status, std::chrono::milliseconds limit) {
    return kel::test::wait_for([&] { return exit_status() == status; }, limit, 20ms);
  }
  std::string errors() { return kel::test::read_file(dir_.file("tmux.err")); }

 private:
  // Runs one tmux command and returns its exit status, or -1 if it could not be started. Output
  // and errors go to files in dir_.
  int tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-u", "-L", "kel-dash"});
    kel::test::ChildSetup setup;
    // Without TMUX the client does not think it is inside another session. The socket directory is
    // set to dir_, so the server is not shared with any other, and the UTF-8 locale lets the
    // dashboard's symbols through.
    setup.dropped_env = {"TMUX", "TMUX_TMPDIR", "LANG", "LC_ALL", "LC_CTYPE", "TERM"};
    setup.extra_env = {"TMUX_TMPDIR=" + dir_.path(), "LANG=C.UTF-8", "TERM=xterm-256color"};
    setup.stdin_from_null = true;
    ChildProcess child(args, dir_.file("tmux.out"), dir_.file("tmux.err"), setup);
    return child.started() ? child.wait(10s) : -1;
  }

  kel::test::TempDir dir_;
  bool started_ = false;
};

struct DirectRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Input comes from the null device and output goes to files, so the tool finds no terminal on any
// of the three.
DirectRun run_without_terminal(const std::vector<std::string>& cli_args) {
  kel::test::TempDir dir;
  std::vector<std::string> args = {KEL_DRIVER_CLI_PATH};
  args.insert(args.end(), cli_args.begin(), cli_args.end());
  kel::test::ChildSetup setup;
  setup.stdin_from_null = true;
  DirectRun r;
  {
    // The inner scope ends the child object before its output files are read.
    ChildProcess child(args, dir.file("out"), dir.file("err"), setup);
    r.code = child.wait(10s);
  }
  r.out = kel::test::read_file(dir.file("out"));
  r.err = kel::test::read_file(dir.file("err"));
  return r;
}

// A stand-in for the plug-in's IPC port on 127.0.0.1:5105: "status" gets an empty object, every
// other command "[ALERT] reply <n>" (n counting from 1), so each key press adds a numbered log line
// that the Alerts tab lists too.
class NumberingIpcPort {
 public:
  // Listens before the constructor returns, so a tool started afterwards can connect at once. The
  // thread runs only if bind and listen both worked.
  NumberingIpcPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5105);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down makes the blocked accept fail, which ends serve(). The descriptor is
  // closed only after the join, so the thread never uses a closed one.
  ~NumberingIpcPort() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return listening_; }
  int replies() const { return replies_.load(); }

 private:
  void serve() {
    while (true) {
      // One connection carries one request and one reply and is then closed. A failed accept is
      // the only way out of the loop.
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char request[512];
      const ssize_t n = ::recv(c, request, sizeof request, 0);
      if (n > 0) {
        const std::string text(request, size_t(n));
        // Status polls arrive on their own all the time, so they are answered without counting;
        // otherwise the numbers would not match the key presses. The count goes up before the
        // reply is sent.
        const std::string reply =
            text.find("\"status\"") != std::string::npos ? "{}" : "[ALERT] reply " + std::to_string(++replies_);
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<int> replies_{0};
  std::thread thread_;
};

TEST(DashboardInTmux, ChannelNumbersAndTheNewestLogLineAndAlertStayOnScreenAt80x24And120x40) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  NumberingIpcPort port;
  ASSERT_TRUE(port.listening());
  // The port serves both panes and its numbers run on, so this count lives outside the loop: the
  // first pane logs replies 1 to 45, the second 46 to 90.
  int sent = 0;
  for (const auto& [columns, rows] : {std::pair{80, 24}, std::pair{120, 40}}) {
    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
    DashboardPane pane({"16"}, columns, rows);
    ASSERT_TRUE(pane.started()) << pane.errors();
    ASSERT_TRUE(pane.shows("kel-bench  16ch")) << pane.capture();
    // The meters shorten to the pane: every channel number stays on screen.
    EXPECT_TRUE(pane.shows("01 02 03 04 05 06 07 08 09 10 11 12 13 14 15 16")) << pane.capture();
    pane.keys("4");
    ASSERT_TRUE(pane.shows(" (No log entries)")) << pane.capture();
    // More lines than either pane has rows, one key at a time so that every reply is logged.
    for (int i = 0; i < 45; ++i) {
      pane.keys("t");
      ++sent;
      // replies() moves when the port has built its answer, so the next key is held back until
      // this one has reached the port.
      ASSERT_TRUE(kel::test::wait_for([&] { return port.replies() >= sent; }, 5s));
    }
    // The line end is part of the text, so that reply 4 cannot be found inside reply 45.
    const std::string newest = "[ALERT] reply " + std::to_string(sent) + "\n";
    EXPECT_TRUE(pane.shows(newest)) << pane.capture();
    EXPECT_TRUE(pane.shows("older lines above")) << pane.capture();
    pane.keys("3");
    // The replies begin with [ALERT], so the Alerts tab must end with the same line as the log.
    EXPECT_TRUE(pane.shows(newest)) << pane.capture();
    EXPECT_TRUE(pane.shows("older alerts above")) << pane.capture();
    pane.keys("j");
    // One line back puts the reply before the newest on the bottom row, and the heading counts the
    // one that is hidden.
    EXPECT_TRUE(pane.shows("[ALERT] reply " + std::to_string(sent - 1) + "\n")) << pane.capture();
    EXPECT_TRUE(pane.shows("; 1 newer below)")) << pane.capture();
    pane.keys("q");
    EXPECT_TRUE(pane.ends_with("0", 5s)) << pane.exit_status();
  }
}

TEST(DashboardInTmux, EightMetersOfflineBadgeTabsAndQuitWithZero) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  DashboardPane pane({"8"});
  ASSERT_TRUE(pane.started()) << pane.errors();
  ASSERT_TRUE(pane.shows("kel-bench  8ch")) << pane.capture();
  std::string meters = pane.capture();
  // tmux leaves out blanks at the end of a line, so the line end right after 08 means that no
  // ninth meter is drawn.
  EXPECT_NE(meters.find("01 02 03 04 05 06 07 08\n"), std::string::npos) << meters;
  EXPECT_NE(meters.find(" Tx:—  Rx:—  Loss:—  Peak:—  Levels:— (no source)"), std::string::npos) << meters;
  // The colour is checked too, so the capture keeps its escapes: 31 is red.
  EXPECT_TRUE(pane.shows("\x1b[31m ○ OFFLINE", 5s, true)) << pane.capture(true);

  pane.keys("2");
  EXPECT_TRUE(pane.shows(" Latency Histogram: — (no source)")) << pane.capture();
  EXPECT_TRUE(pane.shows(" (No nodes discovered)")) << pane.capture();
  EXPECT_TRUE(pane.shows("[2 Network]"));
  pane.keys("3");
  EXPECT_TRUE(pane.shows(" Latency warn:         5.0 ms")) << pane.capture();
  EXPECT_TRUE(pane.shows(" (no alerts)"));
  pane.keys("4");
  EXPECT_TRUE(pane.shows(" (No log entries)")) << pane.capture();
  pane.keys("t");
  // No driver runs in this namespace, so the key press must end in a message in the log and not in
  // silence.
  EXPECT_TRUE(pane.shows("Driver IPC: no response (is coreaudiod running?)")) << pane.capture();
  // Tab goes from the last tab round to the first, and the back-tab below returns the other way.
  pane.keys("Tab");
  EXPECT_TRUE(pane.shows("[1 Meters]")) << pane.capture();
  pane.keys("BTab");
  EXPECT_TRUE(pane.shows("[4 Logs]")) << pane.capture();

  const auto quit_at = std::chrono::steady_clock::now();
  pane.keys("q");
  EXPECT_TRUE(pane.ends_with("0", 5s)) << pane.exit_status();
  // ends_with allows five seconds; this sets the tighter limit for quitting.
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 3s);
  EXPECT_EQ(pane.capture().find("kel-bench"), std::string::npos) << "the alternate screen was left";
}

TEST(DashboardInTmux, TerminationSignalRestoresTheTerminalAndEndsWithZero) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  // No argument at all, so the channel count is the default of 16.
  DashboardPane pane({});
  ASSERT_TRUE(pane.started()) << pane.errors();
  ASSERT_TRUE(pane.shows("kel-bench  16ch")) << pane.capture();
  EXPECT_NE(pane.capture().find("16\n"), std::string::npos);
  // The signal must reach the tool and not the pane's shell, because the shell still has to write
  // the exit status.
  const pid_t pid = pane.tool_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(pane.ends_with("0", 5s)) << pane.capture();
  // tmux itself reports whether the pane is on the alternate screen, so 0 shows that the tool
  // switched back after the signal.
  EXPECT_EQ(pane.pane_format("#{alternate_on}"), "0");
  EXPECT_EQ(pane.capture().find("kel-bench"), std::string::npos);
}

TEST(DashboardInTmux, DiscoveryPortHeldByAnotherProgramLeavesTheDashboardWithoutPeers) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(6163);
  // The socket is bound without any address sharing, and before the pane starts, so the tool finds
  // the port taken.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  {
    // The pane has its own scope so that the tool is gone before the port is released.
    DashboardPane pane({"4"});
    ASSERT_TRUE(pane.started()) << pane.errors();
    ASSERT_TRUE(pane.shows("kel-bench  4ch")) << pane.capture();
    pane.keys("2");
    EXPECT_TRUE(pane.shows(" (No nodes discovered)")) << pane.capture();
    pane.keys("q");
    EXPECT_TRUE(pane.ends_with("0", 5s)) << pane.capture();
  }
  ::close(holder);
}

TEST(DashboardWithoutTerminal, BadCountsAndMissingTerminalEndWithOne) {
  const DirectRun too_many = run_without_terminal({"257"});
  EXPECT_EQ(too_many.code, 1);
  EXPECT_EQ(too_many.err, "Usage: kel-driver-cli [channels]  (0 to 256 channels)\n");
  EXPECT_EQ(too_many.out, "");
  // A negative count is no channel count at all: a word the tool does not know.
  const DirectRun negative = run_without_terminal({"-1"});
  // The command line ends with 2 here, while run_dashboard given the same text returns 1 with the
  // usage line.
  EXPECT_EQ(negative.code, 2);
  EXPECT_EQ(negative.err.rfind("kel-driver-cli: unknown command '-1'\n", 0), 0u) << negative.err;
  EXPECT_EQ(negative.out, "");
  // The count is valid this time, so the missing terminal is the only reason left to stop.
  const DirectRun piped = run_without_terminal({"8"});
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.err, "kel-driver-cli: the dashboard needs a terminal\n");
  EXPECT_EQ(piped.out, "");
}

TEST(DashboardInTmux, BoxAnnouncingFromThePeerHostIsListedAsBenchAndLeavesAfterItStops) {
  ASSERT_TRUE(kel::test::in_test_namespace()) << "run through tests/netns-run";
  kel::test::PeerNamespace peer("enkel0");
  ASSERT_GT(peer.holder(), 0);
  kel::test::TempDir dir;
  DashboardPane pane({"2"});
  ASSERT_TRUE(pane.started()) << pane.errors();
  ASSERT_TRUE(pane.shows("kel-bench  2ch")) << pane.capture();
  pane.keys("2");
  // The emulator runs in the peer's network namespace, so its announcements have to cross the
  // link, and the row shows the peer's address and not a local one.
  auto box = std::make_unique<ChildProcess>(
      kel::test::in_namespace(peer.holder(), {std::string(KEL_BUILD_DIR) + "/tools/kel-box-emu", "--name", "sb-far", "--quiet"}),
      dir.file("box.out"), dir.file("box.err"));
  ASSERT_TRUE(box->started());
  EXPECT_TRUE(pane.shows(" sb-far                 Bench      10.77.0.2         5100")) << pane.capture()
                                                                                          << kel::test::read_file(dir.file("box.err"));
  box->terminate();
  EXPECT_EQ(box->wait(5s), 0);
  // Taken after the box has exited, so the measured time leaves out its shutdown. A peer dropped
  // the moment it stops would fail the lower limit of 1.5 s.
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(pane.shows(" (No nodes discovered)", 10s)) << pane.capture();
  const auto gone_after = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_GT(gone_after, 1500ms) << "a peer stays listed for about 3 s after its last announcement";
  pane.keys("q");
  EXPECT_TRUE(pane.ends_with("0", 5s));
}

}  // namespace

namespace {

TEST(DashboardInTmux, MixerServerTurnsTheBadgeOnlineAndLostAudioRaisesAnXrunAlert) {
  kel::bridgetest::BridgeRig rig(8);
  if (!rig.ready()) GTEST_SKIP() << "needs tests/netns-run with a peer namespace";
  // The mixer announces itself, which gives the Server row, and drops blocks, which gives the lost
  // audio that the alert needs.
  rig.start_mixer("mixer", kel::bridgetest::kServerAddress, {"--announce", "--loopback", "--drop-blocks", "20"});
  rig.start_host({"--duration", "40"});
  DashboardPane pane({"8"});
  ASSERT_TRUE(pane.started()) << pane.errors();
  // 32 is green. The time limit is long because mixer, host and driver have to find each other
  // first.
  EXPECT_TRUE(pane.shows("\x1b[32m ● ONLINE", 20s, true)) << pane.capture() << rig.driver_log();
  pane.keys("2");
  EXPECT_TRUE(pane.shows("Server     10.77.0.2         5100", 10s)) << pane.capture();
  pane.keys("3");
  // The text stops before the number, since the total depends on how much was lost by then.
  EXPECT_TRUE(pane.shows("[ALERT] xrun detected (total: ", 20s)) << pane.capture();
  pane.keys("q");
  EXPECT_TRUE(pane.ends_with("0", 5s)) << pane.exit_status();
  // The mixer is stopped last, so the tool quits while the server is still there.
  rig.stop_mixer("mixer");
}

}  // namespace
