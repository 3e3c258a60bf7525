/*
 * Tells whether two packages carry the same files, ignoring manifest and signer; two empty lists
 * are equal.
 */
#include "modules/package.h"

namespace kel::modules {

bool same_file_lists(const Package& a, const Package& b) {
  if (a.files.size() != b.files.size()) return false;
  for (size_t i = 0; i < a.files.size(); ++i)
    if (a.files[i].path != b.files[i].path || a.files[i].sha256 != b.files[i].sha256) return false;
  return true;
}

}  // namespace kel::modules
