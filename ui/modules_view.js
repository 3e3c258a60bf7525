// Module management: volumes and the chosen folder, scan, the packages found with their signer,
// version and plan, install; the mixer's and every box's modules with their state words and the
// actions configure, roll back, remove, enable and disable. One job at a time, read every 500 ms
// while it runs.
import { request, errorText, Poller } from "./api.js";
import { confirmAction } from "./confirm.js";
import { t } from "./strings.js";
import { byId, el, fillList, setText, showError, str } from "./dom.js";

const BASE = "/api/panel/modules/";
const JOB_POLL_MS = 500;
// The verifier's and the ssh side's own words when the installation lacks its trust files.
const NO_SIGNERS_TEXT = "нет списка подписантов";
const NO_UPDATE_KEY_TEXT = "нет ключа обновления";

let poller = null;
let lastStatus = null;
let configTarget = null;

function noticeFor(text) {
  if (typeof text !== "string") return "";
  if (text.includes(NO_SIGNERS_TEXT)) return t("modules_no_signers");
  if (text.includes(NO_UPDATE_KEY_TEXT)) return t("modules_no_update_key");
  return "";
}

// Texts of the status that say the installation lacks a trust file: shown once, as a notice.
function collectNotices(s) {
  const notices = new Set();
  const texts = [(s.job || {}).error];
  for (const p of s.packages || []) texts.push(p.error);
  for (const b of s.boxes || []) texts.push(b.detail);
  for (const text of texts) {
    const notice = noticeFor(text);
    if (notice) notices.add(notice);
  }
  return [...notices];
}

// Shown beside the flash section's failures too: a box update without the key fails the same way.
export function updateKeyNotice(text) {
  return typeof text === "string" && text.includes(NO_UPDATE_KEY_TEXT) ? t("modules_no_update_key") : "";
}

function planText(plan) {
  if (!plan || typeof plan !== "object") return t("unknown");
  const parts = Object.entries(plan).map(([target, word]) => (target === "mixer" ? t("modules_mixer") : target) + ": " + word);
  return parts.length ? parts.join(", ") : t("modules_plan_none");
}

function renderPackages(s) {
  const list = byId("modules-packages");
  const packages = Array.isArray(s.packages) ? s.packages : [];
  list.replaceChildren(...packages.map((p) => {
    const rows = el("dl");
    const refusedForTrust = noticeFor(p.error) !== "";
    fillList(rows, p.ok === true ? [
      [t("modules_module"), str(p.name) + " (" + str(p.id) + ")", "id"],
      [t("version"), str(p.version), "version"],
      [t("modules_signer"), str(p.signer), "signer"],
      [t("modules_plan"), planText(p.plan), "plan"],
    ] : [
      [t("modules_verdict"), refusedForTrust ? t("modules_unchecked") : t("modules_refused") + ": " + str(p.error), "error"],
      [t("modules_plan"), planText(p.plan), "plan"],
    ]);
    return el("li", { className: "package" }, el("strong", { textContent: str(p.file) }), rows);
  }));
  setText("modules-packages-empty", s.mount ? (packages.length ? "" : t("modules_no_packages")) : t("modules_not_scanned"));
  byId("modules-install").disabled = (s.job || {}).running === true || !packages.some((p) => p.ok === true);
}

function moduleRow(m, target, ip) {
  const label = str(m.name || m.id) + " " + str(m.version);
  const where = target === "mixer" ? t("modules_mixer") : ip;
  const reason = typeof m.reason === "string" && m.reason !== "" ? " (" + m.reason + ")" : "";
  const previous = typeof m.previous_version === "string" && m.previous_version !== "" ? " · " + t("modules_previous") + " " + m.previous_version : "";
  const actions = el("span", { className: "actions" });
  const add = (key, handler, disabled = false) => {
    const button = el("button", { type: "button", textContent: t(key), "aria-label": t(key) + ": " + m.id + ", " + where });
    button.disabled = disabled || (lastStatus && (lastStatus.job || {}).running === true);
    button.addEventListener("click", handler);
    actions.append(button);
  };
  const params = { id: m.id, target, ...(target === "box" ? { ip } : {}) };
  add("modules_configure", () => openConfig(m, params, where));
  add("modules_rollback", () => moduleAction("rollback", params, m, where), !previous);
  add(m.enabled === true ? "modules_disable" : "modules_enable", () => moduleAction(m.enabled === true ? "disable" : "enable", params, m, where));
  add("modules_remove", () => moduleAction("remove", params, m, where));
  return el("li", { dataset: { module: m.id, target: target === "mixer" ? "mixer" : ip, state: str(m.state) } },
    el("span", { className: "module-name", textContent: label + " — " + str(m.state) + reason + previous }), actions);
}

