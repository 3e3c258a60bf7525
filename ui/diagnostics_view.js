// Diagnostics: the report bundle through the panel, and the export through the application's
// native channel when the page runs in its window (else through the panel's export route).
import { request, errorText } from "./api.js";
import { t } from "./strings.js";
import { byId, setText, showError } from "./dom.js";

function showResult(ok, text) {
  setText("diagnostics-outcome", ok ? String(text) : "");
  showError("diagnostics-error", ok ? "" : String(text));
}

async function post(path, button) {
  button.disabled = true;
  const result = await request(path, { post: true });
  button.disabled = false;
  if (!result.reached) return;
  if (result.body.ok === true) showResult(true, typeof result.body.path === "string" ? result.body.path : "");
  else showResult(false, errorText(result));
}

// Wires the report and export buttons and defines the application's result callback.
export function startDiagnosticsView() {
  // The application answers the native export through this callback.
  window.onDiagnosticsResult = (ok, res) => {
    byId("export").disabled = false;
    showResult(ok === true, typeof res === "string" ? res : String(res));
  };
  byId("report").addEventListener("click", () => post("/api/panel/report", byId("report")));
  byId("export").addEventListener("click", () => {
    const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.native;
    if (native) {
      byId("export").disabled = true;
      native.postMessage({ cmd: "export_diagnostics" });
    } else {
      post("/api/export_diagnostics", byId("export"));
    }
  });
}
