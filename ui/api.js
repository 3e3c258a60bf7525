// Requests to the panel's own API: at most one in flight per route, a deadline on each, and the
// reply read as JSON whatever its HTTP status (the panel reports failures in the body).

const REQUEST_DEADLINE_MS = 15000;
const inflight = new Map();
const reachability = new Set();
// When a reply last reached the page: the monotonic time for deadlines, the wall time to show.
let lastReachedMono = performance.now();
let lastReachedWall = null;

// The wall-clock Date of the last reply that reached the page (null before the first).
export function lastReachedAt() {
  return lastReachedWall;
}

// Milliseconds since the last reply reached the page (since the page loaded before the first).
export function msSinceReached() {
  return performance.now() - lastReachedMono;
}

// Calls listener(reachable) after every request that reached, or failed to reach, the panel.
export function onReachability(listener) {
  reachability.add(listener);
}

function report(reachable) {
  if (reachable) {
    lastReachedMono = performance.now();
    lastReachedWall = new Date();
  }
  for (const listener of reachability) listener(reachable);
}

function buildUrl(path, params) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) query.set(key, String(value));
  const text = query.toString();
  return text ? path + "?" + text : path;
}

// Sends one request; resolves to {reached, http, body, ms}. reached is false when the panel did not
// answer (network failure, deadline, or a reply that is not JSON); body is the parsed reply otherwise.
// A second call for a request already in flight (same method, route and parameters) gets the first
// call's promise. deadlineMs bounds the whole exchange (15 s unless given); body (a text) goes
// with a POST as its body.
export function request(path, { post = false, params = null, deadlineMs = REQUEST_DEADLINE_MS, body = null } = {}) {
  const url = buildUrl(path, params);
  const key = (post ? "POST " : "GET ") + url + (body === null ? "" : " " + body);
  if (inflight.has(key)) return inflight.get(key);
  const began = performance.now();
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), deadlineMs);
  const promise = fetch(url, {
    method: post ? "POST" : "GET",
    cache: "no-store",
    ...(post && body !== null ? { body, headers: { "Content-Type": "application/json" } } : {}),
    signal: controller.signal,
  })
    .then(async (reply) => {
      const text = await reply.text();
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
      const ms = performance.now() - began;
      if (body === null || typeof body !== "object") {
        report(false);
        return { reached: false, http: reply.status, body: null, ms };
      }
      report(true);
      return { reached: true, http: reply.status, body, ms };
    })
    .catch(() => {
      report(false);
      return { reached: false, http: 0, body: null, ms: performance.now() - began };
    })
    .finally(() => {
      clearTimeout(timer);
      inflight.delete(key);
    });
  inflight.set(key, promise);
  return promise;
}

// "code (detail)" of an ok:false reply, or the HTTP status when the body carries no code.
export function errorText(result) {
  const body = result.body || {};
  const code = typeof body.error === "string" ? body.error : "http_" + result.http;
  const detail = typeof body.detail === "string" && body.detail !== "" ? " (" + body.detail + ")" : "";
  return code + detail;
}

// Runs task every intervalMs while the page is visible, one run at a time. A run that fails or is
// slow pushes the next one further out (doubling up to maxMs); a good run returns to the interval.
// The task resolves to {good, ms, again}; again false ends the polling until the next start().
export class Poller {
  constructor(task, intervalMs, maxMs = 15000) {
    this.task = task;
    this.intervalMs = intervalMs;
    this.maxMs = maxMs;
    this.delayMs = intervalMs;
    this.timer = null;
    this.running = false;
    this.rerun = false;
    this.active = false;
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden && this.active) this.kick();
    });
  }

  // Starts polling, or runs the task now when it already polls.
  start() {
    this.active = true;
    this.kick();
  }

  // Runs the task now; when a run is going on, runs it again right after that one.
  kick() {
    clearTimeout(this.timer);
    this.timer = null;
    if (!this.active) return;
    if (this.running) this.rerun = true;
    else this.run();
  }

  async run() {
    this.running = true;
    let outcome = { good: false, ms: 0 };
    try {
      outcome = await this.task();
    } catch (e) {
      console.warn(e);
    }
    this.running = false;
    const ms = outcome.ms || 0;
    if (outcome.good && ms <= this.intervalMs) this.delayMs = this.intervalMs;
    else this.delayMs = Math.min(this.maxMs, Math.max(this.delayMs * 2, this.intervalMs + ms));
    if (outcome.again === false && !this.rerun) this.active = false;
    const now = this.rerun;
    this.rerun = false;
    if (this.active && !document.hidden) this.timer = setTimeout(() => this.run(), now ? 0 : this.delayMs);
  }
}
