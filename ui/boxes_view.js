// The boxes section from /api/panel/state every 3 s (each call probes every box), with the box
// actions: use this box, latency mode, sample rate, reset depth and reboot behind a confirmation.
import { request, errorText, Poller } from "./api.js";
import { t } from "./strings.js";
import { byId, el, fillList, setText, showError, str } from "./dom.js";

// A rate's position in this table is its bit in a box's supported_rate_mask.
const RATES = [44100, 48000, 88200, 96000, 176400, 192000];

const stateListeners = [];
const cards = new Map();
let poller = null;
let afterSettingsAction = () => {};
let rebootNode = null;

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

// Runs one box action and shows its outcome on the box's card.
async function boxAction(card, path, params, doneText) {
  const result = await request(path, { post: true, params });
  if (!result.reached) return;
  if (result.body.ok === true) {
    showError(card.errorId, "");
    setText(card.outcomeId, doneText);
    refreshPanelState();
  } else {
    setText(card.outcomeId, "");
    showError(card.errorId, errorText(result));
  }
  return result;
}

function makeCard(node) {
  const index = cards.size;
  const base = "box-" + index;
  const card = { node, errorId: base + "-error", outcomeId: base + "-outcome", mask: -1 };
  const heading = el("h3", { id: base + "-h" });
  const list = el("dl");
  const useButton = el("button", { type: "button", textContent: t("use_box") });
  const modeSelect = el("select", { id: base + "-mode" },
    el("option", { value: "low", textContent: t("mode_low") }),
    el("option", { value: "reserve", textContent: t("mode_reserve") }));
  const modeLabel = el("label", { htmlFor: base + "-mode" });
  const rateSelect = el("select", { id: base + "-rate" });
  const rateLabel = el("label", { htmlFor: base + "-rate" });
  const resetButton = el("button", { type: "button", textContent: t("reset_depth") });
  const rebootButton = el("button", { type: "button", textContent: t("reboot") });
  const root = el("article", { className: "box", "aria-labelledby": base + "-h" },
    heading, list,
    el("div", { className: "actions" }, useButton, resetButton, rebootButton),
    el("div", { className: "field" }, modeLabel, modeSelect),
    el("div", { className: "field" }, rateLabel, rateSelect),
    el("p", { id: card.outcomeId, "aria-live": "polite" }),
    el("p", { id: card.errorId, className: "error", role: "alert" }));
  Object.assign(card, { root, heading, list, useButton, modeSelect, modeLabel, rateSelect, rateLabel });

  useButton.addEventListener("click", async () => {
    const result = await boxAction(card, "/api/panel/set_box", { node: card.node }, t("saved"));
    if (result) afterSettingsAction();
  });
  modeSelect.addEventListener("change", () =>
    boxAction(card, "/api/panel/set_mode", { node: card.node, mode: modeSelect.value }, t("sent")));
  rateSelect.addEventListener("change", () =>
    boxAction(card, "/api/panel/set_rate", { node: card.node, rate: rateSelect.value }, t("sent")));
  resetButton.addEventListener("click", () => boxAction(card, "/api/panel/reset_depth", { node: card.node }, t("sent")));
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
    card.rateSelect.replaceChildren(
      ...RATES.filter((_, bit) => (mask >> bit) & 1).map((rate) => el("option", { value: String(rate), textContent: rate + " Hz" })));
  }
  if (document.activeElement !== card.rateSelect) card.rateSelect.value = String(box.sample_rate);
}

function renderCard(card, box) {
  const name = str(box.node_id);
  setText(card.heading.id, name);
  card.modeLabel.textContent = t("mode_label") + " " + name;
  card.rateLabel.textContent = t("rate_label") + " " + name;
  card.useButton.setAttribute("aria-label", t("use_box") + ": " + name);
  fillList(card.list, [
    [t("address"), str(box.ip), "ip"],
    [t("state"), box.online === true ? t("online") : t("offline"), "online"],
    [t("version"), str(box.version_verdict) + (box.build_stamp ? " — " + box.build_stamp : ""), "version"],
    [t("passport"), passportText(box.card_passport), "passport"],
    [t("channels"), box.channels_in + " / " + box.channels_out, "channels"],
    [t("owner"), ownerText(box), "owner"],
    [t("selected"), box.selected === true ? t("yes") : t("no"), "selected"],
  ]);
  card.root.dataset.online = box.online === true ? "1" : "0";
  card.useButton.disabled = box.selected === true;
  if (document.activeElement !== card.modeSelect && (box.latency_mode === "low" || box.latency_mode === "reserve"))
    card.modeSelect.value = box.latency_mode;
  fillRates(card, box);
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
    if (byId("reboot-force").checked) params.force = "1";
    await boxAction(card, "/api/panel/reboot_box", params, t("rebooting"));
  });
}

// Starts the boxes poll; onSettingsAction runs after the box choice was changed.
export function startBoxesView(onSettingsAction) {
  afterSettingsAction = onSettingsAction;
  setUpRebootDialog();
  poller = new Poller(poll, 3000);
  poller.start();
}
