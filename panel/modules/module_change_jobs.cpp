/*
 * Carries out module changes in the background: installing scanned packages, storing a
 * configuration, and the rollback, remove, enable and disable actions. Each job takes a copy of
 * the platform table and of what it needs from the shared state, then works without holding the
 * state's lock. Mixer changes go through the module store and end in a reload request, while box
 * changes go out as commands, with a temporary file where there is data to send. Outcomes are
 * appended as result entries, then the source is scanned again, and finish_job comes last because
 * it lets the next job start.
 */
#include "panel/modules/module_change_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "modules/module_store.h"
#include "modules/package_verifier.h"
#include "panel/modules/box_commands.h"
#include "panel/modules/json_text.h"
#include "panel/modules/mixer_reload.h"
#include "panel/modules/mixer_store_config.h"
#include "panel/modules/modules_state.h"
#include "panel/modules/public_config.h"
#include "panel/modules/scan_and_plan.h"
#include "panel/modules/write_file_atomic.h"

namespace kel::driver::modules {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0644;

// Asks the mixer to reload and records a failure as a result entry of its own.
void reload_and_record(const Platform& platform) {
  std::string failure;
  if (!reload_mixer_modules(platform.reload_mixer, &failure)) {
    // A failed reload leaves its own entry and nothing more: the store has already changed, so the
    // job that called this keeps its outcome.
    set_results({{"target", "mixer"}, {"action", "reload"}, {"ok", false}, {"error", failure}});
  }
}

// Scans the job's source again and stores the result.
void rescan(const Platform& platform, const std::string& mount) {
  // The scan is built in a local object and swapped in whole by set_scan, so a reader of the state
  // sees the old scan or the new one, not a half-filled mix.
  ScanResult result;
  scan_and_plan(result, platform, mount);
  set_scan(std::move(result));
}

// Numbers the copies within this process. Together with the process id it keeps names apart, for
// example kel-modules-4321-0.kelmod and then kel-modules-4321-1.kelmod.
std::atomic<uint64_t> g_copy_counter{0};

// Copies the scanned package into a private file of the working folder and verifies the copy
// again against the scanned file list, so that what is sent is what was checked. The copy's path,
// or empty with error filled.
std::string checked_copy(const Platform& platform, const PackageEntry& entry, std::string* error) {
  std::error_code ec;
  fs::create_directories(module_temp_dir(platform), ec);
  const std::string copy = module_temp_dir(platform) + "/kel-modules-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_copy_counter.fetch_add(1)) + ".kelmod";
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. For the copy,
  // O_EXCL also refuses a name that already exists, and mode 0600 keeps the file to its owner.
  const int in = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool copied = in >= 0 && out >= 0;
  char buffer[65536];
  while (copied) {
    const ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero bytes read is the end of the file and a complete copy; a negative count is a read
      // error and fails it.
      copied = n == 0;
      break;
    }
    // A write may take fewer bytes than asked. With n = 65536 and a first write of 40000, the next
    // pass sends the remaining 25536 from offset 40000.
    for (ssize_t done = 0; copied && done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      copied = w > 0;
      done += w > 0 ? w : 0;
    }
  }
  if (in >= 0) ::close(in);
  // Closing can report a write error that was held back until then, so a failed close counts as a
  // failed copy.
  if (out >= 0 && ::close(out) != 0) copied = false;
  kel::modules::Package again;
  if (copied) {
    // Without a verifier the check is skipped and the copy refused, so the error text has to be
    // set separately on the line after.
    copied = platform.verifier &&
             kel::modules::verify_package_file(copy, platform.verifier, kel::modules::Limits{4096, 1073741824, 1048576},
                                               again, error);
    if (!platform.verifier && error) *error = kNoVerifierText;
    // Passing verification is not enough: another correctly signed package could have taken the
    // file's place since the scan. The file list, id and version must all match what the plan was
    // made from.
    if (copied && (!kel::modules::same_file_lists(again, entry.package) ||
                   again.manifest.id != entry.package.manifest.id ||
                   again.manifest.version_text != entry.package.manifest.version_text)) {
      copied = false;
      if (error) *error = kPackageChangedText;
    }
  } else {
    if (error) *error = kPackageChangedText;
  }
  if (!copied) {
    // On failure the caller gets no path to clean up, so the partial copy is removed here. On
    // success the caller owns the file and must remove it.
    fs::remove(copy, ec);
    return {};
  }
  return copy;
}

