// One confirmation dialog for every action that interrupts audio or destroys data.
import { byId, setText } from "./dom.js";

let pending = null;

// Asks the user; resolves to true only when the confirming button was chosen (Escape and Cancel
// give false). A second question while one is open is answered false at once.
export function confirmAction(title, text, confirmLabel) {
  const dialog = byId("confirm-dialog");
  if (pending || dialog.open) return Promise.resolve(false);
  setText("confirm-h", title);
  setText("confirm-text", text);
  setText("confirm-ok", confirmLabel);
  dialog.returnValue = "";
  return new Promise((resolve) => {
    pending = resolve;
    dialog.showModal();
  });
}

// Wires the dialog's close to the waiting question.
export function setUpConfirmDialog() {
  const dialog = byId("confirm-dialog");
  dialog.addEventListener("close", () => {
    const resolve = pending;
    pending = null;
    if (resolve) resolve(dialog.returnValue === "confirm");
  });
}
