/*
 * Each route checks its parameters first and then either answers with a document or passes a job
 * to start(), which turns the outcome of start_job() into a reply. Jobs capture their values by
 * copy, because they run on after the request is gone. Platform hooks are called on a copy of the
 * table, outside the state's mutex.
 */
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

// The lock covers only the copy. A hook may be slow, and holding the mutex during it would block
// status requests and the running job's progress updates.
Platform platform_copy() {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.platform;
}

PanelReply error_reply(int status, const std::string& code, const std::string& detail = "") {
  return panel_error_reply(status, code, detail, kFlashApiErrors);
}

// Starts the job and answers {"ok":true}, or 409 busy while another runs.
PanelReply start(const std::string& kind, std::function<void()> job) {
  std::string error;
  if (start_job(kind, std::move(job), &error)) return {.body = "{\"ok\":true}"};
  // start_job() leaves the text empty only when another job is running, which is how 409 is told
  // apart from a thread that could not start.
  if (error.empty()) return error_reply(409, "busy", "идёт другое задание");
  return error_reply(500, "internal_error", error);
}

// The address is an IPv4 text of a box the panel has discovered (when the table can tell).
bool known_box(const std::string& ip) {
  if (!looks_like_ipv4(ip)) return false;
  const Platform p = platform_copy();
  // Without the hook, an address that passes the syntax test is accepted.
  return !p.box_ip_known || p.box_ip_known(ip);
}

// Uses the same condition as flash_status_json(), so a write is accepted for just those states
// that the status shows as having an image.
bool image_loaded() {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.loaded && s.loaded->image;
}

}  // namespace

// Asks the hook again on each call, so an id from an earlier targets answer is matched against the
// disks present now.
bool find_disk(const std::string& id, DiskInfo& disk, std::string* error) {
  disk = DiskInfo{};
  const Platform p = platform_copy();
  if (!p.list_disks) {
    if (error) *error = "список дисков на этой системе недоступен";
    return false;
  }
  for (const DiskInfo& d : p.list_disks())
    if (d.id == id) {
      disk = d;
      return true;
    }
  if (error) *error = "диск " + id + " не найден среди внешних USB-флешек";
  return false;
}

PanelReply status_route(const PanelRequest&) { return {.body = flash_status_json()}; }

PanelReply targets_route(const PanelRequest&) {
  const Platform p = platform_copy();
  // A missing hook gives an empty list here, whereas find_disk() treats it as an error.
  return {.body = flash_targets_json(p.list_disks ? p.list_disks() : std::vector<DiskInfo>{})};
}

PanelReply pick_route(const PanelRequest&) { return start("pick", pick_image_job); }

PanelReply use_route(const PanelRequest& request) {
  const std::string file = request.param("path");
  std::error_code ec;
  // With the error_code argument, a failed file query returns false instead of throwing, and so
  // ends in the same 400 reply.
  if (file.empty() || !std::filesystem::is_regular_file(u8_to_path(file), ec)) return error_reply(400, "no_file", file);
  return start("pick", [file] { inspect_image(file); });
}

PanelReply write_route(const PanelRequest& request) {
  // Checked before the parameters, so without an image even a bad target is answered with 409.
  if (!image_loaded()) return error_reply(409, "no_image", "сначала выберите файл образа");
  const std::string target = request.param("target");
  if (target == "box") {
    const std::string ip = request.param("ip");
    if (!known_box(ip)) return error_reply(400, "unknown_box", ip);
    return start("box", [ip] { write_box(ip); });
  }
  if (target != "disk") return error_reply(400, "bad_target");
  DiskInfo disk;
  std::string error;
  if (!find_disk(request.param("disk"), disk, &error)) return error_reply(400, "unknown_disk", error);
  // Full mode comes before the volume test because it also suits a disk with no STAGEBOX volume. A
  // mode that is missing or has another value means an update, which does need that volume.
  if (request.param("mode") == "full") return start("disk_full", [disk] { write_disk_job(disk, true); });
  if (disk.stagebox.empty())
    return error_reply(400, "not_stagebox", "на флешке нет тома STAGEBOX — запишите образ целиком");
  return start("disk_update", [disk] { write_disk_job(disk, false); });
}

PanelReply reboot_route(const PanelRequest& request) {
  const std::string ip = request.param("ip");
  if (!known_box(ip)) return error_reply(400, "unknown_box", ip);
  return start("reboot", [ip] { reboot_box_job(ip); });
}

PanelReply not_found_route(const PanelRequest& request) { return error_reply(404, "not_found", request.path); }

}  // namespace kel::driver::flash
