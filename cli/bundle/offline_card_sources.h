#pragma once
// The bundle's offline card sources: every mounted stagebox boot card (or the cards under
// KEL_OFFLINE_FLASH_ROOT) gives its version, release lists, settings, newest boot reports and
// calibration files under offline_flash/<card>/, with the record of its check against its list.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/bundle/bundle_collection.h"
#include "common/fs/card_root.h"

namespace kel::cli {

inline constexpr int64_t kOfflineFileMaxBytes = 2097152;
inline constexpr size_t kOfflineBootReportCount = 10;

// A folder that may be a card's mount point; named is true for KEL_OFFLINE_FLASH_ROOT itself, the
// one candidate whose link is followed.
struct OfflineCardCandidate {
  std::string path;
  bool named = false;
};

// The candidates: KEL_OFFLINE_FLASH_ROOT when it is a card, else its sub-folders; without it, the
// sub-folders of every volume root, in the order the system lists them.
std::vector<OfflineCardCandidate> offline_flash_roots();

// Appends the real sub-folders of folder (links are no folders) in listing order; nothing when
// folder cannot be listed.
void list_subfolders(const std::string& folder, std::vector<OfflineCardCandidate>* out);

// True when the open folder is a card root: a release list, version.json with a stagebox folder,
// or a boot report in stagebox/reports.
bool is_offline_flash_root(const kel::fs::CardRoot& card);

// The card's folder name in the bundle: the last path component's ASCII letters, digits, '_' and
// '-', else "vol" and the index.
std::string offline_flash_folder_name(const std::string& root_path, uint64_t index);

// True when name (lower-cased) holds ssh, key, secret, token, .pem, id_rsa or id_ed25519.
bool is_sensitive_name(const std::string& name);

// True for "boot-*.txt" names of at least 10 bytes.
bool is_boot_report_name(const std::string& name);

// Appends (prefix + name, card path + "/" + rel) when name is not sensitive and rel is a regular
// file of the card of at most 2 MiB.
void admit_offline_file(std::vector<std::pair<std::string, std::string>>* out, const std::string& prefix,
                        const kel::fs::CardRoot& card, const std::string& rel, const std::string& name);

// Every card's collected pairs, in collection order; verification records go to record_dir.
std::vector<std::pair<std::string, std::string>> collect_offline_flash(const std::string& record_dir);

// Adds every card's files to the run's sources.
void add_offline_flash(BundleCollection& c);

}  // namespace kel::cli