// The common part of an install result. The caller adds "ok", and then "outcome" on success or
// "error" on failure.
json install_entry(const PackageEntry& entry, const std::string& target) {
  return {{"file", entry.file}, {"id", entry.package.manifest.id}, {"version", entry.package.manifest.version_text},
          {"target", target}};
}

// Sends one package to one box and records the result whichever way it ends. The return value only
// tells install_job whether to report a partial install.
bool install_on_box(const Platform& platform, const PackageEntry& entry, const std::string& ip) {
  json record = install_entry(entry, ip);
  std::string error;
  const std::string copy = checked_copy(platform, entry, &error);
  if (copy.empty()) {
    record["ok"] = false;
    record["error"] = error;
    set_results(std::move(record));
    return false;
  }
  const BoxCommandResult r = run_box_command(platform, ip, "module-install", copy, kBoxModuleInstallLimit);
  std::error_code ec;
  // The copy has served its purpose once the command returns, so it goes whether the box accepted
  // the package or not.
  fs::remove(copy, ec);
  // Only a JSON true counts as acceptance. A missing "ok", the number 1 or the string "true" is a
  // refusal.
  const bool accepted = r.ok && r.reply.is_object() && r.reply.value("ok", json(false)) == json(true);
  record["ok"] = accepted;
  if (accepted) {
    const auto outcome = r.reply.find("outcome");
    record["outcome"] = outcome != r.reply.end() && outcome->is_string() ? outcome->get<std::string>() : "installed";
  } else if (r.ok) {
    // The command went through but the box did not accept: its own error text is used if it is a
    // string, else the general refusal text. The last branch covers a command that failed itself.
    const auto e = r.reply.find("error");
    record["error"] = e != r.reply.end() && e->is_string() ? e->get<std::string>() : kBoxRefused;
  } else {
    record["error"] = r.detail;
  }
  set_results(std::move(record));
  return accepted;
}

// Copies the scan and returns the mount under one lock, so the two belong together. A caller that
// needs just the mount passes null and avoids copying the scan.
std::string copy_source(ScanResult* scan) {
  ModulesState& s = modules_state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (scan) *scan = s.scan;
  return s.mount;
}

// The stored configuration's private keys carried over into the new object, so saving a
// configuration does not switch a disabled module back on.
void keep_private_keys(const json& stored, json& config) {
  if (!stored.is_object() || !config.is_object()) return;
  for (const char* key : {kDisabledReasonKey, kUserDisabledKey}) {
    const auto it = stored.find(key);
    // The stored value wins over a value of the same key in the new configuration. Keys missing
    // from the stored one are left as they are in the new one.
    if (it != stored.end()) config[key] = *it;
  }
}

// Stores the configuration in the mixer's store and its running copy, then asks for a reload.
bool config_on_mixer(const Platform& platform, const std::string& id, const std::string& text, std::string* error) {
  kel::modules::ModuleStore store(make_store_config(platform));
  std::string stored_text;
  // Parsing with exceptions off yields a discarded value for bad text, which is not an object;
  // keep_private_keys then does nothing and the text is stored as it came.
  json config = json::parse(text, nullptr, false);
  if (store.get_config(id, stored_text, nullptr)) keep_private_keys(json::parse(stored_text, nullptr, false), config);
  const std::string to_store = config.is_object() ? json_text(config) + "\n" : text;
  std::string failure;
  if (!store.set_config(id, to_store, &failure)) {
    if (error) *error = failure.empty() ? std::string("не сохранить настройки модуля") : failure;
    return false;
  }
  // update_running_config returns nothing, so a non-empty failure is the sign that it went wrong.
  // By then the store already holds the new settings, but no reload is requested.
  update_running_config(platform, id, to_store, &failure);
  if (!failure.empty()) {
    if (error) *error = failure;
    return false;
  }
  reload_and_record(platform);
  return true;
}

