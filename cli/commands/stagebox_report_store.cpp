/*
 * Keeps reports on disk as root/node/date/time_event folders and removes old ones. A report's
 * files are first written to a hidden staging folder directly under the root; publishing then
 * picks the names, renames the folder into place and prunes by age. Trimming to the byte quota is
 * a separate call that needs the path of the report to spare. The directory tree is the only
 * state, and the pruning and trimming walks step only into real directories, so a linked folder is
 * not entered.
 */
#include "cli/commands/stagebox_report_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "common/fs/safe_file.h"
#include "common/text/json_escape.h"
#include "platform/paths.h"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;

// The hidden folders a report is put together in, and the age past which one is a crash's leftover.
constexpr std::string_view kStagingPrefix = ".incoming-";
constexpr std::chrono::hours kStagingMaxAge{1};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_safe_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
}

// Midnight UTC of a date-form name, when it names a real day.
std::optional<StoreTime> date_midnight(std::string_view name) {
  if (!has_date_form(name)) return std::nullopt;
  const int year = std::atoi(std::string(name.substr(0, 4)).c_str());
  const unsigned month = unsigned(std::atoi(std::string(name.substr(5, 2)).c_str()));
  const unsigned day = unsigned(std::atoi(std::string(name.substr(8, 2)).c_str()));
  // The form check lets any digits through, so the calendar decides here: 2024-02-29 is a day,
  // 2023-02-29 is not.
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// Whole days from the midnight to now, truncated toward zero.
int64_t age_in_days(StoreTime midnight, StoreTime now) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - midnight).count();
  return us / 86'400'000'000LL;
}

// Only whole days count: with days = 7, a folder whose midnight lies 7 days and 23 hours back has
// age 7 and stays, and at 8 full days it goes. A name that is not a real date does not expire, nor
// does a future one.
bool is_expired(std::string_view name, StoreTime now, int days) {
  const auto midnight = date_midnight(name);
  return midnight && age_in_days(*midnight, now) > days;
}

// A text that does not fit the buffer comes back empty, since strftime then returns 0.
std::string format_utc(StoreTime now, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

// True for a real directory (a link to one is not).
bool is_real_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  // symlink_status looks at the entry itself, not at a link's target; an entry that cannot be
  // examined counts as no directory.
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// Sets the error text when asked for and returns the empty path: how a store step reports a failure.
std::string fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return {};
}

// Renames the finished folder staging to base, else base-2, base-3, ... inside parent (never over
// an existing entry) and syncs parent; the new path, or empty with the error text.
std::string publish_folder(const std::string& staging, const std::string& parent, const std::string& base,
                           std::string* error) {
  // mkdtemp creates the folder for its owner alone. It is opened up before the rename, so other
  // users can read the report from the moment it appears.
  if (::chmod(staging.c_str(), 0755) != 0) {
    return fail(error, "cannot open up " + staging + ": " + std::strerror(errno));
  }
  for (int n = 1; n < 10000; ++n) {
    const std::string path = parent + "/" + (n == 1 ? base : base + "-" + std::to_string(n));
    // RENAME_NOREPLACE checks and takes the name in one step. Two processes that publish the same
    // base at once cannot overwrite each other: the second gets EEXIST and moves on to base-2.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // Syncing the parent makes the new directory entry last through a crash. A failure here is
      // ignored, as the report already stands under its final name.
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
      return path;
    }
    // Only a taken name is worth another try; any other error ends the loop at once.
    if (errno != EEXIST) {
      return fail(error, "cannot rename " + staging + " to " + path + ": " + std::strerror(errno));
    }
  }
  return fail(error, "no free name for " + parent + "/" + base);
}

struct StoredReport {
  std::string path;
  std::string node;
  int64_t written_ns = 0;  // the folder's last change
  uint64_t bytes = 0;
};

// The real sub-folders of folder (links and files left out).
std::vector<fs::path> real_subfolders(const fs::path& folder) {
  // A folder that cannot be opened gives an empty list, and an error on the way ends the walk with
  // what was found so far.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_real_directory(*it)) out.push_back(it->path());
  }
  return out;
}

// The bytes of the regular files under folder, links not followed.
uint64_t folder_bytes(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += uint64_t(st.st_size);
  }
  return total;
}

// Every report folder of the store: root/node/date/report.
std::vector<StoredReport> stored_reports(const std::string& root) {
  std::vector<StoredReport> out;
  // Staging folders are visited like nodes, but store_stagebox_report puts only files into them,
  // so they add no report.
  for (const fs::path& node : real_subfolders(root)) {
    for (const fs::path& date : real_subfolders(node)) {
      for (const fs::path& report : real_subfolders(date)) {
        struct stat st {};
        if (::lstat(report.c_str(), &st) != 0) continue;
        out.push_back({report.string(), node.filename().string(),
                       int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, folder_bytes(report)});
      }
    }
  }
  return out;
}

}  // namespace

