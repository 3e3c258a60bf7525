#pragma once
// The dated store of stagebox reports on disk: root/node/date/time_event/ with one file per
// report text, and a retention pass of 7 days after each write.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/commands/stagebox_report.h"

namespace kel::cli {

using StoreTime = std::chrono::system_clock::time_point;

inline constexpr int kReportRetentionDays = 7;

// A safe single path component: leading '.', '/' and '\' dropped, every byte but ASCII letters,
// digits, '.', '_' and '-' replaced by '_', no leading dot; fallback when nothing is left.
std::string sanitize_store_name(std::string_view text, std::string_view fallback);

// True when name is exactly ten characters with '-' at positions 4 and 7 and digits elsewhere.
bool has_date_form(std::string_view name);

// Writes text to folder/name as raw bytes through a flushed temporary file renamed into place (a
// link in its place is replaced, never followed); nothing for an empty text. False, with error
// filled and any old file whole, when the file cannot be written.
bool write_text_file(const std::string& folder, const std::string& name, std::string_view text,
                     std::string* error = nullptr);

// $HOME/Desktop/KelvaneAudio/stagebox; the system support folder's Logs/stagebox when HOME is
// unset, empty or /var/empty.
std::string stagebox_report_root();

// Removes the date-named folders directly inside folder that are more than days whole days older
// than now (by their midnight UTC); links and undated or future folders stay, errors are ignored.
void prune_dated_folders(StoreTime now, int days, const std::string& folder);

// Prunes root itself when it directly holds date folders (a flat store), else each node folder
// inside it, and removes the hidden folders of reports put together more than an hour before now
// (left by a crash); links are never followed. Nothing when root does not exist.
void prune_report_store(const std::string& root, int days, StoreTime now);

// How much the report store may hold: all boxes together and each box's node folder.
struct ReportStoreQuota {
  uint64_t total_bytes = 512ull * 1024 * 1024;
  uint64_t per_node_bytes = 128ull * 1024 * 1024;
};

// What a trim removed.
struct ReportStoreTrim {
  size_t reports = 0;  // report folders removed
  uint64_t bytes = 0;  // the bytes of their files
};

// Removes whole report folders (node/date/report), oldest written first, until each node folder
// and the whole store fit the quota; the folder keep (the report just filed) stays whatever it
// weighs. Only real folders and regular files count and are walked: links are never followed.
ReportStoreTrim trim_report_store(const std::string& root, const ReportStoreQuota& quota, const std::string& keep);

// The console line that says what a trim removed; empty when it removed nothing.
std::string report_store_trim_line(const ReportStoreTrim& trim);

// Makes a hidden folder directly in root (root made when missing) where a report is put together
// before it is published; its path, or empty with error filled.
std::string make_report_staging_folder(const std::string& root, std::string* error = nullptr);

// Publishes the finished report folder staging (made by make_report_staging_folder in root, its
// texts written) as root/node/date/time_event from the report's node, timestamp and event type at
// the time now, adding the sysinfo stub from the boot id when it holds no sysinfo.json, then prunes
// the store; returns the new folder's path. On failure: empty, error filled and staging removed.
std::string publish_staged_report(const std::string& staging, const StageboxReport& report, const std::string& root,
                                  StoreTime now, std::string* error = nullptr);

// Files the report under root (the default root when empty) at the time now, then prunes the
// store; returns the new report folder's path. The folder appears under its dated name only with
// every file whole: when it or a file could not be written (a full disk, a read-only folder) the
// result is the empty text, error says why and nothing of the report is left.
std::string store_stagebox_report(const StageboxReport& report, const std::string& root, StoreTime now,
                                  std::string* error = nullptr);

// The same at the current time.
std::string store_stagebox_report(const StageboxReport& report, const std::string& root);

}  // namespace kel::cli
