/*
 * Finds a package's settings.json and reads it from the package file, accepting only content that
 * matches what verification recorded. The manifest names the member, the package's file list gives
 * its size and digest, and an archive walk gathers the bytes, which are hashed before they are
 * parsed. The caller's schema is written in the last step.
 */
#include "panel/modules/settings_schema.h"

#include "crypto/sha256.h"
#include "modules/archive_walker.h"
#include "modules/package_file_source.h"

namespace kel::driver::modules {
namespace {

constexpr char kSchemaFile[] = "settings.json";

bool schema_unread(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

std::string settings_schema_member(const kel::modules::Manifest& manifest) {
  for (const kel::modules::Part& part : manifest.parts) {
    if (part.kind != kel::modules::Kind::schemas) continue;
    // The entry "schemas/" gives "schemas/settings.json".
    if (part.entry.ends_with('/')) return part.entry + kSchemaFile;
    const size_t slash = part.entry.rfind('/');
    // The whole name after the last slash is compared: "schemas/settings.json" matches and
    // "schemas/my-settings.json" does not. A part that fits neither form is passed over and the
    // search goes on.
    if (part.entry.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, kSchemaFile) == 0)
      return part.entry;
  }
  return {};
}

bool read_settings_schema(const std::string& package_path, const kel::modules::Package& package,
                          nlohmann::json& schema, std::string* error) {
  const std::string member = settings_schema_member(package.manifest);
  if (member.empty()) return schema_unread(error, "no settings schema");
  const kel::modules::PackageFile* listed = nullptr;
  for (const kel::modules::PackageFile& f : package.files)
    if (f.path == member) listed = &f;
  if (!listed) return schema_unread(error, "no settings schema");
  if (listed->size > kMaxSettingsSchemaBytes) return schema_unread(error, member + ": larger than 16384 bytes");

  kel::modules::PackageFileSource source;
  if (!source.open(package_path)) return schema_unread(error, package_path + ": cannot be read");
  std::string text;
  bool inside = false;
  bool found = false;
  kel::modules::ArchiveSink sink;
  sink.on_entry = [&](const std::string& path, uint64_t size, std::string* err) {
    inside = path == member;
    // A second member of the same path, or one of another size, stops the walk before its data is
    // gathered.
    if (inside && (found || size != listed->size))
      return schema_unread(err, member + ": differs from the verified package");
    return true;
  };
  sink.on_data = [&](const uint8_t* data, uint64_t count, std::string*) {
    // Data may come in several pieces, so they are appended; other members are walked past.
    if (inside) text.append(reinterpret_cast<const char*>(data), count);
    return true;
  };
  sink.on_entry_end = [&](std::string*) {
    if (inside) found = true;
    inside = false;
    return true;
  };
  const kel::modules::Limits limits;
  if (!kel::modules::walk_archive(source.reader(), limits, sink, error)) return false;
  if (!found || kel::driver::flash::sha256_hex(std::vector<uint8_t>(text.begin(), text.end())) != listed->sha256)
    return schema_unread(error, member + ": differs from the verified package");
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  // Broken JSON parses to a discarded value, which fails the object test.
  if (!parsed.is_object() || !parsed.contains("properties") || !parsed["properties"].is_object())
    return schema_unread(error, member + ": not a settings schema (an object with an object \"properties\")");
  schema = std::move(parsed);
  return true;
}

}  // namespace kel::driver::modules
