#include "cli/bundle/bundle_collection.h"

#include <sys/stat.h>

namespace kel::cli {

void add_bundle_source(BundleSourceList& sources, const std::string& name, const std::string& path) {
  for (const auto& [existing, unused] : sources)
    if (existing == name) return;
  sources.emplace_back(name, path);
}

bool bundle_path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::string path_file_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kel::cli
