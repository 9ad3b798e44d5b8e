// The SQL editor page: connection and database pickers, the schema tree, editor tabs kept in
// local storage, running a batch (with the warnings dialog), one result tab per statement, grid
// editing, the bar of held changes with its countdown, cancel, export and saved queries.
// The server keeps one editor session per browser tab, named by the tab id of api.js.
import "../editor/editor.css";
import { closeBeacon, exportFile, get, guardDuplicateTab, post, probeSaved } from "../editor/api.js";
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
  running: false,
  runStarted: 0,
  txn: { inTxn: false, summary: [], deadline: 0 },
  txnVersion: 0,
  consumingAuto: false,
  pollTimer: 0,
  pollDue: 0,
  exportOn: true,
  savedOn: false,
  saved: [],
  results: [],
};

// ---------------------------------------------------------------- notes

function note(message, kind = "info", { sticky = false, testid = "sql-note" } = {}) {
  const box = $("#sql-notes");
  const names = { success: "check-circle-fill", danger: "exclamation-octagon-fill", warning: "exclamation-triangle-fill", info: "info-circle-fill" };
  const close = el("button", { type: "button", class: "btn-close", "aria-label": "Close" });
  const alert = el("div", { class: `alert alert-${kind} sql-note`, role: kind === "danger" ? "alert" : "status", "data-testid": testid },
    icon(names[kind] || names.info), el("div", { class: "sql-note-text" }, message), close);
  close.addEventListener("click", () => alert.remove());
  box.append(alert);
  while (box.children.length > 4) box.firstElementChild.remove();
  if (!sticky) setTimeout(() => alert.remove(), kind === "success" ? 5000 : 12000);
  return alert;
}

// ---------------------------------------------------------------- connection and database

const connSelect = $("#sql-connection");
const dbSelect = $("#sql-database");

function currentConn() {
  const opt = connSelect.selectedOptions[0];
  if (!opt || !opt.value) return null;
  return {
    id: Number(opt.value),
    name: opt.textContent,
    engine: opt.dataset.engine,
    env: opt.dataset.env,
    envLabel: opt.dataset.envLabel,
    defaultDb: opt.dataset.defaultDb || "",
  };
}

function currentDb() {
  return dbSelect.value || (currentConn()?.defaultDb ?? "");
}

function remember() {
  const c = currentConn();
  if (c) localStorage.setItem(CONN_KEY, JSON.stringify({ id: c.id, db: currentDb() }));
}