// Sends the configuration to the box at ip through a temporary file.
bool config_on_box(const Platform& platform, const ScanResult& scan, const std::string& id, const std::string& ip,
                   const std::string& text, std::string* error) {
  json config = json::parse(text, nullptr, false);
  // The box's present private keys come from the scan's inventory, not from a fresh read. If the
  // scan has no entry for this box or module, nothing is carried over.
  for (const BoxInventory& box : scan.boxes) {
    if (box.ip != ip) continue;
    const auto m = box.modules.find(id);
    if (m != box.modules.end()) keep_private_keys(m->second.raw_config, config);
  }
  const std::string dir = module_temp_dir(platform);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string file = dir + "/kel-modcfg-" + id + ".json";
  const std::string data = json_text(config) + "\n";
  std::string failure;
  bool done = write_file_atomic(file, data.data(), data.size(), &failure, kFileMode);
  if (!done) {
    if (failure.empty()) failure = "не записать временный файл настроек";
  } else {
    done = box_command_succeeded(run_box_command(platform, ip, "module-config-set " + id, file), &failure);
  }
  // Removed after success and failure alike, as the file is needed just for the length of the
  // command.
  fs::remove(file, ec);
  if (!done && error) *error = failure;
  return done;
}

// Runs the action on the mixer's store, then asks for a reload.
bool action_on_mixer(const Platform& platform, const std::string& action, const std::string& id, std::string* error) {
  kel::modules::ModuleStore store(make_store_config(platform));
  std::string failure;
  bool done = false;
  if (action == "remove") {
    done = store.remove(id, &failure);
  } else if (action == "rollback") {
    done = store.rollback(id, &failure);
  } else {
    // Whatever is neither "remove" nor "rollback" lands here, and anything but "enable" switches
    // the module off. Callers must therefore pass one of the four known actions.
    done = store.set_enabled(id, action == "enable", &failure);
    if (done) {
      std::string text;
      // The configuration is read back after the switch and copied to the running module, so both
      // hold the same text before the reload. If none can be read, the switch still counts as
      // done.
      if (store.get_config(id, text, nullptr)) {
        update_running_config(platform, id, text, &failure);
        done = failure.empty();
      }
    }
  }
  if (!done) {
    if (error) *error = failure;
    return false;
  }
  reload_and_record(platform);
  return true;
}

}  // namespace

bool box_command_succeeded(const BoxCommandResult& result, std::string* error) {
  std::string failure;
  // A reply that is not a JSON object is treated like no reply, even when the command itself
  // succeeded: the text is then the detail, or kBoxNoAnswer if that is empty. On success error is
  // left untouched.
  if (result.ok && result.reply.is_object()) {
    const auto ok = result.reply.find("ok");
    if (ok != result.reply.end() && *ok == json(true)) return true;
    const auto e = result.reply.find("error");
    // A refusal always carries a reason: an empty "error" is no reason.
    failure = e != result.reply.end() && e->is_string() && !e->get_ref<const std::string&>().empty()
                  ? e->get<std::string>()
                  : std::string(kBoxRefused);
  } else {
    failure = result.detail.empty() ? std::string(kBoxNoAnswer) : result.detail;
  }
  if (error) *error = failure;
  return false;
}

void update_running_config(const Platform& platform, const std::string& id, const std::string& text,
                           std::string* error) {
  if (platform.runtime_root.empty()) return;
  const fs::path dir = fs::path(platform.runtime_root) / id;
  std::error_code ec;
  // A module without an unpacked folder is not running from here, so there is nothing to update
  // and no error. The folder is not created.
  if (fs::status(dir, ec).type() != fs::file_type::directory) return;
  std::string failure;
  if (!write_file_atomic((dir / "config.json").string(), text.data(), text.size(), &failure, kFileMode)) {
    if (error) *error = failure.empty() ? std::string("не обновить настройки запущенного модуля") : failure;
  }
}

