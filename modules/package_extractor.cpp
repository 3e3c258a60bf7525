/*
 * Makes a second pass over a package that was verified earlier and writes out the chosen members,
 * trusting nothing that differs from the verified list. The archive walk drives three callbacks
 * that share the current member, its running digest and the open descriptor: one looks the member
 * up and opens its file, one hashes and writes data, and one compares the digest and sets the
 * final mode. Members that are not selected are hashed too, so a change in them also fails the
 * extraction.
 */
#include "modules/package_extractor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "crypto/sha256.h"
#include "crypto/u8_path.h"
#include "modules/archive_walker.h"
#include "modules/private_file.h"
#include "modules/store_failure.h"

namespace kel::modules {

namespace {

}  // namespace

bool extract_package(const PackageReader& reader, const Package& package, const MemberFilter& select,
                     const MemberFilter& executable, const std::string& target_dir, const Limits& limits,
                     std::string* error) {
  using kel::driver::flash::Sha256State;
  std::map<std::string, const PackageFile*> verified;
  size_t expected = 0;
  for (const PackageFile& file : package.files) {
    verified[file.path] = &file;
    // Counts what the walk has to write. An empty select filter selects nothing, which leaves a
    // pure check of the archive.
    if (select && select(file.path)) ++expected;
  }
  size_t written = 0;
  const PackageFile* current = nullptr;
  std::string current_path;
  bool selected = false;
  int fd = -1;
  bool write_failed = false;
  Sha256State digest;
  const std::filesystem::path root = kel::driver::flash::u8_to_path(target_dir);

  ArchiveSink sink;
  sink.on_entry = [&](const std::string& path, uint64_t size, std::string* err) {
    const auto it = verified.find(path);
    // An unknown path or a different size is refused before any file is created for it.
    if (it == verified.end() || it->second->size != size)
      return store_failure(err, "пакет изменился после проверки: «" + path + "»");
    current = it->second;
    current_path = path;
    selected = select && select(path);
    kel::driver::flash::sha256_init(digest);
    if (!selected) return true;
    const std::filesystem::path target = root / kel::driver::flash::u8_to_path(path);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    write_failed = false;
    // O_NOFOLLOW refuses a symbolic link as the last path component, and mode 0600 keeps the file
    // private until its digest has been confirmed.
    fd = ec ? -1 : ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return store_failure(err, "не записать «" + path + "»");
    return true;
  };
  sink.on_data = [&](const uint8_t* data, uint64_t count, std::string* err) {
    kel::driver::flash::sha256_update(digest, data, size_t(count));
    if (selected && !write_all(fd, data, count)) {
      write_failed = true;
      return store_failure(err, "не записать «" + current_path + "»");
    }
    return true;
  };
  sink.on_entry_end = [&](std::string* err) {
    // The data is already on disk at this point, so a mismatch leaves a written file behind in the
    // target folder.
    if (kel::driver::flash::sha256_final_hex(digest) != current->sha256)
      return store_failure(err, "пакет изменился после проверки: сумма «" + current_path + "» другая");
    if (!selected) return true;
    const int closing = fd;
    // Clearing fd before closing keeps the cleanup after the walk from closing the same descriptor
    // twice.
    fd = -1;
    const mode_t mode = executable && executable(current_path) ? 0755 : 0644;
    // fchmod sets the exact mode regardless of the process umask, which a mode given to open would
    // be subject to.
    const bool mode_set = !write_failed && ::fchmod(closing, mode) == 0;
    if (::close(closing) != 0 || write_failed) return store_failure(err, "не записать «" + current_path + "»");
    if (!mode_set) return store_failure(err, "не выставить права «" + current_path + "»");
    ++written;
    return true;
  };
  const bool walked = walk_archive(reader, limits, sink, error);
  // A walk that stopped in the middle of a selected member leaves its descriptor open.
  if (fd >= 0) ::close(fd);
  if (!walked) return false;
  // Catches an archive that ends cleanly but too early: with 3 members selected and 2 written, the
  // call fails.
  if (written != expected) return store_failure(error, "пакет изменился после проверки: не все файлы на месте");
  return true;
}

}  // namespace kel::modules