function showEnvironment() {
  const c = currentConn();
  const badge = $("#sql-env");
  const bar = $("#sql-toolbar");
  if (!c) {
    badge.hidden = true;
    bar.classList.remove("env-stripe-produksi");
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

let dbRequest = 0;
async function loadDatabases(preferred) {
  const c = currentConn();
  clear(dbSelect);
  if (!c) return;
  const mine = ++dbRequest;
  dbSelect.disabled = true;
  dbSelect.append(el("option", { value: c.defaultDb }, c.defaultDb || "(default)"));
  const r = await get(`/sql/api/databases?connection_id=${c.id}`);
  if (mine !== dbRequest) return;
  dbSelect.disabled = false;
  if (!r.ok) {
    note(`Databases of ${c.name}: ${r.error}`, "danger");
    schema.setError(r.error);
    return;
  }
  clear(dbSelect);
  const names = r.databases || [];
  const want = [preferred, r.default, c.defaultDb].find((n) => n && names.includes(n)) || names[0] || r.default || "";
  if (want && !names.includes(want)) names.unshift(want);
  for (const n of names) dbSelect.append(el("option", { value: n }, n));
  dbSelect.value = want;
  remember();
  loadSchema();
}

// ---------------------------------------------------------------- schema tree

const schema = new SchemaTree($("#schema-tree"), { onInsert: (text) => editor.insert(text) });
let schemaRequest = 0;

async function loadSchema() {
  const c = currentConn();
  if (!c) return;
  const mine = ++schemaRequest;
  const db = currentDb();
  schema.setLoading();
  const r = await get(`/sql/api/schema?connection_id=${c.id}&database=${encodeURIComponent(db)}`);
  if (mine !== schemaRequest) return;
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
$("#schema-refresh").addEventListener("click", () => loadSchema());

let lastConn = connSelect.value;
connSelect.addEventListener("change", () => {
  if (page.txn.inTxn) {
    connSelect.value = lastConn;
    note("Commit or roll back the held changes before switching to another connection.", "warning");
    return;
  }
  lastConn = connSelect.value;
  showEnvironment();
  loadDatabases();
});
let lastDb = "";
dbSelect.addEventListener("focus", () => (lastDb = dbSelect.value));
dbSelect.addEventListener("change", () => {
  if (page.txn.inTxn) {
    dbSelect.value = lastDb;
    note("Commit or roll back the held changes before switching to another database.", "warning");
    return;
  }
  lastDb = dbSelect.value;
  remember();
  loadSchema();
});

// ---------------------------------------------------------------- editor tabs

function loadTabs() {
  try {
    const saved = JSON.parse(localStorage.getItem(TABS_KEY) || "null");
    if (saved && Array.isArray(saved.tabs) && saved.tabs.length) return saved;
  } catch {}
  return { tabs: [{ id: 1, title: "Query 1", text: "" }], active: 1 };
}

const stored = loadTabs();
const tabs = stored.tabs.map((t) => ({ id: t.id, title: t.title || `Query ${t.id}`, text: t.text || "", savedId: t.savedId || null, state: null }));
let activeId = tabs.some((t) => t.id === stored.active) ? stored.active : tabs[0].id;

let saveTimer = 0;
function persistTabs() {
  clearTimeout(saveTimer);
  saveTimer = 0;
  const data = { tabs: tabs.map(({ id, title, text, savedId }) => ({ id, title, text, savedId })), active: activeId };
  try {
    localStorage.setItem(TABS_KEY, JSON.stringify(data));
  } catch {}
}

const editor = new SqlEditor($("#editor-host"), {
  onRun: () => run(),
  onChange: (text) => {
    const t = activeTab();
    if (t) t.text = text;
    clearTimeout(saveTimer);
    saveTimer = setTimeout(persistTabs, 250);
  },
});

function activeTab() {
  return tabs.find((t) => t.id === activeId);
}

function activate(id) {
  const current = activeTab();
  if (current) current.state = editor.state;
  activeId = id;
  const t = activeTab();
  if (!t.state) t.state = editor.newState(t.text);
  editor.use(t.state);
  renderTabs();
  persistTabs();
  editor.focus();
}

function addTab(title, text = "", savedId = null) {
  const id = Math.max(0, ...tabs.map((t) => t.id)) + 1;
  tabs.push({ id, title: title || `Query ${id}`, text, savedId, state: null });
  activate(id);
}

function closeTab(id) {
  const i = tabs.findIndex((t) => t.id === id);
  if (i < 0) return;
  const t = tabs[i];
  if (t.text.trim() && !window.confirm(`Close "${t.title}"? Its text will be lost.`)) return;
  tabs.splice(i, 1);
  if (!tabs.length) tabs.push({ id: id + 1, title: `Query ${id + 1}`, text: "", savedId: null, state: null });
  if (activeId === id) {
    activeId = null;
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
    const isActive = t.id === activeId;
    const btn = el("button", { type: "button", class: "editor-tab-title", role: "tab", "aria-selected": isActive ? "true" : "false", title: "Double-click to rename" }, t.title);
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
    bar.append(el("li", { class: `editor-tab${isActive ? " active" : ""}`, "data-testid": "editor-tab" }, btn, x));
  }
  const add = el("button", { type: "button", class: "editor-tab-add", "aria-label": "New tab", title: "New tab" }, icon("plus-lg"));
  add.addEventListener("click", () => addTab());
  bar.append(el("li", { class: "editor-tab-new" }, add));
}

// ---------------------------------------------------------------- running

const runBtn = $("#sql-run");
const cancelBtn = $("#sql-cancel");
let runTicker = 0;

function setRunning(on) {
  page.running = on;
  runBtn.disabled = on;
  cancelBtn.hidden = !on;
  cancelBtn.disabled = !on;
  root.classList.toggle("is-running", on);
  const status = $("#sql-status");
  clearInterval(runTicker);
  if (on) {
    page.runStarted = performance.now();
    const tick = () => {
      clear(status);
      status.append(el("span", { class: "spinner-border spinner-border-sm", role: "status" }), ` Running… ${formatMs(Math.round(performance.now() - page.runStarted))}`);
    };
    tick();
    runTicker = setInterval(tick, 200);
  } else {
    clear(status);
  }
  schedulePoll(on ? 1000 : undefined);
}

async function run(confirmed = false, text = null) {
  editor.closeSuggestions();
  if (page.running || page.consumingAuto) return;
  const c = currentConn();
  if (!c) {
    note("Choose a connection first.", "warning");
    return;
  }
  const sqlText = text ?? editor.runText();
  if (!sqlText.trim()) {
    note("Type some SQL to run.", "warning");
    return;
  }
  const unsaved = pendingEdits();
  if (unsaved && !window.confirm(`Discard ${plural(unsaved, "unsaved cell edit")} of the current result?`)) return;
  const db = currentDb();
  setRunning(true);
  const version = ++page.txnVersion;
  const r = await post("/sql/api/run", { connection_id: c.id, database: db, sql: sqlText, confirmed }, () => performance.mark("quorvel:reply"));
  setRunning(false);
  if (r.ok && r.need_confirm) {
    askConfirm(r.warnings || [], () => run(true, sqlText));
    return;
  }
  if (!r.ok) {
    note(r.error || "The run failed.", "danger", { testid: "run-error" });
    poll();
    return;
  }
  if (version === page.txnVersion) page.txnVersion++;
  applyTxn(r);
  showResults(r.results || [], { connId: c.id, db, engine: c.engine, statements: splitStatements(sqlText, c.engine) });
}

runBtn.addEventListener("click", () => run());
cancelBtn.addEventListener("click", async () => {
  cancelBtn.disabled = true;
  const r = await post("/sql/api/cancel");
  if (!r.ok) note(r.error, "danger");
  else if (!r.cancelled) note("Nothing was running any more.", "info");
});

function pendingEdits() {
  return page.results.reduce((n, e) => n + (e.grid ? e.grid.editCount() : 0), 0);
}

// The warnings dialog: each statement with what is risky about it; only "Run anyway" sends
// the batch again, confirmed.
function askConfirm(warnings, proceed) {
  const list = $("#confirm-list");
  clear(list);
  for (const w of warnings) {
    list.append(el("li", { class: "confirm-item" }, el("code", { class: "confirm-sql" }, w.sql), el("div", { class: "confirm-warning" }, icon("exclamation-triangle-fill"), " ", w.warning)));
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

function showResults(results, meta) {
  for (const r of page.results) r.grid?.destroy();
  page.results = [];
  const tabsEl = $("#result-tabs");
  const panels = $("#result-panels");
  clear(tabsEl);
  clear(panels);
  $("#results-empty").hidden = results.length > 0;
  results.forEach((res, i) => {
    const kind = res.error !== undefined ? "error" : res.columns ? "grid" : "done";
    const label = res.error !== undefined ? `Error` : res.columns ? `Result ${i + 1}` : `Statement ${i + 1}`;
    const tab = el("button", { type: "button", class: `result-tab result-${kind}`, role: "tab", "data-testid": "result-tab" },
      icon(kind === "error" ? "x-octagon-fill" : kind === "grid" ? "table" : "check2-circle"), el("span", {}, label),
      res.columns ? el("span", { class: "result-tab-count" }, String(res.row_count)) : null);
    const panel = el("section", { class: "result-panel", role: "tabpanel", "data-testid": "result-panel", hidden: true });
    const entry = { res, tab, panel, meta, statement: statementFor(meta, i, res), grid: null };
    tab.addEventListener("click", () => selectResult(entry));
    tabsEl.append(tab);
    panels.append(panel);
    page.results.push(entry);
    buildResult(entry);
  });
  const pick = page.results.find((e) => e.res.error !== undefined) || page.results.find((e) => e.res.columns) || page.results[page.results.length - 1];
  if (pick) selectResult(pick);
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

function selectResult(entry) {
  for (const e of page.results) {
    const on = e === entry;
    e.tab.setAttribute("aria-selected", on ? "true" : "false");
    e.tab.classList.toggle("active", on);
    e.panel.hidden = !on;
  }
  if (entry.grid) entry.grid.render(true);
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
    if (res.rolled_back_pending) box.append(el("div", { class: "result-error-rollback", "data-testid": "rolled-back-pending" }, icon("arrow-counterclockwise"), " The changes that were held before this statement have been rolled back, including those of earlier statements of this run."));
    else if (entry.meta && page.results.length > 1) box.append(el("div", { class: "result-error-rollback" }, "Nothing was held before this statement; the statements after it were not run."));
    panel.append(box);
    return;
  }
  if (!res.columns) {
    const n = res.affected;
    const text = n === null || n === undefined ? "Statement executed." : `${plural(n, "row")} affected.`;
    const held = res.kind !== "read" ? " The change is held until you Commit or Roll back." : "";
    panel.append(el("div", { class: "result-done", "data-testid": "result-affected" }, icon("check2-circle"), el("span", {}, text + held)));
    return;
  }
  buildGrid(entry);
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
  if (res.edit) actions.append(small("Set NULL", "slash-circle", "grid-set-null", () => grid.setNull() || note("Select an editable cell first.", "info"), "Set the selected editable cells to NULL"));
  actions.append(small("View", "arrows-angle-expand", "grid-view", () => (grid.sel ? grid.viewFocused() : note("Select a cell first.", "info")), "Show the whole value of the selected cell (Shift+Enter)"));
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
  const { grid, res, meta } = entry;
  const changes = grid.changes();
  if (!changes.length) return;
  btn.disabled = true;
  page.txnVersion++;
  const r = await post("/sql/api/edit", { connection_id: meta.connId, database: meta.db, schema: res.edit.schema, table: res.edit.table, changes });
  btn.disabled = false;
  if (!r.ok) {
    note(`Saving failed: ${r.error}`, "danger", { testid: "edit-error" });
    poll();
    return;
  }
  grid.acceptEdits();
  applyTxn(r);
  note(`Saved ${plural(r.applied, "row")}. The change is held until you Commit or Roll back.`, "success", { testid: "edit-saved" });
}

function showValue(name, value) {
  $("#value-title").textContent = name;
  const pre = $("#value-text");
  const text = valueText(value);
  pre.textContent = text === null ? "NULL" : text;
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

function applyTxn(info) {
  const was = page.txn.inTxn;
  page.txn.inTxn = !!info.in_txn;
  page.txn.summary = info.in_txn ? info.txn_summary || [] : [];
  if (info.in_txn) page.txn.deadline = Date.now() + Math.max(0, Number(info.txn_expires_in) || 0) * 1000;
  renderTxn();
  if (page.txn.inTxn !== was || page.txn.inTxn) schedulePoll();
}

function renderTxn() {
  const { inTxn, summary } = page.txn;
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
  if (!page.txn.inTxn) return;
  const left = Math.max(0, Math.ceil((page.txn.deadline - Date.now()) / 1000));
  const m = Math.floor(left / 60);
  const s = String(left % 60).padStart(2, "0");
  const cd = $("#txn-countdown");
  cd.textContent = left > 0 ? `Auto-rollback in ${m}:${s}` : "Rolling back…";
  cd.dataset.seconds = String(left);
  txnBar.classList.toggle("txn-expiring", left <= WARN_SECONDS);
  if (left === 0) schedulePoll(2000);
}
setInterval(tickCountdown, 500);

$("#txn-toggle").addEventListener("click", (e) => {
  const open = $("#txn-list").hidden;
  $("#txn-list").hidden = !open;
  e.currentTarget.setAttribute("aria-expanded", open ? "true" : "false");
});

async function finishTxn(kind) {
  if (page.running) {
    note("Wait for the running query (or cancel it) first.", "info");
  }
  const btns = [$("#txn-commit"), $("#txn-rollback")];
  btns.forEach((b) => (b.disabled = true));
  page.txnVersion++;
  const r = await post(`/sql/api/${kind}`);
  btns.forEach((b) => (b.disabled = false));
  if (r.ok) {
    const list = kind === "commit" ? r.committed : r.rolled_back;
    note(kind === "commit" ? `Committed ${plural(list.length, "change")}.` : `Rolled back ${plural(list.length, "change")}.`, "success", { testid: `txn-${kind}-done` });
    applyTxn({ in_txn: false });
  } else {
    note(r.error, r.error && r.error.includes("automatically") ? "warning" : "danger", { sticky: true, testid: "txn-message" });
    poll();
  }
}
$("#txn-commit").addEventListener("click", () => finishTxn("commit"));
$("#txn-rollback").addEventListener("click", () => finishTxn("rollback"));

// ---------------------------------------------------------------- state poll

// Asks for the tab's state while a batch runs (every second) or changes are held (every five
// seconds, and more often once the countdown has run out).
function schedulePoll(delay) {
  const d = delay ?? (page.running ? 1000 : page.txn.inTxn ? 5000 : 0);
  if (!d) return;
  const due = Date.now() + d;
  // An earlier poll already planned stays; asking again never pushes a poll further away.
  if (page.pollTimer && page.pollDue <= due) return;
  clearTimeout(page.pollTimer);
  page.pollDue = due;
  page.pollTimer = setTimeout(() => {
    page.pollTimer = 0;
    poll();
  }, d);
}

async function poll() {
  if (page.polling) return;
  page.polling = true;
  const version = page.txnVersion;
  const r = await post("/sql/api/state");
  page.polling = false;
  if (r.ok && version === page.txnVersion) {
    applyTxn(r);
    if (r.auto_rolled_back && !r.in_txn && !page.running) await consumeAutoRollback();
  }
  schedulePoll();
}

// After the server rolled idle changes back it keeps a flag until a Commit or Rollback finds
// nothing held; asking for that once shows its message once and clears the flag. Only done
// when nothing is held and nothing runs, so it can never undo real changes.
async function consumeAutoRollback() {
  if (page.consumingAuto) return;
  page.consumingAuto = true;
  runBtn.disabled = true;
  const r = await post("/sql/api/rollback");
  page.consumingAuto = false;
  runBtn.disabled = page.running;
  if (!r.ok && r.error && r.error !== NO_CHANGES) note(r.error, "warning", { sticky: true, testid: "txn-message" });
  if (r.ok) applyTxn({ in_txn: false });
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
  renderTabs();
  const t = activeTab();
  t.state = editor.newState(t.text);
  editor.use(t.state);

  let saved = null;
  try {
    saved = JSON.parse(localStorage.getItem(CONN_KEY) || "null");
  } catch {}
  if (saved && [...connSelect.options].some((o) => o.value === String(saved.id))) connSelect.value = String(saved.id);
  lastConn = connSelect.value;
  showEnvironment();
  if (currentConn()) loadDatabases(saved && String(saved.id) === connSelect.value ? saved.db : undefined);
  else {
    runBtn.disabled = true;
    schema.setError("No connections yet. An administrator adds them under Connections.");
  }

  guardDuplicateTab(() => applyTxn({ in_txn: false }));
  // A reload keeps the tab id: changes held before it (when the close call did not get
  // through) show up again.
  poll();

  probeSaved().then((list) => {
    page.savedOn = !!list;
    $("#side-tab-saved").hidden = !list;
    $("#saved-new").hidden = !list;
    if (list) loadSaved(list);
  });

  window.addEventListener("beforeunload", (e) => {
    persistTabs();
    if (page.txn.inTxn || pendingEdits()) {
      e.preventDefault();
      e.returnValue = "";
    }
  });
  // The page going away ends the tab's session on the server; held changes are rolled back.
  window.addEventListener("pagehide", () => {
    persistTabs();
    closeBeacon();
  });
  editor.focus();
}

start();
