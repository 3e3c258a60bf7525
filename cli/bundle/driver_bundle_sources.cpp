/*
 * Collects the driver side of the bundle, mostly as pairs of entry name and path added to a
 * BundleCollection. The system log excerpt is the exception, as it is first written to a file in
 * the run's folder. Environment variables can replace the usual places of the driver log and the
 * telemetry page. Driver logs from several places may share a file name, so add_driver_logs()
 * checks the names already collected before it adds one.
 */
#include "cli/bundle/driver_bundle_sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "common/telemetry/telemetry_shm_path.h"
#include "observation/driver_log_locator.h"
#include "observation/driver_telemetry_document.h"
#include "platform/fd_write.h"
#include "platform/paths.h"
#include "platform/unified_log.h"

namespace kel::cli {
namespace {

// A variable that is set but empty reads the same as one that is not set.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The order of paths is their priority, and if none exists no entry is added.
void add_first_existing(BundleCollection& c, const char* name, std::initializer_list<std::string> paths) {
  for (const std::string& p : paths) {
    if (bundle_path_exists(p)) {
      add_bundle_source(c.sources, name, p);
      return;
    }
  }
}

void add_lifecycle_of(BundleCollection& c, const std::string& log_path) {
  const std::string lifecycle = lifecycle_log_path(log_path);
  if (!lifecycle.empty() && bundle_path_exists(lifecycle)) add_bundle_source(c.sources, "driver_lifecycle.log", lifecycle);
}

bool has_entry(const BundleSourceList& sources, const std::string& name) {
  for (const auto& [existing, unused] : sources)
    if (existing == name) return true;
  return false;
}

}  // namespace

const char* const kDriverLogSubsystem = "com.kelvane.audio.driver";

bool is_driver_log_name(const std::string& name) {
  return name == "KelvaneAudio.log" || name == "kelvane_audio_driver.log" || name == "kelvane_driver_temp.log" ||
         name == "kelvane_driver.log" || name == "driver_lifecycle.log";
}

std::string lifecycle_log_path(const std::string& path) { return path.empty() ? std::string() : path + ".lifecycle"; }

std::string bundle_telemetry_page_path() {
  const std::string env = env_or_empty("KEL_DRIVER_SHM_PATH");
  return env.empty() ? kel::driver::telemetry_shm_path() : env;
}

std::string bundle_telemetry_text(const std::string& status_reply) {
  return kel::driver::driver_telemetry_snapshot_json(status_reply, bundle_telemetry_page_path());
}

void add_system_log_excerpt(BundleCollection& c, const ExcerptReader& read_excerpt) {
  if (c.temp_dir.empty()) return;
  const std::string path = c.temp_dir + "/kelvane-audio-diag-" + c.timestamp + "-oslog.txt";
  // A link under this name makes the open fail, and then no excerpt is added; a newly created file
  // is open to its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  c.temp_files.push_back(path);
  const std::string text = read_excerpt ? read_excerpt() : kel::platform::unified_log_excerpt(kDriverLogSubsystem);
  kel::platform::write_all(fd, text.data(), text.size());
  ::close(fd);
  add_bundle_source(c.sources, "kelvane-audio-driver-oslog.txt", path);
}

void add_installer_logs(BundleCollection& c) {
  namespace paths = kel::platform::paths;
  add_first_existing(c, "install.log",
                     {c.output_dir + "/KelvaneAudio/install.log", paths::system_support_dir() + "/install.log",
                      paths::system_logs_dir() + "/kelvane_audio_install.log"});
  add_first_existing(c, "uninstall.log",
                     {c.output_dir + "/KelvaneAudio/uninstall.log",
                      paths::system_logs_dir() + "/kelvane_audio_uninstall.log"});
}

void add_driver_logs(BundleCollection& c) {
  add_lifecycle_of(c, kel::driver::find_driver_log());
  const std::string env = env_or_empty("KEL_DRIVER_LOG_FILE");
  if (!env.empty()) {
    if (bundle_path_exists(env)) {
      const std::string name = path_file_name(env);
      // A file with an unfamiliar name, such as my.log, is stored as KelvaneAudio.log.
      add_bundle_source(c.sources, is_driver_log_name(name) ? name : "KelvaneAudio.log", env);
    }
    // Once the variable is set the candidates are not searched, even when the file it names does
    // not exist.
    return;
  }
  for (const std::string& candidate : kel::driver::driver_log_candidates()) {
    if (bundle_path_exists(candidate)) {
      std::string name = path_file_name(candidate);
      // Gives a repeated name a second form: another kelvane_driver.log becomes
      // kelvane_driver_temp.log, another KelvaneAudio.log becomes KelvaneAudio_alt.log.
      if (has_entry(c.sources, name)) {
        if (name == "kelvane_driver.log") {
          name = "kelvane_driver_temp.log";
        } else {
          const size_t dot = name.rfind('.');
          // A name without a dot, or with only a leading one, gets the suffix at its end.
          name = dot == std::string::npos || dot == 0 ? name + "_alt" : name.substr(0, dot) + "_alt" + name.substr(dot);
        }
      }
      add_bundle_source(c.sources, name, candidate);
    }
    // Stands outside the existence check, so a lifecycle file is found even when its log is gone.
    add_lifecycle_of(c, candidate);
  }
}

}  // namespace kel::cli
