// links: kel_modules
// Feeds arbitrary bytes to the package archive walker and to package verification with a verifier
// that accepts anything: members must arrive within the limits, and a failure always has a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/archive_walker.h"
#include "modules/module_names.h"
#include "modules/package_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kel::modules::Limits limits;
  limits.max_entries = 64;
  limits.max_bytes = 1 << 20;
  limits.max_meta_bytes = 1 << 16;
  size_t at = 0;
  // Serves the input from the shared offset and returns 0 once it is used up, so the same reader
  // can feed both passes.
  const kel::modules::PackageReader source = [&](uint8_t* buffer, uint64_t capacity) -> uint64_t {
    const uint64_t n = std::min<uint64_t>(capacity, size - at);
    std::memcpy(buffer, data + at, n);
    at += n;
    return n;
  };
  uint64_t total = 0;
  uint64_t left = 0;
  kel::modules::ArchiveSink sink;
  sink.on_entry = [&](const std::string& path, uint64_t member_size, std::string*) {
    // A member may begin only when the one before it has delivered every byte it declared.
    if (!kel::modules::is_safe_member_path(path) || left != 0) std::abort();
    total += member_size;
    left = member_size;
    return true;
  };
  sink.on_data = [&](const uint8_t*, uint64_t n, std::string*) {
    // The check against the bytes left comes before the subtraction, which would otherwise wrap
    // the unsigned count.
    if (n == 0 || n > 65536 || n > left) std::abort();
    left -= n;
    return true;
  };
  sink.on_entry_end = [&](std::string*) {
    // An empty member gets no data call and ends here with the count still 0.
    if (left != 0) std::abort();
    return true;
  };
  std::string error;
  const bool ok = kel::modules::walk_archive(source, limits, sink, &error);
  // Aborts on success with a message or failure without one; total adds declared sizes, so the
  // 1048576-byte limit must hold even for a walk that fails midway.
  if (ok == !error.empty() || total > limits.max_bytes) std::abort();

  // Without this rewind, verification would read on from where the walk stopped.
  at = 0;
  const kel::modules::SignatureVerifier accept = [](const std::string&, const std::string&, std::string* signer,
                                                    std::string*) {
    *signer = "fuzz";
    return true;
  };
  kel::modules::Package package;
  error.clear();
  if (kel::modules::verify_package(source, accept, limits, package, &error)) {
    if (package.signer != "fuzz" || package.manifest.parts.empty()) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
