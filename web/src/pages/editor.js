// The SQL editor page: connection and database pickers, the schema tree, editor tabs kept in
// local storage, running a batch (with the warnings dialog), one result tab per statement, grid
// editing, the bar of held changes with its countdown, cancel, export and saved queries.
// Every editor tab is a session of its own on the server (the browser tab's id of api.js and
// the editor tab's number): its own connection, database, results, running batch and held
// changes. The pickers, the environment badge, the bar and the results always show the tab in
// front; a tab in the back keeps running and polling on its own.
import "../editor/editor.css";
import { closeBeacon, exportFile, get, guardDuplicateTab, post, probeSaved, tabId } from "../editor/api.js";
import { SqlEditor, splitStatements } from "../editor/cm.js";
import { clear, el, formatMs, icon, plural } from "../editor/dom.js";
import { ResultGrid, valueText } from "../editor/grid.js";
import { SchemaTree } from "../editor/schema.js";

const TABS_KEY = "quorvel.sql.editor";
const CONN_KEY = "quorvel.sql.connection";
const NO_CHANGES = "No uncommitted changes to Commit or Roll back.";
const WARN_SECONDS = 20;

const $ = (sel) => document.querySelector(sel);
const root = $("#sql-workbench");

const page = {
  txnTimeout: Number(root.dataset.txnTimeout) || 300,
  maxRows: Number(root.dataset.maxRows) || 1000,
  exportOn: true,
  savedOn: false,
  saved: [],
};

// ---------------------------------------------------------------- notes

function note(message, kind = "info", { sticky = false, testid = "sql-note" } = {}) {
  const box = $("#sql-notes");
  const names = { success: "check-circle-fill", danger: "exclamation-octagon-fill", warning: "exclamation-triangle-fill", info: "info-circle-fill" };
  const close = el("button", { type: "button", class: "btn-close", "aria-label": "Close" });
  const alert = el("div", { class: `alert alert-${kind} sql-note`, role: kind === "danger" ? "alert" : "status", "data-testid": testid },
    icon(names[kind] || names.info), el("div", { class: "sql-note-text" }, message), close);
  close.addEventListener("click", () => alert.remove());
  // A note replaces the one of its own kind; errors and warnings stay until dismissed or
  // replaced, the rest go after a while.
  for (const old of box.querySelectorAll(`[data-testid="${testid}"]`)) old.remove();
  box.append(alert);
  while (box.children.length > 4) box.firstElementChild.remove();
  if (!sticky && kind !== "danger" && kind !== "warning") setTimeout(() => alert.remove(), kind === "success" ? 5000 : 12000);
  return alert;
}

// ---------------------------------------------------------------- editor tabs and their state

function loadTabs() {
  try {
    const saved = JSON.parse(localStorage.getItem(TABS_KEY) || "null");
    if (saved && Array.isArray(saved.tabs) && saved.tabs.length) return saved;
  } catch {}
  return { tabs: [{ id: 1, title: "Query 1", text: "" }], active: 1 };
}

let lastChoice = null;
try {
  lastChoice = JSON.parse(localStorage.getItem(CONN_KEY) || "null");
} catch {}

