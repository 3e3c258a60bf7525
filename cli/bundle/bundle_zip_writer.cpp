/*
 * Builds the diagnostic zip in attempts. Each attempt writes the telemetry entry, the sources not
 * yet dropped and then the manifest into a staging file beside the target. If the result is over
 * the archive cap, plan_cap_drops() chooses sources to leave out and the next attempt starts from
 * an empty archive. A BundleWriteContext lasts for one attempt, while the expanded source list and
 * the cap drop records carry over. A source that cannot be added is recorded for the manifest and
 * does not fail the bundle.
 */
#include "cli/bundle/bundle_zip_writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "cli/bundle/bundle_source_file.h"
#include "cli/bundle/zip_entry_footprint.h"

namespace kel::cli {
namespace {

// Why zip_open failed: the system's reason when it could not open the file, else libzip's.
std::string zip_open_reason(int zip_error_code, int system_errno) {
  if (zip_error_code == ZIP_ER_OPEN || zip_error_code == ZIP_ER_TMPOPEN) return std::strerror(system_errno);
  zip_error_t error;
  zip_error_init_with_code(&error, zip_error_code);
  // The text is copied before the error is finished, because the string belongs to the error
  // object.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

namespace fs = std::filesystem;

// One source after folders are expanded into their files.
struct BundleSource {
  std::string name;
  std::string path;
  bool pinned = false;
  // Set when the archive came out over its cap; it stays set, so later attempts pass the source
  // over.
  bool dropped = false;
};

// What one attempt of the writer keeps while its archive is open.
struct BundleWriteContext {
  const std::vector<BundleSource>* sources = nullptr;
  // Starts with the caller's records and the earlier cap drops; this attempt's own records follow.
  std::vector<SkippedEntry> skipped;
  // Sum of the uncompressed lengths added so far, telemetry included and manifest excluded.
  uint64_t raw_total = 0;
  zip_t* zip = nullptr;
  std::vector<BundleEntryRecord> entries;
  // Indexes into sources of what this attempt stored. Telemetry and manifest are not listed here,
  // so the cap cannot drop them.
  std::vector<size_t> written;
  // Entry contents live until the archive is closed (libzip reads them then).
  std::vector<std::unique_ptr<std::string>> contents;
};

// Turns folders into their files: a source named logs for folder /tmp/x gives logs/a/b.txt for
// /tmp/x/a/b.txt. A missing path stays in the list, so that it is later recorded as
// source_missing. An error during the walk ends that folder but keeps the files already found.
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
  // Pinning is decided after the expansion, on the full entry name, so files from a folder can
  // match a prefix such as measurements/.
  for (BundleSource& s : out) s.pinned = is_pinned_entry(s.name);
  return out;
}

bool add_memory_entry(BundleWriteContext& ctx, const std::string& name, std::string content, std::time_t mtime) {
  // Each string has its own heap object, so its bytes stay at the same address when the vector
  // grows; libzip holds a bare pointer to them until the close.
  ctx.contents.push_back(std::make_unique<std::string>(std::move(content)));
  const std::string& held = *ctx.contents.back();
  zip_source_t* src = zip_source_buffer(ctx.zip, held.data(), held.size(), 0);
  if (!src) return false;
  const zip_int64_t index = zip_file_add(ctx.zip, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    // The archive takes over the source only when the add succeeds, so after a failure it has to
    // be freed here.
    zip_source_free(src);
    return false;
  }
  zip_set_file_compression(ctx.zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  // Telemetry and manifest pass 0, which leaves their time to libzip.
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
    // Only this source is passed over; a smaller one later in the list may still fit.
    if (size + ctx.raw_total > kBundleMaxRawBytes) return skip(ctx, s, "bundle_size_budget_exceeded");
    std::string content = file.read_at(0, size);
    // The file may have shrunk since it was opened, so the budget takes the length really read,
    // and the record holds that length beside the size seen at opening.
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
  // The check before the cut spares reading a file that cannot fit; this one is needed because the
  // marker can take the text past the entry limit.
  if (length + ctx.raw_total > kBundleMaxRawBytes) return skip(ctx, s, "bundle_size_budget_exceeded");
  if (!add_memory_entry(ctx, s.name, std::move(content), file.mtime())) return skip(ctx, s, "zip_add_mem_failed");
  ctx.raw_total += length;
  ctx.entries.push_back({s.name, length, size, true, pinned_lines});
  ctx.written.push_back(index);
}

// The cap drops after an attempt that was over the archive budget: the one drop the rule asks for,
// and, when the attempt's file tells each entry's size, every further drop that surely still leaves
// the archive over the budget (the same drops, in the same order, that one drop per attempt would
// make, without writing those archives).
std::vector<size_t> plan_cap_drops(const std::vector<BundleSource>& sources, const BundleWriteContext& ctx,
                                   const std::string& staging, uint64_t zip_size, const std::string& manifest,
                                   const BundleManifestMeta& meta, size_t attempt_records_start,
                                   const BundleClocks& clocks) {
  // Drops in the order the rule takes them: unpinned before pinned, larger before smaller, earlier
  // before later among equals.
  std::map<std::string, uint64_t> raw_by_name;
  for (const BundleEntryRecord& e : ctx.entries) raw_by_name[e.name] = e.raw_bytes;
  std::vector<size_t> order;
  for (size_t i : ctx.written)
    if (!sources[i].dropped) order.push_back(i);
  // Unpinned A of 5 MB, pinned B of 20 MB and unpinned C of 9 MB come out as C, A, B.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (sources[a].pinned != sources[b].pinned) return !sources[a].pinned;
    return raw_by_name[sources[a].name] > raw_by_name[sources[b].name];
  });
  // The caller comes here only when the attempt wrote a source, so the plan holds at least one
  // drop and the next attempt is smaller by it.
  std::vector<size_t> plan(order.begin(), order.begin() + std::min<size_t>(1, order.size()));

