/*
 * Finds mounted cards and turns their files into pairs of bundle entry name and path on disk.
 * Candidates come from the environment or the volume roots; collect_offline_flash opens each one
 * as a CardRoot, drops those without a card's marks, and passes the wanted files through
 * admit_offline_file, which applies the name and size limits. The verification record is the
 * exception: it is written outside the card and added directly. Only paths are gathered here, and
 * add_offline_flash hands them to the run's sources.
 */
#include "cli/bundle/offline_card_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "cli/bundle/offline_manifest_verification.h"
#include "platform/paths.h"

namespace kel::cli {
namespace {

bool ends_with(const std::string& text, const char* suffix) {
  const std::string s = suffix;
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

}  // namespace

void list_subfolders(const std::string& folder, std::vector<OfflineCardCandidate>* out) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  // Avoids a double slash: "/" and "x" give "/x", while "/media" and "x" give "/media/x".
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      out->push_back({prefix + name, false});
  }
  ::closedir(d);
}

std::vector<OfflineCardCandidate> offline_flash_roots() {
  std::vector<OfflineCardCandidate> out;
  const char* named = std::getenv("KEL_OFFLINE_FLASH_ROOT");
  // An empty variable counts as unset. A set one replaces the volume roots completely, even when
  // no card is found below it.
  if (named && *named) {
    kel::fs::CardRoot card;
    if (card.open(named, true) && is_offline_flash_root(card)) return {{named, true}};
    list_subfolders(named, &out);
    return out;
  }
  for (const std::string& root : kel::platform::paths::volume_roots()) list_subfolders(root, &out);
  return out;
}

bool is_boot_report_name(const std::string& name) {
  // "boot-" and ".txt" take 9 bytes, so the minimum of 10 demands at least one byte between them:
  // "boot-.txt" is refused.
  return name.size() >= 10 && name.rfind("boot-", 0) == 0 && ends_with(name, ".txt");
}

bool is_offline_flash_root(const kel::fs::CardRoot& card) {
  if (card.regular_file_size(".kel-release/MANIFEST.sha256") >= 0) return true;
  if (card.regular_file_size(".kel-flash/hashes") >= 0) return true;
  if (card.regular_file_size("version.json") >= 0 && card.is_directory("stagebox")) return true;
  // The callback cannot stop the listing, so the folder is read to its end even after the first
  // match.
  bool report = false;
  card.list("stagebox/reports", [&](const std::string& name, const struct stat& st) {
    if (card.is_card_file(st) && is_boot_report_name(name)) report = true;
  });
  return report;
}

std::string offline_flash_folder_name(const std::string& root_path, uint64_t index) {
  const size_t slash = root_path.rfind('/');
  // A path that ends in a slash has an empty last component, so "/mnt/card/" becomes "vol" and the
  // index.
  const std::string last = slash == std::string::npos ? root_path : root_path.substr(slash + 1);
  std::string out;
  for (const char c : last)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-') out += c;
  return out.empty() ? "vol" + std::to_string(index) : out;
}

bool is_sensitive_name(const std::string& name) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The words match anywhere in the name, so "hotkey.json" is refused because of "key".
  for (const char* word : {"ssh", "key", "secret", "token", ".pem", "id_rsa", "id_ed25519"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

void admit_offline_file(std::vector<std::pair<std::string, std::string>>* out, const std::string& prefix,
                        const kel::fs::CardRoot& card, const std::string& rel, const std::string& name) {
  // The test is on the name inside the bundle, not on rel: the flash list is judged as
  // "flash_hashes.txt".
  if (is_sensitive_name(name)) return;
  const int64_t size = card.regular_file_size(rel);
  // -1 stands for anything but a regular file of the card. A file of exactly 2097152 bytes is
  // still taken.
  if (size < 0 || size > kOfflineFileMaxBytes) return;
  out->emplace_back(prefix + name, card.path() + "/" + rel);
}

std::vector<std::pair<std::string, std::string>> collect_offline_flash(const std::string& record_dir) {
  std::vector<std::pair<std::string, std::string>> out;
  uint64_t index = 0;
  for (const OfflineCardCandidate& candidate : offline_flash_roots()) {
    kel::fs::CardRoot card;
    // Sub-folders are tested for a card's marks here for the first time; offline_flash_roots tests
    // just the named folder.
    if (!card.open(candidate.path, candidate.named) || !is_offline_flash_root(card)) continue;
    const std::string folder = offline_flash_folder_name(candidate.path, index);
    const std::string prefix = "offline_flash/" + folder + "/";
    admit_offline_file(&out, prefix, card, "version.json", "version.json");
    admit_offline_file(&out, prefix, card, ".kel-release/MANIFEST.sha256", "MANIFEST.sha256");
    admit_offline_file(&out, prefix, card, ".kel-flash/hashes", "flash_hashes.txt");
    admit_offline_file(&out, prefix, card, "stagebox/settings.conf", "stagebox/settings.conf");
    const std::string record = verify_offline_manifest(card, folder, record_dir);
    if (!record.empty()) out.emplace_back(prefix + "manifest_verification.json", record);

    std::vector<std::string> reports;
    card.list("stagebox/reports", [&](const std::string& name, const struct stat& st) {
      if (card.is_card_file(st) && is_boot_report_name(name)) reports.push_back(name);
    });
    // Listing order is arbitrary, so "newest" rests on the names: they are sorted bytewise and the
    // last ones kept. With 12 reports first is 2, and indexes 2 to 11 are admitted.
    std::sort(reports.begin(), reports.end());
    const size_t first = reports.size() > kOfflineBootReportCount ? reports.size() - kOfflineBootReportCount : 0;
    for (size_t i = first; i < reports.size(); ++i)
      admit_offline_file(&out, prefix, card, "stagebox/reports/" + reports[i], "stagebox/reports/" + reports[i]);

    card.list("stagebox/calibration", [&](const std::string& name, const struct stat& st) {
      // ".json" has 5 bytes, so a length of 6 demands a name before the extension.
      if (card.is_card_file(st) && name.size() >= 6 && ends_with(name, ".json"))
        admit_offline_file(&out, prefix, card, "stagebox/calibration/" + name, "stagebox/calibration/" + name);
    });
    // Reached only for accepted cards, so folders that are no cards leave no gaps in the "vol"
    // numbers.
    ++index;
  }
  return out;
}

void add_offline_flash(BundleCollection& c) {
  for (const auto& [name, path] : collect_offline_flash(c.temp_dir)) add_bundle_source(c.sources, name, path);
}

}  // namespace kel::cli