// One editor tab: its text and editor state, and everything that belongs to its session on the
// server. Results live in two elements of its own, moved into the page while it is in front.
function makeTab({ id, title, text = "", savedId = null, connId = null, db = null }) {
  return {
    id,
    title: title || `Query ${id}`,
    text,
    savedId,
    state: null,
    connId: connId ?? lastChoice?.id ?? null,
    db: db ?? (connId == null ? lastChoice?.db : null) ?? null,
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

const stored = loadTabs();
const tabs = stored.tabs.map((t) => makeTab(t));
let activeId = tabs.some((t) => t.id === stored.active) ? stored.active : tabs[0].id;

// The server's name of a tab's session.
function sid(t) {
  return `${tabId()}.${t.id}`;
}

function tabPost(t, url, body = {}, onArrive = null) {
  return post(url, { tab: sid(t), ...body }, onArrive);
}

let saveTimer = 0;
function persistTabs() {
  clearTimeout(saveTimer);
  saveTimer = 0;
  const data = { tabs: tabs.map(({ id, title, text, savedId, connId, db }) => ({ id, title, text, savedId, connId, db })), active: activeId };
  try {
    localStorage.setItem(TABS_KEY, JSON.stringify(data));
  } catch {}
}

function activeTab() {
  return tabs.find((t) => t.id === activeId);
}

const isActive = (t) => t.id === activeId;

const editor = new SqlEditor($("#editor-host"), {
  onRun: () => run(activeTab(), { mode: "statement" }),
  onRunAll: () => run(activeTab(), { mode: "all" }),
  onCancel: () => {
    const t = activeTab();
    if (!t.running) return false;
    cancelRun(t);
    return true;
  },
  onSave: () => askSave(),
  onChange: (text) => {
    const t = activeTab();
    if (t) t.text = text;
    clearTimeout(saveTimer);
    saveTimer = setTimeout(persistTabs, 250);
  },
});

// Brings tab `id` to the front: its text, pickers, schema, results, bar and run state.
function activate(id) {
  const current = activeTab();
  if (current) {
    current.state = editor.state;
    current.tabsEl.append(...$("#result-tabs").childNodes);
    current.panelsEl.append(...$("#result-panels").childNodes);
  }
  activeId = id;
  const t = activeTab();
  if (!t.state) t.state = editor.newState(t.text);
  editor.use(t.state);
  $("#result-tabs").append(...t.tabsEl.childNodes);
  $("#result-panels").append(...t.panelsEl.childNodes);
  $("#results-empty").hidden = t.results.length > 0;
  const shown = t.results.find((e) => !e.panel.hidden);
  if (shown?.grid) shown.grid.render(true);
  renderTabs();
  persistTabs();
  showPickers(t);
  renderTxn();
  showRunning();
  editor.focus();
}

function addTab(title, text = "", savedId = null) {
  const id = Math.max(0, ...tabs.map((t) => t.id)) + 1;
  const from = activeTab();
  tabs.push(makeTab({ id, title, text, savedId, connId: from?.connId ?? null, db: from?.db ?? null }));
  activate(id);
}

async function closeTab(id) {
  const i = tabs.findIndex((t) => t.id === id);
  if (i < 0) return;
  const t = tabs[i];
  if (t.txn.inTxn) {
    if (!window.confirm(`"${t.title}" holds ${plural(t.txn.summary.length, "uncommitted change")}. Closing it rolls them back. Close it?`)) return;
  } else if (t.text.trim() && !window.confirm(`Close "${t.title}"? Its text will be lost.`)) return;
  tabs.splice(i, 1);
  for (const r of t.results) r.grid?.destroy();
  tabPost(t, "/sql/api/close");
  if (!tabs.length) tabs.push(makeTab({ id: id + 1, connId: t.connId, db: t.db }));
  if (activeId === id) {
    activeId = null;
    clear($("#result-tabs"));
    clear($("#result-panels"));
    activate(tabs[Math.min(i, tabs.length - 1)].id);
  } else {
    renderTabs();
    persistTabs();
  }
}

function renderTabs() {
  const bar = $("#editor-tabs");
  clear(bar);
  for (const t of tabs) {
    const on = t.id === activeId;
    const marks = [];
    if (t.running) marks.push(el("span", { class: "spinner-border spinner-border-sm editor-tab-running", role: "status", "aria-label": "Running" }));
    else if (t.txn.inTxn) marks.push(el("span", { class: "editor-tab-held", title: "Holds uncommitted changes", "data-testid": "tab-held" }, icon("hourglass-split")));
    // Each tab names its own server: a dot in the environment's colour, the name on hover.
    const c = tabConn(t);
    const where = c ? `${c.name} / ${tabDb(t) || "(default)"} (${c.envLabel || c.env})` : "No connection";
    const dot = c ? el("span", { class: `editor-tab-env env-${c.env}`, "aria-hidden": "true" }) : null;
    const btn = el("button", { type: "button", class: "editor-tab-title", role: "tab", "aria-selected": on ? "true" : "false", title: `${where}. Double-click to rename.`, "data-testid": "editor-tab-title" }, dot, ...marks, t.title);
    btn.addEventListener("click", () => t.id !== activeId && activate(t.id));
    btn.addEventListener("dblclick", () => {
      const name = window.prompt("Tab name", t.title);
      if (name && name.trim()) {
        t.title = name.trim().slice(0, 60);
        renderTabs();
        persistTabs();
      }
    });
    const x = el("button", { type: "button", class: "editor-tab-close", "aria-label": `Close ${t.title}` }, icon("x"));
    x.addEventListener("click", () => closeTab(t.id));
    bar.append(el("li", { class: `editor-tab${on ? " active" : ""}`, "data-testid": "editor-tab" }, btn, x));
  }
  const add = el("button", { type: "button", class: "editor-tab-add", "aria-label": "New tab", title: "New tab" }, icon("plus-lg"));
  add.addEventListener("click", () => addTab());
  bar.append(el("li", { class: "editor-tab-new" }, add));
}

// ---------------------------------------------------------------- connection and database

const connSelect = $("#sql-connection");
const dbSelect = $("#sql-database");

function connById(id) {
  const opt = [...connSelect.options].find((o) => o.value && o.value === String(id));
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

function tabConn(t) {
  return connById(t.connId);
}

function tabDb(t) {
  return t.db || (tabConn(t)?.defaultDb ?? "");
}

function remember(t) {
  const c = tabConn(t);
  if (!c) return;
  lastChoice = { id: c.id, db: tabDb(t) };
  localStorage.setItem(CONN_KEY, JSON.stringify(lastChoice));
  persistTabs();
}

function showEnvironment(c) {
  const badge = $("#sql-env");
  const bar = $("#sql-toolbar");
  if (!c) {
    badge.hidden = true;
    bar.classList.remove("env-stripe-produksi");
    root.classList.remove("is-production");
    $("#sql-engine").textContent = "";
    return;
  }
  badge.hidden = false;
  badge.className = `q-badge env-badge env-${c.env}`;
  clear(badge);
  if (c.env === "produksi") badge.append(icon("exclamation-triangle-fill"));
  badge.append(c.envLabel || c.env);
  bar.classList.toggle("env-stripe-produksi", c.env === "produksi");
  root.classList.toggle("is-production", c.env === "produksi");
  $("#sql-engine").textContent = c.engine === "mysql" ? "MySQL / MariaDB" : "PostgreSQL";
}

// The pickers, badge and schema of tab t (the one in front).
function showPickers(t) {
  if (!tabConn(t)) {
    const first = [...connSelect.options].find((o) => o.value);
    t.connId = first ? Number(first.value) : null;
    t.db = null;
  }
  const c = tabConn(t);
  connSelect.value = c ? String(c.id) : "";
  showEnvironment(c);
  runBtn.disabled = !c || t.running;
  if (!c) {
    clear(dbSelect);
    schema.setError("No connections yet. An administrator adds them under Connections.");
    return;
  }
  loadDatabases(t);
}

const dbCache = new Map(); // connection id -> answer of the database list
let dbRequest = 0;
async function loadDatabases(t) {
  const c = tabConn(t);
  const mine = ++dbRequest;
  let r = dbCache.get(c.id);
  if (!r) {
    clear(dbSelect);
    dbSelect.disabled = true;
    dbSelect.append(el("option", { value: tabDb(t) }, tabDb(t) || "(default)"));
    r = await get(`/sql/api/databases?connection_id=${c.id}`);
    if (r.ok) dbCache.set(c.id, r);
  }
  if (mine !== dbRequest || !isActive(t)) return;
  dbSelect.disabled = false;
  if (!r.ok) {
    note(`Databases of ${c.name}: ${r.error}`, "danger");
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
  remember(t);
  renderTabs();
  loadSchema(t);
}

// ---------------------------------------------------------------- schema tree

const schema = new SchemaTree($("#schema-tree"), {
  onInsert: (text) => editor.insert(text),
  onSelect: (ref) => {
    const t = activeTab();
    addTab(null, `SELECT * FROM ${ref} LIMIT 100;`);
    run(activeTab() ?? t, { mode: "all" });
  },
  onCopy: (text) => copyText(text),
});
const schemaCache = new Map(); // "connection id/database" -> answer of the schema tree
let schemaRequest = 0;

async function loadSchema(t, fresh = false) {
  const c = tabConn(t);
  if (!c) return;
  const mine = ++schemaRequest;
  const db = tabDb(t);
  const key = `${c.id}/${db}`;
  if (fresh || t.schemaStale) schemaCache.delete(key);
  t.schemaStale = false;
  let r = schemaCache.get(key);
  if (!r) {
    schema.setLoading();
    r = await get(`/sql/api/schema?connection_id=${c.id}&database=${encodeURIComponent(db)}`);
    if (r.ok) schemaCache.set(key, r);
  }
  if (mine !== schemaRequest || !isActive(t)) return;
  if (!r.ok) {
    schema.setError(r.error);
    editor.setLanguage(c.engine, null);
    return;
  }
  schema.setTables(r.tables || [], c.engine);
  $("#schema-summary").textContent = schema.summary();
  editor.setLanguage(c.engine, schema.completion(c.engine === "mysql" ? db : "public"));
}

let filterTimer = 0;
$("#schema-filter").addEventListener("input", (e) => {
  clearTimeout(filterTimer);
  const text = e.target.value;
  // A catalog of thousands of tables is drawn again per filter: not on every keystroke.
  if (schema.tables.length > 500) filterTimer = setTimeout(() => schema.setFilter(text), 150);
  else schema.setFilter(text);
});
$("#schema-refresh").addEventListener("click", () => loadSchema(activeTab(), true));

connSelect.addEventListener("change", () => {
  const t = activeTab();
  if (t.txn.inTxn || t.running) {
    connSelect.value = String(t.connId);
    note(`Commit or roll back the held changes of "${t.title}" before switching it to another connection (or open a new tab).`, "warning");
    return;
  }
  t.connId = Number(connSelect.value);
  t.db = null;
  showEnvironment(tabConn(t));
  remember(t);
  renderTabs();
  loadDatabases(t);
});
dbSelect.addEventListener("change", () => {
  const t = activeTab();
  if (t.txn.inTxn || t.running) {
    dbSelect.value = tabDb(t);
    note(`Commit or roll back the held changes of "${t.title}" before switching it to another database.`, "warning");
    return;
  }
  t.db = dbSelect.value;
  remember(t);
  renderTabs();
  loadSchema(t);
});

// ---------------------------------------------------------------- running

const runBtn = $("#sql-run");
const cancelBtn = $("#sql-cancel");
let runTicker = 0;

function setRunning(t, on) {
  t.running = on;
  if (on) t.runStarted = performance.now();
  renderTabs();
  if (isActive(t)) showRunning();
  if (on) schedulePoll(t, 1000);
}

// The run button, Cancel and the running clock, for the tab in front.
function showRunning() {
  const t = activeTab();
  const on = t.running;
  runBtn.disabled = on || !tabConn(t) || t.consumingAuto;
  cancelBtn.hidden = !on;
  cancelBtn.disabled = !on;
  root.classList.toggle("is-running", on);
  const status = $("#sql-status");
  clearInterval(runTicker);
  clear(status);
  if (on) {
    const tick = () => {
      clear(status);
      status.append(el("span", { class: "spinner-border spinner-border-sm", role: "status" }), ` Running… ${formatMs(Math.round(performance.now() - t.runStarted))}`);
    };
    tick();
    runTicker = setInterval(tick, 200);
  }
}

// mode "statement": the selection, or the statement under the cursor; "all": the selection, or
// the whole text.
async function run(t, { confirmed = false, text = null, from = 0, mode = "all" } = {}) {
  if (!t) return;
  editor.closeSuggestions();
  if (t.running || t.consumingAuto) return;
  const c = tabConn(t);
  if (!c) {
    note("Choose a connection first.", "warning");
    return;
  }
  let sqlText = text;
  if (sqlText === null) {
    const part = isActive(t) ? editor.runPart(mode) : { text: t.text, from: 0 };
    sqlText = part.text;
    from = part.from;
  }
  if (!sqlText.trim()) {
    note("Type some SQL to run.", "warning");
    return;
  }
  const unsaved = pendingEdits(t);
  if (unsaved && !window.confirm(`Discard ${plural(unsaved, "unsaved cell edit")} of the current result?`)) return;
  const db = tabDb(t);
  setRunning(t, true);
  const version = ++t.txnVersion;
  const r = await tabPost(t, "/sql/api/run", { connection_id: c.id, database: db, sql: sqlText, confirmed }, () => performance.mark("quorvel:reply"));
  setRunning(t, false);
  if (r.ok && r.need_confirm) {
    askConfirm(r.warnings || [], () => run(t, { confirmed: true, text: sqlText, from }));
    return;
  }
  if (!r.ok) {
    note(tabLabel(t) + (r.error || "The run failed."), "danger", { testid: "run-error" });
    poll(t);
    return;
  }
  if (version === t.txnVersion) t.txnVersion++;
  const results = r.results || [];
  for (const res of results) {
    if (res.implicit_commit) {
      note(`${tabLabel(t)}MySQL committed ${plural(res.implicit_commit, "held change")} on its own before running ${res.sql}; they can no longer be rolled back.`, "warning", { sticky: true, testid: "implicit-commit" });
      settleHeld(t, "Committed by the server (implicit commit).");
    }
    if (res.kind === "ddl" && res.error === undefined) t.schemaStale = true;
  }
  applyTxn(t, r);
  showResults(t, results, { connId: c.id, db, engine: c.engine, text: sqlText, from, statements: splitStatements(sqlText, c.engine) });
  if (t.schemaStale && isActive(t)) loadSchema(t, true);
}

// Names the tab in a note about it while another tab is in front.
function tabLabel(t) {
  return isActive(t) ? "" : `${t.title}: `;
}

async function cancelRun(t) {
  if (isActive(t)) cancelBtn.disabled = true;
  const r = await tabPost(t, "/sql/api/cancel");
  if (!r.ok) note(r.error, "danger");
  else if (!r.cancelled) note("Nothing was running any more.", "info");
}

runBtn.addEventListener("click", () => run(activeTab(), { mode: "all" }));
// The same keys outside the text: Esc cancels the batch of the tab in front, Ctrl+S saves.
document.addEventListener("keydown", (e) => {
  if (e.defaultPrevented || document.querySelector(".modal.show")) return;
  if (e.key === "Escape" && activeTab().running) {
    e.preventDefault();
    cancelRun(activeTab());
  } else if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "s") {
    e.preventDefault();
    askSave();
  }
});
cancelBtn.addEventListener("click", () => cancelRun(activeTab()));

function pendingEdits(t) {
  return t.results.reduce((n, e) => n + (e.grid ? e.grid.editCount() : 0), 0);
}

// The warnings dialog: each statement with what is risky about it; only "Run anyway" sends
// the batch again, confirmed.
function askConfirm(warnings, proceed) {
  const list = $("#confirm-list");
  clear(list);
  for (const w of warnings) {
    list.append(el("li", { class: "confirm-item", "data-testid": "confirm-item" }, el("code", { class: "confirm-sql" }, w.sql), el("div", { class: "confirm-warning" }, icon("exclamation-triangle-fill"), " ", w.warning)));
  }
  const modalEl = $("#confirm-modal");
  const modal = window.Quorvel.bootstrap.Modal.getOrCreateInstance(modalEl);
  const ok = $("#confirm-run");
  const go = () => {
    ok.removeEventListener("click", go);
    modal.hide();
    proceed();
  };
  ok.addEventListener("click", go);
  modalEl.addEventListener("hidden.bs.modal", () => ok.removeEventListener("click", go), { once: true });
  modal.show();
}

// ---------------------------------------------------------------- results

function statementFor(meta, i, res) {
  const s = meta.statements[i];
  if (!s) return null;
  const squash = (x) => x.replace(/\s+/g, " ").trim().slice(0, 40).toLowerCase();
  return squash(s) === squash(res.sql.replace(/…$/, "")) || squash(res.sql).startsWith(squash(s).slice(0, 30)) ? s : null;
}

// The result containers of tab t: the page's while it is in front, its own store otherwise.
function boxes(t) {
  return isActive(t) ? { tabsEl: $("#result-tabs"), panels: $("#result-panels") } : { tabsEl: t.tabsEl, panels: t.panelsEl };
}

function showResults(t, results, meta) {
  for (const r of t.results) r.grid?.destroy();
  t.results = [];
  const { tabsEl, panels } = boxes(t);
  clear(tabsEl);
  clear(panels);
  if (isActive(t)) $("#results-empty").hidden = results.length > 0;
  const messages = [];
  results.forEach((res, i) => {
    const kind = res.error !== undefined ? "error" : res.columns ? "grid" : "done";
    const label = res.error !== undefined ? `Error` : res.columns ? `Result ${i + 1}` : `Statement ${i + 1}`;
    const tab = el("button", { type: "button", class: `result-tab result-${kind}`, role: "tab", "data-testid": "result-tab" },
      icon(kind === "error" ? "x-octagon-fill" : kind === "grid" ? "table" : "check2-circle"), el("span", {}, label),
      res.columns ? el("span", { class: "result-tab-count" }, String(res.row_count)) : null);
    const panel = el("section", { class: "result-panel", role: "tabpanel", "data-testid": "result-panel", hidden: true });
    const entry = { res, tab, panel, meta, statement: statementFor(meta, i, res), grid: null, owner: t };
    tab.addEventListener("click", () => selectResult(t, entry));
    tabsEl.append(tab);
    panels.append(panel);
    t.results.push(entry);
    buildResult(entry);
    for (const m of res.messages || []) messages.push({ sql: res.sql, text: m });
    if (res.error_at) markErrorPlace(t, meta, res.error_at);
  });
  if (messages.length) {
    const tab = el("button", { type: "button", class: "result-tab result-messages", role: "tab", "data-testid": "messages-tab" }, icon("chat-left-text"), el("span", {}, "Messages"), el("span", { class: "result-tab-count" }, String(messages.length)));
    const panel = el("section", { class: "result-panel messages-panel", role: "tabpanel", "data-testid": "messages-panel", hidden: true });
    const list = el("ol", { class: "messages-list" });
    for (const m of messages) list.append(el("li", { class: "messages-item" }, el("code", { class: "messages-sql" }, m.sql), el("pre", { class: "messages-text", "data-testid": "message-text" }, m.text)));
    panel.append(list);
    const entry = { res: {}, tab, panel, meta, statement: null, grid: null, owner: t, messages: true };
    tab.addEventListener("click", () => selectResult(t, entry));
    tabsEl.append(tab);
    panels.append(panel);
    t.results.push(entry);
  }
  // The failure first, else the first grid, else the last statement (Messages has its count).
  const pick = t.results.find((e) => e.res.error !== undefined) || t.results.find((e) => e.res.columns) || t.results.filter((e) => !e.messages).pop();
  if (pick) selectResult(t, pick);
  // The frame after the one that painted the results: by then style, layout and paint of the
  // grid are done and the page takes input again (what the benchmark measures).
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      performance.mark("quorvel:grid-ready");
      try {
        performance.measure("quorvel:grid", "quorvel:reply", "quorvel:grid-ready");
      } catch {}
    }),
  );
}

