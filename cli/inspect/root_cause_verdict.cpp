/*
 * Picks the verdict by walking the category table and copying the first matching row into the
 * record. An archive that did not open bypasses the walk and takes its row directly.
 */
#include "cli/inspect/root_cause_verdict.h"

#include "cli/inspect/suspect_category.h"

namespace kel::cli {
namespace {

// The first row of the category; nothing for a value no row has.
const SuspectCategoryRow* row_of(SuspectCategory category) {
  for (const SuspectCategoryRow& row : suspect_category_rows()) {
    if (row.code == category) return &row;
  }
  return nullptr;
}

}  // namespace

void set_unreadable_archive_verdict(BundleInspection& record) {
  // The dereference relies on the table keeping a row for this category.
  const SuspectCategoryRow& row = *row_of(SuspectCategory::kUnreadableArchive);
  record.category = row.code;
  record.primary_suspect = std::string(suspect_category_name(row.code));
  // The row's sentence ends in ": ", so zip_path must be set before this call.
  record.verdict_summary = std::string(row.sentence) + record.zip_path;
}

std::string_view suspect_category_name(SuspectCategory category) {
  return kel::driver::selftest::verdict_code_row(category).name;
}

void decide_verdict(const VerdictSignals& s, BundleInspection& record) {
  for (const SuspectCategoryRow& row : suspect_category_rows()) {
    // Rows without a rule cannot be reached from signals.
    if (!row.suspect || !row.suspect(s, record)) continue;
    record.category = row.code;
    record.verdict_summary = std::string(row.sentence);
    record.primary_suspect = std::string(suspect_category_name(row.code));
    return;
  }
}

}  // namespace kel::cli
