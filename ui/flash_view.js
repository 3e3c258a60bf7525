// Card flashing: pick or name an image and see what it holds, list the cards, write a whole card or
// update its STAGEBOX volume, update or reboot a running box. One job at a time; its status is read
// every 500 ms while it runs, and the last outcome stays until the next job starts.
import { request, errorText, Poller } from "./api.js";
import { onPanelState } from "./boxes_view.js";
import { confirmAction } from "./confirm.js";
import { onTrust, updateKeyNotice } from "./modules_view.js";
import { t } from "./strings.js";
import { byId, el, fillList, setText, showError, num, str } from "./dom.js";

const BASE = "/api/panel/flash/";
const JOB_POLL_MS = 500;
let poller = null;
let disks = [];
let lastStatus = null;
let boxesKey = null;
// The installation holds no box update key (the modules status says so from the page's first read).
let noUpdateKey = false;

function showNotice() {
  const job = (lastStatus && lastStatus.job) || {};
  setText("flash-notice", job.running ? "" : updateKeyNotice(job.error) || (noUpdateKey ? t("modules_no_update_key") : ""));
}

// "64.0 MiB" style size of a byte count.
export function sizeText(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return t("unknown");
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return (unit === 0 ? String(value) : value.toFixed(1)) + " " + units[unit];
}

function kindWord(kind) {
  return typeof kind === "string" && kind !== "" ? t("flash_kind_" + kind) : t("flash_kind_none");
}

// The outcome word of a finished job in words, the word itself when it has none.
function messageText(message) {
  const key = "flash_msg_" + message;
  const text = t(key);
  return text === key ? str(message) : text;
}

function jobLine(job) {
  if (job.running === true) return t("running") + ": " + kindWord(job.kind) + (job.stage ? " — " + job.stage : "");
  if (!job.kind) return t("idle");
  if (job.error) return t("failed") + ": " + kindWord(job.kind);
  return t("done") + ": " + kindWord(job.kind);
}

function renderStatus(s) {
  lastStatus = s;
  const job = s.job || {};
  setText("flash-job", jobLine(job));
  const progress = byId("flash-progress");
  const total = typeof job.total === "number" ? job.total : 0;
  // A job that ended well did all of its last stage; the last report may come from before its end.
  const finished = job.running !== true && job.kind && !job.error;
  const done = finished ? total : typeof job.done === "number" ? job.done : 0;
  const pct = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : job.running ? 0 : job.kind ? 100 : 0;
  progress.value = pct;
  const amounts = total > 0 ? sizeText(done) + " / " + sizeText(total) + ", " + pct + " %" : pct + " %";
  progress.setAttribute("aria-valuetext", amounts);
  const rows = [];
  if (job.kind) {
    rows.push([t("stage"), str(job.stage), "stage"]);
    rows.push([t("flash_progress"), amounts, "progress"]);
    if (!job.running) rows.push([t("flash_outcome"), job.error ? str(job.error) : messageText(job.message), "outcome"]);
    if (!job.running && job.written > 0) rows.push([t("flash_written"), num(job.written), "written"]);
  }
  fillList(byId("flash-job-list"), rows);
  byId("flash-job-list").dataset.failed = job.error ? "1" : "0";
  showNotice();
  const image = s.image;
  fillList(byId("flash-image-list"), image && typeof image === "object" ? [
    [t("flash_file"), str(image.name), "name"],
    [t("flash_release"), str(image.release), "release"],
    [t("flash_files"), num(image.files), "files"],
    [t("flash_signed"), image.signed === true ? t("yes") : t("no"), "signed"],
    [t("flash_size"), sizeText(image.bytes), "bytes"],
  ] : [[t("flash_image"), t("flash_no_image"), "none"]]);
  const busy = job.running === true;
  for (const id of ["flash-pick", "flash-use"]) byId(id).disabled = busy;
  const noImage = !image;
  for (const button of document.querySelectorAll("#flash-disks button, #flash-box-update"))
    button.disabled = busy || noImage || button.dataset.needsVolume === "1";
  byId("flash-box-reboot").disabled = busy;
  document.body.dataset.flashState = busy ? "running" : job.kind ? (job.error ? "failed" : "done") : "idle";
  document.body.dataset.flashMessage = typeof job.message === "string" ? job.message : "";
}

async function readStatus() {
  const result = await request(BASE + "status");
  if (!result.reached) return { good: false, ms: result.ms };
  if (result.body.ok !== true) {
    showError("flash-error", errorText(result));
    return { good: false, ms: result.ms, again: false };
  }
  renderStatus(result.body);
  return { good: true, ms: result.ms, again: result.body.job && result.body.job.running === true };
}

