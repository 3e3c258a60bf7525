// links: kel_panel_modules kel_modules
// Feeds arbitrary bytes as a file on a removable volume (at its top and in its modules folder) to
// the quick scan that picks package candidates before verification, and to the package scans it
// and the signature reader use: the head check agrees with what was picked, names stay as listed,
// every visited member has a safe path and the bytes it claims.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch_dir.h"
#include "modules/module_names.h"
#include "modules/ustar_scan.h"
#include "panel/modules/volume_package_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dm = kel::driver::modules;
  const std::string& mount = kel::fuzz::ScratchDir::fresh();
  const std::string top = mount + "/volume.bin";
  const std::string inner = mount + "/" + dm::kVolumeModulesFolder + "/volume.bin";
  if (!kel::fuzz::ScratchDir::write(top, data, size) || !kel::fuzz::ScratchDir::write(inner, data, size)) return 0;

  const std::vector<dm::VolumePackage> found = dm::list_volume_packages(mount);
  if (!found.empty()) {
    if (found.size() != 2 || found[0].name != "kelvane-modules/volume.bin" || found[0].path != inner ||
        found[1].name != "volume.bin" || found[1].path != top)
      std::abort();
    if (!dm::has_package_head(data, std::min<size_t>(size, 512))) std::abort();
  }

  kel::modules::Limits limits;
  limits.max_entries = 64;
  limits.max_bytes = 1 << 20;
  limits.max_meta_bytes = 1 << 16;
  const bool scanned = kel::modules::scan_ustar_entries(
      top, limits, 64,
      [&](const std::string& path, uint64_t member_size, const std::string* bytes, kel::modules::ScanControl& control) {
        if (!kel::modules::is_safe_member_path(path) || member_size > limits.max_bytes) std::abort();
        if (bytes == nullptr) {
          control.want_bytes = member_size <= 4096;
          return true;
        }
        if (bytes->size() != member_size) std::abort();
        return true;
      });
  (void)scanned;

  std::string pem = "left over";
  if (kel::modules::read_package_signature_pem(top, pem)) {
    if (pem.empty() || pem.size() > 1048576) std::abort();
  } else if (!pem.empty()) {
    std::abort();
  }
  return 0;
}
