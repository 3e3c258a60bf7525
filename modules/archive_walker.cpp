/*
 * Walks a package archive block by block in one forward pass, checking each header before its data
 * is read. For each regular file the sink gets on_entry, then the data in chunks, then
 * on_entry_end once the padding has been checked; directories are checked but not reported.
 * Because the sink runs during the pass, it may have received files from an archive that is
 * refused later, so its results count only when walk_archive returns true.
 */
#include "modules/archive_walker.h"

#include <memory>
#include <unordered_set>

#include "modules/module_names.h"
#include "modules/package_gzip_stream.h"
#include "modules/store_failure.h"
#include "modules/ustar_header.h"

namespace kel::modules {

namespace {

constexpr uint64_t kChunk = 65536;
constexpr uint64_t kMaxTrailingZeros = 1048576;

// Folds ASCII letters only; other bytes are compared as they are.
std::string fold_case(const std::string& path) {
  std::string key = path;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return key;
}

bool walk(PackageGzipStream& stream, const Limits& limits, const ArchiveSink& sink, std::string* error) {
  std::unique_ptr<uint8_t[]> data(new uint8_t[kChunk]);
  uint8_t header[kUstarBlock];
  uint64_t entries = 0;
  uint64_t total = 0;
  std::unordered_set<std::string> keys;
  for (;;) {
    const uint64_t got = stream.read_full(header, kUstarBlock);
    if (got == 0) return store_failure(error, "архив кончился без нулевого блока конца — файл недокопирован?");
    if (got < kUstarBlock) return store_failure(error, "архив обрезан посреди заголовка — файл недокопирован?");
    // One zero block ends the archive. The stream is still read to its end, and only zeros may
    // follow, up to kMaxTrailingZeros.
    if (is_zero_block(header)) {
      uint64_t after = 0;
      for (;;) {
        const uint64_t r = stream.read(data.get(), kChunk);
        if (r == 0) return true;
        after += r;
        for (uint64_t i = 0; i < r; ++i) {
          if (data[i] != 0) return store_failure(error, "после конца архива лежат данные");
        }
        if (after > kMaxTrailingZeros) return store_failure(error, "после конца архива лежат данные");
      }
    }
    // Directories count towards the limit too, which also bounds the set of keys.
    if (++entries > limits.max_entries)
      return store_failure(error, "в пакете больше " + std::to_string(limits.max_entries) + " записей");
    if (!has_ustar_magic(header)) return store_failure(error, "не ustar-архив");
    if (!header_checksum_ok(header)) return store_failure(error, "испорчен заголовок записи (контрольная сумма)");
    uint64_t size = 0;
    if (!header_size(header, &size)) return store_failure(error, "испорчен размер записи");
    std::string path = header_path(header);
    const char type = header_typeflag(header);
    if (type != '\0' && type != '0' && type != '5')
      return store_failure(
          error, "запись «" + path + "» — не обычный файл и не каталог (ссылки, устройства, расширения tar запрещены)");
    const bool directory = type == '5';
    if (directory) {
      if (size != 0 || path.empty() || path.back() != '/')
        return store_failure(error, "испорчена запись каталога «" + path + "»");
      // The slash is dropped so that directories and files pass the same path check.
      path.pop_back();
    }
    if (!is_safe_member_path(path)) return store_failure(error, "недопустимый путь в пакете «" + path + "»");
    // Keys are case-folded so that "Bin/a" and "bin/a" count as one path, as they would on a file
    // system that ignores case.
    std::string key = fold_case(path);
    if (directory) key += "/";
    if (!keys.insert(key).second)
      return store_failure(error, "путь «" + path + "» в пакете дважды (с точностью до регистра)");
    if (directory) continue;
    if (keys.count(key + "/")) return store_failure(error, "«" + path + "» — и файл, и каталог");
    // Testing size alone first keeps a huge header value from wrapping the sum past the limit.
    if (size > limits.max_bytes || total + size > limits.max_bytes)
      return store_failure(error, "пакет больше допустимого (" + std::to_string(limits.max_bytes) + " байт)");
    total += size;
    if (sink.on_entry && !sink.on_entry(path, size, error)) return false;
    uint64_t remaining = size;
    // An empty file skips this loop, so its sink sees on_entry and on_entry_end with no data
    // between.
    while (remaining > 0) {
      const uint64_t want = remaining < kChunk ? remaining : kChunk;
      if (stream.read_full(data.get(), want) != want)
        return store_failure(error, "архив обрезан посреди «" + path + "» — файл недокопирован?");
      if (sink.on_data && !sink.on_data(data.get(), want, error)) return false;
      remaining -= want;
    }
    // Data fills whole 512-byte blocks: a 700-byte file is followed by 324 bytes of padding, which
    // must be zero.
    const uint64_t pad = padded_size(size) - size;
    if (pad > 0) {
      if (stream.read_full(data.get(), pad) != pad) return store_failure(error, "архив обрезан после «" + path + "»");
      for (uint64_t i = 0; i < pad; ++i) {
        if (data[i] != 0) return store_failure(error, "в выравнивании после «" + path + "» лежат данные");
      }
    }
    if (sink.on_entry_end && !sink.on_entry_end(error)) return false;
  }
}

}  // namespace

bool walk_archive(const PackageReader& reader, const Limits& limits, const ArchiveSink& sink, std::string* error) {
  PackageGzipStream stream(reader, gzip_output_cap(limits));
  // Kept apart from error, so that a stream failure, which the walker would see only as a short
  // read, can be reported with its real cause.
  std::string message;
  const bool ok = walk(stream, limits, sink, &message);
  if (stream.failed()) return store_failure(error, stream.error());
  if (!ok && error) *error = message;
  return ok;
}

}  // namespace kel::modules
