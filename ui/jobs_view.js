// The measurement and self-test sections: start, stop, and the job's status every 500 ms while
// (and only while) it runs.
import { request, errorText, Poller } from "./api.js";
import { t } from "./strings.js";
import { byId, el, fillList, setText, showError, num, str } from "./dom.js";

const JOB_POLL_MS = 500;
const JOB_RETRY_MAX_MS = 8000;

// Reads a job's status now and then every 500 ms for as long as the job runs.
class JobWatch {
  constructor(statusPath, render) {
    this.poller = new Poller(async () => {
      const result = await request(statusPath);
      if (!result.reached) return { good: false, ms: result.ms };
      if (result.body.ok !== true) return { good: false, ms: result.ms, again: false };
      render(result.body);
      return { good: true, ms: result.ms, again: result.body.state === "running" };
    }, JOB_POLL_MS, JOB_RETRY_MAX_MS);
  }

  read() {
    this.poller.start();
  }
}

function stateWord(state) {
  return ["idle", "running", "done", "failed"].includes(state) ? t(state) : str(state);
}

function renderMeasurement(s) {
  setText("measure-state", t("state") + ": " + stateWord(s.state));
  const progress = byId("measure-progress");
  progress.max = Math.max(1, s.requested_s || 1);
  progress.value = Math.min(progress.max, Math.max(0, s.elapsed_s || 0));
  progress.setAttribute("aria-valuetext", s.elapsed_s + " / " + s.requested_s + " s");
  const rows = [
    [t("elapsed"), num(s.elapsed_s) + " / " + num(s.requested_s) + " s", "elapsed"],
    [t("samples"), num(s.samples), "samples"],
  ];
  const v = s.verdict;
  if (v && typeof v === "object") {
    rows.push([t("verdict"), str(v.text), "verdict"]);
    rows.push([t("code"), str(v.code), "code"]);
    rows.push([t("gaps"), [v.computer_gaps, v.box_gaps, v.network_gaps, v.mixer_gaps].map((n) => num(n)).join(" / "), "gaps"]);
  }
  if (typeof s.path === "string" && s.path !== "") rows.push([t("report_path"), s.path, "path"]);
  fillList(byId("measure-list"), rows);
  byId("measure-start").disabled = s.state === "running";
  byId("measure-stop").disabled = s.state !== "running";
  document.body.dataset.measureState = s.state;
}

function renderSelftest(s) {
  setText("selftest-state", t("state") + ": " + stateWord(s.state) + (s.stage ? " — " + s.stage : ""));
  const progress = byId("selftest-progress");
  progress.value = Math.min(100, Math.max(0, s.progress_pct || 0));
  progress.setAttribute("aria-valuetext", progress.value + " %");
  const rows = [[t("stage"), str(s.stage) + ", " + num(s.progress_pct) + " %", "stage"]];
  const v = s.verdict;
  const findings = byId("selftest-findings");
  if (v && typeof v === "object") {
    rows.push([t("verdict"), str(v.text), "verdict"]);
    rows.push([t("code"), str(v.code), "code"]);
    rows.push([t("suspect"), str(v.suspect), "suspect"]);
    rows.push([t("host_max"), num(v.host_max_us, 1) + " µs", "host"]);
    rows.push([t("prbs_errors"), num(v.prbs_errors), "prbs"]);
    const list = Array.isArray(v.findings) ? v.findings : [];
    findings.replaceChildren(...list.map((f) => el("li", { textContent: String(f) })));
  } else {
    findings.replaceChildren();
  }
  if (typeof s.path === "string" && s.path !== "") rows.push([t("report_path"), s.path, "path"]);
  fillList(byId("selftest-list"), rows);
  byId("selftest-start").disabled = s.state === "running";
  byId("selftest-stop").disabled = s.state !== "running";
  document.body.dataset.selftestState = s.state;
  if (s.stage) {
    const seen = (document.body.dataset.selftestStages || "").split("|").filter(Boolean);
    if (!seen.includes(s.stage)) seen.push(s.stage);
    document.body.dataset.selftestStages = seen.join("|");
  }
}

async function action(path, params, errorId, watch, on409) {
  const result = await request(path, { post: true, params });
  if (!result.reached) return;
  if (result.body.ok === true) showError(errorId, "");
  else if (result.http === 409 && on409) showError(errorId, on409);
  else showError(errorId, errorText(result));
  watch.read();
}

// Wires the job buttons and reads both jobs' status once (and on while one runs).
export function startJobsView() {
  const measure = new JobWatch("/api/panel/measure_status", renderMeasurement);
  const selftest = new JobWatch("/api/panel/selftest_status", renderSelftest);
  byId("measure-start").addEventListener("click", () =>
    action("/api/panel/measure_start", { seconds: byId("measure-seconds").value }, "measure-error", measure));
  byId("measure-stop").addEventListener("click", () => action("/api/panel/measure_stop", null, "measure-error", measure));
  byId("selftest-start").addEventListener("click", () =>
    action("/api/panel/selftest_start", null, "selftest-error", selftest, t("daw")));
  byId("selftest-stop").addEventListener("click", () => action("/api/panel/selftest_stop", null, "selftest-error", selftest));
  measure.read();
  selftest.read();
}
