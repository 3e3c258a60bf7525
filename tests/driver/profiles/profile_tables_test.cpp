#include "driver/profiles/profile_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "driver/profiles/profile_row_builder.h"

namespace kel::driver {
namespace {

TEST(ProfileTables, EveryRowIsWellFormedAndCarriesItsOwnId) {
  std::set<std::string_view> seen;
  for (auto rows : {motu_tascam_profile_rows(), rme_profile_rows(),
                    focusrite_behringer_roland_profile_rows()}) {
    EXPECT_TRUE(profile_rows_are_well_formed(rows));
    for (const ProfileRow& row : rows) {
      EXPECT_TRUE(seen.insert(row.model_id).second) << row.model_id << " appears twice";
      EXPECT_EQ(find_profile_row(row.model_id), &row);
      for (uint32_t rate : {0u, 48000u, 96000u, 192000u}) {
        const StageboxProfile p = build_profile_row(row, rate);
        EXPECT_FALSE(is_generic_profile(p)) << row.model_id;
        EXPECT_EQ(p.model_id, row.model_id);
      }
    }
  }
}

TEST(ProfileTables, LookupIsExactAndCaseSensitive) {
  for (std::string_view id : {"", "generic", "MOTU:M2", "motu:m2 ", " motu:m2", "motu", "foo:bar"}) {
    EXPECT_EQ(find_profile_row(id), nullptr) << id;
  }
}

}  // namespace
}  // namespace kel::driver
