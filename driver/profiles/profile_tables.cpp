#include "driver/profiles/profile_tables.h"

namespace kel::driver {

const ProfileRow* find_profile_row(std::string_view id) {
  for (auto rows : {motu_tascam_profile_rows(), rme_profile_rows(),
                    focusrite_behringer_roland_profile_rows()}) {
    for (const ProfileRow& row : rows) {
      if (row.model_id == id) return &row;
    }
  }
  return nullptr;
}

}  // namespace kel::driver
