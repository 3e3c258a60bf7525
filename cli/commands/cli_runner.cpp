/*
 * Takes one command line from its arguments to an exit status. Help and usage errors are settled
 * first; then the first argument picks a table row, whose handler gets the arguments, streams and
 * runners in one CommandCall.
 */
#include "cli/commands/cli_runner.h"

#include "cli/commands/command_arguments.h"
#include "cli/commands/command_choice.h"

namespace kel::cli {

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const DriverCommandSender& send,
            const DashboardRunner& dashboard, const CommandRunner& inspect, const CommandRunner& bundle) {
  if (const std::optional<int> early = answer_help_or_usage_error(argc, argv, out, err)) return *early;
  const CommandChoice choice = choose_command(argc, argv);
  if (!choice.row) return kUsageErrorExit;  // settled above: an unknown word never gets here
  const CliRunners runners{.send = send, .dashboard = dashboard, .inspect = inspect, .bundle = bundle};
  // The call refers to runners and the streams without owning them, so a handler must not keep it
  // after returning.
  const CommandCall call{
      .argc = argc, .argv = argv, .out = out, .err = err, .runners = runners, .channels_text = choice.channels_text};
  return choice.row->run(call);
}

}  // namespace kel::cli
