/*
 * Temporary folders and environment changes that undo themselves in their destructors, beside
 * whole-file helpers that report failure through their return value.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kel::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kel-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  // An empty path marks a failed mkdtemp, and the destructor then removes nothing.
  path_ = made ? std::string(made) : std::string();
}

TempDir::~TempDir() {
  // A failed removal lands in ec, where the other overload would throw out of a destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_old_ = old != nullptr;
  // Copied at once, since a later setenv may invalidate the pointer from getenv.
  if (old) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_old_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << data;
  return bool(out);
}

}  // namespace kel::test
