/*
 * Checks the command line from its argument vector to exit status, output text and the commands
 * sent to the driver. Argv supplies the arguments, string streams catch both outputs, and
 * RecordingDriver stands where the driver connection would be, so a test can assert that nothing
 * was sent as well as what was. Most cases go through run_cli, either by way of run or directly
 * when a test also passes its own dashboard or inspect runner. The others call one step alone:
 * choosing the command, reading the status page, building a request, finding a reply field,
 * escaping text. Expected texts are compared exactly or by their beginning, so a change of wording
 * in the program has to be made here too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/cli_runner.h"
#include "cli/commands/command_arguments.h"
#include "cli/commands/command_choice.h"
#include "cli/commands/command_table.h"
#include "cli/commands/console_text.h"
#include "cli/commands/driver_command_client.h"
#include "cli/commands/driver_commands.h"
#include "cli/commands/reply_field.h"

namespace {

using kel::cli::CommandChoice;

// The argument vector of "kel-driver-cli <args...>".
struct Argv {
  // The order matters: the program name goes in first, and pointers are taken only once text has
  // its final contents. Inserting afterwards could move the strings and leave the pointers
  // dangling. For no arguments this gives one string and two pointers, the last one null as in
  // main's argv.
  explicit Argv(std::vector<std::string> args) : text(std::move(args)) {
    text.insert(text.begin(), "kel-driver-cli");
    for (const std::string& a : text) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
  }
  // Counts the strings, so the closing null pointer is left out: {"status", "extra"} gives 3.
  int argc() const { return static_cast<int>(text.size()); }
  // The pointers lead into this object's own strings, so the Argv must outlive every use of them
  // and text must not change meanwhile. A copied Argv would still point at the strings of the one
  // it was copied from.
  const char* const* argv() const { return pointers.data(); }
  std::vector<std::string> text;
  std::vector<const char*> pointers;
};

// A driver that records what it is sent and answers with a fixed reply.
struct RecordingDriver {
  // Left empty, it plays a driver that does not answer; the tests of a silent port rely on this
  // default.
  std::string reply;
  std::vector<std::string> sent;
  // The sender holds a pointer to this object, which must therefore stay in place and outlive it.
  // The reply is read at each call, so a test may change it after handing the sender out.
  kel::cli::DriverCommandSender sender() {
    return [this](const std::string& command) {
      sent.push_back(command);
      return reply;
    };
  }
};

struct RunResult {
  // Starts at a value none of the tests expects, so a result that was never filled in cannot pass
  // for a success.
  int code = -1;
  std::string out;
  std::string err;
};

// Passes no dashboard or inspect runner, so those two commands answer that they are not available.
// Tests that need them to run call run_cli themselves.
RunResult run(const std::vector<std::string>& args, RecordingDriver& driver) {
  Argv a(args);
  std::ostringstream out;
  std::ostringstream err;
  RunResult r;
  r.code = kel::cli::run_cli(a.argc(), a.argv(), out, err, driver.sender());
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The word expected is the one of the chosen row, not the one typed: set_ip gives "set-ip" and -h
// gives "help". Nothing is trimmed or case-folded, so "status " and "STATUS" are unknown. A number
// counts only if the whole argument is one: "12" picks the dashboard and is kept as channels_text,
// while "12abc" is unknown. An empty argument behaves like none at all.
TEST(CommandChoice, FirstArgumentComparedWholeAndCaseSensitively) {
  struct Expected {
    std::string word;
    std::string channels_text;
  };
  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  const Case cases[] = {
      {{}, {"dashboard", ""}},
      {{"set-ip"}, {"set-ip", ""}},
      {{"set_ip", "10.0.0.1"}, {"set-ip", ""}},
      {{"status", "extra", "ignored"}, {"status", ""}},
      {{"help"}, {"help", ""}},
      {{"--help"}, {"help", ""}},
      {{"-h"}, {"help", ""}},
      {{"inspect"}, {"inspect", ""}},
      {{"bundle"}, {"bundle", ""}},
      {{"stagebox-listen", "9000", "--once"}, {"stagebox-listen", ""}},
      {{"stagebox-pull"}, {"stagebox-pull", ""}},
      {{"STATUS"}, {"unknown", ""}},
      {{"Help"}, {"unknown", ""}},
      {{"--once"}, {"unknown", ""}},
      {{"12"}, {"dashboard", "12"}},
      {{"12abc"}, {"unknown", ""}},
      {{"status "}, {"unknown", ""}},
      {{""}, {"dashboard", ""}},
  };
  for (const Case& c : cases) {
    Argv a(c.args);
    const CommandChoice choice = kel::cli::choose_command(a.argc(), a.argv());
    // The label tests for an empty list first, because the case without arguments has no args[0]
    // to print.
    EXPECT_EQ(kel::cli::chosen_word(choice), c.expected.word)
        << "first argument: " << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(choice.channels_text, c.expected.channels_text)
        << "first argument: " << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

// Every row of the table is reachable: its word and each alias choose it (the row chosen by a
// channel count is not chosen by its word), --help after it prints its usage, and its help lines
// stand in the help text.
TEST(CommandTable, EveryRowIsChosenByItsWordsAndAnswersHelpWithItsUsage) {
  for (const kel::cli::CliCommandRow& row : kel::cli::cli_command_rows()) {
    std::vector<std::string> words;
    // A row picked by a channel count still has its aliases tried below; only its own word is left
    // out.
    if (!(row.flags & kel::cli::kChosenByChannelCount)) words.emplace_back(row.word);
    for (std::string_view alias : row.aliases) words.emplace_back(alias);
    for (const std::string& word : words) {
      Argv a({word});
      // Compares addresses, not contents. The loop must therefore take rows by reference, and
      // cli_command_rows must give the same stored rows that choose_command points into; a copied
      // row would fail here.
      EXPECT_EQ(kel::cli::choose_command(a.argc(), a.argv()).row, &row) << word;
    }
    EXPECT_NE(kel::cli::cli_help_text().find(row.help), std::string_view::npos) << row.word;
    // Rows with this flag are only checked for their words and help lines; the expectation below,
    // that --help is answered with the row's usage, is not applied to them.
    if (row.flags & kel::cli::kArgumentsUnchecked) continue;
    // The row chosen by a channel count needs a number as its first argument, here "8", since its
    // word would not lead to it. Both branches are made std::string so that the conditional has
    // one type.
    Argv a({row.flags & kel::cli::kChosenByChannelCount ? std::string("8") : std::string(row.word), "--help"});
    std::ostringstream out;
    std::ostringstream err;
    // An optional holding 0 differs from an empty one: the call must report that it has answered
    // and that the exit status is 0. An empty optional would fail the comparison.
    EXPECT_EQ(kel::cli::answer_help_or_usage_error(a.argc(), a.argv(), out, err), std::optional<int>(0)) << row.word;
    EXPECT_EQ(out.str(), row.usage) << row.word;
    EXPECT_EQ(err.str(), "") << row.word;
  }
}

// The complete text is spelled out here rather than built from the table, so a row whose help
// lines change, or a change in their order, shows up as a difference. The extra word "ignored"
// shows that arguments after a help word do not alter the result.
TEST(CliRunner, HelpWordsPrintTheTwelveHelpLinesByteForByte) {
  const std::string expected =
      "KelvaneAudio Driver Monitoring & Configuration CLI (kel-driver-cli)\n"
      "Usage:\n"
      "  kel-driver-cli set-ip <IP>   Set target server IP address for driver UDP streaming\n"
      "  kel-driver-cli status        Display current driver telemetry and active IP status\n"
      "  kel-driver-cli bundle [--box <ip>]... [--panel-state <file>] [--measurement <file>]... [--out <zip>]\n"
      "                               Collect SHM/IPC telemetry, driver+lifecycle logs, stagebox card/diag/mixer\n"
      "                               passports, mixer server ledger, measurements/selftests, and offline STAGEBOX\n"
      "                               USB reports into a zip archive with bundle_manifest.json\n"
      "  kel-driver-cli inspect [--json] <bundle.zip>  Triage a diagnostic bundle and print root-cause verdict\n"
      "  kel-driver-cli stagebox-pull [IP] Fetch and organize logs from remote stagebox\n"
      "  kel-driver-cli stagebox-listen [PORT] [--once] Listen for incoming stagebox push reports\n"
      "  kel-driver-cli [channels]    Launch interactive TUI dashboard (default 16 ch)\n";
  for (const char* word : {"help", "--help", "-h"}) {
    RecordingDriver driver;
    const RunResult r = run({word, "ignored"}, driver);
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.out, expected) << word;
    EXPECT_EQ(r.err, "") << word;
    EXPECT_TRUE(driver.sent.empty()) << word;
  }
}

// With no runner given, the exit status is 1 and the message names the command's row, not what was
// typed: both an empty command line and "12" are reported as "dashboard". Standard output stays
// empty.
TEST(CliRunner, CommandsOfLaterBuildsSayTheyAreMissingAndFail) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "dashboard"},
      {{"12"}, "dashboard"},
      {{"inspect", "b.zip"}, "inspect"},
      {{"bundle"}, "bundle"},
  };
  for (const auto& [args, word] : cases) {
    RecordingDriver driver;
    const RunResult r = run(args, driver);
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "kel-driver-cli: " + word + " is not available in this build\n");
    EXPECT_TRUE(driver.sent.empty()) << word;
  }
}

// The runner receives the channel text as typed, an empty string when there is none, and a further
// plain word such as "x" is not passed on. It gets only the error stream, and its return value
// becomes the exit status.
TEST(CliRunner, DashboardRunnerGetsTheChannelArgumentAndGivesTheExitStatus) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {{{}, ""}, {{"8"}, "8"}, {{"8", "x"}, "8"}};
  for (const auto& [args, expected] : cases) {
    RecordingDriver driver;
    Argv a(args);
    std::ostringstream out;
    std::ostringstream err;
    // Tells a runner that was never called from one that was called with an empty argument.
    std::string seen = "unset";
    const int code = kel::cli::run_cli(a.argc(), a.argv(), out, err, driver.sender(),
                                       [&seen](const std::string& argument, std::ostream& e) {
                                         seen = argument;
                                         e << "dash";
                                         return 7;
                                       });
    EXPECT_EQ(code, 7);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(err.str(), "dash");
    EXPECT_TRUE(driver.sent.empty());
  }
}

// The vector arrives unshortened, with the program name at index 0 and "inspect" at 1, so a runner
// finds its own arguments from index 2 on. Both streams are the ones given to run_cli, and the
// null in the dashboard's place shows that inspect does not need that runner.
TEST(CliRunner, InspectRunnerGetsTheWholeArgumentVectorAndGivesTheExitStatus) {
  RecordingDriver driver;
  Argv a({"inspect", "--json", "b.zip"});
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> seen;
  const int code = kel::cli::run_cli(
      a.argc(), a.argv(), out, err, driver.sender(), nullptr,
      [&seen](int argc, const char* const* argv, std::ostream& o, std::ostream& e) {
        for (int i = 0; i < argc; ++i) seen.push_back(argv[i]);
        o << "report";
        e << "note";
        return 3;
      });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"kel-driver-cli", "inspect", "--json", "b.zip"}));
  EXPECT_EQ(out.str(), "report");
  EXPECT_EQ(err.str(), "note");
  EXPECT_TRUE(driver.sent.empty());
}

TEST(CliRunner, HelpAfterAnyCommandPrintsItsUsageAndDoesNothingElse) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"set-ip", "--help"}, "Usage: kel-driver-cli set-ip <IP_ADDRESS>\n"},
      {{"set_ip", "10.0.0.1", "-h"}, "Usage: kel-driver-cli set-ip <IP_ADDRESS>\n"},
      {{"status", "--help"}, "Usage: kel-driver-cli status\n"},
      {{"bundle", "--box", "10.0.0.2", "--help"}, "Usage: kel-driver-cli bundle [--box <ip>]..."},
      {{"inspect", "--help", "b.zip"}, "Usage: kel-driver-cli inspect [--json] <bundle.zip>\n"},
      {{"stagebox-pull", "--help"}, "Usage: kel-driver-cli stagebox-pull [IP]\n"},
      {{"stagebox-listen", "--help"}, "Usage: kel-driver-cli stagebox-listen [PORT] [--once]\n"},
      {{"stagebox-listen", "7000", "--once", "-h"}, "Usage: kel-driver-cli stagebox-listen [PORT] [--once]\n"},
      {{"8", "--help"}, "Usage: kel-driver-cli [channels]\n"},
  };
  for (const auto& [args, usage_start] : cases) {
    RecordingDriver driver;
    driver.reply = R"({"server_ip":"10.0.0.1"})";
    Argv a(args);
    std::ostringstream out;
    std::ostringstream err;
    // Shared by the dashboard and the inspect runner, so one check covers both; their return value
    // 9 would also show up as the exit status.
    bool ran = false;
    const kel::cli::CommandRunner runner = [&ran](int, const char* const*, std::ostream&, std::ostream&) {
      ran = true;
      return 9;
    };
    const int code = kel::cli::run_cli(a.argc(), a.argv(), out, err, driver.sender(),
                                       [&ran](const std::string&, std::ostream&) {
                                         ran = true;
                                         return 9;
                                       },
                                       runner);
    EXPECT_EQ(code, 0) << args[0];
    // rfind with position 0 can match only at the very start, so this means "begins with". It lets
    // the bundle case give just the first part of its longer usage text.
    EXPECT_EQ(out.str().rfind(usage_start, 0), 0u) << out.str();
    EXPECT_EQ(err.str(), "") << args[0];
    EXPECT_FALSE(ran) << args[0];
    EXPECT_TRUE(driver.sent.empty()) << args[0];
  }
}

// A wrong first word is answered with the general help, a wrong option with the usage of its
// command. The error names the row's word, so "16 --mono" is reported under "dashboard". Options
// are not looked for in first place: "--once" alone is an unknown command. An option that needs a
// value and stands last, such as "--out", has its own message. The escape byte in a typed word is
// printed as \x1b in plain characters.
TEST(CliRunner, UnknownWordsAndOptionsPrintUsageToStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_err_line;
    std::string usage_start;
  };
  const std::string help = "KelvaneAudio Driver Monitoring & Configuration CLI (kel-driver-cli)\n";
  const Case cases[] = {
      {{"STATUS"}, "kel-driver-cli: unknown command 'STATUS'", help},
      {{"Help"}, "kel-driver-cli: unknown command 'Help'", help},
      {{"stauts"}, "kel-driver-cli: unknown command 'stauts'", help},
      {{"--once"}, "kel-driver-cli: unknown command '--once'", help},
      {{"12abc"}, "kel-driver-cli: unknown command '12abc'", help},
      {{"-1"}, "kel-driver-cli: unknown command '-1'", help},
      {{"status "}, "kel-driver-cli: unknown command 'status '", help},
      {{"bundel"}, "kel-driver-cli: unknown command 'bundel'", help},
      {{"\x1b[2J"}, "kel-driver-cli: unknown command '\\x1b[2J'", help},
      {{"status", "--verbose"}, "kel-driver-cli status: unknown option '--verbose'", "Usage: kel-driver-cli status\n"},
      {{"set-ip", "-x", "10.0.0.1"}, "kel-driver-cli set-ip: unknown option '-x'", "Usage: kel-driver-cli set-ip"},
      {{"bundle", "--outt", "a.zip"}, "kel-driver-cli bundle: unknown option '--outt'", "Usage: kel-driver-cli bundle"},
      {{"bundle", "--out"}, "kel-driver-cli bundle: missing value for '--out'", "Usage: kel-driver-cli bundle"},
      {{"bundle", "--box"}, "kel-driver-cli bundle: missing value for '--box'", "Usage: kel-driver-cli bundle"},
      {{"inspect", "--jsn", "b.zip"}, "kel-driver-cli inspect: unknown option '--jsn'", "Usage: kel-driver-cli inspect"},
      {{"stagebox-pull", "--ip", "10.0.0.2"}, "kel-driver-cli stagebox-pull: unknown option '--ip'",
       "Usage: kel-driver-cli stagebox-pull"},
      {{"stagebox-listen", "--one"}, "kel-driver-cli stagebox-listen: unknown option '--one'",
       "Usage: kel-driver-cli stagebox-listen"},
      {{"16", "--mono"}, "kel-driver-cli dashboard: unknown option '--mono'", "Usage: kel-driver-cli [channels]\n"},
  };
  for (const Case& c : cases) {
    RecordingDriver driver;
    Argv a(c.args);
    std::ostringstream out;
    std::ostringstream err;
    bool ran = false;
    const kel::cli::CommandRunner runner = [&ran](int, const char* const*, std::ostream&, std::ostream&) {
      ran = true;
      return 9;
    };
    const int code = kel::cli::run_cli(a.argc(), a.argv(), out, err, driver.sender(),
                                       [&ran](const std::string&, std::ostream&) {
                                         ran = true;
                                         return 9;
                                       },
                                       runner);
    // Every case here has at least one argument, so args[0] needs no check; the second is added
    // when present.
    const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(code, kel::cli::kUsageErrorExit) << label;
    EXPECT_EQ(out.str(), "") << label;
    // Requires the error line and the start of the usage to follow each other directly. For
    // "bundle --out" that is "kel-driver-cli bundle: missing value for '--out'", a line break,
    // then "Usage: kel-driver-cli bundle".
    EXPECT_EQ(err.str().rfind(c.first_err_line + "\n" + c.usage_start, 0), 0u) << err.str();
    EXPECT_FALSE(ran) << label;
    EXPECT_TRUE(driver.sent.empty()) << label;
  }
}

// Status ends with 0 even when the driver does not answer, and that message goes to standard
// output, so a script has to read the text to tell the two apart. The reply is printed as
// received, followed by a line break.
TEST(CliRunner, StatusPrintsTheReplyOrTheNotRespondingLineAndEndsWithZero) {
  RecordingDriver answering;
  answering.reply = R"({"tx_packets":1,"server_ip":"10.0.0.9"})";
  RunResult r = run({"status"}, answering);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[KEL-DRIVER-CLI] Driver Status:\n{\"tx_packets\":1,\"server_ip\":\"10.0.0.9\"}\n");
  EXPECT_EQ(answering.sent, std::vector<std::string>{"status"});

  RecordingDriver silent;
  r = run({"status"}, silent);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "[KEL-DRIVER-CLI] Driver IPC port 5105 not responding (check if coreaudiod / KelvaneAudio.driver is "
            "active).\n");
  EXPECT_EQ(r.err, "");
}

// When the port is silent, the telemetry page decides the answer: it must exist, be marked active
// and be recent. Each of the last three cases breaks one of these conditions and falls back to the
// plain not-responding line. Figures that the test does not set keep their blank values, which
// print as 0 for the drop counters and as "none" for net_rtt_us.
TEST(StatusCommand, SilentPortWithALivePageSaysRunningWithoutBridgeAndGivesThePagesFigures) {
  kel::driver::TelemetrySnapshot live = kel::driver::TelemetrySnapshot::blank();
  live.io_active = 1;
  live.wall_ms = 1'800'000'000'000;
  live.sample_rate = 48000;
  live.buffer_frames = 128;
  live.in_channels = 8;
  live.out_channels = 8;
  live.io_cycles = 5000;
  live.tx_slices_sent = 4000;
  kel::driver::TelemetrySnapshot::set_text(live.device_name, "Stagebox A");
  kel::driver::TelemetrySnapshot::set_text(live.stagebox_ip, "10.0.0.2");
  // Copied after every field is filled in, so the two pages differ in io_active alone and nothing
  // else can explain a different result.
  kel::driver::TelemetrySnapshot idle = live;
  idle.io_active = 0;
  const std::string not_responding =
      "[KEL-DRIVER-CLI] Driver IPC port 5105 not responding (check if coreaudiod / KelvaneAudio.driver is active).\n";
  struct Case {
    const char* what;
    std::optional<kel::driver::TelemetrySnapshot> page;
    // The clock reading given to the command. The page was written at 1'800'000'000'000, so
    // ...000'250 makes it 250 ms old, printed as updated_ms_ago=250, and ...060'000 makes it 60
    // seconds old, which counts as left behind.
    int64_t now_ms;
    std::string out;
  };
  const Case cases[] = {
      {"live page", live, 1'800'000'000'250,
       "[KEL-DRIVER-CLI] Driver running, bridge not active (IPC port 5105 answers only while the main device's "
       "bridge runs).\n"
       "[KEL-DRIVER-CLI] Telemetry page: device='Stagebox A' stagebox_ip='10.0.0.2' sample_rate=48000 "
       "buffer_frames=128 in_channels=8 out_channels=8 io_cycles=5000 tx_slices_sent=4000 tx_slice_drops=0 "
       "coverage_missing=0 net_rtt_us=none updated_ms_ago=250\n"},
      {"page of a stopped device", idle, 1'800'000'000'250, not_responding},
      {"page left behind", live, 1'800'000'060'000, not_responding},
      {"no page", std::nullopt, 1'800'000'000'250, not_responding},
  };
  for (const Case& c : cases) {
    RecordingDriver silent;
    std::ostringstream out;
    kel::cli::DriverPageSource source;
    // The return value says whether a page was read; without one the caller's snapshot is left as
    // it was.
    source.read_page = [&c](kel::driver::TelemetrySnapshot& page) {
      if (c.page) page = *c.page;
      return c.page.has_value();
    };
    // A fixed time in place of the real clock keeps the printed age the same on each run.
    source.wall_ms = [&c] { return c.now_ms; };
    EXPECT_EQ(kel::cli::run_status_command(out, silent.sender(), source), 0) << c.what;
    EXPECT_EQ(out.str(), c.out) << c.what;
  }
}

// Carriage return and line feed inside the reply are escaped as well, so the whole reply stays on
// one line and the only real line breaks are the command's own. The two bytes of the accented
// letter pass unchanged, while the delete byte after them becomes \x7f.
TEST(CliRunner, ReplyControlBytesReachTheTerminalEscaped) {
  RecordingDriver impostor;
  impostor.reply = "\x1b]0;owned\x07\x1b[2J\r\nok \xc3\xa9\x7f";
  const RunResult r = run({"status"}, impostor);
  EXPECT_EQ(r.out, "[KEL-DRIVER-CLI] Driver Status:\n\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x0aok \xc3\xa9\\x7f\n");
}

TEST(CliRunner, SetIpSendsOnlyAPlainAddressAndSaysWhatTheDriverDid) {
  struct Case {
    std::vector<std::string> args;
    // Cases that must stop before sending use "x"; what they check is that the list of sent
    // commands stays empty.
    std::string reply;
    int code;
    std::vector<std::string> sent;
    std::string out;
    std::string err;
  };
  const std::string usage = "Usage: kel-driver-cli set-ip <IP_ADDRESS>\n";
  const Case cases[] = {
      {{"set-ip"}, "x", 1, {}, usage + "Example: kel-driver-cli set-ip 192.168.88.206\n", ""},
      {{"set-ip", "10.0.0.1", "extra"}, "{\"server_ip\":\"10.0.0.1\",\"server_port\":6130}", 0, {"set_ip 10.0.0.1"},
       "[KEL-DRIVER-CLI] Setting target server IP to 10.0.0.1...\n"
       "[KEL-DRIVER-CLI] Driver response: {\"server_ip\":\"10.0.0.1\",\"server_port\":6130}\n",
       ""},
      {{"set-ip", "10.0.0.1"}, "{\"server_ip\":\"10.0.0.7\",\"server_port\":6130}", 1, {"set_ip 10.0.0.1"},
       "[KEL-DRIVER-CLI] Setting target server IP to 10.0.0.1...\n"
       "[KEL-DRIVER-CLI] Driver response: {\"server_ip\":\"10.0.0.7\",\"server_port\":6130}\n",
       "[KEL-DRIVER-CLI] Error: target IP not changed: the driver still reports server_ip '10.0.0.7'.\n"},
      {{"set-ip", "10.0.0.1"}, "{\"server_ip\":\"10.0.0.10\"}", 1, {"set_ip 10.0.0.1"},
       "[KEL-DRIVER-CLI] Setting target server IP to 10.0.0.1...\n"
       "[KEL-DRIVER-CLI] Driver response: {\"server_ip\":\"10.0.0.10\"}\n",
       "[KEL-DRIVER-CLI] Error: target IP not changed: the driver still reports server_ip '10.0.0.10'.\n"},
      {{"set-ip", "10.0.0.1"}, "{\"server_port\":6130}", 1, {"set_ip 10.0.0.1"},
       "[KEL-DRIVER-CLI] Setting target server IP to 10.0.0.1...\n"
       "[KEL-DRIVER-CLI] Driver response: {\"server_port\":6130}\n",
       "[KEL-DRIVER-CLI] Error: target IP not changed: the driver's reply does not show its server_ip.\n"},
      {{"set_ip", "192.168.88.206"}, "", 1, {"set_ip 192.168.88.206"},
       "[KEL-DRIVER-CLI] Setting target server IP to 192.168.88.206...\n"
       "[KEL-DRIVER-CLI] Driver IPC port 5105 not responding; target IP not changed.\n",
       ""},
      {{"set-ip", "set_port 9"}, "x", 1, {}, "",
       "[KEL-DRIVER-CLI] Error: invalid IP address 'set_port 9'.\n" + usage},
      {{"set-ip", "1.2.3.4\",\"cmd\":\"reset"}, "x", 1, {}, "",
       "[KEL-DRIVER-CLI] Error: invalid IP address '1.2.3.4\",\"cmd\":\"reset'.\n" + usage},
      {{"set-ip", "box.local"}, "x", 1, {}, "", "[KEL-DRIVER-CLI] Error: invalid IP address 'box.local'.\n" + usage},
      {{"set-ip", ""}, "x", 1, {}, "", "[KEL-DRIVER-CLI] Error: invalid IP address ''.\n" + usage},
      {{"set-ip", "10.0.0.1\n"}, "x", 1, {}, "", "[KEL-DRIVER-CLI] Error: invalid IP address '10.0.0.1\\x0a'.\n" + usage},
      {{"set-ip", "10.0.0"}, "x", 1, {}, "", "[KEL-DRIVER-CLI] Error: invalid IP address '10.0.0'.\n" + usage},
      {{"set-ip", "::1"}, "x", 1, {}, "", "[KEL-DRIVER-CLI] Error: invalid IP address '::1'.\n" + usage},
  };
  for (const Case& c : cases) {
    RecordingDriver driver;
    driver.reply = c.reply;
    const RunResult r = run(c.args, driver);
    const std::string label = c.args.size() > 1 ? c.args[1] : "(no address)";
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(driver.sent, c.sent) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// The callback is made once and used twice with the reply cleared in between, so it has to ask the
// driver afresh at each call. An empty reply is turned into a readable sentence, and both commands
// are passed on unchanged and in order.
TEST(DashboardCommandCallback, PassesTheReplyOnAndNamesASilentDriver) {
  RecordingDriver driver;
  driver.reply = "{\"tx_packets\":3}";
  const auto callback = kel::cli::dashboard_command_callback(driver.sender());
  EXPECT_EQ(callback("test_tone"), "{\"tx_packets\":3}");
  driver.reply.clear();
  EXPECT_EQ(callback("routing"), "Driver IPC: no response (is coreaudiod running?)");
  EXPECT_EQ(driver.sent, (std::vector<std::string>{"test_tone", "routing"}));
}

// The request has no spaces and no line break at its end, which the length confirms: 7 characters
// up to the colon, 8 for the quoted word and 1 for the brace make 16. In the last case the quotes,
// backslash and line feed in the text are escaped, so it stays the value of one member and cannot
// add a second "cmd".
TEST(DriverCommandRequest, IsOneCompactCmdMemberWithTheTextEscaped) {
  EXPECT_EQ(kel::cli::driver_command_request("status"), "{\"cmd\":\"status\"}");
  EXPECT_EQ(kel::cli::driver_command_request("status").size(), 16u);
  EXPECT_EQ(kel::cli::driver_command_request("set_ip 10.0.0.1"), "{\"cmd\":\"set_ip 10.0.0.1\"}");
  EXPECT_EQ(kel::cli::driver_command_request("a\",\"cmd\":\"reset\\\n"),
            "{\"cmd\":\"a\\\",\\\"cmd\\\":\\\"reset\\\\\\n\"}");
}

// Pins a plain text search, not a JSON parser. Nesting is ignored and the first match wins, so "a"
// gives 5 from the inner object, not 6. A value ends at the first comma or closing brace, even
// inside quotes, or at the end of the text. If it begins with a quote, one character is dropped
// from each end: "xy,z" is cut to "xy with its opening quote, then to x. A space after the colon
// prevents this, so the quotes stay. Escapes are not undone, and a missing field looks the same as
// an empty one.
TEST(FindReplyField, FlatLookupWithTheReplysOwnQuirks) {
  struct Case {
    std::string reply;
    std::string name;
    std::string expected;
  };
  const std::string plain = R"({"a":1,"stagebox_ip":"10.0.0.2","b":2})";
  const Case cases[] = {
      {plain, "stagebox_ip", "10.0.0.2"},
      {plain, "a", "1"},
      {plain, "b", "2"},
      {plain, "missing", ""},
      {R"({"stagebox_ip": "10.0.0.2"})", "stagebox_ip", " \"10.0.0.2\""},
      {R"({"cluster":{"server_active":true,"worker_count":0}})", "server_active", "true"},
      {R"({"cluster":{"worker_count":3}})", "worker_count", "3"},
      {R"({"x":{"a":5},"a":6})", "a", "5"},
      {R"({"server_ip":""})", "server_ip", ""},
      {R"({"name":"a\"b"})", "name", "a\\\"b"},
      {R"({"s":"xy,z"})", "s", "x"},
      {R"({"s":")", "s", "\""},
      {R"({"tail":42)", "tail", "42"},
      {R"({"ab":1})", "b", ""},
      {"", "a", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kel::cli::find_reply_field(c.reply, c.name), c.expected) << c.reply << " / " << c.name;
  }
}

// A line feed or tab is escaped like other control bytes, always as two lower-case hex digits.
// Bytes from 0x80 up are copied without checking that they form valid UTF-8, as the lone \xff at
// the end shows.
TEST(ConsoleText, ControlBytesAndDeleteBecomeHexEscapesAndUtf8StaysWhole) {
  EXPECT_EQ(kel::cli::console_safe_text("plain text 1.2.3.4"), "plain text 1.2.3.4");
  // The length is given because a string built from the literal alone would stop at the zero byte
  // and leave just "a".
  EXPECT_EQ(kel::cli::console_safe_text(std::string("a\0b", 3)), "a\\x00b");
  EXPECT_EQ(kel::cli::console_safe_text("\x1b[31m\t\x1f\x7f"), "\\x1b[31m\\x09\\x1f\\x7f");
  EXPECT_EQ(kel::cli::console_safe_text("Сцена \xe2\x80\x94 box \xff"), "Сцена \xe2\x80\x94 box \xff");
}

}  // namespace
