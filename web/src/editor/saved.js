// Saved queries: the side panel's list (own and shared queries), opening one in a tab, deleting
// one's own, the save dialog (Ctrl+S, a new name or an update of the tab's saved query), and the
// two side tabs (schema, saved). Hidden on a server that does not serve saved queries.
import { get, post, probeSaved } from "./api.js";
import { clear, el, icon } from "../dom.js";

export class SavedQueries {
  // page: the editor page's parts; els: { list, newBtn, sideTabs: { schema, saved }, sides:
  // { schema, saved }, dialog: { modal, form, name, shared, error, updateNote } }.
  constructor(page, els) {
    this.page = page;
    Object.assign(this, els);
    this.on = false;
    this.items = [];
    this.dialog.form.addEventListener("submit", (e) => {
      e.preventDefault();
      this.save();
    });
    this.newBtn.addEventListener("click", () => this.ask());
    // The same key outside the text: Ctrl+S saves.
    document.addEventListener("keydown", (e) => {
      if (e.defaultPrevented || document.querySelector(".modal.show")) return;
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "s") {
        e.preventDefault();
        this.ask();
      }
    });
    for (const name of ["schema", "saved"]) this.sideTabs[name].addEventListener("click", () => this.sideTab(name));
  }

  // Asks the server once whether it serves saved queries, and shows them if so.
  async start() {
    const list = await probeSaved();
    this.on = !!list;
    this.sideTabs.saved.hidden = !list;
    this.newBtn.hidden = !list;
    if (list) this.load(list);
  }

  async load(list) {
    const r = list || (await get("/sql/api/saved"));
    const box = this.list;
    clear(box);
    if (!r.ok) {
      box.append(el("li", { class: "schema-msg text-danger" }, r.error));
      return;
    }
    this.items = r.items || [];
    if (!this.items.length) box.append(el("li", { class: "schema-msg" }, "No saved queries yet."));
    for (const q of this.items) {
      const open = el("button", { type: "button", class: "saved-open", title: q.sql }, el("span", { class: "saved-name" }, q.name),
        el("span", { class: "saved-meta" }, q.mine ? "mine" : q.owner, q.shared ? el("span", { class: "saved-shared", title: "Shared" }, icon("people-fill")) : null));
      open.addEventListener("click", () => this.open(q));
      const li = el("li", { class: "saved-item", "data-testid": "saved-item" }, open);
      if (q.mine) {
        const del = el("button", { type: "button", class: "saved-delete", "aria-label": `Delete ${q.name}`, title: "Delete" }, icon("trash3"));
        del.addEventListener("click", () => this.remove(q));
        li.append(del);
      }
      box.append(li);
    }
  }

  // Opens q in the front tab when that tab is empty, else in a new tab.
  open(q) {
    const { tabs, editor } = this.page;
    const t = tabs.active();
    if (t && !t.text.trim()) {
      t.savedId = q.mine ? q.id : null;
      t.state = editor.newState(q.sql);
      t.text = q.sql;
      editor.use(t.state);
      tabs.rename(t, q.name);
    } else {
      tabs.add(q.name, q.sql, q.mine ? q.id : null);
    }
  }

  async remove(q) {
    if (!window.confirm(`Delete the saved query "${q.name}"?`)) return;
    const r = await post(`/sql/api/saved/${q.id}/hapus`);
    if (!r.ok) this.page.notes.show(r.error, "danger");
    for (const t of this.page.tabs.list) if (t.savedId === q.id) t.savedId = null;
    this.load();
  }

  ask() {
    const { tabs, editor, notes } = this.page;
    const d = this.dialog;
    const t = tabs.active();
    if (!this.on) {
      notes.show("Saved queries are not available on this server.", "info");
      return;
    }
    if (!editor.text().trim()) {
      notes.show("There is no SQL to save.", "warning");
      return;
    }
    const mine = t.savedId && this.items.find((q) => q.id === t.savedId);
    d.name.value = mine ? mine.name : /^Query \d+$/.test(t.title) ? "" : t.title;
    d.shared.checked = mine ? !!mine.shared : false;
    d.error.hidden = true;
    d.updateNote.hidden = !mine;
    window.Quorvel.bootstrap.Modal.getOrCreateInstance(d.modal).show();
    setTimeout(() => d.name.focus(), 200);
  }

  async save() {
    const { tabs, editor, notes } = this.page;
    const d = this.dialog;
    const t = tabs.active();
    const body = { name: d.name.value, sql: editor.text(), shared: d.shared.checked };
    if (t.savedId) body.id = t.savedId;
    const r = await post("/sql/api/saved", body);
    if (!r.ok) {
      d.error.textContent = r.error;
      d.error.hidden = false;
      return;
    }
    t.savedId = r.id;
    tabs.rename(t, body.name.trim().slice(0, 60));
    window.Quorvel.bootstrap.Modal.getOrCreateInstance(d.modal).hide();
    notes.show(`Saved "${t.title}".`, "success");
    this.load();
  }

  sideTab(which) {
    for (const name of ["schema", "saved"]) {
      const on = name === which;
      this.sideTabs[name].classList.toggle("active", on);
      this.sideTabs[name].setAttribute("aria-selected", on ? "true" : "false");
      this.sides[name].hidden = !on;
    }
  }
}
