/*
 * Both documents are built by appending to one string, with text values quoted and escaped by
 * json_string(). The status is read under a single hold of the lock, so its job and image parts
 * belong to the same moment. The targets document uses only the list it is given and takes no
 * lock.
 */
#include "panel/flash/flash_documents.h"

#include "common/text/json_escape.h"
#include "panel/flash/flash_api_text.h"
#include "panel/flash/flash_state.h"

namespace kel::driver::flash {
namespace {

std::string json_string(const std::string& text) {
  return "\"" + json_escape(text, JsonControlEscapes::kLineFeed) + "\"";
}
const char* boolean(bool b) { return b ? "true" : "false"; }

// The part of the path after its last slash or backslash.
std::string file_name(const std::string& path) {
  // Both separators count, so "C:\img\a.gz" gives "a.gz"; a path with neither is returned whole.
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string flash_status_json() {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string out = "{\"ok\":true,\"job\":{\"running\":";
  out += boolean(s.running);
  // Of the written paths only the count is reported.
  out += ",\"kind\":" + json_string(s.kind) + ",\"stage\":" + json_string(s.stage) + ",\"done\":" + std::to_string(s.done) +
         ",\"total\":" + std::to_string(s.total) + ",\"error\":" + json_string(s.error) + ",\"message\":" +
         json_string(s.message) + ",\"written\":" + std::to_string(s.written.size()) + "},\"image\":";
  if (!s.loaded || !s.loaded->image) {
    out += "null";
  } else {
    const LoadedImage& img = *s.loaded;
    out += "{\"path\":" + json_string(img.image_path) + ",\"name\":" + json_string(file_name(img.image_path)) +
           ",\"release\":" + json_string(img.release.release) + ",\"files\":" + std::to_string(img.release.files.size()) +
           ",\"signed\":" + boolean(img.release.is_signed) + ",\"bytes\":" + std::to_string(img.image_bytes) + "}";
  }
  out += ",\"ssh\":";
  // Tells only whether an ssh program is configured, not its path.
  out += boolean(!s.platform.ssh_path.empty());
  return out + "}";
}

std::string flash_targets_json(const std::vector<DiskInfo>& disks) {
  std::string out = "{\"ok\":true,\"disks\":[";
  for (size_t i = 0; i < disks.size(); ++i) {
    const DiskInfo& d = disks[i];
    if (i) out += ",";
    // The stagebox flag is the condition write_route() sets for an update without full mode.
    out += "{\"id\":" + json_string(d.id) + ",\"name\":" + json_string(d.name) + ",\"size\":" + std::to_string(d.size) +
           ",\"stagebox\":" + boolean(!d.stagebox.empty()) + "}";
  }
  return out + "]}";
}

}  // namespace kel::driver::flash