// Marks where the server placed a statement's error: `at` is the line and column in the text
// that was run, which began at offset meta.from of the tab's text.
function markErrorPlace(t, meta, at) {
  if (meta.from === null || meta.from === undefined) return;
  const lines = meta.text.split("\n");
  if (at.line < 1 || at.line > lines.length) return;
  let offset = 0;
  for (let i = 0; i < at.line - 1; i++) offset += lines[i].length + 1;
  // Columns count characters; the text counts UTF-16 units.
  const chars = Array.from(lines[at.line - 1]);
  const before = chars.slice(0, Math.max(0, at.column - 1)).join("").length;
  const from = meta.from + offset + before;
  const word = /^[^\s;,()]+/.exec(lines[at.line - 1].slice(before));
  const to = from + Math.max(1, word ? word[0].length : 1);
  const state = isActive(t) ? null : t.state;
  const docLength = (state || editor.state).doc.length;
  if (to > docLength) return;
  const next = editor.markError(from, to, state);
  if (!isActive(t)) t.state = next;
}

function selectResult(t, entry) {
  for (const e of t.results) {
    const on = e === entry;
    e.tab.setAttribute("aria-selected", on ? "true" : "false");
    e.tab.classList.toggle("active", on);
    e.panel.hidden = !on;
  }
  if (entry.grid && isActive(t)) entry.grid.render(true);
}

