// Unpacking an installed module's parts for this node into a folder of runnable modules.
#include "modules/config_object.h"
#include "modules/module_names.h"
#include "modules/module_store.h"
#include "modules/package_extractor.h"
#include "modules/package_file_source.h"
#include "modules/store_failure.h"
#include "modules/store_path_queries.h"

namespace kel::modules {

namespace {

// Collects one reason per package file, so a final message can read "current.kelmod: A;
// previous.kelmod: B".
void add_note(std::string& notes, const char* file_name, const std::string& reason) {
  if (!notes.empty()) notes += "; ";
  notes += std::string(file_name) + ": " + reason;
}

// Accepts module.json and every member inside the folder of a selected part.
MemberFilter select_filter(const std::vector<Part>& parts) {
  std::vector<std::string> prefixes;
  // The closing slash limits the match to whole folder names: a prefix "x/a/" accepts "x/a/f" but
  // not "x/ab/f", which "x/a" would let through.
  for (const Part& part : parts) prefixes.push_back(part_dir(part) + "/");
  // The list is captured by copy because the returned filter outlives this function's locals.
  return [prefixes](const std::string& path) {
    if (path == "module.json") return true;
    for (const std::string& prefix : prefixes)
      if (path.starts_with(prefix)) return true;
    return false;
  };
}

// Accepts the entry file of a selected part that runs as a program.
MemberFilter executable_filter(const std::vector<Part>& parts) {
  // Entries are compared with the full member path, and parts of other kinds contribute none, so
  // their files are written without execute permission.
  std::vector<std::string> entries;
  for (const Part& part : parts)
    if (part.kind == Kind::protocol || part.kind == Kind::device || part.kind == Kind::mcp_tools)
      entries.push_back(part.entry);
  return [entries](const std::string& path) {
    for (const std::string& entry : entries)
      if (path == entry) return true;
    return false;
  };
}

}  // namespace

// Tries the current package, then the previous one. A problem with a package is noted and the next
// is tried, while failing to create the scratch folder or to move the result into place ends the
// call at once. The finished folder is built beside the target and swapped in by renames, so a
// failed extraction leaves the target as it was.
bool ModuleStore::unpack(const std::string& id, const std::string& dir, std::string& version, std::string* error) {
  if (!is_valid_module_id(id)) return store_failure(error, invalid_module_id_text(id));
  repair(id);
  std::string notes;
  for (const char* file_name : {"current.kelmod", "previous.kelmod"}) {
    const std::string source_path = module_dir(id) + "/" + file_name;
    if (!path_exists(source_path)) continue;
    Package package;
    std::string reason;
    if (!verify(source_path, package, &reason)) {
      add_note(notes, file_name, reason);
      continue;
    }
    if (package.manifest.id != id) {
      add_note(notes, file_name, "в каталоге лежит пакет модуля " + package.manifest.id);
      continue;
    }
    const std::vector<Part> parts = parts_for_node(package.manifest);
    // The previous version may still have parts for this node, so an empty selection moves on to
    // it.
    if (parts.empty()) {
      add_note(notes, file_name, "нет частей для этого узла");
      continue;
    }
    const std::string fresh = dir + "/." + id + ".unpack";
    const std::string old = dir + "/." + id + ".old";
    const std::string target = dir + "/" + id;
    files_->create_directories(dir);
    // Leftovers of an interrupted run must go first: old files in the scratch folder would mix
    // with the new ones, and a filled old folder would block the rename of the target.
    files_->remove_all(fresh);
    files_->remove_all(old);
    if (!files_->create_directories(fresh)) return store_failure(error, "не создать " + fresh);
    // The source lives until the end of this iteration, which keeps the descriptor behind its
    // reader open during extraction.
    PackageFileSource source;
    std::string extract_error;
    if (!source.open(source_path) || !extract_package(source.reader(), package, select_filter(parts),
                                                      executable_filter(parts), fresh, limits_, &extract_error)) {
      files_->remove_all(fresh);
      add_note(notes, file_name, extract_error);
      continue;
    }
    // A rename cannot replace a folder that has content, so the existing target is moved aside
    // first and moved back if the second rename fails.
    if (path_exists(target)) files_->rename(target, old);
    if (!files_->rename(fresh, target)) {
      if (path_exists(old)) files_->rename(old, target);
      return store_failure(error, "не поставить распакованный модуль на место");
    }
    files_->remove_all(old);
    std::string stored;
    std::string compact;
    // Copying the configuration is optional: an unreadable, empty or malformed one is skipped and
    // the unpacking still succeeds.
    if (read_config_file(module_dir(id) + "/config.json", stored) == ConfigFileRead::ok && !stored.empty() &&
        compact_config_object(stored, compact))
      files_->write_file(target + "/config.json", compact, 0644);
    version = package.manifest.version_text;
    return true;
  }
  // Without notes neither package file was found, since every package that was tried and given up
  // on leaves one.
  if (notes.empty()) return store_failure(error, "модуль " + id + " не установлен");
  return store_failure(error, "модуль " + id + " не распакован: " + notes);
}

}  // namespace kel::modules
