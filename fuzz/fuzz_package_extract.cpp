// links: kel_modules
// Feeds arbitrary bytes as a package to verification with a verifier that accepts anything, then
// extracts what verified into a scratch folder and lists a store holding it as a module's current
// package: every written file is a verified member of its size, nothing lands outside the target,
// a failure has a message, and the listing agrees with the verification.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz/fuzz_scratch_dir.h"
#include "modules/module_names.h"
#include "modules/module_store.h"
#include "modules/package_extractor.h"
#include "modules/package_verifier.h"

namespace {

constexpr char kFallbackId[] = "fuzz.module";

bool accept(const std::string&, const std::string&, std::string* signer, std::string*) {
  *signer = "fuzz";
  return true;
}

// Every entry under target is a folder or a regular file that the package lists with its size and
// the mode the executable rule gives; aborts otherwise. Returns the number of files.
size_t check_tree(const std::string& target, const std::map<std::string, uint64_t>& members) {
  namespace fs = std::filesystem;
  size_t files = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) std::abort();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) std::abort();
    const std::string relative = fs::relative(it->path(), target, ec).string();
    const auto member = members.find(relative);
    if (ec || member == members.end() || fs::file_size(it->path(), ec) != member->second) std::abort();
    struct stat st {};
    const mode_t want = relative.ends_with(".sh") ? 0755 : 0644;
    if (::lstat(it->path().c_str(), &st) != 0 || (st.st_mode & 07777) != want) std::abort();
    ++files;
  }
  if (ec) std::abort();
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace km = kel::modules;
  const std::string& scratch = kel::fuzz::ScratchDir::fresh();
  km::Limits limits;
  limits.max_entries = 64;
  limits.max_bytes = 1 << 20;
  limits.max_meta_bytes = 1 << 16;
  size_t at = 0;
  const km::PackageReader source = [&](uint8_t* buffer, uint64_t capacity) -> uint64_t {
    const uint64_t n = std::min<uint64_t>(capacity, size - at);
    std::memcpy(buffer, data + at, n);
    at += n;
    return n;
  };

  km::Package package;
  std::string error;
  const bool verified = km::verify_package(source, accept, limits, package, &error);
  if (verified) {
    std::map<std::string, uint64_t> members;
    for (const km::PackageFile& file : package.files) {
      if (!km::is_safe_member_path(file.path)) std::abort();
      members[file.path] = file.size;
    }
    const std::string target = scratch + "/out/pkg";
    std::filesystem::create_directories(target);
    at = 0;
    error.clear();
    const auto all = [](const std::string&) { return true; };
    const auto scripts = [](const std::string& path) { return path.ends_with(".sh"); };
    const bool extracted = km::extract_package(source, package, all, scripts, target, limits, &error);
    const size_t files = check_tree(target, members);
    if (extracted ? files != members.size() : error.empty()) std::abort();
    // Nothing beside the target folder.
    size_t beside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch + "/out")) beside += entry.path() != target;
    if (beside != 0) std::abort();
  } else if (error.empty()) {
    std::abort();
  }

  const std::string id = verified && km::is_valid_module_id(package.manifest.id) ? package.manifest.id : kFallbackId;
  const std::string root = scratch + "/store";
  if (!kel::fuzz::ScratchDir::write(root + "/" + id + "/current.kelmod", data, size)) return 0;
  km::StoreConfig config;
  config.root = root;
  config.verifier = accept;
  config.limits = limits;
  km::ModuleStore store(std::move(config));
  const std::vector<km::InstalledModule> listed = store.list();
  if (listed.size() != 1 || listed[0].id != id) std::abort();
  const bool valid = verified && package.manifest.id == id;
  if (listed[0].valid != valid || (!valid && listed[0].error.empty())) std::abort();
  if (valid && (listed[0].signer != "fuzz" || listed[0].version != package.manifest.version_text)) std::abort();
  return 0;
}