function resultHeader(res) {
  const head = el("div", { class: "result-head" });
  head.append(el("code", { class: "result-sql", title: res.sql }, res.sql));
  const facts = el("div", { class: "result-facts" });
  facts.append(el("span", { class: "result-kind" }, res.kind));
  facts.append(el("span", { class: "result-duration", "data-testid": "result-duration" }, icon("stopwatch"), " ", formatMs(res.duration_ms ?? 0)));
  if (res.columns) {
    if (res.truncated) facts.append(el("span", { class: "result-truncated", "data-testid": "result-truncated" }, icon("scissors"), ` showing ${res.row_count.toLocaleString("en-US")} of more`));
    else facts.append(el("span", { class: "result-rows" }, plural(res.row_count, "row")));
  }
  head.append(facts);
  return head;
}

function buildResult(entry) {
  const { res, panel } = entry;
  panel.append(resultHeader(res));
  if (res.cancelled && res.note) panel.append(el("div", { class: "alert alert-warning result-alert", "data-testid": "result-note" }, icon("hand-index"), " ", res.note));
  if (res.error !== undefined) {
    const box = el("div", { class: "alert alert-danger result-alert", "data-testid": "result-error" });
    box.append(el("div", { class: "result-error-title" }, icon(res.cancelled ? "stop-circle-fill" : "x-octagon-fill"), res.cancelled ? " Cancelled" : " The statement failed"));
    box.append(el("pre", { class: "result-error-text" }, res.error));
    if (res.error_at) box.append(el("div", { class: "result-error-place", "data-testid": "error-place" }, icon("geo-alt"), ` Line ${res.error_at.line}, column ${res.error_at.column} of the text that was run (marked in the editor).`));
    if (res.implicit_commit) box.append(el("div", { class: "result-error-rollback" }, icon("exclamation-triangle"), ` MySQL had already committed ${plural(res.implicit_commit, "held change")} before the statement failed.`));
    if (res.rolled_back_pending) box.append(el("div", { class: "result-error-rollback", "data-testid": "rolled-back-pending" }, icon("arrow-counterclockwise"), " The changes that were held before this statement have been rolled back, including those of earlier statements of this run."));
    else if (entry.meta && entry.owner.results.length > 1) box.append(el("div", { class: "result-error-rollback" }, "Nothing was held before this statement; the statements after it were not run."));
    panel.append(box);
    return;
  }
  if (!res.columns) {
    const n = res.affected;
    const text = n === null || n === undefined ? "Statement executed." : `${plural(n, "row")} affected.`;
    const done = el("div", { class: "result-done", "data-testid": "result-affected" }, icon("check2-circle"), el("span", {}, text));
    if (res.committed) done.append(el("span", { class: "result-committed", "data-testid": "result-committed" }, entry.meta.engine === "mysql" ? " MySQL committed it at once (it cannot be held or rolled back)." : " It ran outside a transaction and took effect at once."));
    else if (res.kind !== "read") done.append(el("span", { class: "held-note", "data-testid": "held-note" }, " The change is held until you Commit or Roll back."));
    panel.append(done);
    return;
  }
  buildGrid(entry);
}

