#include "cli/bundle/bundle_zip_writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "cli/bundle/bundle_source_file.h"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;

// One source after folders are expanded into their files.
struct BundleSource {
  std::string name;
  std::string path;
  bool pinned = false;
  bool dropped = false;
};

// What one attempt of the writer keeps while its archive is open.
struct BundleWriteContext {
  const std::vector<BundleSource>* sources = nullptr;
  std::vector<SkippedEntry> skipped;
  uint64_t raw_total = 0;
  zip_t* zip = nullptr;
  std::vector<BundleEntryRecord> entries;
  std::vector<size_t> written;
  // Entry contents live until the archive is closed (libzip reads them then).
  std::vector<std::unique_ptr<std::string>> contents;
};

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::vector<BundleSource> expand_sources(const BundleSourceList& list) {
  std::vector<BundleSource> out;
  for (const auto& [name, path] : list) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (!ec && fs::is_directory(st)) {
      // Links are not followed: a link inside the folder is listed and then refused when opened.
      fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
      const fs::recursive_directory_iterator end;
      while (!ec && it != end) {
        const fs::file_status entry_status = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_directory(entry_status)) {
          const std::string rel = it->path().lexically_relative(path).generic_string();
          out.push_back({name + "/" + rel, it->path().string(), false, false});
        }
        it.increment(ec);
      }
      continue;
    }
    out.push_back({name, path, false, false});
  }
  for (BundleSource& s : out) s.pinned = is_pinned_entry(s.name);
  return out;
}

bool add_memory_entry(BundleWriteContext& ctx, const std::string& name, std::string content, std::time_t mtime) {
  ctx.contents.push_back(std::make_unique<std::string>(std::move(content)));
  const std::string& held = *ctx.contents.back();
  zip_source_t* src = zip_source_buffer(ctx.zip, held.data(), held.size(), 0);
  if (!src) return false;
  const zip_int64_t index = zip_file_add(ctx.zip, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(src);
    return false;
  }
  zip_set_file_compression(ctx.zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  if (mtime > 0) zip_file_set_mtime(ctx.zip, static_cast<zip_uint64_t>(index), mtime, 0);
  return true;
}

void skip(BundleWriteContext& ctx, const BundleSource& s, const char* reason) { ctx.skipped.push_back({s.name, reason}); }

// Writes expanded source index into the open archive, or records why not.
void add_bundle_entry(BundleWriteContext& ctx, size_t index) {
  const BundleSource& s = (*ctx.sources)[index];
  if (s.dropped) return;
  if (!is_safe_entry_name(s.name)) return skip(ctx, s, "unsafe_entry_name");
  BundleSourceFile file;
  switch (file.open(s.path)) {
    case BundleSourceFile::Status::kOpen: break;
    case BundleSourceFile::Status::kMissing: return skip(ctx, s, "source_missing");
    case BundleSourceFile::Status::kNotRegular: return skip(ctx, s, "not_regular_file");
    case BundleSourceFile::Status::kStatFailed: return skip(ctx, s, "stat_failed");
    case BundleSourceFile::Status::kOpenFailed: return skip(ctx, s, "open_failed");
  }
  const uint64_t size = file.size();
  if (size <= kBundleEntryMaxBytes) {
    if (size + ctx.raw_total > kBundleMaxRawBytes) return skip(ctx, s, "bundle_size_budget_exceeded");
    std::string content = file.read_at(0, size);
    const uint64_t length = content.size();
    if (!add_memory_entry(ctx, s.name, std::move(content), file.mtime())) return skip(ctx, s, "zip_add_file_failed");
    ctx.raw_total += length;
    ctx.entries.push_back({s.name, length, size, false, 0});
    ctx.written.push_back(index);
    return;
  }
  // The raw budget counts a cut entry's real length: marker, kept lines and tail.
  if (kBundleEntryMaxBytes + ctx.raw_total > kBundleMaxRawBytes) return skip(ctx, s, "bundle_size_budget_exceeded");
  uint32_t pinned_lines = 0;
  std::string content = file.cut_content(&pinned_lines);
  const uint64_t length = content.size();
  if (length + ctx.raw_total > kBundleMaxRawBytes) return skip(ctx, s, "bundle_size_budget_exceeded");
  if (!add_memory_entry(ctx, s.name, std::move(content), file.mtime())) return skip(ctx, s, "zip_add_mem_failed");
  ctx.raw_total += length;
  ctx.entries.push_back({s.name, length, size, true, pinned_lines});
  ctx.written.push_back(index);
}

// The written source the cap loop drops: the largest unpinned one, else the largest pinned one;
// the first of equals.
size_t choose_drop(const std::vector<BundleSource>& sources, const BundleWriteContext& ctx) {
  auto raw_of = [&](size_t index) {
    for (const BundleEntryRecord& e : ctx.entries)
      if (e.name == sources[index].name) return e.raw_bytes;
    return uint64_t{0};
  };
  const bool any_unpinned =
      std::any_of(ctx.written.begin(), ctx.written.end(), [&](size_t i) { return !sources[i].pinned; });
  size_t best = ctx.written.front();
  bool have = false;
  uint64_t best_raw = 0;
  for (size_t i : ctx.written) {
    if (any_unpinned && sources[i].pinned) continue;
    const uint64_t raw = raw_of(i);
    if (!have || raw > best_raw) {
      best = i;
      best_raw = raw;
      have = true;
    }
  }
  return best;
}

std::string staging_path(const std::string& zip_path) {
  const fs::path target(zip_path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  return dir + "/." + target.filename().string() + ".part-" + std::to_string(::getpid());
}

}  // namespace

const char* const kTelemetryUnavailableText =
    "{\"driver_telemetry\":\"unavailable\",\"reason\":\"no driver answered on 127.0.0.1:5105; the Stagebox "
    "device has no IPC server - see the driver logs and panel_state.json in this archive\"}";

bool is_pinned_entry(const std::string& name) {
  static const char* const exact[] = {"build_info.json", "panel_state.json", "mixer_diagnostics.json",
                                      "clock_anchors.json", "driver_lifecycle.log"};
  static const char* const prefixes[] = {"card_passport_", "stagebox_diag_", "stagebox_mixer_", "measurements/",
                                         "offline_flash/"};
  for (const char* e : exact)
    if (name == e) return true;
  for (const char* p : prefixes)
    if (starts_with(name, p)) return true;
  return false;
}

bool is_safe_entry_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  return true;
}

