/*
 * Holds the command table and the small handlers that fit one CommandCall to the differing
 * signatures of the commands. Choice, argument check, help text and dispatch read the same rows,
 * so a new command needs a row and a handler here. The bundle, inspect and dashboard handlers go
 * through runners supplied by the caller, while the others call their command directly.
 */
#include "cli/commands/command_table.h"

#include "cli/commands/command_exit.h"
#include "cli/commands/driver_commands.h"
#include "cli/commands/stagebox_listener.h"
#include "cli/commands/stagebox_pull_command.h"

namespace kel::cli {
namespace {

// The word of the row being run, for the message of a command this build lacks.
int not_available(const CommandCall& call, std::string_view word) {
  // Leaves the status at its default, kExitFailed, so a command missing from the build gives 1 and
  // not the 2 of a usage error.
  return end_command(call.err, "kel-driver-cli: " + std::string(word) + " is not available in this build\n");
}

int run_set_ip(const CommandCall& c) { return run_set_ip_command(c.argc, c.argv, c.out, c.err, c.runners.send); }

// Gets no arguments: plain words after "status" are ignored, and unknown options were already
// refused by the argument check.
int run_status(const CommandCall& c) { return run_status_command(c.out, c.runners.send); }

int run_bundle(const CommandCall& c) {
  // The runner is tested first because calling an empty std::function throws
  // std::bad_function_call.
  return c.runners.bundle ? c.runners.bundle(c.argc, c.argv, c.out, c.err) : not_available(c, "bundle");
}

int run_inspect(const CommandCall& c) {
  return c.runners.inspect ? c.runners.inspect(c.argc, c.argv, c.out, c.err) : not_available(c, "inspect");
}

int run_pull(const CommandCall& c) { return run_stagebox_pull(c.argc, c.argv, c.out, c.err, c.runners.send); }

int run_listen(const CommandCall& c) { return run_stagebox_listen(c.argc, c.argv, c.out, c.err); }

int run_dashboard(const CommandCall& c) {
  // The dashboard gets the channel count as text, empty when none was given, and not the argument
  // vector.
  return c.runners.dashboard ? c.runners.dashboard(c.channels_text, c.err) : not_available(c, "dashboard");
}

// Asked-for help goes to standard output with status 0; the same text after an unknown command
// goes to standard error with status 2.
int run_help(const CommandCall& c) { return end_command(c.out, cli_help_text(), kExitOk); }

constexpr std::string_view kSetIpAliases[] = {"set_ip"};
// These must be aliases because the argument check starts at argv[2]: as a first argument,
// "--help" is a command word and not an option.
constexpr std::string_view kHelpAliases[] = {"--help", "-h"};

// The true marks an option whose next word is its value, which the argument check then skips. An
// option missing from this list is refused before the runner sees it. Repeats are not counted, so
// several --box options pass.
constexpr CommandOption kBundleOptions[] = {
    {"--box", true}, {"--panel-state", true}, {"--measurement", true}, {"--out", true}};
// The false lets the check go on with the very next word, so in "--json -x" the "-x" is refused as
// an unknown option.
constexpr CommandOption kInspectOptions[] = {{"--json", false}};
constexpr CommandOption kListenOptions[] = {{"--once", false}};

constexpr std::string_view kHelpTitle =
    "KelvaneAudio Driver Monitoring & Configuration CLI (kel-driver-cli)\n"
    "Usage:\n";

// Row order is the order of the help text. Words and aliases should stay unique, since the first
// match wins. Fields must be named in the order CliCommandRow declares them, and those left out
// keep their defaults: the help row has no help lines and so does not list itself.
constexpr CliCommandRow kCommandRows[] = {
    {.word = "set-ip",
     .aliases = kSetIpAliases,
     .run = run_set_ip,
     .help = "  kel-driver-cli set-ip <IP>   Set target server IP address for driver UDP streaming\n",
     .usage = "Usage: kel-driver-cli set-ip <IP_ADDRESS>\n"
              "Example: kel-driver-cli set-ip 192.168.88.206\n"
              "Set target server IP address for driver UDP streaming.\n"},
    {.word = "status",
     .run = run_status,
     .help = "  kel-driver-cli status        Display current driver telemetry and active IP status\n",
     .usage = "Usage: kel-driver-cli status\n"
              "Display current driver telemetry and active IP status.\n"},
    {.word = "bundle",
     .run = run_bundle,
     .help =
         "  kel-driver-cli bundle [--box <ip>]... [--panel-state <file>] [--measurement <file>]... [--out <zip>]\n"
         "                               Collect SHM/IPC telemetry, driver+lifecycle logs, stagebox card/diag/mixer\n"
         "                               passports, mixer server ledger, measurements/selftests, and offline STAGEBOX\n"
         "                               USB reports into a zip archive with bundle_manifest.json\n",
     .usage =
         "Usage: kel-driver-cli bundle [--box <ip>]... [--panel-state <file>] [--measurement <file>]... [--out <zip>]\n"
         "Collect SHM/IPC telemetry, driver+lifecycle logs, stagebox card/diag/mixer passports, mixer server ledger,\n"
         "measurements/selftests, and offline STAGEBOX USB reports into a zip archive with bundle_manifest.json.\n",
     .options = kBundleOptions},
    {.word = "inspect",
     .run = run_inspect,
     .help =
         "  kel-driver-cli inspect [--json] <bundle.zip>  Triage a diagnostic bundle and print root-cause verdict\n",
     .usage = "Usage: kel-driver-cli inspect [--json] <bundle.zip>\n"
              "Triage a diagnostic bundle and print root-cause verdict.\n",
     .options = kInspectOptions},
    {.word = "stagebox-pull",
     .run = run_pull,
     .help = "  kel-driver-cli stagebox-pull [IP] Fetch and organize logs from remote stagebox\n",
     .usage = "Usage: kel-driver-cli stagebox-pull [IP]\n"
              "Fetch and organize logs from remote stagebox.\n"},
    {.word = "stagebox-listen",
     .run = run_listen,
     .help = "  kel-driver-cli stagebox-listen [PORT] [--once] Listen for incoming stagebox push reports\n",
     .usage = "Usage: kel-driver-cli stagebox-listen [PORT] [--once]\n"
              "Listen for incoming stagebox push reports.\n",
     .options = kListenOptions},
    {.word = "dashboard",
     .run = run_dashboard,
     .help = "  kel-driver-cli [channels]    Launch interactive TUI dashboard (default 16 ch)\n",
     .usage = "Usage: kel-driver-cli [channels]\n"
              "Launch interactive TUI dashboard (default 16 ch, 0 to 256).\n",
     .flags = kChosenByChannelCount},
    {.word = "help", .aliases = kHelpAliases, .run = run_help, .flags = kArgumentsUnchecked},
};

std::string build_help_text() {
  std::string text(kHelpTitle);
  // Nothing is put between rows, so each help text must bring its own final line feed.
  for (const CliCommandRow& row : kCommandRows) text += row.help;
  return text;
}

}  // namespace

// The table has static storage, so pointers to its rows, such as the one in CommandChoice, stay
// valid while the program runs.
std::span<const CliCommandRow> cli_command_rows() { return kCommandRows; }

std::string_view cli_help_text() {
  // Built on the first call and kept, so that the returned view always has a living string behind
  // it.
  static const std::string text = build_help_text();
  return text;
}

}  // namespace kel::cli
