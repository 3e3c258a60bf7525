/*
 * Walks a gzip-compressed tar file from disk without unpacking it, showing regular files to a
 * visitor that steers the walk through ScanControl. The scan must consume a member's content and
 * padding before the next header, or it would take content for a header. Running out of entries
 * counts as success, so both callers keep flags of their own to tell whether they met the members
 * they wanted.
 */
#include "modules/ustar_scan.h"

#include <algorithm>
#include <memory>

#include "modules/module_names.h"
#include "modules/package_file_source.h"
#include "modules/package_gzip_stream.h"
#include "modules/ustar_header.h"

namespace kel::modules {

namespace {

constexpr uint64_t kChunk = 65536;

bool scan(PackageGzipStream& stream, const Limits& limits, uint32_t count, const ScanVisitor& visitor) {
  uint8_t header[kUstarBlock];
  std::unique_ptr<uint8_t[]> skip(new uint8_t[kChunk]);
  for (uint32_t entry = 0; entry < count; ++entry) {
    if (stream.read_full(header, kUstarBlock) != kUstarBlock) return false;
    if (is_zero_block(header)) return true;
    uint64_t size = 0;
    if (!has_ustar_magic(header) || !header_checksum_ok(header) || !header_size(header, &size)) return false;
    // Refused before the size is used to allocate the buffer below.
    if (size > limits.max_bytes) return false;
    std::string path = header_path(header);
    const char type = header_typeflag(header);
    if (type == '5') {
      // A directory entry must carry no content. Its trailing slash is removed before the path
      // check, and the visitor is not called for it.
      if (size != 0 || path.empty() || path.back() != '/') return false;
      path.pop_back();
      if (!is_safe_member_path(path)) return false;
      continue;
    }
    if (type != '\0' && type != '0') return false;
    if (!is_safe_member_path(path)) return false;
    ScanControl control;
    if (!visitor(path, size, nullptr, control)) return false;
    if (control.want_bytes) {
      std::string bytes(size_t(size), '\0');
      if (stream.read_full(reinterpret_cast<uint8_t*>(bytes.data()), size) != size) return false;
      // Content of 700 bytes occupies 1024 in the archive, so 324 bytes of padding are left to
      // read.
      const uint64_t pad = padded_size(size) - size;
      if (pad && stream.read_full(skip.get(), pad) != pad) return false;
      control.want_bytes = false;
      if (!visitor(path, size, &bytes, control)) return false;
    } else if (!control.finished) {
      uint64_t left = padded_size(size);
      while (left > 0) {
        const uint64_t want = std::min(left, kChunk);
        if (stream.read_full(skip.get(), want) != want) return false;
        left -= want;
      }
    }
    if (control.finished) return control.success;
  }
  return true;
}

}  // namespace

bool scan_ustar_entries(const std::string& path, const Limits& limits, uint32_t count, const ScanVisitor& visitor) {
  PackageFileSource file;
  if (!file.open(path)) return false;
  if (file.size() < 18 || file.size() > limits.max_bytes) return false;
  PackageGzipStream stream(file.reader(), gzip_output_cap(limits));
  const bool ok = scan(stream, limits, count, visitor);
  return ok && !stream.failed();
}

bool has_package_ustar_layout(const std::string& path, const Limits& limits) {
  const uint32_t count = std::min<uint32_t>(limits.max_entries, 256);
  if (count == 0) return false;
  bool manifest = false;
  bool list = false;
  const bool ok = scan_ustar_entries(path, limits, count,
                                     [&](const std::string& name, uint64_t, const std::string*, ScanControl& control) {
                                       if (name == "module.json") manifest = true;
                                       if (name == "MANIFEST.sha256") list = true;
                                       // With both names seen, the rest of the archive need not be
                                       // read.
                                       if (manifest && list) control.finished = control.success = true;
                                       return true;
                                     });
  return ok && manifest && list;
}

bool read_package_signature_pem(const std::string& path, std::string& out) {
  out.clear();
  Limits limits;
  limits.max_entries = 4096;
  limits.max_bytes = 1073741824;
  limits.max_meta_bytes = 1048576;
  bool found = false;
  const bool ok = scan_ustar_entries(
      path, limits, 4096, [&](const std::string& name, uint64_t size, const std::string* bytes, ScanControl& control) {
        if (name != "MANIFEST.sha256.sig") return true;
        // Checked on the first call, so an oversized member fails the scan before a buffer is made
        // for it.
        if (size < 1 || size > 1048576) return false;
        if (!bytes) {
          control.want_bytes = true;
          return true;
        }
        out = *bytes;
        found = true;
        control.finished = control.success = true;
        return true;
      });
  // The gzip layer can report a failure after the copy, so out is emptied again unless the whole
  // scan succeeded.
  if (!(ok && found)) out.clear();
  return ok && found;
}

}  // namespace kel::modules
