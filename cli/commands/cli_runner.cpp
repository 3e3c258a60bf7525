#include "cli/commands/cli_runner.h"

#include "cli/commands/command_arguments.h"
#include "cli/commands/command_choice.h"
#include "cli/commands/driver_commands.h"
#include "cli/commands/stagebox_listener.h"
#include "cli/commands/stagebox_pull_command.h"

namespace kel::cli {

std::string_view cli_help_text() {
  return "KelvaneAudio Driver Monitoring & Configuration CLI (kel-driver-cli)\n"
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
}

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const DriverCommandSender& send,
            const DashboardRunner& dashboard, const CommandRunner& inspect) {
  if (const std::optional<int> early = answer_help_or_usage_error(argc, argv, out, err)) return *early;
  const CommandChoice choice = choose_command(argc, argv);
  switch (choice.command) {
    case CliCommand::kSetIp:
      return run_set_ip_command(argc, argv, out, err, send);
    case CliCommand::kStatus:
      return run_status_command(out, send);
    case CliCommand::kHelp:
      out << cli_help_text();
      out.flush();
      return 0;
    case CliCommand::kDashboard:
      if (dashboard) return dashboard(choice.channels_text, err);
      break;
    case CliCommand::kStageboxListen:
      return run_stagebox_listen(argc, argv, out, err);
    case CliCommand::kStageboxPull:
      return run_stagebox_pull(argc, argv, out, err, send);
    case CliCommand::kInspect:
      if (inspect) return inspect(argc, argv, out, err);
      break;
    case CliCommand::kBundle:
    case CliCommand::kUnknown:
      break;
  }
  err << "kel-driver-cli: " << command_word(choice.command) << " is not available in this build\n";
  err.flush();
  return 1;
}

}  // namespace kel::cli
