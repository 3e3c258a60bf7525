/*
 * Runs module commands on a box over ssh and reads their answers. A command becomes an argument
 * list, the platform table's runner executes it with the output going to a file, and
 * read_box_reply turns that file's text and the exit status into a result. The inventory query and
 * the configuration push are both built on that one path. The process-wide counter keeps output
 * file names apart between threads.
 */
#include "panel/modules/box_module_commands.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "panel/flash/box_ssh_argv.h"
#include "panel/flash/process_runner.h"
#include "panel/modules/box_reply.h"

namespace kel::driver::modules {
namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t> g_output_counter{0};

// A file that cannot be opened gives an empty text, which read_box_reply then reports by the exit
// status.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

BoxCommandResult run_box_command(const Platform& platform, const std::string& ip, const std::string& command,
                                 const std::string& stdin_path) {
  std::string error;
  // An empty list means no command could be built, and error then carries the reason shown as the
  // detail.
  const std::vector<std::string> argv = flash::box_ssh_argv(ip, command, error);
  if (argv.empty()) {
    BoxCommandResult r;
    r.state = kBoxUnreachable;
    r.detail = error;
    return r;
  }
  // One output file per call, so a configuration read and a job talking to the same box never
  // share one.
  const std::string dir = module_work_dir(platform);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string output = dir + "/kel-modules-" + ip + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(g_output_counter.fetch_add(1)) + ".txt";
  // Only this exact text gets the install time limit. A runner without run_within is given no
  // limit at all.
  const bool install = command == "module-install";
  // Stays -1 when the table has neither runner; with no output file to read, the detail then
  // becomes "код -1".
  int status = -1;
  if (platform.run_within) {
    status = platform.run_within(argv, stdin_path, output,
                                 install ? flash::kBoxInstallTimeLimit : flash::kBoxCommandTimeLimit);
  } else if (platform.run) {
    status = platform.run(argv, stdin_path, output);
  }
  const std::string text = read_whole(output);
  fs::remove(output, ec);
  return read_box_reply(text, status);
}

BoxInventory query_box_modules(const Platform& platform, const std::string& ip) {
  return inventory_from_result(ip, run_box_command(platform, ip, "module-list", ""));
}

bool push_peer_config(const Platform& platform, const std::string& ip, const std::string& id,
                      const nlohmann::json& config) {
  const std::string dir = module_work_dir(platform);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string file = dir + "/kel-modpeer-" + ip + "-" + id + ".json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    // Closing before the check flushes the buffer, so a write that fails only at that point is
    // still noticed and no partial configuration is sent.
    out.close();
    if (!out) {
      fs::remove(file, ec);
      return false;
    }
  }
  const BoxCommandResult r = run_box_command(platform, ip, "module-config-set " + id, file);
  // Removed only after the command has returned, since the command reads it as standard input.
  fs::remove(file, ec);
  // value() throws on anything but an object, hence the check before it. Comparing JSON values
  // accepts only the boolean true, not 1 or "true".
  return r.ok && r.reply.is_object() && r.reply.value("ok", nlohmann::json(false)) == nlohmann::json(true);
}

}  // namespace kel::driver::modules
