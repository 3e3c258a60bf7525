// The panel page: labels in the user's language, then the live views and the actions.
import { lastReachedAt, msSinceReached, onReachability } from "./api.js";
import { lang, t } from "./strings.js";
import { byId, setText } from "./dom.js";
import { startStatusView } from "./status_view.js";
import { setUpConfirmDialog } from "./confirm.js";

const LABELS = {
  title: "title", "intro-h": "intro_h", "intro-text": "intro_text", "intro-done": "intro_done",
  "permissions-h": "permissions_h", "perm-network": "perm_network", "perm-config-text": "perm_config",
  "perm-allow": "perm_allow", "driver-h": "driver_h", "stagebox-h": "stagebox_h", "boxes-h": "boxes_h",
  "settings-h": "settings_h", "iface-label": "iface_label", "measure-h": "measure_h",
  "measure-seconds-label": "measure_seconds", "measure-start": "start", "measure-stop": "stop",
  "selftest-h": "selftest_h", "selftest-start": "start", "selftest-stop": "cancel_test",
  "diagnostics-h": "diagnostics_h", report: "collect_report", export: "export", "reboot-h": "reboot_h",
  "reboot-force-label": "reboot_force", "flash-h": "flash_h", "flash-image-h": "flash_image",
  "flash-path-label": "flash_path", "flash-use": "flash_use", "flash-pick": "flash_pick",
  "flash-cards-h": "flash_cards", "flash-disks-read": "flash_disks_read", "flash-box-h": "flash_box",
  "flash-box-label": "flash_box_label", "flash-box-update": "flash_box_update", "flash-box-reboot": "flash_box_reboot",
  "flash-job-h": "flash_job", "modules-h": "modules_h", "modules-source-h": "modules_source",
  "modules-volumes-read": "modules_volumes_read", "modules-pick": "modules_pick", "modules-refresh": "modules_refresh",
  "modules-packages-h": "modules_packages", "modules-install": "modules_install", "modules-installed-h": "modules_installed",
  "modules-job-h": "flash_job", "module-config-cancel": "cancel", "module-config-save": "modules_save",
  "reboot-cancel": "cancel", "reboot-confirm": "reboot_confirm", "confirm-cancel": "cancel",
};

function applyLabels() {
  document.documentElement.lang = lang;
  document.title = t("title");
  for (const [id, key] of Object.entries(LABELS)) setText(id, t(key));
}

// The panel reads as not reachable when a request failed, or when no reply has come for longer
// than the status poll allows (a stalled panel answers nothing and fails nothing).
const SILENCE_MS = 2200;

function showReachability(reachable) {
  let text = "";
  if (!reachable) {
    const at = lastReachedAt();
    text = t("unreachable") + (at ? " · " + t("last_update") + " " + at.toLocaleTimeString() : "");
  }
  setText("unreachable", text);
  document.body.dataset.reachable = reachable ? "1" : "0";
}

applyLabels();
setUpConfirmDialog();
onReachability(showReachability);
// A hidden page polls nothing: its silence counts only from when it is shown again.
let visibleSince = performance.now();
document.addEventListener("visibilitychange", () => {
  if (!document.hidden) visibleSince = performance.now();
});
setInterval(() => {
  if (!document.hidden && msSinceReached() > SILENCE_MS && performance.now() - visibleSince > SILENCE_MS)
    showReachability(false);
}, 250);
// The driver's status goes first: the panel serves one request at a time, and the rest of the
// page's modules are fetched behind it.
startStatusView();
const [boxes, settings, jobs, diagnostics, flash, modules] = await Promise.all([
  import("./boxes_view.js"), import("./settings_view.js"), import("./jobs_view.js"), import("./diagnostics_view.js"),
  import("./flash_view.js"), import("./modules_view.js"),
]);
boxes.startBoxesView(settings.readPermissions);
settings.startSettingsView();
jobs.startJobsView();
diagnostics.startDiagnosticsView();
flash.startFlashView();
modules.startModulesView();
