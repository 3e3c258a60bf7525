// Settings: the network interface choice, the first-run introduction and the permissions notice.
// Permissions are read on load and after settings actions only: each read may send a broadcast.
import { request, errorText } from "./api.js";
import { onPanelState, refreshPanelState } from "./boxes_view.js";
import { t } from "./strings.js";
import { byId, el, setText, showError } from "./dom.js";

let interfacesKey = null;

function fillInterfaces(state) {
  const select = byId("iface");
  const interfaces = Array.isArray(state.interfaces) ? state.interfaces : [];
  const current = state.config && typeof state.config.interface === "string" ? state.config.interface : "";
  const names = interfaces.map((i) => (typeof i.name === "string" ? i.name : ""));
  if (current !== "" && !names.includes(current)) names.push(current);
  const key = JSON.stringify(names);
  if (key !== interfacesKey) {
    interfacesKey = key;
    const options = [el("option", { value: "", textContent: t("automatic") })];
    for (const name of names) {
      const entry = interfaces.find((i) => i.name === name);
      const ip = entry && typeof entry.ip === "string" && entry.ip !== "" ? " (" + entry.ip + ")" : "";
      options.push(el("option", { value: name, textContent: name + ip }));
    }
    select.replaceChildren(...options);
  }
  if (document.activeElement !== select && !select.dataset.pending) select.value = current;
  if (!select.dataset.pending && select.value !== current) setText("settings-outcome", "");
}

// Reads /api/panel/permissions and shows the introduction and the notices it calls for.
export async function readPermissions() {
  const result = await request("/api/panel/permissions");
  if (!result.reached) return;
  if (result.body.ok !== true) {
    showError("perm-error", errorText(result));
    byId("permissions").hidden = false;
    return;
  }
  showError("perm-error", "");
  const p = result.body;
  byId("intro").hidden = p.first_run_done === true;
  const networkDenied = p.local_network === "denied";
  const configLocked = p.config_writable === false;
  byId("perm-network").hidden = !networkDenied;
  byId("perm-config").hidden = !configLocked;
  byId("permissions").hidden = !networkDenied && !configLocked;
}

// Runs one settings action; "Saved." goes to outcomeId (when given) named after the action, an
// error to errorId. The outcome of the last action is cleared when a new one starts.
async function settingsAction(label, path, params, outcomeId, errorId) {
  if (outcomeId) setText(outcomeId, "");
  showError(errorId, "");
  const result = await request(path, { post: true, params });
  const good = result.reached && result.body.ok === true;
  if (outcomeId) setText(outcomeId, good ? label + ": " + t("saved") : "");
  showError(errorId, good ? "" : result.reached ? label + " — " + errorText(result) : label + " — " + t("not_sent"));
  readPermissions();
  refreshPanelState();
  return good;
}

// Wires the interface choice, the introduction and the "Allow" button, and reads the permissions once.
export function startSettingsView() {
  onPanelState(fillInterfaces);
  const select = byId("iface");
  select.addEventListener("change", async () => {
    select.dataset.pending = "1";
    await settingsAction(t("iface_label"), "/api/panel/set_interface", { name: select.value }, "settings-outcome",
      "settings-error");
    delete select.dataset.pending;
  });
  byId("intro-done").addEventListener("click", () =>
    settingsAction(t("intro_done"), "/api/panel/first_run_done", null, null, "intro-error"));
  byId("perm-allow").addEventListener("click", async () => {
    const button = byId("perm-allow");
    button.disabled = true;
    const result = await request("/api/panel/grant_config", { post: true });
    button.disabled = false;
    if (!result.reached) return;
    if (result.body.ok === true) {
      setText("perm-outcome", t("perm_granted"));
      showError("perm-error", "");
    } else {
      setText("perm-outcome", "");
      showError("perm-error", errorText(result));
    }
    readPermissions();
  });
  readPermissions();
}
