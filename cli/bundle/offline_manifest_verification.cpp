/*
 * Checks a card's files against the SHA-256 list stored on the card and writes the outcome as
 * JSON. verify_offline_manifest drives the work: the list is chosen and read line by line, each
 * usable line has its file hashed through the CardRoot, and the counts and names gather in one
 * OfflineManifestCheck that is then turned into text. Problems with a listed file are recorded and
 * the check goes on; an unusable list or a failed write gives an empty result.
 */
#include "cli/bundle/offline_manifest_verification.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cli/bundle/fd_lines.h"
#include "crypto/sha256.h"
#include "common/text/json_escape.h"
#include "platform/fd_write.h"

namespace kel::cli {
namespace {

constexpr char kReleaseList[] = ".kel-release/MANIFEST.sha256";
constexpr char kFlashHashes[] = ".kel-flash/hashes";
constexpr size_t kHashBlockBytes = 65536;
// A list line longer than this names no file a card holds; it is passed over.
constexpr size_t kMaxListLineBytes = 65536;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string text_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i)
    out += (i ? ", " : "") + kel::driver::json_quote(items[i]);
  return out + "]";
}

// One call raises checked by one and adds to exactly one of matched, missing and mismatched, so
// checked equals their sum. A path listed twice is hashed and counted twice.
void check_line(const kel::fs::CardRoot& card, const ReleaseListLine& line, OfflineManifestCheck& check) {
  ++check.checked;
  int fd = -1;
  switch (card.open_file(line.path, &fd)) {
    case kel::fs::CardRoot::FileStatus::kMissing:
      check.missing.push_back(line.path);
      return;
    case kel::fs::CardRoot::FileStatus::kUnreadable:
      // The file is there but its content cannot be confirmed, so it counts as mismatched and not
      // as missing.
      check.mismatched.push_back(line.path);
      return;
    case kel::fs::CardRoot::FileStatus::kOpen:
      break;
  }
  const std::string digest = sha256_fd_hex(fd);
  ::close(fd);
  // An empty digest means that reading failed part way; the file then counts as mismatched.
  if (!digest.empty() && digest == line.digest)
    ++check.matched;
  else
    check.mismatched.push_back(line.path);
}

}  // namespace

std::optional<ReleaseListLine> parse_release_list_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at >= line.size() || line[at] == '#') return std::nullopt;
  // A usable line needs the 64 digits and at least one more character for the path.
  if (line.size() - at <= 64) return std::nullopt;
  ReleaseListLine out;
  for (size_t i = 0; i < 64; ++i) {
    char c = line[at + i];
    // Upper-case digits are accepted but stored in lower case, because check_line compares the
    // text with a lower-case digest.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!is_hex(c)) return std::nullopt;
    out.digest += c;
  }
  at += 64;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '*')) ++at;
  if (at >= line.size()) return std::nullopt;
  std::string_view path = line.substr(at);
  if (path.substr(0, 2) == "./") path.remove_prefix(2);
  // ".." is refused anywhere in the path, so a plain name such as "a..b" is passed over too. Such
  // lines are not counted as checked.
  if (path.empty() || path.find("..") != std::string_view::npos || path.front() == '/' || path.front() == '\\')
    return std::nullopt;
  out.path = std::string(path);
  return out;
}

std::string sha256_fd_hex(int fd) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  kel::driver::flash::Sha256State state;
  kel::driver::flash::sha256_init(state);
  std::string buf(kHashBlockBytes, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before it gave data; it is repeated and the hash state stays
    // as it was.
    if (n < 0 && errno == EINTR) continue;
    // No digest is given for the part read so far, since it would look like that of a complete
    // file.
    if (n < 0) return {};
    if (n == 0) break;
    kel::driver::flash::sha256_update(state, buf.data(), static_cast<size_t>(n));
  }
  return kel::driver::flash::sha256_final_hex(state);
}

std::optional<OfflineManifestCheck> check_offline_manifest(const kel::fs::CardRoot& card) {
  OfflineManifestCheck check;
  // The second list is looked at only when the first is no regular file. A first list that exists
  // but cannot be opened ends the check without falling back.
  if (card.regular_file_size(kReleaseList) >= 0)
    check.manifest = kReleaseList;
  else if (card.regular_file_size(kFlashHashes) >= 0)
    check.manifest = kFlashHashes;
  else
    return std::nullopt;
  int fd = -1;
  if (card.open_file(check.manifest, &fd) != kel::fs::CardRoot::FileStatus::kOpen) return std::nullopt;
  for_each_fd_line(fd, kMaxListLineBytes, [&](const std::string& line) {
    if (const auto parsed = parse_release_list_line(line)) check_line(card, *parsed, check);
  });
  ::close(fd);
  return check;
}

std::string manifest_verification_text(const OfflineManifestCheck& check) {
  // A list without a usable line finds no fault but proves nothing, so zero checked files is not
  // verified.
  const bool verified = check.checked > 0 && check.missing.empty() && check.mismatched.empty();
  std::string out = "{\n";
  out += "  \"present\": true,\n";
  out += "  \"manifest\": " + kel::driver::json_quote(check.manifest) + ",\n";
  out += std::string("  \"verified\": ") + (verified ? "true" : "false") + ",\n";
  out += "  \"checked_count\": " + std::to_string(check.checked) + ",\n";
  out += "  \"matched_count\": " + std::to_string(check.matched) + ",\n";
  out += "  \"missing_count\": " + std::to_string(check.missing.size()) + ",\n";
  out += "  \"mismatched_count\": " + std::to_string(check.mismatched.size()) + ",\n";
  out += "  \"missing_files\": " + text_array(check.missing) + ",\n";
  out += "  \"mismatched_files\": " + text_array(check.mismatched) + "\n";
  out += "}\n";
  return out;
}

std::string verify_offline_manifest(const kel::fs::CardRoot& card, const std::string& folder_name,
                                    const std::string& record_dir) {
  const std::optional<OfflineManifestCheck> check = check_offline_manifest(card);
  if (!check || record_dir.empty()) return {};
  // The steady clock's nanoseconds keep the records of cards with the same folder name apart.
  const auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  const std::string path =
      record_dir + "/manifest_verification_" + folder_name + "_" + std::to_string(mono) + ".json";
  // The record is readable and writable by its owner only, and a link already at this name makes
  // the open fail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  const std::string text = manifest_verification_text(*check);
  const bool ok = kel::platform::write_all(fd, text.data(), text.size());
  // A write error may show only at close, so the path is returned only when both the write and the
  // close succeeded.
  if (::close(fd) != 0 || !ok) return {};
  return path;
}

}  // namespace kel::cli
