// The editor's notes: short messages above the editor. A note replaces the one of its own test
// id; errors and warnings stay until dismissed or replaced, the rest go after a while, and no
// more than four are shown.
import { el, icon } from "../dom.js";

const ICONS = { success: "check-circle-fill", danger: "exclamation-octagon-fill", warning: "exclamation-triangle-fill", info: "info-circle-fill" };

export class Notes {
  constructor(box) {
    this.box = box;
  }

  // Shows message (text) with kind success, danger, warning or info; answers the note's element.
  show(message, kind = "info", { sticky = false, testid = "sql-note" } = {}) {
    const close = el("button", { type: "button", class: "btn-close", "aria-label": "Close" });
    const alert = el("div", { class: `alert alert-${kind} sql-note`, role: kind === "danger" ? "alert" : "status", "data-testid": testid },
      icon(ICONS[kind] || ICONS.info), el("div", { class: "sql-note-text" }, message), close);
    close.addEventListener("click", () => alert.remove());
    for (const old of this.box.querySelectorAll(`[data-testid="${testid}"]`)) old.remove();
    this.box.append(alert);
    while (this.box.children.length > 4) this.box.firstElementChild.remove();
    if (!sticky && kind !== "danger" && kind !== "warning") setTimeout(() => alert.remove(), kind === "success" ? 5000 : 12000);
    return alert;
  }
}
