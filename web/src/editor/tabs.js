// The editor tabs: the one list of tab records, which tab is in front, the tab bar, and the
// copy of the tabs (text, title, saved query, connection, database) kept in local storage.
// Every editor tab is a session of its own on the server, named by the browser tab's id of
// api.js and the editor tab's number. Bringing a tab to the front asks every part of the page to
// show that tab; a tab in the back keeps running and polling on its own.
import { closeBeacon, post, tabId } from "./api.js";
import { clear, el, icon, plural } from "../dom.js";

const TABS_KEY = "quorvel.sql.editor";

function loadStored() {
  try {
    const saved = JSON.parse(localStorage.getItem(TABS_KEY) || "null");
    if (saved && Array.isArray(saved.tabs) && saved.tabs.length) return saved;
  } catch {}
  return { tabs: [{ id: 1, title: "Query 1", text: "" }], active: 1 };
}

export class EditorTabs {
  // page: the editor page's parts (see pages/editor.js); bar: the tab bar's list element.
  // page.target must exist already: a new tab starts on the last chosen connection.
  constructor(page, bar) {
    this.page = page;
    this.bar = bar;
    const stored = loadStored();
    this.list = stored.tabs.map((t) => this.make(t));
    this.activeId = this.list.some((t) => t.id === stored.active) ? stored.active : this.list[0].id;
    this.saveTimer = 0;
  }

  // One tab record. Each part of the page keeps its own fields of it and no other part writes
  // them: the text, title, saved query and editor state (here), connId and db (target.js),
  // schemaStale (schemapanel.js), running and runStarted (run.js), results, messages and the two
  // result containers, moved into the page while the tab is in front (results.js), and txn,
  // txnVersion, polling, nextPoll and consumingAuto (txn.js).
  make({ id, title, text = "", savedId = null, connId = null, db = null }) {
    const last = this.page.target.lastChoice;
    return {
      id,
      title: title || `Query ${id}`,
      text,
      savedId,
      state: null,
      connId: connId ?? last?.id ?? null,
      db: db ?? (connId == null ? last?.db : null) ?? null,
      results: [],
      messages: [],
      tabsEl: el("div", { class: "result-tabs-store" }),
      panelsEl: el("div", { class: "result-panels-store" }),
      txn: { inTxn: false, summary: [], deadline: 0 },
      txnVersion: 0,
      running: false,
      runStarted: 0,
      polling: false,
      nextPoll: 0,
      consumingAuto: false,
      schemaStale: false,
    };
  }

  active() {
    return this.list.find((t) => t.id === this.activeId);
  }

  isActive(t) {
    return t.id === this.activeId;
  }

  // Names the tab in a note about it while another tab is in front.
  label(t) {
    return this.isActive(t) ? "" : `${t.title}: `;
  }

  // The server's name of a tab's session.
  sid(t) {
    return `${tabId()}.${t.id}`;
  }

  // A post to an editor endpoint on behalf of tab t.
  post(t, url, body = {}, onArrive = null) {
    return post(url, { tab: this.sid(t), ...body }, onArrive);
  }

  closeBeacons() {
    for (const t of this.list) closeBeacon(this.sid(t));
  }

  persist() {
    clearTimeout(this.saveTimer);
    this.saveTimer = 0;
    const data = { tabs: this.list.map(({ id, title, text, savedId, connId, db }) => ({ id, title, text, savedId, connId, db })), active: this.activeId };
    try {
      localStorage.setItem(TABS_KEY, JSON.stringify(data));
    } catch {}
  }

