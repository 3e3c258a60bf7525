// kel-hal-host: stands in for the macOS audio server. Loads the plug-in with dlopen, initializes
// it with a host table, lists its devices, and runs IO on one of them as the server would.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/kel-hal-host/hal_host.h"
#include "tools/kel-hal-host/host_interface.h"
#include "tools/kel-hal-host/host_io_clock.h"
#include "tools/kel-hal-host/host_options.h"
#include "tools/kel-hal-host/plugin_loader.h"
#include "tools/kel-hal-host/report_json.h"
#include "tools/kel-hal-host/run_report.h"
#include "tools/kel-hal-host/summary_printer.h"

namespace {

using namespace kel::halhost;

std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted.store(true); }

// $KEL_PLUGIN_PATH, else ../driver/KelvaneAudio.so beside this program's folder.
std::string default_plugin_path() {
  if (const char* env = std::getenv("KEL_PLUGIN_PATH"); env && *env) return env;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, size_t(n));
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  return dir + "/../driver/KelvaneAudio.so";
}

// Where the JSON summary goes: the original standard output, kept apart from what the plug-in
// prints (its PTP engine writes to standard output), which goes to standard error instead.
FILE* g_json_out = nullptr;

void keep_standard_output_for_json() {
  std::fflush(stdout);
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return;
  g_json_out = ::fdopen(fd, "w");
  if (!g_json_out) {
    ::close(fd);
    return;
  }
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

int finish(const HostOptions& options, RunReport& report, FILE* progress) {
  std::fflush(progress);
  SummaryPrinter::print_final(report, progress, stderr);
  if (options.json) {
    FILE* out = g_json_out ? g_json_out : stdout;
    std::fputs(run_report_json(report).c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return report.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  bool help = false;
  std::string error;
  if (!parse_host_options(argc - 1, argv + 1, default_plugin_path(), &options, &help, &error)) {
    std::fprintf(stderr, "kel-hal-host: %s\n%s", error.c_str(), host_usage().c_str());
    return kExitUsage;
  }
  if (help) {
    std::fputs(host_usage().c_str(), stdout);
    return kExitOk;
  }
  FILE* progress = options.json ? stderr : stdout;
  if (options.json) keep_standard_output_for_json();

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  RunReport report;
  report.plugin_path = options.plugin_path;
  report.mode = options.list ? "list" : options.lockstep_cycles ? "lockstep" : "paced";
  PluginLoader loader;
  if (!loader.load(options.plugin_path, &error)) {
    report.errors.push_back("cannot load the plug-in: " + error);
    report.exit_code = kExitPluginFailed;
    return finish(options, report, progress);
  }
  report.loaded = true;
  report.count_after_load = loader.count_after_load();

  // The plug-in keeps the host table for the rest of the process: it is never destroyed.
  static HostInterface* host = new HostInterface();
  HostIoClock clock;
  int code;
  {
    HalHost hal(options, loader.driver(), *host, clock, progress, &g_interrupted);
    code = hal.run(&report);
  }
  report.count_after_release = loader.release();
  report.released = true;
  report.exit_code = code;
  return finish(options, report, progress);
}
