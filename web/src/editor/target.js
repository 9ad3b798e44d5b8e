// Where a tab's statements go: the connection and database pickers of the tab in front, the
// environment badge and stripe, the databases of each connection (asked once per page), and
// the last choice, kept in local storage so that a new tab starts there.
import { get } from "./api.js";
import { clear, el, icon } from "../dom.js";

const CONN_KEY = "quorvel.sql.connection";

export class Target {
  // page: the editor page's parts; els: { root, connSelect, dbSelect, badge, toolbar, engine }.
  constructor(page, els) {
    this.page = page;
    Object.assign(this, els);
    this.lastChoice = null;
    try {
      this.lastChoice = JSON.parse(localStorage.getItem(CONN_KEY) || "null");
    } catch {}
    this.dbCache = new Map(); // connection id -> answer of the database list
    this.dbRequest = 0;
    this.connSelect.addEventListener("change", () => this.connChanged());
    this.dbSelect.addEventListener("change", () => this.dbChanged());
  }

  // The connection with this id, as its option in the picker describes it, or null.
  connById(id) {
    const opt = [...this.connSelect.options].find((o) => o.value && o.value === String(id));
    if (!opt) return null;
    return {
      id: Number(opt.value),
      name: opt.textContent,
      engine: opt.dataset.engine,
      env: opt.dataset.env,
      envLabel: opt.dataset.envLabel,
      defaultDb: opt.dataset.defaultDb || "",
    };
  }

  conn(t) {
    return this.connById(t.connId);
  }

  // The database tab t works in: its own choice, else the connection's default.
  db(t) {
    return t.db || (this.conn(t)?.defaultDb ?? "");
  }

  remember(t) {
    const c = this.conn(t);
    if (!c) return;
    this.lastChoice = { id: c.id, db: this.db(t) };
    localStorage.setItem(CONN_KEY, JSON.stringify(this.lastChoice));
    this.page.tabs.persist();
  }

  showEnvironment(c) {
    const { badge, toolbar, root } = this;
    if (!c) {
      badge.hidden = true;
      toolbar.classList.remove("env-stripe-produksi");
      root.classList.remove("is-production");
      this.engine.textContent = "";
      return;
    }
    badge.hidden = false;
    badge.className = `q-badge env-badge env-${c.env}`;
    clear(badge);
    if (c.env === "produksi") badge.append(icon("exclamation-triangle-fill"));
    badge.append(c.envLabel || c.env);
    toolbar.classList.toggle("env-stripe-produksi", c.env === "produksi");
    root.classList.toggle("is-production", c.env === "produksi");
    this.engine.textContent = c.engine === "mysql" ? "MySQL / MariaDB" : "PostgreSQL";
  }

  // The pickers, badge and schema of tab t (the one in front).
  show(t) {
    if (!this.conn(t)) {
      const first = [...this.connSelect.options].find((o) => o.value);
      t.connId = first ? Number(first.value) : null;
      t.db = null;
    }
    const c = this.conn(t);
    this.connSelect.value = c ? String(c.id) : "";
    this.showEnvironment(c);
    this.page.runner.runBtn.disabled = !c || t.running;
    if (!c) {
      clear(this.dbSelect);
      this.page.schema.setError("No connections yet. An administrator adds them under Connections.");
      return;
    }
    this.loadDatabases(t);
  }

  async loadDatabases(t) {
    const { tabs, notes, schema } = this.page;
    const dbSelect = this.dbSelect;
    const c = this.conn(t);
    const mine = ++this.dbRequest;
    let r = this.dbCache.get(c.id);
    if (!r) {
      clear(dbSelect);
      dbSelect.disabled = true;
      dbSelect.append(el("option", { value: this.db(t) }, this.db(t) || "(default)"));
      r = await get(`/sql/api/databases?connection_id=${c.id}`);
      if (r.ok) this.dbCache.set(c.id, r);
    }
    if (mine !== this.dbRequest || !tabs.isActive(t)) return;
    dbSelect.disabled = false;
    if (!r.ok) {
      notes.show(`Databases of ${c.name}: ${r.error}`, "danger");
      schema.setError(r.error);
      return;
    }
    clear(dbSelect);
    const names = [...(r.databases || [])];
    const want = [t.db, r.default, c.defaultDb].find((n) => n && names.includes(n)) || t.db || names[0] || r.default || "";
    if (want && !names.includes(want)) names.unshift(want);
    for (const n of names) dbSelect.append(el("option", { value: n }, n));
    dbSelect.value = want;
    t.db = want;
    this.remember(t);
    tabs.render();
    schema.load(t);
  }

  connChanged() {
    const { tabs, notes } = this.page;
    const t = tabs.active();
    if (t.txn.inTxn || t.running) {
      this.connSelect.value = String(t.connId);
      notes.show(`Commit or roll back the held changes of "${t.title}" before switching it to another connection (or open a new tab).`, "warning");
      return;
    }
    t.connId = Number(this.connSelect.value);
    t.db = null;
    this.showEnvironment(this.conn(t));
    this.remember(t);
    tabs.render();
    this.loadDatabases(t);
  }

  dbChanged() {
    const { tabs, notes, schema } = this.page;
    const t = tabs.active();
    if (t.txn.inTxn || t.running) {
      this.dbSelect.value = this.db(t);
      notes.show(`Commit or roll back the held changes of "${t.title}" before switching it to another database.`, "warning");
      return;
    }
    t.db = this.dbSelect.value;
    this.remember(t);
    tabs.render();
    schema.load(t);
  }
}
