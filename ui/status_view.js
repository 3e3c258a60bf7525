// The summary line and the driver and stagebox sections, from /api/status every second.
import { request, Poller } from "./api.js";
import { t } from "./strings.js";
import { byId, fillList, setText, num, str } from "./dom.js";

let lastStatus = null;

function onlineWord(online) {
  return online ? t("online") : t("offline");
}

function renderSummary() {
  const d = lastStatus.driver || {};
  const s = lastStatus.stagebox || {};
  setText("summary", [
    t("summary_driver") + ": " + onlineWord(d.online === true) + ", " + str(d.device_name),
    t("summary_box") + ": " + onlineWord(s.online === true) + ", " + str(s.stability_rating),
    t("summary_client") + ": " + str((lastStatus.host || {}).active_client),
  ].join(" · "));
}

function renderDriver(d) {
  fillList(byId("driver-list"), [
    [t("state"), onlineWord(d.online === true), "online"],
    [t("device"), str(d.device_name), "device"],
    [t("clock_source"), str(d.clock_source), "clock"],
    [t("sample_rate"), num(d.sample_rate) + " Hz", "rate"],
    [t("buffer"), num(d.buffer_size), "buffer"],
    [t("channels"), num(d.channels), "channels"],
    [t("ptp"), d.ptp_synced === true ? t("ptp_synced") : t("ptp_unsynced"), "ptp"],
    [t("drift"), num(d.ptp_drift_ppb, 1) + " ppb", "drift"],
    [t("packets"), num(d.tx_packets) + " / " + num(d.rx_packets), "packets"],
    [t("faults"), num(d.underruns) + " / " + num(d.overruns) + " / " + num(d.send_errors), "faults"],
  ]);
}

function renderStagebox(s) {
  const temp = typeof s.cpu_temp_c === "number" && s.cpu_temp_c >= 0 ? num(s.cpu_temp_c, 1) + " °C" : t("unknown");
  const duplex = s.link_duplex === 1 ? t("duplex_full") : s.link_duplex === 0 ? t("duplex_half") : t("unknown");
  const rtl = s.model_rtl_known === true && typeof s.model_rtl_ms === "number" ? num(s.model_rtl_ms, 2) + " ms" : t("unknown");
  fillList(byId("stagebox-list"), [
    [t("state"), onlineWord(s.online === true), "online"],
    [t("address"), str(s.ip), "ip"],
    [t("node"), str(s.node_id), "node"],
    [t("rating"), str(s.stability_rating), "rating"],
    [t("cpu"), num(s.cpu_load, 1) + " % / " + temp, "cpu"],
    [t("xruns"), num(s.alsa_xruns), "xruns"],
    [t("link"), num(s.network_speed_mbps) + " Mbit/s, " + duplex, "link"],
    [t("latency_mode"), str(s.latency_mode), "mode"],
    [t("rtl"), rtl, "rtl"],
  ]);
}

async function poll() {
  const result = await request("/api/status");
  if (!result.reached || result.body.ok !== true) return { good: false, ms: result.ms };
  lastStatus = result.body;
  renderDriver(lastStatus.driver || {});
  renderStagebox(lastStatus.stagebox || {});
  renderSummary();
  if (!document.body.dataset.driverFilled) document.body.dataset.driverFilledMs = String(Math.round(performance.now()));
  document.body.dataset.driverFilled = "1";
  return { good: true, ms: result.ms };
}

// Starts the status poll that fills the summary, driver and stagebox sections.
export function startStatusView() {
  new Poller(poll, 1000).start();
}
