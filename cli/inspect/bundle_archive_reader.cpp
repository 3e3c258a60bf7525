#include "cli/inspect/bundle_archive_reader.h"

#include "cli/inspect/zip_archive_view.h"

namespace kel::cli {

const char* const kInspectionSizeCapBlindSpot = "inspection_size_cap_reached";

bool read_bundle_archive(BundleInspection& record, BundleEntryMap& entries, const BundleReadLimits& limits) {
  ZipArchiveView zip;
  if (!zip.open(record.zip_path)) return false;
  record.archive_opened = true;

  bool cap_reached = false;
  uint64_t held = 0;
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
    if (!zip.extract(entry, contents)) continue;
    held = held - replaced + contents.size();
    if (known)
      place->second = std::move(contents);
    else
      entries.emplace_hint(place, record.entries.back(), std::move(contents));
    contents = std::string();
  }
  if (cap_reached) record.blind_spots.push_back(kInspectionSizeCapBlindSpot);
  return true;
}

}  // namespace kel::cli