// Once a tab's held changes are gone, results no longer say that they are held.
function settleHeld(t, text) {
  for (const e of t.results) {
    for (const n of e.panel.querySelectorAll(".held-note")) {
      n.className = "held-settled";
      n.dataset.testid = "held-settled";
      n.textContent = ` ${text}`;
    }
  }
}

function buildGrid(entry) {
  const { res, panel } = entry;
  const bar = el("div", { class: "grid-bar" });
  const editInfo = el("div", { class: "grid-edit-info" });
  const actions = el("div", { class: "grid-actions" });
  bar.append(editInfo, actions);
  panel.append(bar);
  const pending = el("span", { class: "grid-pending", "data-testid": "grid-pending", hidden: true });
  const saveBtn = el("button", { type: "button", class: "btn btn-sm btn-primary", "data-testid": "grid-save", hidden: true }, icon("cloud-arrow-up"), " Save");
  const discardBtn = el("button", { type: "button", class: "btn btn-sm btn-outline-secondary", "data-testid": "grid-discard", hidden: true }, "Discard");
  const grid = new ResultGrid(res, {
    onEdits: (n) => {
      pending.hidden = saveBtn.hidden = discardBtn.hidden = n === 0;
      pending.textContent = `${plural(n, "edited cell")}`;
    },
    onView: (name, value) => showValue(name, value),
    onCopy: (text) => copyText(text),
  });
  entry.grid = grid;
  if (res.edit) {
    editInfo.append(el("span", { class: "grid-editable", "data-testid": "grid-editable" }, icon("pencil-square"), ` Editable: ${res.edit.schema}.${res.edit.table} — double-click a marked cell`), pending, saveBtn, discardBtn);
  } else if (res.edit_note) {
    editInfo.append(el("span", { class: "grid-readonly", "data-testid": "edit-note" }, icon("lock"), " ", res.edit_note));
  }
  saveBtn.addEventListener("click", () => saveEdits(entry, saveBtn));
  discardBtn.addEventListener("click", () => grid.discardEdits());

  const small = (label, iconName, testid, onClick, title) => {
    const b = el("button", { type: "button", class: "btn btn-sm btn-ghost", "data-testid": testid, title: title || label }, icon(iconName), el("span", { class: "btn-label" }, ` ${label}`));
    b.addEventListener("click", onClick);
    return b;
  };
  if (res.edit) {
    actions.append(small("Edit", "textarea-t", "grid-edit-box", () => grid.editFocused(true) || note("Select an editable cell first.", "info"), "Edit the selected cell in a text box (Shift+Enter), for long and multi-line values"));
    actions.append(small("Set NULL", "slash-circle", "grid-set-null", () => grid.setNull() || note("Select an editable cell first.", "info"), "Set the selected editable cells to NULL"));
  }
  actions.append(small("View", "arrows-angle-expand", "grid-view", () => (grid.sel ? grid.viewFocused() : note("Select a cell first.", "info")), "Show the whole value of the selected cell"));
  actions.append(small("Copy", "clipboard", "grid-copy", () => copyText(grid.selectionTSV(false)), "Copy the selected cells as tab-separated text (Ctrl+C)"));
  actions.append(small("Copy rows", "clipboard-plus", "grid-copy-rows", () => copyText(grid.rowsTSV()), "Copy the selected rows with the column names"));
  if (page.exportOn && entry.statement && res.kind === "read") {
    actions.append(el("span", { class: "grid-sep" }));
    actions.append(small("CSV", "filetype-csv", "export-csv", () => doExport(entry, "csv"), "Export the whole result as CSV"));
    actions.append(small("XLSX", "file-earmark-spreadsheet", "export-xlsx", () => doExport(entry, "xlsx"), "Export the whole result as an Excel workbook"));
  }
  panel.append(grid.el);
  grid.render(true);
}