function renderInstalled(s) {
  const mixer = s.mixer || {};
  const mixerModules = Array.isArray(mixer.modules) ? mixer.modules : [];
  const blocks = [];
  const mixerList = el("ul", { className: "plain" }, ...mixerModules.map((m) => moduleRow(m, "mixer", "")));
  blocks.push(el("h4", { textContent: t("modules_mixer") + (mixer.enabled === true ? "" : " — " + t("modules_mixer_off")) }),
    mixerModules.length ? mixerList : el("p", { textContent: t("modules_none_installed") }));
  for (const box of Array.isArray(s.boxes) ? s.boxes : []) {
    const modules = Array.isArray(box.modules) ? box.modules : [];
    const detail = typeof box.detail === "string" && box.detail !== "" && !noticeFor(box.detail) ? " (" + box.detail + ")" : "";
    blocks.push(el("h4", { textContent: t("modules_box") + " " + str(box.ip) + " — " + str(box.state) + detail }),
      modules.length ? el("ul", { className: "plain" }, ...modules.map((m) => moduleRow(m, "box", box.ip)))
        : el("p", { textContent: t("modules_none_installed") }));
  }
  byId("modules-installed").replaceChildren(...blocks);
}

function renderStatus(s) {
  lastStatus = s;
  const job = s.job || {};
  let line = t("idle");
  if (job.running === true) line = t("running") + ": " + str(job.kind) + (job.stage ? " — " + job.stage : "");
  else if (job.kind) line = (job.error ? t("failed") : t("done")) + ": " + str(job.kind) + " — " +
    (job.error ? str(job.error) : str(job.message));
  setText("modules-job", line);
  setText("modules-folder", t("modules_folder") + ": " + (s.mount ? s.mount : t("modules_none_chosen")));
  byId("modules-notices").replaceChildren(...collectNotices(s).map((text) => el("li", { textContent: text })));
  renderPackages(s);
  renderInstalled(s);
  for (const id of ["modules-pick", "modules-refresh", "modules-volumes-read"]) byId(id).disabled = job.running === true;
  document.body.dataset.modulesState = job.running === true ? "running" : job.kind ? (job.error ? "failed" : "done") : "idle";
  document.body.dataset.modulesKind = typeof job.kind === "string" ? job.kind : "";
}

async function readStatus() {
  const result = await request(BASE + "status");
  if (!result.reached) return { good: false, ms: result.ms };
  if (result.body.ok !== true) {
    showError("modules-error", errorText(result));
    return { good: false, ms: result.ms, again: false };
  }
  renderStatus(result.body);
  return { good: true, ms: result.ms, again: (result.body.job || {}).running === true };
}

async function startJob(route, params, body = null) {
  showError("modules-error", "");
  const result = await request(BASE + route, { post: true, params, body });
  if (!result.reached) showError("modules-error", t("not_sent"));
  else if (result.body.ok !== true) {
    let text = errorText(result);
    if (result.http === 409 && result.body.error === "busy" && lastStatus) text = t("flash_busy") + ": " + str((lastStatus.job || {}).kind);
    showError("modules-error", text);
  }
  poller.start();
  return result.reached && result.body.ok === true;
}

async function moduleAction(action, params, m, where) {
  if (action === "remove" || action === "rollback") {
    const text = t("modules_confirm_" + action).replace("{module}", str(m.name || m.id) + " " + str(m.version)).replace("{where}", where);
    if (!(await confirmAction(t("modules_" + action), text, t("modules_" + action)))) return;
  }
  startJob(action, params);
}

async function readVolumes() {
  const result = await request(BASE + "volumes");
  if (!result.reached) return;
  if (result.body.ok !== true) {
    showError("modules-error", errorText(result));
    return;
  }
  const volumes = Array.isArray(result.body.volumes) ? result.body.volumes : [];
  byId("modules-volumes").replaceChildren(...volumes.map((v) => {
    const name = str(v.name) + " (" + str(v.mount) + ")";
    const scan = el("button", { type: "button", textContent: t("modules_scan"), "aria-label": t("modules_scan") + ": " + name });
    scan.addEventListener("click", () => startJob("scan", { mount: v.mount }));
    return el("li", {}, el("span", { textContent: name + " · " + t("modules_packages_count").replace("{n}", String(v.packages)) }), scan);
  }));
  setText("modules-volumes-empty", volumes.length ? "" : t("modules_no_volumes"));
}

