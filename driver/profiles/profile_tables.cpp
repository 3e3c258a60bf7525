/*
 * Joins the separate profile tables into one id lookup, one id list and one priority order. The
 * lists hold pointers and views into the tables, not copies, and are built once on first use.
 */
#include "driver/profiles/profile_tables.h"

#include <algorithm>
#include <vector>

#include "driver/profiles/profile_model_ids.h"

namespace kel::driver {
namespace {

// Every table, in the order the id list follows.
std::vector<const ProfileRow*> all_rows() {
  std::vector<const ProfileRow*> rows;
  // Names the same tables in the same order as find_profile_row. A new table has to go into both,
  // or its ids would be listed here yet rejected by is_profile_model_id.
  for (auto table : {motu_tascam_profile_rows(), rme_profile_rows(), focusrite_behringer_roland_profile_rows()}) {
    for (const ProfileRow& row : table) rows.push_back(&row);
  }
  return rows;
}

}  // namespace

const ProfileRow* find_profile_row(std::string_view id) {
  for (auto rows : {motu_tascam_profile_rows(), rme_profile_rows(),
                    focusrite_behringer_roland_profile_rows()}) {
    for (const ProfileRow& row : rows) {
      if (row.model_id == id) return &row;
    }
  }
  return nullptr;
}

std::span<const ProfileRow* const> profile_rows_by_priority() {
  static const std::vector<const ProfileRow*> rows = [] {
    std::vector<const ProfileRow*> sorted = all_rows();
    // Stable, so rows of different tables with equal priority keep table order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ProfileRow* a, const ProfileRow* b) { return a->match.priority < b->match.priority; });
    return sorted;
  }();
  return rows;
}

std::span<const std::string_view> profile_model_ids() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> list;
    for (const ProfileRow* row : all_rows()) list.push_back(row->model_id);
    return list;
  }();
  return ids;
}

bool is_profile_model_id(std::string_view id) { return find_profile_row(id) != nullptr; }

}  // namespace kel::driver
