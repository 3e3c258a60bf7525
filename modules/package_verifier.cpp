/*
 * Decides whether a module package can be accepted. A single pass over the archive hashes the
 * members through three sink callbacks and keeps the text of the metadata members. The callbacks
 * share local state, so on_entry has to run before a member's data and on_entry_end after it. Then
 * the digests are compared with the list, the list's signature is checked, and the manifest is
 * parsed and matched against the members found. The caller's Package is filled in the last step.
 */
#include "modules/package_verifier.h"

#include <map>

#include "crypto/sha256.h"
#include "modules/archive_walker.h"
#include "modules/module_names.h"
#include "modules/package_file_source.h"
#include "modules/store_failure.h"

namespace kel::modules {

namespace {

constexpr char kManifestJson[] = "module.json";
constexpr char kList[] = "MANIFEST.sha256";
constexpr char kSignature[] = "MANIFEST.sha256.sig";

// Tests the characters only; the caller has already cut exactly 64 of them. Capitals are refused,
// since digests are later compared as plain strings.
bool is_digest_text(std::string_view digest) {
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool read_signed_list(const std::string& text, std::map<std::string, std::string>& list, std::string* error) {
  for (std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    // 64 digest characters, two spaces and at least one path character make 67, the shortest line
    // that can hold an entry.
    if (line.size() < 67 || line[64] != ' ' || line[65] != ' ')
      return store_failure(error, "MANIFEST.sha256: строка не вида «<sha256>  <путь>»");
    const std::string_view digest = line.substr(0, 64);
    const std::string path(line.substr(66));
    if (!is_digest_text(digest) || !is_safe_member_path(path) || list.count(path))
      return store_failure(error, "MANIFEST.sha256: недопустимая или повторная строка для «" + path + "»");
    list.emplace(path, std::string(digest));
  }
  return true;
}

}  // namespace

bool verify_package(const PackageReader& reader, const SignatureVerifier& verifier, const Limits& limits, Package& out,
                    std::string* error) {
  using kel::driver::flash::Sha256State;
  std::string current_path;
  uint64_t current_size = 0;
  bool is_meta = false;
  Sha256State digest;
  std::string capture;
  std::map<std::string, std::string> meta;
  std::vector<PackageFile> files;

  ArchiveSink sink;
  sink.on_entry = [&](const std::string& path, uint64_t size, std::string* err) {
    current_path = path;
    current_size = size;
    is_meta = path == kManifestJson || path == kList || path == kSignature;
    // Metadata members are held in memory whole, so their declared size is capped before any byte
    // is captured; other members are only hashed.
    if (is_meta && size > limits.max_meta_bytes) return store_failure(err, "«" + path + "» слишком велик");
    kel::driver::flash::sha256_init(digest);
    capture.clear();
    return true;
  };
  sink.on_data = [&](const uint8_t* data, uint64_t count, std::string*) {
    kel::driver::flash::sha256_update(digest, data, size_t(count));
    if (is_meta) capture.append(reinterpret_cast<const char*>(data), size_t(count));
    return true;
  };
  sink.on_entry_end = [&](std::string*) {
    if (is_meta) meta[current_path] = std::move(capture);
    capture.clear();
    files.push_back(PackageFile{current_path, current_size, kel::driver::flash::sha256_final_hex(digest)});
    return true;
  };
  if (!walk_archive(reader, limits, sink, error)) return false;

  // Past this loop meta[...] finds a real entry; without the check operator[] would quietly insert
  // an empty string.
  for (const char* name : {kManifestJson, kList, kSignature})
    if (!meta.count(name)) return store_failure(error, std::string("в пакете нет ") + name);
  std::map<std::string, std::string> signed_list;
  if (!read_signed_list(meta[kList], signed_list, error)) return false;
  size_t matched = 0;
  for (const PackageFile& file : files) {
    // The list cannot vouch for these two: a line naming one would never be matched, and the count
    // below would fall short. module.json is not skipped, so its digest has to be listed.
    if (file.path == kList || file.path == kSignature) continue;
    const auto it = signed_list.find(file.path);
    if (it == signed_list.end()) return store_failure(error, "файла «" + file.path + "» нет в подписанном списке");
    if (it->second != file.sha256)
      return store_failure(error,
                           "сумма «" + file.path + "» не совпала с подписанным списком — файл изменён или повреждён");
    ++matched;
  }
  // With distinct member paths, a lower count means a listed file is absent: three lines against
  // two matching members gives 2 != 3.
  if (matched != signed_list.size())
    return store_failure(error, "в подписанном списке есть файлы, которых нет в пакете");
  std::string signer;
  std::string detail;
  if (!verifier || !verifier(meta[kList], meta[kSignature], &signer, &detail))
    return store_failure(error, detail.empty() ? "подпись пакета не принята" : "подпись пакета не принята: " + detail);
  Manifest manifest;
  if (!parse_manifest(meta[kManifestJson], manifest, error)) return false;
  for (const Part& part : manifest.parts) {
    bool found = false;
    for (const PackageFile& file : files) {
      // An entry such as "ui/" names a folder and is met by "ui/index.html"; without the final
      // slash the path has to match exactly.
      found = part.entry.ends_with('/') ? file.path.starts_with(part.entry) : file.path == part.entry;
      if (found) break;
    }
    if (!found)
      return store_failure(error, std::string("часть ") + node_name(part.node) + "/" + kind_name(part.kind) +
                                      ": входной точки «" + part.entry + "» нет в пакете");
  }
  out.manifest = std::move(manifest);
  out.files = std::move(files);
  out.signer = std::move(signer);
  return true;
}

bool verify_package_file(const std::string& path, const SignatureVerifier& verifier, const Limits& limits, Package& out,
                         std::string* error) {
  PackageFileSource file;
  if (!file.open(path)) return store_failure(error, "не открыть пакет «" + path + "»");
  return verify_package(file.reader(), verifier, limits, out, error);
}

}  // namespace kel::modules
