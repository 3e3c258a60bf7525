/*
 * Installs, rolls back and removes modules kept as files, each module's directory holding
 * current.kelmod and previous.kelmod. A package is copied to the staging directory, verified there
 * and renamed into place; a rollback swaps the two files through the same staging directory, and a
 * removal moves the module's directory into it. An operation cut short between renames is put
 * right by repair and restore_rollback_leftover, which later calls run first. reset_staging
 * empties the staging directory, so it has to come before an operation places its own file there.
 */
#include "modules/module_store.h"

#include <algorithm>

#include "modules/module_names.h"
#include "modules/package_verifier.h"
#include "modules/posix_store_file_ops.h"
#include "modules/store_failure.h"
#include "modules/store_path_queries.h"
#include "modules/version_range.h"

namespace kel::modules {

// A part without a platform fits any platform. With nodes mixer and ui on linux-arm64, a skin and
// a linux-arm64 dsp part are kept, a macos-arm64 dsp part is dropped. The manifest's order is
// preserved.
std::vector<Part> parts_for(const Manifest& manifest, const std::vector<Node>& nodes, const std::string& platform) {
  std::vector<Part> parts;
  for (const Part& part : manifest.parts) {
    const bool node_listed = std::find(nodes.begin(), nodes.end(), part.node) != nodes.end();
    if (node_listed && (part.platform.empty() || part.platform == platform)) parts.push_back(part);
  }
  return parts;
}

// A null files selects the shared POSIX implementation; any other object is kept by pointer and
// must outlive the store.
ModuleStore::ModuleStore(StoreConfig config, IStoreFileOps* files)
    : root_(std::move(config.root)),
      verifier_(std::move(config.verifier)),
      limits_(config.limits),
      nodes_(std::move(config.nodes)),
      platform_(std::move(config.platform)),
      sdk_version_(std::move(config.sdk_version)),
      files_(files ? files : &PosixStoreFileOps::instance()) {}

std::vector<Part> ModuleStore::parts_for_node(const Manifest& manifest) const {
  return parts_for(manifest, nodes_, platform_);
}

bool ModuleStore::verify(const std::string& path, Package& package, std::string* error) const {
  return verify_package_file(path, verifier_, limits_, package, error);
}

bool ModuleStore::check_package(const std::string& path, Package& package, std::string* error) const {
  return verify(path, package, error);
}

bool ModuleStore::holds_version(const std::string& path, const std::string& id, const std::string& version) const {
  if (!path_exists(path)) return false;
  Package package;
  return verify(path, package, nullptr) && package.manifest.id == id && package.manifest.version_text == version;
}

// Finishes or undoes a rollback that stopped while its package was parked in staging. The module
// is found from the parked package's own manifest, so this works whichever module the caller is
// busy with. After the first rename current is still there and previous is empty, so the parked
// file returns to previous; after the second, current is empty and gets it.
void ModuleStore::restore_rollback_leftover() {
  const std::string leftover = staging_dir() + "/rollback.kelmod";
  if (!path_exists(leftover)) return;
  Package package;
  if (!verify(leftover, package, nullptr) || !is_valid_module_id(package.manifest.id)) return;
  const std::string& id = package.manifest.id;
  const std::string dir = module_dir(id);
  if (!is_directory(dir)) return;
  const std::string current = dir + "/current.kelmod";
  const std::string previous = dir + "/previous.kelmod";
  const std::string& version = package.manifest.version_text;
  if (holds_version(current, id, version) || holds_version(previous, id, version)) return;
  // Stopped before the swap's last rename the module has only the formerly current package, now
  // as previous: the parked one completes the swap as current. Stopped earlier it is the previous.
  const std::string slot = !path_exists(current) ? current : !path_exists(previous) ? previous : std::string();
  // With both slots filled, or when the rename fails, the parked file stays where it is.
  if (slot.empty() || !files_->rename(leftover, slot)) return;
  // The rename changed two directories, so both are synced.
  files_->fsync_path(dir);
  files_->fsync_path(staging_dir());
}

bool ModuleStore::reset_staging() {
  // Must precede remove_all, which would otherwise delete a parked package that may be the
  // module's sole copy of that version.
  restore_rollback_leftover();
  files_->remove_all(staging_dir());
  return files_->create_directories(staging_dir());
}

// Brings back a module left without a current package, as when an install stopped between its two
// renames. The leftover goes first: a parked package that fills the current slot completes the
// rollback, and previous then stays put.
void ModuleStore::repair(const std::string& id) {
  restore_rollback_leftover();
  const std::string dir = module_dir(id);
  if (path_exists(dir + "/current.kelmod") || !path_exists(dir + "/previous.kelmod")) return;
  files_->rename(dir + "/previous.kelmod", dir + "/current.kelmod");
  files_->fsync_path(dir);
}

bool ModuleStore::install(const std::string& package_path, InstallOutcome& outcome, InstalledModule& info,
                          std::string* error, bool allow_downgrade) {
  if (!reset_staging()) return store_failure(error, "не создать каталог приёма " + staging_dir());
  const std::string incoming = staging_dir() + "/incoming.kelmod";
  // The copy, not the caller's file, is verified and later renamed, so a change to the source
  // after copying can't reach the store.
  if (!files_->copy_file(package_path, incoming)) return store_failure(error, "не скопировать пакет «" + package_path + "»");
  files_->fsync_path(incoming);
  Package package;
  if (!verify(incoming, package, error)) {
    files_->remove_file(incoming);
    return false;
  }
  const Manifest& manifest = package.manifest;
  // Filled before the remaining checks, so a caller also learns which package was refused for its
  // sdk range or version. valid stays false until the package is current.
  info = InstalledModule{};
  info.id = manifest.id;
  fill_from_package(info, package);

  SemVer node_sdk;
  if (!parse_semver(sdk_version_, node_sdk) || !version_satisfies(node_sdk, manifest.sdk)) {
    files_->remove_file(incoming);
    return store_failure(error, "модуль " + manifest.id + " " + manifest.version_text + " — для контракта ядра «" +
                           manifest.sdk + "», а у этого узла " + sdk_version_);
  }
  if (parts_for_node(manifest).empty()) {
    files_->remove_file(incoming);
    outcome = InstallOutcome::nothing_for_this_node;
    return true;
  }

  const std::string dir = module_dir(manifest.id);
  const std::string current = dir + "/current.kelmod";
  // Run before looking at current, so that a version stranded as previous takes part in the
  // comparison below.
  repair(manifest.id);
  if (path_exists(current)) {
    Package installed;
    if (verify(current, installed, nullptr)) {
      // With 1.4.0 installed, 1.3.0 gives a negative order and needs allow_downgrade, while 1.5.0
      // goes on to replace it.
      const int order = compare(manifest.version, installed.manifest.version);
      if (order < 0 && !allow_downgrade) {
        files_->remove_file(incoming);
        return store_failure(error, "стоит более новая версия " + installed.manifest.version_text + " модуля " + manifest.id +
                               "; понижение — откатом или явным разрешением");
      }
      // An equal version never replaces the installed one, even with allow_downgrade: the same
      // file lists count as success, different ones as an error.
      if (order == 0) {
        files_->remove_file(incoming);
        if (!same_file_lists(package, installed))
          return store_failure(error, "версия " + manifest.version_text + " модуля " + manifest.id +
                                 " уже стоит с другим содержимым — у нового пакета должна быть новая версия");
        outcome = InstallOutcome::already_installed;
        info.valid = true;
        return true;
      }
      info.previous_version = installed.manifest.version_text;
    }
  }

  if (!files_->create_directories(dir)) return store_failure(error, "не создать каталог модуля " + dir);
  if (path_exists(current)) {
    if (std::string why; !files_->rename(current, dir + "/previous.kelmod", &why))
      return store_failure(error, "не сохранить прежнюю версию: " + why);
    files_->fsync_path(dir);
  }
  if (std::string why; !files_->rename(incoming, current, &why)) {
    // The old package was already moved to previous, so repair returns it to current and the
    // module stays usable.
    repair(manifest.id);
    return store_failure(error, "не поставить пакет на место: " + why);
  }
  files_->fsync_path(dir);
  outcome = InstallOutcome::installed;
  info.valid = true;
  info.enabled = is_enabled(manifest.id);
  return true;
}

bool ModuleStore::rollback(const std::string& id, std::string* error) {
  if (!is_valid_module_id(id)) return store_failure(error, invalid_module_id_text(id));
  repair(id);
  const std::string dir = module_dir(id);
  const std::string current = dir + "/current.kelmod";
  const std::string previous = dir + "/previous.kelmod";
  if (!path_exists(current) || !path_exists(previous))
    return store_failure(error, "у модуля " + id + " нет версии для отката");
  reset_staging();
  const std::string parked = staging_dir() + "/rollback.kelmod";
  std::string why;
  // The && chain stops at the first failed rename, leaving one of the states that repair below can
  // recognise. With current 2.0 and previous 1.0, 1.0 is parked, 2.0 becomes previous and 1.0
  // becomes current, so a second rollback returns to 2.0.
  const bool swapped = files_->rename(previous, parked, &why) && files_->rename(current, previous, &why) &&
                       files_->rename(parked, current, &why);
  files_->fsync_path(dir);
  if (!swapped) {
    repair(id);
    return store_failure(error, "откат не удался: " + why);
  }
  return true;
}

bool ModuleStore::remove(const std::string& id, std::string* error) {
  if (!is_valid_module_id(id)) return store_failure(error, invalid_module_id_text(id));
  const std::string dir = module_dir(id);
  if (!is_directory(dir)) return store_failure(error, "модуль " + id + " не установлен");
  reset_staging();
  // Renaming the whole directory away takes the module out in one step, before the slower
  // deletion. If that is interrupted, the remains lie in staging and the next reset_staging clears
  // them.
  const std::string doomed = staging_dir() + "/" + id;
  if (std::string why; !files_->rename(dir, doomed, &why))
    return store_failure(error, "не удалить модуль " + id + ": " + why);
  files_->fsync_path(root_);
  files_->remove_all(doomed);
  return true;
}

}  // namespace kel::modules
