// The summary line and the driver and stagebox sections, from /api/status every second. A value
// with no live source (driver or box offline) reads "unknown", never the document's fallback.
import { request, Poller } from "./api.js";
import { t } from "./strings.js";
import { byId, fillList, setText, num, str } from "./dom.js";

// A status read that takes longer is given up and asked again; the page then says the panel is
// not reachable well within 3 s of it stalling.
const STATUS_DEADLINE_MS = 2000;
const STATUS_RETRY_MAX_MS = 2000;

let lastStatus = null;
const statusListeners = [];

// Calls listener(status) with the document of every good status read, at once with the last one
// when there was one.
export function onStatus(listener) {
  statusListeners.push(listener);
  if (lastStatus) listener(lastStatus);
}

function onlineWord(online) {
  return online ? t("online") : t("offline");
}

// The value when its source is live, else "unknown".
function live(online, text) {
  return online ? text : t("unknown");
}

function renderSummary() {
  const d = lastStatus.driver || {};
  const s = lastStatus.stagebox || {};
  setText("summary", [
    t("summary_driver") + ": " + onlineWord(d.online === true) + ", " + live(d.online === true, str(d.device_name)),
    t("summary_box") + ": " + onlineWord(s.online === true) + ", " + str(s.stability_rating),
    t("summary_client") + ": " + str((lastStatus.host || {}).active_client),
  ].join(" · "));
}

function renderDriver(d) {
  const on = d.online === true;
  fillList(byId("driver-list"), [
    [t("state"), onlineWord(on), "online"],
    [t("device"), live(on, str(d.device_name)), "device"],
    [t("clock_source"), live(on, str(d.clock_source)), "clock"],
    [t("sample_rate"), live(on, num(d.sample_rate) + " Hz"), "rate"],
    [t("buffer"), live(on, num(d.buffer_size) + " " + t("frames")), "buffer"],
    [t("channels"), live(on, num(d.channels)), "channels"],
    [t("ptp"), live(on, d.ptp_synced === true ? t("ptp_synced") : t("ptp_unsynced")), "ptp"],
    [t("drift"), live(on, num(d.ptp_drift_ppb, 1) + " ppb"), "drift"],
    [t("tx_packets"), live(on, num(d.tx_packets) + " " + t("packets_unit")), "tx"],
    [t("rx_count"), live(on, num(d.rx_packets)), "rx"],
    [t("faults"), live(on, num(d.underruns) + " / " + num(d.overruns) + " / " + num(d.send_errors)), "faults"],
  ]);
  document.body.dataset.driverOnline = on ? "1" : "0";
}

function ptpLockWord(state) {
  return state === 0 ? t("ptp_unlocked") : typeof state === "number" ? t("ptp_locked") + " (" + state + ")" : t("unknown");
}

function renderStagebox(s) {
  const on = s.online === true;
  // Only the telemetry answer carries the box's figures; a health answer alone leaves them unknown.
  const figures = on && typeof s.audio_device === "string" && s.audio_device !== "";
  const temp = typeof s.cpu_temp_c === "number" && s.cpu_temp_c >= 0 ? num(s.cpu_temp_c, 1) + " °C" : t("unknown");
  const duplex = s.link_duplex === 1 ? t("duplex_full") : s.link_duplex === 0 ? t("duplex_half") : t("unknown");
  const rtl = s.model_rtl_known === true && typeof s.model_rtl_ms === "number" ? num(s.model_rtl_ms, 2) + " ms" : t("unknown");
  const rows = [
    [t("state"), onlineWord(on), "online"],
    [t("address"), str(s.ip), "ip"],
    [t("node"), live(on, str(s.node_id)), "node"],
    [t("rating"), str(s.stability_rating), "rating"],
    [t("cpu"), live(figures, num(s.cpu_load, 1) + " % / " + temp), "cpu"],
    [t("xruns"), live(figures, num(s.alsa_xruns)), "xruns"],
    [t("link"), live(figures, num(s.network_speed_mbps) + " Mbit/s, " + duplex), "link"],
    [t("latency_mode"), live(figures, str(s.latency_mode)), "mode"],
    [t("rtl"), live(on, rtl), "rtl"],
  ];
  // Behind a rating short of "Verified": the figures the rating was judged by.
  if (figures && typeof s.stability_rating === "string" && !s.stability_rating.startsWith("Verified")) {
    rows.push([t("read_errors"), num(s.read_errors), "read_errors"]);
    rows.push([t("crc_errors"), num(s.hw_crc_errors), "crc"]);
    rows.push([t("link_flaps"), num(s.link_flaps), "flaps"]);
    rows.push([t("ptp_lock"), ptpLockWord(s.ptp_lock_state), "ptp_lock"]);
    rows.push([t("ptp_offset"), num(s.ptp_offset_ns) + " ns", "ptp_offset"]);
  }
  fillList(byId("stagebox-list"), rows);
  document.body.dataset.boxOnline = on ? "1" : "0";
}

async function poll() {
  const result = await request("/api/status", { deadlineMs: STATUS_DEADLINE_MS });
  if (!result.reached || result.body.ok !== true) return { good: false, ms: result.ms };
  lastStatus = result.body;
  renderDriver(lastStatus.driver || {});
  renderStagebox(lastStatus.stagebox || {});
  renderSummary();
  for (const listener of statusListeners) listener(lastStatus);
  if (!document.body.dataset.driverFilled) document.body.dataset.driverFilledMs = String(Math.round(performance.now()));
  document.body.dataset.driverFilled = "1";
  return { good: true, ms: result.ms };
}

// Starts the status poll that fills the summary, driver and stagebox sections.
export function startStatusView() {
  new Poller(poll, 1000, STATUS_RETRY_MAX_MS).start();
}
