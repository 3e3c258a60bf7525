/*
 * Adds the newest report files to the source list and condenses the listed reports into the
 * manifest's verdict summaries. The two steps meet in the "measurements/" name prefix, so reports
 * named on the command line are summarised as well, provided they were added before.
 */
#include "cli/bundle/bundle_report_sources.h"

#include <nlohmann/json.hpp>

#include "cli/bundle/bundle_manifest.h"
#include "cli/bundle/bundle_source_file.h"
#include "observation/measurement_report.h"
#include "observation/selftest_report_writer.h"

namespace kel::cli {
namespace {

// Passed to each of the two listings separately, so 3 can bring in up to 6 files.
constexpr size_t kNewestReports = 3;

nlohmann::json summary_of(const std::string& entry_name, const nlohmann::json& report) {
  auto text_or_empty = [](const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    // A missing or non-string member gives an empty text, where get on another type would throw.
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  nlohmann::json summary = {{"file", entry_name},
                            {"kind", text_or_empty(report, "kind")},
                            {"started", text_or_empty(report, "started")}};
  const auto verdict = report.find("verdict");
  if (verdict != report.end() && verdict->is_object()) {
    summary["code"] = text_or_empty(*verdict, "code");
    // These two are left out when they are not strings, unlike code, which is present, perhaps
    // empty, whenever there is a verdict object.
    for (const char* key : {"suspect", "text"}) {
      const auto it = verdict->find(key);
      if (it != verdict->end() && it->is_string()) summary[key] = *it;
    }
  }
  return summary;
}

}  // namespace

void add_newest_reports(BundleCollection& c, const std::string& dir) {
  for (const std::string& path : kel::driver::measure::list_measurement_reports(dir, kNewestReports))
    add_bundle_source(c.sources, "measurements/" + path_file_name(path), path);
  for (const std::string& path : kel::driver::selftest::list_selftest_reports(dir, kNewestReports))
    add_bundle_source(c.sources, "measurements/" + path_file_name(path), path);
}

void add_verdict_summaries(BundleCollection& c) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [name, path] : c.sources) {
    if (!name.starts_with("measurements/")) continue;
    BundleSourceFile file;
    // The size is checked before the whole file is read into memory. A report passed over here
    // loses only its summary and stays in the source list.
    if (file.open(path) != BundleSourceFile::Status::kOpen || file.size() > kBundleEntryMaxBytes) continue;
    const nlohmann::json report = nlohmann::json::parse(file.read_at(0, file.size()), nullptr, false);
    // Text that is not valid JSON comes back as a discarded value, which is no object, and gets no
    // summary.
    if (report.is_object()) array.push_back(summary_of(name, report));
  }
  c.meta.verdict_summaries = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kel::cli
