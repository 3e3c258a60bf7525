// The boxes section from /api/panel/state every 3 s (each call probes every box), with the box
// actions: use this box, latency mode, sample rate, reset depth and reboot behind a confirmation.
import { request, errorText, Poller } from "./api.js";
import { t } from "./strings.js";
import { byId, el, fillList, setText, showError, str } from "./dom.js";
import { confirmAction } from "./confirm.js";
import { onStatus } from "./status_view.js";

// A rate's position in this table is its bit in a box's supported_rate_mask.
const RATES = [44100, 48000, 88200, 96000, 176400, 192000];

const stateListeners = [];
const cards = new Map();
let poller = null;
let afterSettingsAction = () => {};
let rebootNode = null;
// The box the driver streams with and the depth its input playout holds for that stream (frames;
// null when unknown), from the status document.
let streamDepth = { ip: "", frames: null };

// Calls listener(stateDocument) after every good read of /api/panel/state.
export function onPanelState(listener) {
  stateListeners.push(listener);
}

// Reads the state again now (after an action changed it).
export function refreshPanelState() {
  if (poller) poller.kick();
}

function ownerText(box) {
  if (box.owner_is_me === true) return t("owner_me");
  if (typeof box.owner_ip === "string" && box.owner_ip !== "") return t("owner_other") + " (" + box.owner_ip + ")";
  return t("owner_none");
}

function passportText(p) {
  if (!p || typeof p !== "object") return t("unknown");
  const parts = [p.summary, p.profile, p.latency, p.runtime].filter((x) => typeof x === "string" && x !== "");
  return parts.length ? parts.join(" · ") : t("unknown");
}

// Shows an action's outcome on the card, named after the action. holds(box) tells whether it
// still holds: once a state read has shown it to, a later read that does not clears it.
function showOutcome(card, label, text, holds = null) {
  card.outcome = holds ? { holds, seen: false } : null;
  setText(card.outcomeId, text ? label + ": " + text : "");
}

function showCardError(card, label, text) {
  setText(card.errorId, text ? label + " — " + t("error") + ": " + text : "");
}

// Runs one box action and shows its outcome on the box's card, in place of any earlier one.
async function boxAction(card, label, path, params, doneText, holds = null) {
  showOutcome(card, label, "");
  showCardError(card, label, "");
  const result = await request(path, { post: true, params });
  if (!result.reached) {
    showCardError(card, label, t("not_sent"));
    return result;
  }
  if (result.body.ok === true) {
    showOutcome(card, label, doneText, holds);
    refreshPanelState();
  } else {
    showCardError(card, label, errorText(result));
  }
  return result;
}

// Asks for confirmation, then sends the select's value; on refusal the select shows the box's
// own value again.
async function applyChange(card, select, what, path, key, valueText) {
  const value = select.value;
  const name = card.node;
  if (value === "") return;
  const ok = await confirmAction(t("confirm_change_h"), t("confirm_change_text").replace("{what}", what)
    .replace("{box}", name).replace("{value}", valueText(value)), t("apply"));
  delete select.dataset.dirty;
  if (!ok) {
    card.revert();
    return;
  }
  await boxAction(card, what, path, { node: name, [key]: value }, t("sent"),
    (box) => String(key === "rate" ? box.sample_rate : box.latency_mode) === value);
}