async function copyText(text) {
  if (text === null) {
    note("Select cells first (click, shift-click or drag; click a row number for whole rows).", "info");
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
    note("Copied to the clipboard.", "success");
  } catch {
    const area = el("textarea", { class: "visually-hidden" });
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
    note("Copied to the clipboard.", "success");
  }
}

async function saveEdits(entry, btn) {
  const { grid, res, meta, owner: t } = entry;
  const changes = grid.changes();
  if (!changes.length) return;
  btn.disabled = true;
  t.txnVersion++;
  const r = await tabPost(t, "/sql/api/edit", { connection_id: meta.connId, database: meta.db, schema: res.edit.schema, table: res.edit.table, changes });
  btn.disabled = false;
  if (!r.ok) {
    grid.markFailed();
    note(`Saving failed: ${r.error}`, "danger", { sticky: true, testid: "edit-error" });
    poll(t);
    return;
  }
  grid.acceptEdits();
  applyTxn(t, r);
  note(`Saved ${plural(r.applied, "row")}. The change is held until you Commit or Roll back.`, "success", { testid: "edit-saved" });
}

// JSON documents open indented; every other text exactly as it is.
function viewerText(text) {
  if (text === null || !/^\s*[[{]/.test(text)) return text;
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed === "object") return JSON.stringify(parsed, null, 2);
  } catch {}
  return text;
}

function showValue(name, value) {
  $("#value-title").textContent = name;
  const pre = $("#value-text");
  const text = valueText(value);
  pre.textContent = text === null ? "NULL" : viewerText(text);
  pre.classList.toggle("is-null", text === null);
  $("#value-length").textContent = text === null ? "NULL" : `${plural(text.length, "character")}`;
  $("#value-copy").onclick = () => copyText(text ?? "");
  window.Quorvel.bootstrap.Modal.getOrCreateInstance($("#value-modal")).show();
}