// Works through the plan of the last scan, first for the mixer and then box by box. A failed
// package does not stop the others; it only turns the final message into "install_partial".
void install_job() {
  const Platform platform = platform_snapshot();
  ScanResult scan;
  std::string mount;
  {
    ModulesState& s = modules_state();
    std::lock_guard<std::mutex> guard(s.lock);
    scan = s.scan;
    mount = s.mount;
    // set_results only appends, so without this the entries of earlier jobs would stay in front of
    // this run's.
    s.results = json::array();
  }
  bool partial = false;
  bool installed_any = false;
  set_stage("install_mixer");
  for (const PackageEntry& entry : scan.packages) {
    // A package's plan is keyed by target: "mixer" here, and the box's address in the loop further
    // down. Packages that failed the scan or are planned otherwise get no result entry.
    const auto plan = entry.plan.find("mixer");
    if (!entry.ok || plan == entry.plan.end() || plan->second != "install") continue;
    kel::modules::ModuleStore store(make_store_config(platform));
    kel::modules::InstallOutcome outcome{};
    kel::modules::InstalledModule info;
    std::string error;
    json record = install_entry(entry, "mixer");
    if (store.install(entry.path, outcome, info, &error, false)) {
      record["ok"] = true;
      record["outcome"] = kel::modules::install_outcome_name(outcome);
      // A successful call can have an outcome other than installed; only a real install makes the
      // reload necessary.
      installed_any = installed_any || outcome == kel::modules::InstallOutcome::installed;
    } else {
      record["ok"] = false;
      record["error"] = error;
      partial = true;
    }
    set_results(std::move(record));
  }
  // One reload covers all packages, and it comes before the boxes, whose commands may take long.
  if (installed_any) reload_and_record(platform);
  set_stage("install_box");
  for (const BoxInventory& box : scan.boxes) {
    // A box the panel no longer knows since the scan is passed over without a result entry. With
    // no hook set, each scanned box is tried.
    if (platform.box_ip_known && !platform.box_ip_known(box.ip)) continue;
    for (const PackageEntry& entry : scan.packages) {
      const auto plan = entry.plan.find(box.ip);
      if (!entry.ok || plan == entry.plan.end() || plan->second != "install") continue;
      if (!install_on_box(platform, entry, box.ip)) partial = true;
    }
  }
  // The scan has to be stored before finish_job clears the running flag. The other way round, a
  // new job could start and have its own scan overwritten by this one.
  rescan(platform, mount);
  finish_job("", partial ? "install_partial" : "install_done");
}

void config_job(const ModuleTarget& module, const std::string& text) {
  const std::string& id = module.id;
  const std::string& ip = module.ip;
  const Platform platform = platform_snapshot();
  ScanResult scan;
  const std::string mount = copy_source(&scan);
  set_stage("config");
  const bool mixer = module.target == "mixer";
  std::string error;
  // Both paths fill error when they fail and leave it empty on success, so it can go straight into
  // the result entry and finish_job.
  const bool done = mixer ? config_on_mixer(platform, id, text, &error)
                          : config_on_box(platform, scan, id, ip, text, &error);
  set_results({{"id", id}, {"target", mixer ? std::string("mixer") : ip}, {"action", "config"}, {"ok", done},
               {"error", error}});
  rescan(platform, mount);
  finish_job(error, done ? "config_done" : "");
}

void action_job(const std::string& action, const ModuleTarget& module) {
  const std::string& id = module.id;
  const std::string& ip = module.ip;
  const Platform platform = platform_snapshot();
  const std::string mount = copy_source(nullptr);
  set_stage(action);
  const bool mixer = module.target == "mixer";
  std::string error;
  const bool done = mixer ? action_on_mixer(platform, action, id, &error)
                          : box_command_succeeded(run_box_command(platform, ip, "module-" + action + " " + id, ""), &error);
  set_results({{"id", id}, {"target", mixer ? std::string("mixer") : ip}, {"action", action}, {"ok", done},
               {"error", error}});
  rescan(platform, mount);
  finish_job(error, done ? action + "_done" : "");
}

}  // namespace kel::driver::modules
