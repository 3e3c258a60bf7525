#include "cli/inspect/bundle_archive_reader.h"

#include <zip.h>

#include "cli/inspect/finding_code.h"
#include "cli/inspect/zip_archive_view.h"

namespace kel::cli {
namespace {

// Entries of the rarer compression methods (bzip2, xz, zstd), read through libzip: the archive is
// opened there once, when the first such entry comes.
class OtherMethodReader {
 public:
  explicit OtherMethodReader(const std::string& path) : path_(path) {}
  ~OtherMethodReader() {
    if (zip_) zip_discard(zip_);
  }
  OtherMethodReader(const OtherMethodReader&) = delete;
  OtherMethodReader& operator=(const OtherMethodReader&) = delete;

  // Reads exactly the declared size and checks that the entry ends there (libzip checks the CRC at
  // the end of the data); false for a short, long, damaged or unreadable entry.
  bool extract(const ZipArchiveView::Entry& entry, std::string& out) {
    if (!zip_ && !tried_) {
      tried_ = true;
      int error = 0;
      zip_ = zip_open(path_.c_str(), ZIP_RDONLY, &error);
    }
    if (!zip_) return false;
    zip_file_t* file = zip_fopen_index(zip_, entry.index, 0);
    if (!file) return false;
    out.assign(size_t(entry.size), '\0');
    uint64_t got = 0;
    bool ok = true;
    while (ok && got < entry.size) {
      const zip_int64_t n = zip_fread(file, out.data() + got, entry.size - got);
      ok = n > 0;
      if (ok) got += uint64_t(n);
    }
    char probe = 0;
    ok = ok && zip_fread(file, &probe, 1) == 0;
    zip_fclose(file);
    return ok;
  }

 private:
  std::string path_;
  zip_t* zip_ = nullptr;
  bool tried_ = false;
};

}  // namespace

bool read_bundle_archive(BundleInspection& record, BundleEntryMap& entries, const BundleReadLimits& limits) {
  ZipArchiveView zip;
  if (!zip.open(record.zip_path)) return false;
  record.archive_opened = true;

  bool cap_reached = false;
  uint64_t held = 0;
  OtherMethodReader others(record.zip_path);
  ZipArchiveView::Entry entry;
  std::string contents;
  while (zip.next(entry)) {
    if (!entry.name.empty() && entry.name.back() == '/') continue;  // a folder entry
    if (record.entries.size() >= limits.max_entries) {
      cap_reached = true;
      break;
    }
    record.entries.emplace_back(entry.name);
    if (entry.size > limits.entry_max_bytes) continue;

    const auto place = entries.lower_bound(record.entries.back());
    const bool known = place != entries.end() && place->first == record.entries.back();
    const uint64_t replaced = known ? place->second.size() : 0;
    if (held - replaced + entry.size > limits.content_max_bytes) {
      cap_reached = true;
      continue;
    }
    const bool read =
        ZipArchiveView::reads_method(entry) ? zip.extract(entry, contents) : others.extract(entry, contents);
    if (!read) continue;
    held = held - replaced + contents.size();
    if (known)
      place->second = std::move(contents);
    else
      entries.emplace_hint(place, record.entries.back(), std::move(contents));
    contents = std::string();
  }
  if (cap_reached) record.blind_spots.emplace_back(blind_spot::kInspectionSizeCapReached);
  return true;
}

}  // namespace kel::cli