async function doExport(entry, format) {
  let progress = null;
  const onProgress = (rows, state) => {
    const text = `${state === "building" ? "Building the file" : "Sending the file"}: ${rows.toLocaleString()} rows written so far.`;
    if (progress && progress.isConnected) progress.querySelector(".sql-note-text").textContent = text;
    else progress = note(text, "info", { testid: "export-progress" });
  };
  const r = await exportFile({ connectionId: entry.meta.connId, database: entry.meta.db, sql: entry.statement, format, onProgress });
  if (progress) progress.remove();
  if (!r.ok) note(`Export failed: ${r.error}`, "danger");
  else if (r.notice) note(`Downloading ${r.name}. ${r.notice}`, "warning", { testid: "export-notice" });
  else note(`Downloading ${r.name}.`, "success");
}

// ---------------------------------------------------------------- held changes

const txnBar = $("#txn-bar");

function applyTxn(t, info) {
  const was = t.txn.inTxn;
  t.txn.inTxn = !!info.in_txn;
  t.txn.summary = info.in_txn ? info.txn_summary || [] : [];
  if (info.in_txn) t.txn.deadline = Date.now() + Math.max(0, Number(info.txn_expires_in) || 0) * 1000;
  if (was !== t.txn.inTxn) renderTabs();
  if (isActive(t)) renderTxn();
  if (t.txn.inTxn) schedulePoll(t, 5000);
}

// The bar of the tab in front.
function renderTxn() {
  const { inTxn, summary } = activeTab().txn;
  txnBar.hidden = !inTxn;
  root.classList.toggle("has-txn", inTxn);
  if (!inTxn) return;
  $("#txn-count").textContent = `${plural(summary.length, "uncommitted change")}`;
  const list = $("#txn-list");
  clear(list);
  for (const s of summary) {
    const n = s.affected === null || s.affected === undefined ? "" : plural(s.affected, "row");
    list.append(el("li", {}, el("code", {}, s.sql), n ? el("span", { class: "txn-rows" }, n) : null));
  }
  tickCountdown();
}

function tickCountdown() {
  const t = activeTab();
  if (!t || !t.txn.inTxn) return;
  const left = Math.max(0, Math.ceil((t.txn.deadline - Date.now()) / 1000));
  const m = Math.floor(left / 60);
  const s = String(left % 60).padStart(2, "0");
  const cd = $("#txn-countdown");
  cd.textContent = left > 0 ? `Auto-rollback in ${m}:${s}` : "Rolling back…";
  cd.dataset.seconds = String(left);
  txnBar.classList.toggle("txn-expiring", left <= WARN_SECONDS);
}
setInterval(tickCountdown, 500);

$("#txn-toggle").addEventListener("click", (e) => {
  const open = $("#txn-list").hidden;
  $("#txn-list").hidden = !open;
  e.currentTarget.setAttribute("aria-expanded", open ? "true" : "false");
});

async function finishTxn(kind) {
  const t = activeTab();
  if (t.running) {
    note("Wait for the running query (or cancel it) first.", "info");
  }
  const btns = [$("#txn-commit"), $("#txn-rollback")];
  btns.forEach((b) => (b.disabled = true));
  t.txnVersion++;
  const r = await tabPost(t, `/sql/api/${kind}`);
  btns.forEach((b) => (b.disabled = false));
  if (r.ok) {
    const list = kind === "commit" ? r.committed : r.rolled_back;
    note(tabLabel(t) + (kind === "commit" ? `Committed ${plural(list.length, "change")}.` : `Rolled back ${plural(list.length, "change")}.`), "success", { testid: `txn-${kind}-done` });
    settleHeld(t, kind === "commit" ? "Committed." : "Rolled back.");
    applyTxn(t, { in_txn: false });
  } else {
    note(r.error, r.error && r.error.includes("automatically") ? "warning" : "danger", { sticky: true, testid: "txn-message" });
    poll(t);
  }
}
$("#txn-commit").addEventListener("click", () => finishTxn("commit"));
$("#txn-rollback").addEventListener("click", () => finishTxn("rollback"));

// ---------------------------------------------------------------- state poll

// Each tab asks for its state while its batch runs (every second) or while it holds changes
// (every five seconds, and every two once the countdown has run out). One timer looks at the
// tabs; asking for a poll never pushes a planned one further away.
function schedulePoll(t, delay) {
  const due = Date.now() + delay;
  if (!t.nextPoll || due < t.nextPoll) t.nextPoll = due;
}

setInterval(() => {
  const now = Date.now();
  for (const t of tabs) {
    if (!t.nextPoll || t.nextPoll > now || t.polling) continue;
    t.nextPoll = 0;
    poll(t);
  }
}, 250);

async function poll(t) {
  if (t.polling) return;
  t.polling = true;
  const version = t.txnVersion;
  const held = t.txn.inTxn;
  const r = await tabPost(t, "/sql/api/state", { held });
  t.polling = false;
  if (r.ok && version === t.txnVersion) {
    if (r.session_ended && held && !t.running) {
      note(tabLabel(t) + r.message, "warning", { sticky: true, testid: "session-ended" });
      settleHeld(t, "Rolled back (the session ended).");
    }
    if (held && !r.in_txn && r.auto_rolled_back) settleHeld(t, "Rolled back automatically (idle).");
    applyTxn(t, r);
    if (r.auto_rolled_back && !r.in_txn && !t.running) await consumeAutoRollback(t);
  }
  if (t.running) schedulePoll(t, 1000);
  else if (t.txn.inTxn) {
    const left = t.txn.deadline - Date.now();
    schedulePoll(t, left <= 0 ? 2000 : Math.min(5000, left + 500));
  }
}

