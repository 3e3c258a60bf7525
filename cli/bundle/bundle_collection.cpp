/*
 * Small helpers through which the collecting steps add sources and write temporary files for the
 * one BundleCollection they share.
 */
#include "cli/bundle/bundle_collection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_write.h"

namespace kel::cli {

void add_bundle_source(BundleSourceList& sources, const std::string& name, const std::string& path) {
  // The first entry of a name wins, so the order in which the steps run decides which file is
  // kept.
  for (const auto& [existing, unused] : sources)
    if (existing == name) return;
  sources.emplace_back(name, path);
}

bool bundle_path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool write_bundle_temp_file(BundleCollection& c, const std::string& path, const std::string& text) {
  c.temp_files.push_back(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = kel::platform::write_all(fd, text.data(), text.size());
  // close stands first so that it runs even after a failed write; its own error counts as failure
  // too.
  return ::close(fd) == 0 && ok;
}

std::string path_file_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kel::cli
