// DOM helpers: every value from the panel goes in as text, never as markup.
import { t } from "./strings.js";

// The element with the id (null when none).
export function byId(id) {
  return document.getElementById(id);
}

// A new element with the given attributes (set as properties) and text or child nodes.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("aria-") || key === "role") node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) node.append(child instanceof Node ? child : String(child));
  return node;
}

// Sets the element's text, leaving it untouched when it already reads so.
export function setText(id, text) {
  const node = byId(id);
  if (node.textContent !== text) node.textContent = text;
}

// Fills a <dl> with [label, value, key] rows, reusing rows by key so focus and reading stay put.
export function fillList(dl, rows) {
  const seen = new Set();
  for (const [label, value, key] of rows) {
    const id = key || label;
    seen.add(id);
    let dt = dl.querySelector(`dt[data-key="${CSS.escape(id)}"]`);
    if (!dt) {
      dt = el("dt", { dataset: { key: id } });
      const dd = el("dd", { dataset: { key: id } });
      dl.append(dt, dd);
    }
    const dd = dt.nextElementSibling;
    if (dt.textContent !== label) dt.textContent = label;
    const text = String(value);
    if (dd.textContent !== text) dd.textContent = text;
  }
  for (const dt of [...dl.querySelectorAll("dt")]) {
    if (!seen.has(dt.dataset.key)) {
      dt.nextElementSibling.remove();
      dt.remove();
    }
  }
}

// Shows the error of an ok:false reply (or clears it with an empty text).
export function showError(id, text) {
  setText(id, text ? t("error") + ": " + text : "");
}

// The number with the digits after the point, or "unknown" when it is not a finite number.
export function num(value, digits = 0) {
  return typeof value === "number" && Number.isFinite(value) ? value.toFixed(digits) : t("unknown");
}

// The text, or "unknown" when it is empty or not a text.
export function str(value) {
  return typeof value === "string" && value !== "" ? value : t("unknown");
}
