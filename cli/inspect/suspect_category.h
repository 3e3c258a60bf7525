#pragma once
// The root-cause categories as one table: each row's value, verdict sentence and the rule that makes
// it the suspect (the value's name and older aliases are those of the verdict codes).
#include <optional>
#include <span>
#include <string_view>

#include "cli/inspect/bundle_inspection.h"
#include "cli/inspect/verdict_signals.h"

namespace kel::cli {

// One way to a root-cause category. A category the verdict reaches by two rules with two sentences
// has two rows.
struct SuspectCategoryRow {
  SuspectCategory code;
  std::string_view sentence;  // verdict_summary; the unreadable archive's is followed by the path
  // Holds when the signals and the record point at this category; null for a category that no
  // signal leads to.
  bool (*suspect)(const VerdictSignals&, const BundleInspection&) = nullptr;
};

// The rows in the order the verdict tries them; the last one always holds.
std::span<const SuspectCategoryRow> suspect_category_rows();

// The category of a verdict code text (the category names and a few older aliases, compared
// whole and case-sensitively); nothing for any other text, the empty one included.
std::optional<SuspectCategory> suspect_category(std::string_view code);

}  // namespace kel::cli
