// links: kel_panel_flash
// Feeds arbitrary bytes as a box's output over ssh during a card update: the digest list its
// manifest command prints, and the output tail an error text keeps. The digest map holds only
// 64-byte digests of non-empty single-line paths; the files to write against a fixed release are
// release paths in install order, none at all exactly when every digest matches; the tail is valid
// UTF-8 of at most 600 bytes without trailing line breaks, and so is the error text built on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/utf8_repair.h"
#include "panel/flash/box_update_job.h"
#include "panel/flash/install_order.h"
#include "panel/flash/process_runner.h"

namespace {

using namespace kel::driver::flash;

const ReleaseInfo& release() {
  static const ReleaseInfo r = [] {
    ReleaseInfo info;
    info.release = "1.0";
    info.files = {{"version.json", std::string(64, 'a')},
                  {"boot/vmlinuz-lts", std::string(64, 'b')},
                  {"apks/x86_64/APKINDEX.tar.gz", std::string(64, 'c')},
                  {"grub.cfg", std::string(64, 'd')}};
    info.is_signed = true;
    return info;
  }();
  return r;
}

void check_text(const std::string& text) {
  if (kel::driver::repair_utf8(text) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::map<std::string, std::string> box = parse_box_manifest(text);
  for (const auto& [path, digest] : box)
    if (digest.size() != 64 || path.empty() || path.find('\n') != std::string::npos ||
        digest.find('\n') != std::string::npos)
      std::abort();

  size_t differing = 0;
  for (const auto& [path, digest] : release().files) {
    const auto it = box.find(path);
    if (it == box.end() || it->second != digest) ++differing;
  }
  const std::vector<std::string> order = install_order(changed_paths(release(), box, true));
  if ((differing == 0) != order.empty()) std::abort();
  if (!order.empty() && order.size() != differing + 2) std::abort();
  for (size_t i = 0; i < order.size(); ++i) {
    if (!release().files.contains(order[i]) && order[i] != kReleaseList && order[i] != kReleaseSignature) std::abort();
    if (i > 0 && install_rank(order[i - 1]) > install_rank(order[i])) std::abort();
  }

  const std::string tail = box_output_tail(text);
  if (tail.size() > 600) std::abort();
  if (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) std::abort();
  check_text(tail);
  const std::string failure = box_command_failure_text("коробка не приняла образ", 1, tail);
  if (!failure.starts_with("коробка не приняла образ (код 1)")) std::abort();
  check_text(failure);
  return 0;
}
