// The panel page: labels in the user's language, then the live views and the actions.
import { onReachability } from "./api.js";
import { lang, t } from "./strings.js";
import { byId, setText } from "./dom.js";
import { startStatusView } from "./status_view.js";

const LABELS = {
  title: "title", "intro-h": "intro_h", "intro-text": "intro_text", "intro-done": "intro_done",
  "permissions-h": "permissions_h", "perm-network": "perm_network", "perm-config-text": "perm_config",
  "perm-allow": "perm_allow", "driver-h": "driver_h", "stagebox-h": "stagebox_h", "boxes-h": "boxes_h",
  "settings-h": "settings_h", "iface-label": "iface_label", "measure-h": "measure_h",
  "measure-seconds-label": "measure_seconds", "measure-start": "start", "measure-stop": "stop",
  "selftest-h": "selftest_h", "selftest-start": "start", "selftest-stop": "cancel_test",
  "diagnostics-h": "diagnostics_h", report: "collect_report", export: "export", "reboot-h": "reboot_h",
  "reboot-force-label": "reboot_force", "reboot-cancel": "cancel", "reboot-confirm": "reboot_confirm",
};

function applyLabels() {
  document.documentElement.lang = lang;
  document.title = t("title");
  for (const [id, key] of Object.entries(LABELS)) setText(id, t(key));
}

applyLabels();
onReachability((reachable) => setText("unreachable", reachable ? "" : t("unreachable")));
// The driver's status goes first: the panel serves one request at a time, and the rest of the
// page's modules are fetched behind it.
startStatusView();
const [boxes, settings, jobs, diagnostics] = await Promise.all([
  import("./boxes_view.js"), import("./settings_view.js"), import("./jobs_view.js"), import("./diagnostics_view.js"),
]);
boxes.startBoxesView(settings.readPermissions);
settings.startSettingsView();
jobs.startJobsView();
diagnostics.startDiagnosticsView();