function makeCard(node) {
  const index = cards.size;
  const base = "box-" + index;
  const card = { node, errorId: base + "-error", outcomeId: base + "-outcome", mask: -1, outcome: null, last: null };
  const heading = el("h3", { id: base + "-h" });
  const list = el("dl");
  const useButton = el("button", { type: "button", textContent: t("use_box") });
  const modeSelect = el("select", { id: base + "-mode" },
    el("option", { value: "", textContent: t("unknown"), hidden: true }),
    el("option", { value: "low", textContent: t("mode_low") }),
    el("option", { value: "reserve", textContent: t("mode_reserve") }));
  const modeLabel = el("label", { htmlFor: base + "-mode" });
  const modeApply = el("button", { type: "button", className: "apply-mode", textContent: t("apply_ellipsis") });
  const rateSelect = el("select", { id: base + "-rate" });
  const rateLabel = el("label", { htmlFor: base + "-rate" });
  const rateApply = el("button", { type: "button", className: "apply-rate", textContent: t("apply_ellipsis") });
  const resetButton = el("button", { type: "button", textContent: t("reset_depth") });
  const depth = el("span", { className: "depth", id: base + "-depth" });
  const rebootButton = el("button", { type: "button", textContent: t("reboot") });
  const root = el("article", { className: "box", "aria-labelledby": base + "-h" },
    heading, list,
    el("div", { className: "actions" }, useButton, resetButton, depth, rebootButton),
    el("div", { className: "field" }, modeLabel, modeSelect, modeApply),
    el("div", { className: "field" }, rateLabel, rateSelect, rateApply),
    el("p", { id: card.outcomeId, "aria-live": "polite" }),
    el("p", { id: card.errorId, className: "error", role: "alert" }));
  Object.assign(card, { root, heading, list, useButton, modeSelect, modeLabel, modeApply, rateSelect, rateLabel,
    rateApply, resetButton, depth, rebootButton });
  card.revert = () => {
    if (card.last) {
      delete modeSelect.dataset.dirty;
      delete rateSelect.dataset.dirty;
      renderCard(card, card.last);
    }
  };

  useButton.addEventListener("click", async () => {
    const result = await boxAction(card, t("use_box"), "/api/panel/set_box", { node: card.node }, t("saved"),
      (box) => box.selected === true);
    if (result.reached) afterSettingsAction();
  });
  // A change of mode or rate interrupts audio: the select only chooses, Apply… sends after a confirmation.
  for (const select of [modeSelect, rateSelect]) {
    select.addEventListener("change", () => {
      select.dataset.dirty = "1";
      showOutcome(card, "", "");
    });
  }
  modeApply.addEventListener("click", () =>
    applyChange(card, modeSelect, t("latency_mode"), "/api/panel/set_mode", "mode", (v) => v));
  rateApply.addEventListener("click", () =>
    applyChange(card, rateSelect, t("sample_rate"), "/api/panel/set_rate", "rate", (v) => v + " Hz"));
  resetButton.addEventListener("click", () =>
    boxAction(card, t("reset_depth"), "/api/panel/reset_depth", { node: card.node }, t("sent")));
  rebootButton.addEventListener("click", () => {
    rebootNode = card;
    byId("reboot-force").checked = false;
    // Escape closes the dialog without touching returnValue: clear the last answer first.
    byId("reboot-dialog").returnValue = "";
    setText("reboot-text", card.node + ": " + t("reboot_text"));
    byId("reboot-dialog").showModal();
  });
  return card;
}

function fillRates(card, box) {
  const mask = typeof box.supported_rate_mask === "number" ? box.supported_rate_mask : 0;
  if (card.mask !== mask) {
    card.mask = mask;
    card.rateSelect.replaceChildren(el("option", { value: "", textContent: t("unknown"), hidden: true }),
      ...RATES.filter((_, bit) => (mask >> bit) & 1).map((rate) => el("option", { value: String(rate), textContent: rate + " Hz" })));
  }
  const rate = box.online === true && RATES.includes(box.sample_rate) ? String(box.sample_rate) : "";
  if (!card.rateSelect.dataset.dirty) card.rateSelect.value = rate;
}