bool write_bundle_zip(const std::string& telemetry_text, const BundleSourceList& sources, const std::string& zip_path,
                      const BundleManifestMeta& meta, const BundleClocks& clocks) {
  std::vector<BundleSource> expanded = expand_sources(sources);
  const std::string telemetry = telemetry_text.empty() ? std::string(kTelemetryUnavailableText) : telemetry_text;
  const std::string staging = staging_path(zip_path);
  std::vector<SkippedEntry> cap_drops;
  const size_t max_attempts = expanded.size() + 2;
  for (size_t attempt = 0; attempt < max_attempts; ++attempt) {
    ::unlink(staging.c_str());
    int zip_error = 0;
    BundleWriteContext ctx;
    ctx.sources = &expanded;
    ctx.zip = zip_open(staging.c_str(), ZIP_CREATE | ZIP_EXCL, &zip_error);
    if (!ctx.zip) return false;
    ctx.skipped = meta.skipped;
    ctx.skipped.insert(ctx.skipped.end(), cap_drops.begin(), cap_drops.end());
    bool ok = add_memory_entry(ctx, "driver_telemetry.json", telemetry, 0);
    if (ok) {
      ctx.raw_total = telemetry.size();
      ctx.entries.push_back({"driver_telemetry.json", telemetry.size(), telemetry.size(), false, 0});
      for (size_t i = 0; i < expanded.size(); ++i) add_bundle_entry(ctx, i);
      ok = add_memory_entry(ctx, "bundle_manifest.json",
                            bundle_manifest_text(meta, ctx.entries, ctx.skipped, ctx.raw_total, clocks), 0);
    }
    if (!ok || zip_close(ctx.zip) != 0) {
      zip_discard(ctx.zip);
      ::unlink(staging.c_str());
      return false;
    }
    struct stat st {};
    const bool size_known = ::stat(staging.c_str(), &st) == 0;
    const bool last = attempt + 1 == max_attempts;
    if (!size_known || static_cast<uint64_t>(st.st_size) <= kBundleMaxZipBytes || ctx.written.empty() || last) {
      if (::rename(staging.c_str(), zip_path.c_str()) != 0) {
        ::unlink(staging.c_str());
        return false;
      }
      return true;
    }
    const size_t drop = choose_drop(expanded, ctx);
    expanded[drop].dropped = true;
    cap_drops.push_back({expanded[drop].name, "zip_15mb_cap_exceeded"});
  }
  return false;
}

}  // namespace kel::cli
