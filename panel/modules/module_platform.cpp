#include "panel/modules/module_platform.h"

#include <filesystem>

namespace kel::driver::modules {

std::string module_work_dir(const Platform& platform) {
  if (!platform.temp_dir.empty()) return platform.temp_dir;
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

std::string default_mixer_root(const std::string& home) {
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return base + "/.kelvane-audio/modules";
}

}  // namespace kel::driver::modules