// Starts a job; a busy answer names the job that runs.
async function startJob(route, params) {
  showError("flash-error", "");
  const result = await request(BASE + route, { post: true, params });
  if (!result.reached) {
    showError("flash-error", t("not_sent"));
  } else if (result.body.ok !== true) {
    let text = errorText(result);
    if (result.http === 409 && result.body.error === "busy") {
      const now = await request(BASE + "status");
      if (now.reached && now.body.ok === true) {
        renderStatus(now.body);
        text = t("flash_busy") + ": " + jobLine(now.body.job || {});
      }
    }
    showError("flash-error", text);
  }
  poller.start();
}

function diskText(disk) {
  return str(disk.name) + " (" + sizeText(disk.size) + ", " + str(disk.id) + ")";
}

function renderDisks() {
  const list = byId("flash-disks");
  list.replaceChildren(...disks.map((disk, index) => {
    const name = diskText(disk);
    const full = el("button", { type: "button", textContent: t("flash_write_full"), "aria-label": t("flash_write_full") + ": " + name });
    const update = el("button", { type: "button", textContent: t("flash_write_update"), "aria-label": t("flash_write_update") + ": " + name });
    if (disk.stagebox !== true) update.dataset.needsVolume = "1";
    full.addEventListener("click", () => writeDisk(index, "full"));
    update.addEventListener("click", () => writeDisk(index, "update"));
    return el("li", {},
      el("span", { className: "disk-name", textContent: name + " · " + (disk.stagebox === true ? t("flash_has_volume") : t("flash_no_volume")) }),
      el("span", { className: "actions" }, full, update));
  }));
  setText("flash-disks-empty", disks.length ? "" : t("flash_no_disks"));
  if (lastStatus) renderStatus(lastStatus);
}

async function readDisks() {
  const button = byId("flash-disks-read");
  button.disabled = true;
  const result = await request(BASE + "targets");
  button.disabled = false;
  if (!result.reached) return;
  if (result.body.ok !== true) {
    showError("flash-error", errorText(result));
    return;
  }
  disks = Array.isArray(result.body.disks) ? result.body.disks : [];
  renderDisks();
  document.body.dataset.flashDisks = String(disks.length);
}

function imageName() {
  const image = lastStatus && lastStatus.image;
  return image ? str(image.release) + " (" + str(image.name) + ")" : t("unknown");
}

async function writeDisk(index, mode) {
  const disk = disks[index];
  if (!disk) return;
  const text = (mode === "full" ? t("flash_confirm_full") : t("flash_confirm_update"))
    .replace("{card}", diskText(disk)).replace("{image}", imageName());
  if (!(await confirmAction(mode === "full" ? t("flash_write_full") : t("flash_write_update"), text, t("flash_confirm_ok"))))
    return;
  await startJob("write", { target: "disk", disk: disk.id, mode });
}

function boxAddress() {
  return byId("flash-box").value.trim();
}

function fillBoxes(state) {
  const boxes = Array.isArray(state.boxes) ? state.boxes : [];
  const entries = boxes.filter((b) => typeof b.ip === "string" && b.ip !== "").map((b) => [b.ip, str(b.node_id) + " (" + b.ip + ")"]);
  const key = JSON.stringify(entries);
  if (key === boxesKey) return;
  boxesKey = key;
  const list = byId("flash-box-list");
  list.replaceChildren(...entries.map(([ip, label]) => el("option", { value: ip, label })));
  const input = byId("flash-box");
  if (input.value === "" && entries.length && document.activeElement !== input) input.value = entries[0][0];
}

// Wires the section and reads the job's status once (and on while a job runs).
export function startFlashView() {
  onTrust((trust) => {
    noUpdateKey = trust.update_key === false;
    showNotice();
  });
  poller = new Poller(readStatus, JOB_POLL_MS, 8000);
  byId("flash-pick").addEventListener("click", () => startJob("pick", null));
  byId("flash-use").addEventListener("click", () => {
    const path = byId("flash-path").value.trim();
    if (path === "") {
      showError("flash-error", t("flash_need_path"));
      byId("flash-path").focus();
      return;
    }
    startJob("use", { path });
  });
  byId("flash-disks-read").addEventListener("click", readDisks);
  byId("flash-box-update").addEventListener("click", async () => {
    const ip = boxAddress();
    const text = t("flash_confirm_box").replace("{box}", ip || t("unknown")).replace("{image}", imageName());
    if (await confirmAction(t("flash_box_update"), text, t("flash_confirm_ok"))) startJob("write", { target: "box", ip });
  });
  byId("flash-box-reboot").addEventListener("click", async () => {
    const ip = boxAddress();
    if (await confirmAction(t("flash_box_reboot"), t("flash_confirm_reboot").replace("{box}", ip || t("unknown")), t("reboot_confirm")))
      startJob("reboot", { ip });
  });
  onPanelState(fillBoxes);
  poller.start();
  readDisks();
}
