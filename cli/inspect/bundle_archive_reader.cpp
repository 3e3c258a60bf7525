#include "cli/inspect/bundle_archive_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <utility>

namespace kel::cli {
namespace {

// Reads exactly the declared size and checks that the entry ends there (the CRC is checked at the
// end of the data); false for a short, long, damaged or unreadable entry.
bool extract_entry(zip_t* zip, zip_uint64_t index, uint64_t size, std::string* out) {
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (!file) return false;
  std::string data(size, '\0');
  uint64_t got = 0;
  bool ok = true;
  while (got < size) {
    const zip_int64_t n = zip_fread(file, data.data() + got, size - got);
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<uint64_t>(n);
  }
  char probe = 0;
  if (ok && zip_fread(file, &probe, 1) != 0) ok = false;
  zip_fclose(file);
  if (ok) *out = std::move(data);
  return ok;
}

// The archive opened read-only from a non-empty regular file, read through a private read-only
// mapping of it (so that no entry costs a system call); nullptr otherwise. unmap is filled with what
// to unmap once the archive is closed.
zip_t* open_archive(const std::string& path, std::pair<void*, size_t>* unmap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return nullptr;
  }
  void* data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return nullptr;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data, zip_uint64_t(st.st_size), 0, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!zip) {
    if (source) zip_source_free(source);  // the archive owns the source only when it opened
    ::munmap(data, size_t(st.st_size));
    return nullptr;
  }
  *unmap = {data, size_t(st.st_size)};
  return zip;
}

}  // namespace

const char* const kInspectionSizeCapBlindSpot = "inspection_size_cap_reached";

bool read_bundle_archive(BundleInspection& record, BundleEntryMap& entries, const BundleReadLimits& limits) {
  std::pair<void*, size_t> mapping{nullptr, 0};
  zip_t* zip = open_archive(record.zip_path, &mapping);
  if (!zip) return false;
  record.archive_opened = true;

  bool cap_reached = false;
  uint64_t held = 0;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE) || st.name == nullptr) {
      continue;
    }
    std::string name(st.name);
    if (!name.empty() && name.back() == '/') continue;  // a folder entry
    if (record.entries.size() >= limits.max_entries) {
      cap_reached = true;
      break;
    }
    record.entries.push_back(name);
    if (st.size > limits.entry_max_bytes) continue;

    const auto known = entries.find(name);
    const uint64_t replaced = known == entries.end() ? 0 : known->second.size();
    if (held - replaced + st.size > limits.content_max_bytes) {
      cap_reached = true;
      continue;
    }
    std::string contents;
    if (!extract_entry(zip, index, st.size, &contents)) continue;
    held = held - replaced + contents.size();
    entries[std::move(name)] = std::move(contents);
  }
  zip_discard(zip);
  ::munmap(mapping.first, mapping.second);
  if (cap_reached) record.blind_spots.push_back(kInspectionSizeCapBlindSpot);
  return true;
}

}  // namespace kel::cli
