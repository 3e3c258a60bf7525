#include "panel/flash/flash_api.h"

#include <filesystem>
#include <functional>
#include <vector>

#include "crypto/u8_path.h"
#include "panel/flash/box_reboot_job.h"
#include "panel/flash/box_update_job.h"
#include "panel/flash/disk_write_job.h"
#include "panel/flash/flash_api_text.h"
#include "panel/flash/flash_documents.h"
#include "panel/flash/flash_state.h"
#include "panel/flash/image_jobs.h"
#include "panel/sources/panel_error_json.h"

namespace kel::driver::flash {
namespace {

constexpr const char* kPrefix = "/api/panel/flash/";
constexpr size_t kPrefixLength = 17;

Platform platform_copy() {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.platform;
}

void reply_error(ApiReply& reply, int status, const std::string& code, const std::string& detail = "") {
  reply.status = status;
  reply.body = panel_error_json(code, detail, kFlashApiErrors);
}

// Starts the job and answers {"ok":true}, or 409 busy while another runs.
void start(ApiReply& reply, const std::string& kind, std::function<void()> job) {
  std::string error;
  if (start_job(kind, std::move(job), &error)) {
    reply.body = "{\"ok\":true}";
  } else if (error.empty()) {
    reply_error(reply, 409, "busy", "идёт другое задание");
  } else {
    reply_error(reply, 500, "internal_error", error);
  }
}

// The address is an IPv4 text of a box the panel has discovered (when the table can tell).
bool known_box(const std::string& ip) {
  if (!looks_like_ipv4(ip)) return false;
  const Platform p = platform_copy();
  return !p.box_ip_known || p.box_ip_known(ip);
}

bool image_loaded() {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.loaded && s.loaded->image;
}

void route_write(const std::map<std::string, std::string>& query, ApiReply& reply) {
  if (!image_loaded()) return reply_error(reply, 409, "no_image", "сначала выберите файл образа");
  const std::string target = query_value(query, "target");
  if (target == "box") {
    const std::string ip = query_value(query, "ip");
    if (!known_box(ip)) return reply_error(reply, 400, "unknown_box", ip);
    return start(reply, "box", [ip] { write_box(ip); });
  }
  if (target != "disk") return reply_error(reply, 400, "bad_target");
  DiskInfo disk;
  std::string error;
  if (!find_disk(query_value(query, "disk"), disk, error)) return reply_error(reply, 400, "unknown_disk", error);
  if (query_value(query, "mode") == "full") return start(reply, "disk_full", [disk] { write_disk_job(disk, true); });
  if (disk.stagebox.empty())
    return reply_error(reply, 400, "not_stagebox", "на флешке нет тома STAGEBOX — запишите образ целиком");
  start(reply, "disk_update", [disk] { write_disk_job(disk, false); });
}

}  // namespace

bool find_disk(const std::string& id, DiskInfo& disk, std::string& error) {
  disk = DiskInfo{};
  const Platform p = platform_copy();
  if (!p.list_disks) {
    error = "список дисков на этой системе недоступен";
    return false;
  }
  for (const DiskInfo& d : p.list_disks())
    if (d.id == id) {
      disk = d;
      return true;
    }
  error = "диск " + id + " не найден среди внешних USB-флешек";
  return false;
}

bool handle_flash_api(bool is_post, const std::string& path, const std::map<std::string, std::string>& query,
                      ApiReply& reply) {
  if (path.compare(0, kPrefixLength, kPrefix) != 0) return false;
  reply.status = 200;
  const std::string route = path.substr(kPrefixLength);
  if (route == "status") {
    reply.body = flash_status_json();
    return true;
  }
  if (route == "targets") {
    const Platform p = platform_copy();
    reply.body = flash_targets_json(p.list_disks ? p.list_disks() : std::vector<DiskInfo>{});
    return true;
  }
  if (!is_post) {
    reply_error(reply, 405, "method_not_allowed");
    return true;
  }
  if (route == "pick") {
    start(reply, "pick", pick_image_job);
  } else if (route == "use") {
    const std::string file = query_value(query, "path");
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(u8_to_path(file), ec))
      reply_error(reply, 400, "no_file", file);
    else
      start(reply, "pick", [file] { inspect_image(file); });
  } else if (route == "write") {
    route_write(query, reply);
  } else if (route == "reboot") {
    const std::string ip = query_value(query, "ip");
    if (!known_box(ip))
      reply_error(reply, 400, "unknown_box", ip);
    else
      start(reply, "reboot", [ip] { reboot_box_job(ip); });
  } else {
    reply_error(reply, 404, "not_found", path);
  }
  return true;
}

}  // namespace kel::driver::flash