  // The text of the tab in front changed: keep it, and store the tabs a moment later.
  textChanged(text) {
    const t = this.active();
    if (t) t.text = text;
    clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => this.persist(), 250);
  }

  // The first tab on start: no tab is in front before it.
  start() {
    const t = this.active();
    t.state = this.page.editor.newState(t.text);
    this.activeId = null;
    this.activate(t.id);
  }

  // Brings tab `id` to the front: its text, pickers, schema, results, bar and run state.
  activate(id) {
    const { editor, results, target, txn, runner } = this.page;
    const current = this.active();
    if (current) {
      current.state = editor.state;
      results.stash(current);
    }
    this.activeId = id;
    const t = this.active();
    if (!t.state) t.state = editor.newState(t.text);
    editor.use(t.state);
    results.unstash(t);
    this.render();
    this.persist();
    target.show(t);
    txn.render();
    runner.showRunning();
    editor.focus();
  }

  add(title, text = "", savedId = null) {
    const id = Math.max(0, ...this.list.map((t) => t.id)) + 1;
    const from = this.active();
    this.list.push(this.make({ id, title, text, savedId, connId: from?.connId ?? null, db: from?.db ?? null }));
    this.activate(id);
  }

  async close(id) {
    const i = this.list.findIndex((t) => t.id === id);
    if (i < 0) return;
    const t = this.list[i];
    if (t.txn.inTxn) {
      if (!window.confirm(`"${t.title}" holds ${plural(t.txn.summary.length, "uncommitted change")}. Closing it rolls them back. Close it?`)) return;
    } else if (t.text.trim() && !window.confirm(`Close "${t.title}"? Its text will be lost.`)) return;
    this.list.splice(i, 1);
    this.page.results.destroy(t);
    this.post(t, "/sql/api/close");
    if (!this.list.length) this.list.push(this.make({ id: id + 1, connId: t.connId, db: t.db }));
    if (this.activeId === id) {
      this.activeId = null;
      this.page.results.clearShown();
      this.activate(this.list[Math.min(i, this.list.length - 1)].id);
    } else {
      this.render();
      this.persist();
    }
  }

  // Names tab t anew: a saved query opened in it, or a rename.
  rename(t, title) {
    t.title = title;
    this.render();
    this.persist();
  }

  render() {
    const bar = this.bar;
    const { target } = this.page;
    clear(bar);
    for (const t of this.list) {
      const on = t.id === this.activeId;
      const marks = [];
      if (t.running) marks.push(el("span", { class: "spinner-border spinner-border-sm editor-tab-running", role: "status", "aria-label": "Running" }));
      else if (t.txn.inTxn) marks.push(el("span", { class: "editor-tab-held", title: "Holds uncommitted changes", "data-testid": "tab-held" }, icon("hourglass-split")));
      // Each tab names its own server: a dot in the environment's colour, the name on hover.
      const c = target.conn(t);
      const where = c ? `${c.name} / ${target.db(t) || "(default)"} (${c.envLabel || c.env})` : "No connection";
      const dot = c ? el("span", { class: `editor-tab-env env-${c.env}`, "aria-hidden": "true" }) : null;
      const btn = el("button", { type: "button", class: "editor-tab-title", role: "tab", "aria-selected": on ? "true" : "false", title: `${where}. Double-click to rename.`, "data-testid": "editor-tab-title" }, dot, ...marks, t.title);
      btn.addEventListener("click", () => t.id !== this.activeId && this.activate(t.id));
      btn.addEventListener("dblclick", () => {
        const name = window.prompt("Tab name", t.title);
        if (name && name.trim()) this.rename(t, name.trim().slice(0, 60));
      });
      const x = el("button", { type: "button", class: "editor-tab-close", "aria-label": `Close ${t.title}` }, icon("x"));
      x.addEventListener("click", () => this.close(t.id));
      bar.append(el("li", { class: `editor-tab${on ? " active" : ""}`, "data-testid": "editor-tab" }, btn, x));
    }
    const add = el("button", { type: "button", class: "editor-tab-add", "aria-label": "New tab", title: "New tab" }, icon("plus-lg"));
    add.addEventListener("click", () => this.add());
    bar.append(el("li", { class: "editor-tab-new" }, add));
  }
}