  // A source left out for the raw budget could be written once others are dropped: then only one
  // drop is certain.
  for (const SkippedEntry& s : ctx.skipped)
    if (s.reason == "bundle_size_budget_exceeded") return plan;
  std::map<std::string, uint64_t> footprints;
  // With a single candidate there is nothing to plan, and without the entries' sizes in the file
  // nothing beyond the first drop can be worked out.
  if (order.size() < 2 || !read_zip_entry_footprints(staging, &footprints)) return plan;

  // The manifest changes with the drops, so its present compressed size is taken out of the
  // estimate and the size of the new text put in.
  const uint64_t manifest_now = deflated_length(manifest);
  // The archive's size with the first k drops of order, from the entries' sizes and the manifest
  // that attempt would write.
  auto estimate = [&](size_t k) -> uint64_t {
    std::vector<BundleEntryRecord> entries;
    // The new drop records go between the older records and this attempt's own, the place where
    // the next attempt will have them, so that the manifest text compresses alike.
    std::vector<SkippedEntry> skipped(ctx.skipped.begin(), ctx.skipped.begin() + attempt_records_start);
    uint64_t raw_total = 0;
    uint64_t freed = 0;
    for (size_t j = 0; j < k; ++j) {
      skipped.push_back({sources[order[j]].name, "zip_15mb_cap_exceeded"});
      freed += footprints[sources[order[j]].name];
    }
    skipped.insert(skipped.end(), ctx.skipped.begin() + attempt_records_start, ctx.skipped.end());
    std::map<std::string, bool> gone_names;
    for (size_t j = 0; j < k; ++j) gone_names[sources[order[j]].name] = true;
    for (const BundleEntryRecord& e : ctx.entries) {
      if (gone_names.count(e.name)) continue;
      entries.push_back(e);
      raw_total += e.raw_bytes;
    }
    const uint64_t manifest_then = deflated_length(bundle_manifest_text(meta, entries, skipped, raw_total, clocks));
    // For example, an archive of 20,000,000 bytes that loses 4,000,000 and whose manifest grows
    // from 3,000 to 3,100 is estimated at 16,000,100.
    return zip_size - freed - manifest_now + manifest_then;
  };
  // Counts below the first whose estimate comes within the margin are surely still over.
  constexpr uint64_t kMargin = 512;
  // Finds the smallest count whose estimate is not over cap plus margin; one drop fewer is still
  // over, so that last drop is needed too. With five candidates and the first fit at three, mid is
  // 3 and hi becomes 3, then mid is 2 and lo becomes 3. The search relies on the estimate falling
  // as drops are added.
  size_t lo = 1;
  size_t hi = order.size();
  // Even without all the candidates the archive would be over, so they all go at once.
  if (estimate(hi) > kBundleMaxZipBytes + kMargin) return order;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (estimate(mid) > kBundleMaxZipBytes + kMargin) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::vector<size_t>(order.begin(), order.begin() + lo);
}

// The staging file lies in the target's own folder, so the final rename stays on one file system
// and replaces the target in one step. The process id keeps two running writers apart:
// out/diag.zip becomes out/.diag.zip.part-42 for process 42.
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
    if (name.starts_with(p)) return true;
  return false;
}

