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

const trustListeners = [];

// Calls listener(trust) with the status's trust object ({signers, update_key}) after every read.
export function onTrust(listener) {
  trustListeners.push(listener);
}

// The notices of a missing trust file: from the status's trust object, which holds from the page's
// first read, and from any text of the status that a missing file caused.
function collectNotices(s) {
  const notices = new Set();
  const trust = s.trust && typeof s.trust === "object" ? s.trust : {};
  if (trust.signers === false) notices.add(t("modules_no_signers"));
  if (trust.update_key === false) notices.add(t("modules_no_update_key"));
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
  for (const listener of trustListeners) listener(s.trust && typeof s.trust === "object" ? s.trust : {});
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

// The settings the module's version declares ({properties: {name: {type, title, default, minimum,
// maximum, enum, maxLength, multipleOf}}}); null when the status knows none for it.
function settingsSchema(m) {
  const schema = m.settings_schema;
  return schema && typeof schema === "object" && schema.properties && typeof schema.properties === "object" &&
    !Array.isArray(schema.properties) ? schema : null;
}

const isNumber = (v) => typeof v === "number" && Number.isFinite(v);

function rangeText(prop) {
  const min = isNumber(prop.minimum) ? String(prop.minimum) : "";
  const max = isNumber(prop.maximum) ? String(prop.maximum) : "";
  return min || max ? " (" + (min || "…") + " … " + (max || "…") + ")" : "";
}

// One field of the form: its input, labelled; kind tells formConfig how to read it back.
function fieldOf(key, labelText, input, kind, description) {
  input.dataset.key = key;
  input.dataset.kind = kind;
  const label = el("label", { htmlFor: input.id, textContent: labelText });
  const hint = description ? el("span", { className: "hint", id: input.id + "-hint", textContent: description }) : null;
  if (hint) input.setAttribute("aria-describedby", hint.id);
  const parts = input.type === "checkbox" ? [input, label] : [label, input];
  return el("div", { className: "field" + (input.type === "checkbox" ? " check" : "") }, ...parts, ...(hint ? [hint] : []));
}

// A field built from the schema's property: its type, limits and default; the current value when
// the configuration has one.
function schemaField(key, prop, config, index) {
  const id = "module-config-" + index;
  const p = prop && typeof prop === "object" ? prop : {};
  const has = Object.prototype.hasOwnProperty.call(config, key);
  const value = has ? config[key] : p.default;
  const title = typeof p.title === "string" && p.title !== "" ? p.title : key;
  const description = typeof p.description === "string" ? p.description : "";
  if (Array.isArray(p.enum) && p.enum.length) {
    const select = el("select", { id }, ...p.enum.map((v, i) => el("option", { value: String(i), textContent: String(v) })));
    const at = p.enum.findIndex((v) => v === value);
    select.value = at >= 0 ? String(at) : "";
    const field = fieldOf(key, title, select, "enum", description);
    select.enumValues = p.enum;
    return field;
  }
  if (p.type === "boolean") return fieldOf(key, title, el("input", { type: "checkbox", id, checked: value === true }), "bool", description);
  if (p.type === "number" || p.type === "integer") {
    const input = el("input", { type: "number", id, value: isNumber(value) ? String(value) : "" });
    if (isNumber(p.minimum)) input.min = String(p.minimum);
    if (isNumber(p.maximum)) input.max = String(p.maximum);
    input.step = isNumber(p.multipleOf) ? String(p.multipleOf) : p.type === "integer" ? "1" : "any";
    return fieldOf(key, title + rangeText(p), input, p.type, description);
  }
  if (p.type === "string") {
    const input = el("input", { type: "text", id, value: typeof value === "string" ? value : "" });
    if (Number.isInteger(p.maxLength) && p.maxLength > 0) input.maxLength = p.maxLength;
    return fieldOf(key, title, input, "text", description);
  }
  return fieldOf(key, title, el("input", { type: "text", id, value: value === undefined ? "" : JSON.stringify(value) }), "json",
    description);
}

// Without a schema: one field per member of the current configuration, typed by its value.
function valueField(key, value, index) {
  const id = "module-config-" + index;
  if (typeof value === "boolean") return fieldOf(key, key, el("input", { type: "checkbox", id, checked: value }), "bool");
  if (typeof value === "number") return fieldOf(key, key, el("input", { type: "number", id, value: String(value), step: "any" }), "number");
  if (typeof value === "string") return fieldOf(key, key, el("input", { type: "text", id, value }), "text");
  return fieldOf(key, key, el("input", { type: "text", id, value: JSON.stringify(value) }), "json");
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
  setText("module-config-h", t("modules_settings_title").replace("{module}", str(m.name || m.id)).replace("{where}", where));
  const schema = settingsSchema(m);
  const fields = schema ? Object.entries(schema.properties).map(([key, prop], i) => schemaField(key, prop, config, i))
    : Object.entries(config).map(([key, value], i) => valueField(key, value, i));
  const hasMode = schema ? Object.prototype.hasOwnProperty.call(schema.properties, "mode")
    : Object.prototype.hasOwnProperty.call(config, "mode");
  if (Array.isArray(m.modes) && m.modes.length && !hasMode) {
    const select = el("select", { id: "module-config-mode" },
      ...m.modes.map((mode) => el("option", { value: str(mode.id), textContent: str(mode.label || mode.id) })));
    select.value = typeof config.mode === "string" ? config.mode : typeof m.default_mode === "string" ? m.default_mode : "";
    select.dataset.optional = "1";
    fields.push(fieldOf("mode", t("modules_mode"), select, "text"));
  }
  byId("module-config-fields").replaceChildren(...fields);
  byId("module-config-fields").dataset.source = schema ? "schema" : "values";
  setText("module-config-empty", fields.length ? (schema ? "" : t("modules_settings_from_values")) : t("modules_no_settings"));
  showError("module-config-error", "");
  byId("module-config-dialog").returnValue = "";
  byId("module-config-dialog").showModal();
}

// The number a field holds, checked against its limits; null (with the error shown) when it does not read.
function fieldNumber(input, key) {
  const value = Number(input.value);
  let problem = "";
  if (input.value.trim() === "" || !Number.isFinite(value)) problem = t("modules_bad_number");
  else if (input.dataset.kind === "integer" && !Number.isInteger(value)) problem = t("modules_bad_integer");
  else if ((input.min !== "" && value < Number(input.min)) || (input.max !== "" && value > Number(input.max)))
    problem = t("modules_out_of_range").replace("{min}", input.min || "…").replace("{max}", input.max || "…");
  if (problem) {
    showError("module-config-error", key + ": " + problem);
    return null;
  }
  return value;
}

// The configuration object the form holds (members the form does not show are kept); null (with
// the error shown) when a field does not read.
function formConfig() {
  const out = { ...configTarget.config };
  for (const input of byId("module-config-fields").querySelectorAll("[data-key]")) {
    const key = input.dataset.key;
    const kind = input.dataset.kind;
    if (kind === "bool") out[key] = input.checked;
    else if (kind === "enum") {
      if (input.value !== "") out[key] = input.enumValues[Number(input.value)];
    } else if (kind === "number" || kind === "integer") {
      const value = fieldNumber(input, key);
      if (value === null) return null;
      out[key] = value;
    } else if (kind === "json") {
      if (input.value.trim() === "") continue;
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