// The settings form: one field per member of the module's configuration, typed by its value.
function configField(key, value, index) {
  const id = "module-config-" + index;
  const label = el("label", { htmlFor: id, textContent: key });
  let input;
  if (typeof value === "boolean") input = el("input", { type: "checkbox", id, checked: value });
  else if (typeof value === "number") input = el("input", { type: "number", id, value: String(value), step: "any" });
  else if (typeof value === "string") input = el("input", { type: "text", id, value });
  else input = el("input", { type: "text", id, value: JSON.stringify(value) });
  input.dataset.key = key;
  input.dataset.kind = typeof value === "boolean" ? "bool" : typeof value === "number" ? "number" : typeof value === "string" ? "text" : "json";
  return el("div", { className: "field" + (input.type === "checkbox" ? " check" : "") }, ...(input.type === "checkbox" ? [input, label] : [label, input]));
}

async function openConfig(m, params, where) {
  showError("modules-error", "");
  const result = await request(BASE + "config", { params });
  if (!result.reached) return;
  if (result.body.ok !== true) {
    showError("modules-error", errorText(result));
    return;
  }
  const config = result.body.config && typeof result.body.config === "object" ? result.body.config : {};
  configTarget = { params, config };
  setText("module-config-h", t("modules_configure") + ": " + str(m.name || m.id) + ", " + where);
  const fields = Object.entries(config).map(([key, value], i) => configField(key, value, i));
  if (Array.isArray(m.modes) && m.modes.length && !Object.prototype.hasOwnProperty.call(config, "mode")) {
    const select = el("select", { id: "module-config-mode" },
      ...m.modes.map((mode) => el("option", { value: str(mode.id), textContent: str(mode.label || mode.id) })));
    select.value = typeof m.default_mode === "string" ? m.default_mode : "";
    select.dataset.key = "mode";
    select.dataset.kind = "text";
    select.dataset.optional = "1";
    fields.push(el("div", { className: "field" }, el("label", { htmlFor: "module-config-mode", textContent: t("modules_mode") }), select));
  }
  byId("module-config-fields").replaceChildren(...fields);
  setText("module-config-empty", fields.length ? "" : t("modules_no_settings"));
  showError("module-config-error", "");
  byId("module-config-dialog").returnValue = "";
  byId("module-config-dialog").showModal();
}

// The configuration object the form holds; null (with the error shown) when a field does not read.
function formConfig() {
  const out = { ...configTarget.config };
  for (const input of byId("module-config-fields").querySelectorAll("[data-key]")) {
    const key = input.dataset.key;
    if (input.dataset.kind === "bool") out[key] = input.checked;
    else if (input.dataset.kind === "number") {
      const value = Number(input.value);
      if (input.value.trim() === "" || !Number.isFinite(value)) {
        showError("module-config-error", key + ": " + t("modules_bad_number"));
        return null;
      }
      out[key] = value;
    } else if (input.dataset.kind === "json") {
      try {
        out[key] = JSON.parse(input.value);
      } catch {
        showError("module-config-error", key + ": " + t("modules_bad_json"));
        return null;
      }
    } else out[key] = input.value;
  }
  return out;
}

function setUpConfigDialog() {
  const dialog = byId("module-config-dialog");
  byId("module-config-save").addEventListener("click", async (event) => {
    event.preventDefault();
    const config = formConfig();
    if (!config) return;
    dialog.close("saved");
    await startJob("config", configTarget.params, JSON.stringify(config));
  });
}

// Wires the section and reads the job's status once (and on while a job runs).
export function startModulesView() {
  poller = new Poller(readStatus, JOB_POLL_MS, 8000);
  setUpConfigDialog();
  byId("modules-pick").addEventListener("click", () => startJob("pick", null));
  byId("modules-refresh").addEventListener("click", () => startJob("refresh", null));
  byId("modules-volumes-read").addEventListener("click", readVolumes);
  byId("modules-install").addEventListener("click", async () => {
    const packages = (lastStatus && lastStatus.packages || []).filter((p) => p.ok === true);
    const text = t("modules_confirm_install").replace("{list}",
      packages.map((p) => str(p.id) + " " + str(p.version) + " → " + planText(p.plan)).join("; "));
    if (await confirmAction(t("modules_install"), text, t("modules_install"))) startJob("install", null);
  });
  poller.start();
  readVolumes();
}