function renderCard(card, box) {
  const name = str(box.node_id);
  setText(card.heading.id, name);
  card.modeLabel.textContent = t("mode_label") + " " + name;
  card.rateLabel.textContent = t("rate_label") + " " + name;
  card.useButton.setAttribute("aria-label", t("use_box") + ": " + name);
  card.modeApply.setAttribute("aria-label", t("apply") + ": " + t("mode_label") + " " + name);
  card.rateApply.setAttribute("aria-label", t("apply") + ": " + t("rate_label") + " " + name);
  card.resetButton.setAttribute("aria-label", t("reset_depth") + ": " + name);
  card.rebootButton.setAttribute("aria-label", t("reboot") + " " + name);
  const online = box.online === true;
  fillList(card.list, [
    [t("address"), str(box.ip), "ip"],
    [t("state"), box.online === true ? t("online") : t("offline"), "online"],
    [t("version"), str(box.version_verdict) + (box.build_stamp ? " — " + box.build_stamp : ""), "version"],
    [t("passport"), passportText(box.card_passport), "passport"],
    [t("channels"), online ? box.channels_in + " / " + box.channels_out : t("unknown"), "channels"],
    [t("owner"), ownerText(box), "owner"],
    [t("selected"), box.selected === true ? t("yes") : t("no"), "selected"],
  ]);
  card.last = box;
  showDepth(card);
  card.root.dataset.online = online ? "1" : "0";
  card.useButton.disabled = box.selected === true;
  for (const control of [card.modeSelect, card.modeApply, card.rateSelect, card.rateApply, card.resetButton])
    control.disabled = !online;
  const mode = online && (box.latency_mode === "low" || box.latency_mode === "reserve") ? box.latency_mode : "";
  if (!card.modeSelect.dataset.dirty) card.modeSelect.value = mode;
  fillRates(card, box);
  if (card.outcome) {
    if (card.outcome.holds(box)) card.outcome.seen = true;
    else if (card.outcome.seen) showOutcome(card, "", "");
  }
}

function renderBoxes(boxes) {
  const container = byId("box-list");
  const seen = new Set();
  for (const box of boxes) {
    const node = typeof box.node_id === "string" ? box.node_id : "";
    seen.add(node);
    let card = cards.get(node);
    if (!card) {
      card = makeCard(node);
      cards.set(node, card);
      container.append(card.root);
    }
    renderCard(card, box);
  }
  for (const [node, card] of cards) {
    if (!seen.has(node)) {
      card.root.remove();
      cards.delete(node);
    }
  }
  setText("boxes-empty", boxes.length ? "" : t("boxes_empty"));
}

async function poll() {
  const result = await request("/api/panel/state");
  if (!result.reached) return { good: false, ms: result.ms };
  if (result.body.ok !== true) {
    showError("boxes-error", errorText(result));
    return { good: false, ms: result.ms };
  }
  showError("boxes-error", "");
  renderBoxes(Array.isArray(result.body.boxes) ? result.body.boxes : []);
  for (const listener of stateListeners) listener(result.body);
  document.body.dataset.boxesFilled = "1";
  return { good: true, ms: result.ms };
}

function setUpRebootDialog() {
  const dialog = byId("reboot-dialog");
  dialog.addEventListener("close", async () => {
    const card = rebootNode;
    rebootNode = null;
    if (dialog.returnValue !== "confirm" || !card) return;
    const params = { node: card.node };
    const forced = byId("reboot-force").checked;
    if (forced) params.force = "1";
    const result = await boxAction(card, t("reboot_h_short"), "/api/panel/reboot_box", params, t("rebooting"));
    // A box refuses while it streams; say how to reboot it anyway.
    if (result.reached && result.body.ok !== true && !forced)
      showCardError(card, t("reboot_h_short"), errorText(result) + ". " + t("reboot_refused_hint"));
  });
}

// Beside "Reset depth": the jitter-buffer depth of the box's stream on this computer, known only
// for the box the driver streams with.
function showDepth(card) {
  const ip = card.last && typeof card.last.ip === "string" ? card.last.ip : "";
  const frames = ip !== "" && ip === streamDepth.ip ? streamDepth.frames : null;
  card.depth.textContent = t("jitter_buffer") + ": " + (frames === null ? t("unknown") : frames + " " + t("frames"));
}

function takeStreamDepth(status) {
  const s = status.stagebox || {};
  streamDepth = { ip: typeof s.ip === "string" ? s.ip : "",
    frames: s.online === true && Number.isInteger(s.playout_depth_frames) ? s.playout_depth_frames : null };
  for (const card of cards.values()) showDepth(card);
}

// Starts the boxes poll; onSettingsAction runs after the box choice was changed.
export function startBoxesView(onSettingsAction) {
  afterSettingsAction = onSettingsAction;
  onStatus(takeStreamDepth);
  setUpRebootDialog();
  poller = new Poller(poll, 3000);
  poller.start();
}
