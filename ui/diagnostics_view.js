// Diagnostics: the report bundle through the panel, and the export through the application's
// native channel when the page runs in its window (else through the panel's export route).
import { request, errorText } from "./api.js";
import { t } from "./strings.js";
import { byId, setText } from "./dom.js";

// Shows the outcome of one of the two actions, named after it, in place of the other's.
function showResult(labelKey, ok, text) {
  const label = t(labelKey) + ": ";
  setText("diagnostics-outcome", ok ? label + String(text) : "");
  setText("diagnostics-error", ok ? "" : label + t("error") + ": " + String(text));
}

async function post(path, button, labelKey) {
  button.disabled = true;
  showResult(labelKey, true, "…");
  const result = await request(path, { post: true });
  button.disabled = false;
  if (!result.reached) showResult(labelKey, false, t("not_sent"));
  else if (result.body.ok === true) showResult(labelKey, true, typeof result.body.path === "string" ? result.body.path : "");
  else showResult(labelKey, false, errorText(result));
}

// Wires the report and export buttons and defines the application's result callback.
export function startDiagnosticsView() {
  // The application answers the native export through this callback.
  window.onDiagnosticsResult = (ok, res) => {
    byId("export").disabled = false;
    showResult("export", ok === true, typeof res === "string" ? res : String(res));
  };
  byId("report").addEventListener("click", () => post("/api/panel/report", byId("report"), "collect_report"));
  byId("export").addEventListener("click", () => {
    const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.native;
    if (native) {
      byId("export").disabled = true;
      native.postMessage({ cmd: "export_diagnostics" });
    } else {
      post("/api/export_diagnostics", byId("export"), "export");
    }
  });
}