// Goes from the oldest report to the newest and removes one only while the whole store or that
// report's own node is over its limit. With limits of 100 in total and 80 per node, and reports A
// 60, B 30, A 40 from oldest on, the total is 130 and A holds 100: removing the first leaves 70
// and 40, so the other two stay.
ReportStoreTrim trim_report_store(const std::string& root, const ReportStoreQuota& quota, const std::string& keep) {
  ReportStoreTrim trim;
  std::error_code ec;
  // A missing root, or one that is a symlink, is left alone and reported as nothing removed.
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return trim;
  std::vector<StoredReport> reports = stored_reports(root);
  std::sort(reports.begin(), reports.end(), [](const StoredReport& a, const StoredReport& b) {
    // The path breaks ties, so reports with the same change time go in a fixed order.
    return a.written_ns != b.written_ns ? a.written_ns < b.written_ns : a.path < b.path;
  });
  uint64_t total = 0;
  std::map<std::string, uint64_t> per_node;
  for (const StoredReport& r : reports) {
    total += r.bytes;
    per_node[r.node] += r.bytes;
  }
  for (const StoredReport& r : reports) {
    // The spared report still counts toward both sums, so older ones may go to make room for it.
    // The match is on the path's text, so keep must be spelled as the walk from root spells it.
    if (r.path == keep) continue;
    if (total <= quota.total_bytes && per_node[r.node] <= quota.per_node_bytes) continue;
    std::error_code remove_error;
    fs::remove_all(r.path, remove_error);
    // The sums are lowered only after a complete removal; when one fails, later reports are still
    // measured against the unreduced sums.
    if (remove_error) continue;
    total -= r.bytes;
    per_node[r.node] -= r.bytes;
    ++trim.reports;
    trim.bytes += r.bytes;
    // A date folder left empty goes too.
    std::error_code ignored;
    // fs::remove deletes a directory only when it is empty, so a date that still holds other
    // reports fails here and stays.
    fs::remove(fs::path(r.path).parent_path(), ignored);
  }
  return trim;
}

std::string report_store_trim_line(const ReportStoreTrim& trim) {
  if (trim.reports == 0) return {};
  return "[KEL-DRIVER-CLI] Report store over its quota: removed the " + std::to_string(trim.reports) +
         " oldest report(s), " + std::to_string(trim.bytes) + " bytes.\n";
}

// Turns outside text into a single path component: leading dots and slashes are dropped, and every
// other byte outside letters, digits, '.', '_' and '-' becomes '_'. "../a b" gives "a_b", while
// "../" leaves nothing and gives the fallback. Unless the fallback is used, the result does not
// start with a dot, so it cannot be ".." or look like a staging folder.
std::string sanitize_store_name(std::string_view text, std::string_view fallback) {
  size_t start = 0;
  while (start < text.size() && (text[start] == '.' || text[start] == '/' || text[start] == '\\')) ++start;
  std::string safe;
  safe.reserve(text.size() - start);
  for (size_t i = start; i < text.size(); ++i) safe.push_back(is_safe_char(text[i]) ? text[i] : '_');
  const size_t first = safe.find_first_not_of('.');
  if (first == std::string::npos) return std::string(fallback);
  return safe.substr(first);
}

// Checks the shape only, four digits, two and two with dashes between: "2024-99-99" passes here
// and is refused by date_midnight.
bool has_date_form(std::string_view name) {
  if (name.size() != 10) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == 4 || i == 7) {
      if (name[i] != '-') return false;
    } else if (!is_ascii_digit(name[i])) {
      return false;
    }
  }
  return true;
}

bool write_text_file(const std::string& folder, const std::string& name, std::string_view text, std::string* error) {
  // An empty text succeeds without making a file, so a member the box did not send leaves no file
  // behind, and publish_staged_report can tell that sysinfo.json is absent.
  if (text.empty()) return true;
  kel::fs::AtomicWriteOptions options;
  options.mode = 0644;
  return kel::fs::write_file_atomically(folder + "/" + name, text, error, options);
}

std::string stagebox_report_root() {
  // Without a usable home directory, which includes the placeholder /var/empty, the store goes
  // under the system's support folder.
  const char* home = std::getenv("HOME");
  if (!home || !*home || std::string_view(home) == "/var/empty")
    return platform::paths::system_support_dir() + "/Logs/stagebox";
  return std::string(home) + platform::paths::desktop_subdir() + "/stagebox";
}

void prune_dated_folders(StoreTime now, int days, const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    if (!is_real_directory(*it)) continue;
    // Folders without a date name are kept whatever their age, and a removal that fails does not
    // stop the others.
    if (is_expired(it->path().filename().string(), now, days)) {
      std::error_code remove_error;
      fs::remove_all(it->path(), remove_error);
    }
  }
}

