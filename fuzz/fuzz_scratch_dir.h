#pragma once
// A scratch folder for targets whose parser walks a folder: made once per process on a tmpfs
// (/dev/shm when there is one), emptied before each input and removed at exit.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kel::fuzz {

class ScratchDir {
 public:
  // The process's scratch folder, emptied.
  static const std::string& fresh() {
    static ScratchDir dir;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path_, ec))
      std::filesystem::remove_all(entry.path(), ec);
    return dir.path_;
  }

  // Writes size bytes of data to path (its folders made); false when that failed.
  static bool write(const std::string& path, const void* data, size_t size) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    return bool(out.flush());
  }

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

 private:
  ScratchDir() {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/kel-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path_;
};

}  // namespace kel::fuzz