bool is_safe_entry_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part also catches a doubled or trailing slash: a//b and a/ are both refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Bytes are compared unsigned, so UTF-8 bytes from 0x80 up pass instead of counting as negative
  // and below 0x20.
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  return true;
}

bool write_bundle_zip(const std::string& telemetry_text, const BundleSourceList& sources, const std::string& zip_path,
                      const BundleManifestMeta& meta, const BundleClocks& clocks, size_t* archive_writes,
                      std::string* error) {
  const auto fail = [error](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (archive_writes) *archive_writes = 0;
  std::vector<BundleSource> expanded = expand_sources(sources);
  const std::string telemetry = telemetry_text.empty() ? std::string(kTelemetryUnavailableText) : telemetry_text;
  const std::string staging = staging_path(zip_path);
  std::vector<SkippedEntry> cap_drops;
  // Each retry drops at least one source, so three sources need at most four attempts; the bound
  // of five leaves one to spare.
  const size_t max_attempts = expanded.size() + 2;
  for (size_t attempt = 0; attempt < max_attempts; ++attempt) {
    ::unlink(staging.c_str());
    int zip_error = 0;
    BundleWriteContext ctx;
    ctx.sources = &expanded;
    // ZIP_EXCL refuses an existing file, which is why a leftover staging file is unlinked first.
    ctx.zip = zip_open(staging.c_str(), ZIP_CREATE | ZIP_EXCL, &zip_error);
    if (!ctx.zip) return fail("cannot create " + staging + ": " + zip_open_reason(zip_error, errno));
    ctx.skipped = meta.skipped;
    ctx.skipped.insert(ctx.skipped.end(), cap_drops.begin(), cap_drops.end());
    // Marks where the caller's records and cap drops end; plan_cap_drops() splits the list here.
    const size_t attempt_records_start = ctx.skipped.size();
    std::string manifest;
    bool ok = add_memory_entry(ctx, "driver_telemetry.json", telemetry, 0);
    if (ok) {
      ctx.raw_total = telemetry.size();
      ctx.entries.push_back({"driver_telemetry.json", telemetry.size(), telemetry.size(), false, 0});
      for (size_t i = 0; i < expanded.size(); ++i) add_bundle_entry(ctx, i);
      // Comes after the sources because it lists what was stored and what was skipped; the
      // manifest has no record of itself.
      manifest = bundle_manifest_text(meta, ctx.entries, ctx.skipped, ctx.raw_total, clocks);
      ok = add_memory_entry(ctx, "bundle_manifest.json", manifest, 0);
    }
    // A failed close leaves the archive handle alive, so its error text can still be read and the
    // handle must be discarded. After a successful close it is gone.
    if (!ok || zip_close(ctx.zip) != 0) {
      const std::string reason = zip_strerror(ctx.zip);
      zip_discard(ctx.zip);
      ::unlink(staging.c_str());
      return fail("cannot write " + staging + ": " + reason);
    }
    if (archive_writes) ++*archive_writes;
    struct stat st {};
    const bool size_known = ::stat(staging.c_str(), &st) == 0;
    const bool last = attempt + 1 == max_attempts;
    // An archive over the cap is still accepted when no source is left to drop or the attempts run
    // out, and so is one whose size cannot be read.
    if (!size_known || static_cast<uint64_t>(st.st_size) <= kBundleMaxZipBytes || ctx.written.empty() || last) {
      if (::rename(staging.c_str(), zip_path.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(staging.c_str());
        return fail("cannot rename " + staging + " to " + zip_path + ": " + reason);
      }
      return true;
    }
    // The flag keeps the source out of later attempts, and the record makes their manifests say
    // why it is absent.
    for (size_t drop : plan_cap_drops(expanded, ctx, staging, static_cast<uint64_t>(st.st_size), manifest, meta,
                                      attempt_records_start, clocks)) {
      expanded[drop].dropped = true;
      cap_drops.push_back({expanded[drop].name, "zip_15mb_cap_exceeded"});
    }
  }
  return fail("the archive stayed over its size cap");
}

}  // namespace kel::cli