void prune_report_store(const std::string& root, int days, StoreTime now) {
  std::error_code ec;
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return;
  // Node folders are only collected during the scan, because the layout is not known until every
  // entry has been seen.
  std::vector<std::string> node_folders;
  bool flat = false;
  fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_real_directory(*it)) continue;
    if (it->path().filename().string().starts_with(kStagingPrefix)) {
      // A report still being put together is never this old: one left so by a crash goes.
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 &&
          now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) > kStagingMaxAge) {
        std::error_code remove_error;
        fs::remove_all(it->path(), remove_error);
      }
      continue;
    }
    // One date-named folder directly in the root marks the whole store as flat (root/date). Then
    // only the root's own dated folders are pruned and the node folders are not looked into.
    if (has_date_form(it->path().filename().string())) flat = true;
    node_folders.push_back(it->path().string());
  }
  if (flat) {
    prune_dated_folders(now, days, root);
    return;
  }
  for (const std::string& folder : node_folders) prune_dated_folders(now, days, folder);
}

std::string make_report_staging_folder(const std::string& root, std::string* error) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(error, "cannot create " + root + ": " + ec.message());
  // Staging sits inside the root so that the later rename normally stays within one file system,
  // where it is a single step. mkdtemp replaces the X characters in this very string, so the
  // returned path is the real one.
  std::string staging = root + "/" + std::string(kStagingPrefix) + "XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) return fail(error, "cannot create " + staging + ": " + std::strerror(errno));
  return staging;
}

// Takes over the staging folder: it ends up renamed to its final name or, on any failure, removed
// with its contents, so the caller must not use the old path afterwards.
std::string publish_staged_report(const std::string& staging, const StageboxReport& report, const std::string& root,
                                  StoreTime now, std::string* error) {
  std::string node = sanitize_store_name(report.node_id, "unknown_node");
  // A node folder with a date's name would make the root look like a flat store.
  if (has_date_form(node)) node = "node_" + node;

  std::string date = format_utc(now, "%Y-%m-%d");
  std::string time = format_utc(now, "%H-%M-%S");
  // 19 characters cover a stamp such as "2024-05-01T12:34:56": 0 to 9 are the date, 11 to 18 the
  // time, which becomes "12-34-56". With event type "ondemand" the folder is
  // 2024-05-01/12-34-56_ondemand. A shorter stamp, or one without a real date, leaves both the
  // date and the time of now.
  if (report.timestamp.size() >= 19) {
    const std::string_view stamp = report.timestamp;
    const auto midnight = date_midnight(stamp.substr(0, 10));
    // A report dated outside the retention window would be removed by this very call.
    if (midnight && age_in_days(*midnight, now) <= kReportRetentionDays) {
      date = std::string(stamp.substr(0, 10));
      time = std::string(stamp.substr(11, 8));
      for (char& c : time)
        if (c == ':') c = '-';
    }
  }
  const std::string date_folder = root + "/" + node + "/" + sanitize_store_name(date, "unknown_date");
  std::string why;
  std::error_code ec;
  bool written = true;
  struct stat st {};
  // The boot id has no file of its own, so without a sysinfo.json it would be lost; a small stub
  // keeps it. A sysinfo.json that the box sent is not touched.
  if (!report.boot_id.empty() && ::lstat((staging + "/sysinfo.json").c_str(), &st) != 0) {
    const std::string stub = "{\n  \"boot_id\": \"" +
                             driver::escape_json_with_controls(report.boot_id.data(), report.boot_id.size()) +
                             "\"\n}\n";
    written = write_text_file(staging, "sysinfo.json", stub, &why);
  }
  if (written) {
    // The dated folder is made only after the staged files are complete, so a failed stub leaves
    // no empty date behind.
    fs::create_directories(date_folder, ec);
    if (ec) {
      why = "cannot create " + date_folder + ": " + ec.message();
      written = false;
    }
  }
  const std::string folder =
      written ? publish_folder(staging, date_folder,
                               sanitize_store_name(time, "00-00-00") + "_" + sanitize_store_name(report.event_type, "event"),
                               &why)
              : std::string();
  if (folder.empty()) {
    fs::remove_all(staging, ec);
    return fail(error, why);
  }
  // Pruning runs after the report is in place and returns no result, so old folders that cannot be
  // removed do not turn a stored report into a failure.
  prune_report_store(root, kReportRetentionDays, now);
  return folder;
}

std::string store_stagebox_report(const StageboxReport& report, const std::string& root_in, StoreTime now,
                                  std::string* error) {
  const std::string root = root_in.empty() ? stagebox_report_root() : root_in;
  // The report is built in a hidden folder and renamed to its dated name only when every file is
  // whole, so a reader never takes a report cut short by a full disk or a crash for the newest.
  const std::string staging = make_report_staging_folder(root, error);
  if (staging.empty()) return {};
  std::string why;
  for (const ReportMemberRow& row : kReportMembers) {
    // Rows without a file are short texts that go into the folder names or the stub. The fallback
    // row shares its field and file with the sysinfo row, so it would write the same text twice.
    if (row.file.empty() || row.fallback) continue;
    if (!write_text_file(staging, std::string(row.file), report.*row.field, &why)) {
      std::error_code ec;
      fs::remove_all(staging, ec);
      return fail(error, why);
    }
  }
  return publish_staged_report(staging, report, root, now, error);
}

std::string store_stagebox_report(const StageboxReport& report, const std::string& root) {
  return store_stagebox_report(report, root, std::chrono::system_clock::now());
}

}  // namespace kel::cli