// After the server rolled idle changes back it keeps a flag until a Commit or Rollback finds
// nothing held; asking for that once shows its message once and clears the flag. Only done
// when nothing is held and nothing runs, so it can never undo real changes.
async function consumeAutoRollback(t) {
  if (t.consumingAuto) return;
  t.consumingAuto = true;
  if (isActive(t)) showRunning();
  const r = await tabPost(t, "/sql/api/rollback");
  t.consumingAuto = false;
  if (isActive(t)) showRunning();
  if (!r.ok && r.error && r.error !== NO_CHANGES) {
    note(tabLabel(t) + r.error, "warning", { sticky: true, testid: "txn-message" });
    settleHeld(t, "Rolled back automatically (idle).");
  }
  if (r.ok) applyTxn(t, { in_txn: false });
}

// ---------------------------------------------------------------- saved queries

async function loadSaved(list) {
  const r = list || (await get("/sql/api/saved"));
  const box = $("#saved-list");
  clear(box);
  if (!r.ok) {
    box.append(el("li", { class: "schema-msg text-danger" }, r.error));
    return;
  }
  page.saved = r.items || [];
  if (!page.saved.length) box.append(el("li", { class: "schema-msg" }, "No saved queries yet."));
  for (const q of page.saved) {
    const open = el("button", { type: "button", class: "saved-open", title: q.sql }, el("span", { class: "saved-name" }, q.name),
      el("span", { class: "saved-meta" }, q.mine ? "mine" : q.owner, q.shared ? el("span", { class: "saved-shared", title: "Shared" }, icon("people-fill")) : null));
    open.addEventListener("click", () => openSaved(q));
    const li = el("li", { class: "saved-item", "data-testid": "saved-item" }, open);
    if (q.mine) {
      const del = el("button", { type: "button", class: "saved-delete", "aria-label": `Delete ${q.name}`, title: "Delete" }, icon("trash3"));
      del.addEventListener("click", () => deleteSaved(q));
      li.append(del);
    }
    box.append(li);
  }
}

function openSaved(q) {
  const t = activeTab();
  if (t && !t.text.trim()) {
    t.title = q.name;
    t.savedId = q.mine ? q.id : null;
    t.state = editor.newState(q.sql);
    t.text = q.sql;
    editor.use(t.state);
    renderTabs();
    persistTabs();
  } else {
    addTab(q.name, q.sql, q.mine ? q.id : null);
  }
}

async function deleteSaved(q) {
  if (!window.confirm(`Delete the saved query "${q.name}"?`)) return;
  const r = await post(`/sql/api/saved/${q.id}/hapus`);
  if (!r.ok) note(r.error, "danger");
  for (const t of tabs) if (t.savedId === q.id) t.savedId = null;
  loadSaved();
}

function askSave() {
  const t = activeTab();
  if (!page.savedOn) {
    note("Saved queries are not available on this server.", "info");
    return;
  }
  if (!editor.text().trim()) {
    note("There is no SQL to save.", "warning");
    return;
  }
  const mine = t.savedId && page.saved.find((q) => q.id === t.savedId);
  $("#save-name").value = mine ? mine.name : /^Query \d+$/.test(t.title) ? "" : t.title;
  $("#save-shared").checked = mine ? !!mine.shared : false;
  $("#save-error").hidden = true;
  $("#save-update-note").hidden = !mine;
  window.Quorvel.bootstrap.Modal.getOrCreateInstance($("#save-modal")).show();
  setTimeout(() => $("#save-name").focus(), 200);
}

$("#save-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const t = activeTab();
  const body = { name: $("#save-name").value, sql: editor.text(), shared: $("#save-shared").checked };
  if (t.savedId) body.id = t.savedId;
  const r = await post("/sql/api/saved", body);
  if (!r.ok) {
    const err = $("#save-error");
    err.textContent = r.error;
    err.hidden = false;
    return;
  }
  t.savedId = r.id;
  t.title = body.name.trim().slice(0, 60);
  renderTabs();
  persistTabs();
  window.Quorvel.bootstrap.Modal.getOrCreateInstance($("#save-modal")).hide();
  note(`Saved "${t.title}".`, "success");
  loadSaved();
});
$("#saved-new").addEventListener("click", askSave);

function sideTab(which) {
  for (const name of ["schema", "saved"]) {
    const on = name === which;
    $(`#side-tab-${name}`).classList.toggle("active", on);
    $(`#side-tab-${name}`).setAttribute("aria-selected", on ? "true" : "false");
    $(`#side-${name}`).hidden = !on;
  }
}
$("#side-tab-schema").addEventListener("click", () => sideTab("schema"));
$("#side-tab-saved").addEventListener("click", () => sideTab("saved"));

// ---------------------------------------------------------------- start

function start() {
  const t = activeTab();
  t.state = editor.newState(t.text);
  activeId = null;
  activate(t.id);

  guardDuplicateTab(() => {
    // A fresh browser-tab id: every editor tab starts without a session.
    for (const x of tabs) applyTxn(x, { in_txn: false });
  });
  // A reload keeps the ids: changes held before it (when the close call did not get through)
  // show up again.
  for (const x of tabs) poll(x);

  probeSaved().then((list) => {
    page.savedOn = !!list;
    $("#side-tab-saved").hidden = !list;
    $("#saved-new").hidden = !list;
    if (list) loadSaved(list);
  });

  window.addEventListener("beforeunload", (e) => {
    persistTabs();
    if (tabs.some((x) => x.txn.inTxn || pendingEdits(x))) {
      e.preventDefault();
      e.returnValue = "";
    }
  });
  // The page going away ends every tab's session on the server; held changes are rolled back.
  window.addEventListener("pagehide", () => {
    persistTabs();
    for (const x of tabs) closeBeacon(sid(x));
  });
  editor.focus();
}

start();
