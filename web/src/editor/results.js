// The results of a tab's last run: one result tab per statement (and one for the server's
// messages), each with its header, its error or row count, or its grid (resultgrid.js drawing the model of grid.js) with editing,
// copying, the value viewer and export. A tab's results live in two containers of its own,
// moved into the page while the tab is in front.
import { exportFile } from "./api.js";
import { clear, el, formatMs, icon, plural } from "../dom.js";
import { valueText } from "./grid.js";
import { ResultGrid } from "./resultgrid.js";

function statementFor(meta, i, res) {
  const s = meta.statements[i];
  if (!s) return null;
  const squash = (x) => x.replace(/\s+/g, " ").trim().slice(0, 40).toLowerCase();
  return squash(s) === squash(res.sql.replace(/…$/, "")) || squash(res.sql).startsWith(squash(s).slice(0, 30)) ? s : null;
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

export class Results {
  // page: the editor page's parts; els: { tabs, panels, empty, value: { modal, title, text, length, copy } }.
  constructor(page, els) {
    this.page = page;
    this.tabsEl = els.tabs;
    this.panelsEl = els.panels;
    this.emptyEl = els.empty;
    this.value = els.value;
  }

  // Tab t goes to the back: its results move into its own containers.
  stash(t) {
    t.tabsEl.append(...this.tabsEl.childNodes);
    t.panelsEl.append(...this.panelsEl.childNodes);
  }

  // Tab t comes to the front: its results move into the page, and the shown grid is drawn.
  unstash(t) {
    this.tabsEl.append(...t.tabsEl.childNodes);
    this.panelsEl.append(...t.panelsEl.childNodes);
    this.emptyEl.hidden = t.results.length > 0;
    const shown = t.results.find((e) => !e.panel.hidden);
    if (shown?.grid) shown.grid.render(true);
  }

  // The page's containers, emptied when the tab in front closes.
  clearShown() {
    clear(this.tabsEl);
    clear(this.panelsEl);
  }

  destroy(t) {
    for (const r of t.results) r.grid?.destroy();
  }

  // Cell edits of tab t's grids that have not been saved yet.
  pendingEdits(t) {
    return t.results.reduce((n, e) => n + (e.grid ? e.grid.editCount() : 0), 0);
  }

  // The result containers of tab t: the page's while it is in front, its own store otherwise.
  boxes(t) {
    return this.page.tabs.isActive(t) ? { tabsEl: this.tabsEl, panels: this.panelsEl } : { tabsEl: t.tabsEl, panels: t.panelsEl };
  }

  // Shows the answers of one run in tab t (in front or not); meta tells where they came from.
  show(t, results, meta) {
    for (const r of t.results) r.grid?.destroy();
    t.results = [];
    const { tabsEl, panels } = this.boxes(t);
    clear(tabsEl);
    clear(panels);
    if (this.page.tabs.isActive(t)) this.emptyEl.hidden = results.length > 0;
    const messages = [];
    results.forEach((res, i) => {
      const kind = res.error !== undefined ? "error" : res.columns ? "grid" : "done";
      const label = res.error !== undefined ? `Error` : res.columns ? `Result ${i + 1}` : `Statement ${i + 1}`;
      const tab = el("button", { type: "button", class: `result-tab result-${kind}`, role: "tab", "data-testid": "result-tab" },
        icon(kind === "error" ? "x-octagon-fill" : kind === "grid" ? "table" : "check2-circle"), el("span", {}, label),
        res.columns ? el("span", { class: "result-tab-count" }, String(res.row_count)) : null);
      const panel = el("section", { class: "result-panel", role: "tabpanel", "data-testid": "result-panel", hidden: true });
      const entry = { res, tab, panel, meta, statement: statementFor(meta, i, res), grid: null, owner: t };
      tab.addEventListener("click", () => this.select(t, entry));
      tabsEl.append(tab);
      panels.append(panel);
      t.results.push(entry);
      this.build(entry);
      for (const m of res.messages || []) messages.push({ sql: res.sql, text: m });
      if (res.error_at) this.markErrorPlace(t, meta, res.error_at);
    });
    if (messages.length) {
      const tab = el("button", { type: "button", class: "result-tab result-messages", role: "tab", "data-testid": "messages-tab" }, icon("chat-left-text"), el("span", {}, "Messages"), el("span", { class: "result-tab-count" }, String(messages.length)));
      const panel = el("section", { class: "result-panel messages-panel", role: "tabpanel", "data-testid": "messages-panel", hidden: true });
      const list = el("ol", { class: "messages-list" });
      for (const m of messages) list.append(el("li", { class: "messages-item" }, el("code", { class: "messages-sql" }, m.sql), el("pre", { class: "messages-text", "data-testid": "message-text" }, m.text)));
      panel.append(list);
      const entry = { res: {}, tab, panel, meta, statement: null, grid: null, owner: t, messages: true };
      tab.addEventListener("click", () => this.select(t, entry));
      tabsEl.append(tab);
      panels.append(panel);
      t.results.push(entry);
    }
    // The failure first, else the first grid, else the last statement (Messages has its count).
    const pick = t.results.find((e) => e.res.error !== undefined) || t.results.find((e) => e.res.columns) || t.results.filter((e) => !e.messages).pop();
    if (pick) this.select(t, pick);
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
  markErrorPlace(t, meta, at) {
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
    const state = this.page.tabs.isActive(t) ? null : t.state;
    const docLength = (state || this.page.editor.state).doc.length;
    if (to > docLength) return;
    const next = this.page.editor.markError(from, to, state);
    if (!this.page.tabs.isActive(t)) t.state = next;
  }

  select(t, entry) {
    for (const e of t.results) {
      const on = e === entry;
      e.tab.setAttribute("aria-selected", on ? "true" : "false");
      e.tab.classList.toggle("active", on);
      e.panel.hidden = !on;
    }
    if (entry.grid && this.page.tabs.isActive(t)) entry.grid.render(true);
  }

  build(entry) {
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
    this.buildGrid(entry);
  }

  // Once a tab's held changes are gone, results no longer say that they are held.
  settleHeld(t, text) {
    for (const e of t.results) {
      for (const n of e.panel.querySelectorAll(".held-note")) {
        n.className = "held-settled";
        n.dataset.testid = "held-settled";
        n.textContent = ` ${text}`;
      }
    }
  }

  buildGrid(entry) {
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
      onView: (name, value) => this.showValue(name, value),
      onCopy: (text) => this.copyText(text),
    });
    entry.grid = grid;
    if (res.edit) {
      editInfo.append(el("span", { class: "grid-editable", "data-testid": "grid-editable" }, icon("pencil-square"), ` Editable: ${res.edit.schema}.${res.edit.table} — double-click a marked cell`), pending, saveBtn, discardBtn);
    } else if (res.edit_note) {
      editInfo.append(el("span", { class: "grid-readonly", "data-testid": "edit-note" }, icon("lock"), " ", res.edit_note));
    }
    saveBtn.addEventListener("click", () => this.saveEdits(entry, saveBtn));
    discardBtn.addEventListener("click", () => grid.discardEdits());

    const small = (label, iconName, testid, onClick, title) => {
      const b = el("button", { type: "button", class: "btn btn-sm btn-ghost", "data-testid": testid, title: title || label }, icon(iconName), el("span", { class: "btn-label" }, ` ${label}`));
      b.addEventListener("click", onClick);
      return b;
    };
    if (res.edit) {
      actions.append(small("Edit", "textarea-t", "grid-edit-box", () => grid.editFocused(true) || this.page.notes.show("Select an editable cell first.", "info"), "Edit the selected cell in a text box (Shift+Enter), for long and multi-line values"));
      actions.append(small("Set NULL", "slash-circle", "grid-set-null", () => grid.setNull() || this.page.notes.show("Select an editable cell first.", "info"), "Set the selected editable cells to NULL"));
    }
    actions.append(small("View", "arrows-angle-expand", "grid-view", () => (grid.hasSelection() ? grid.viewFocused() : this.page.notes.show("Select a cell first.", "info")), "Show the whole value of the selected cell"));
    actions.append(small("Copy", "clipboard", "grid-copy", () => this.copyText(grid.selectionTSV(false)), "Copy the selected cells as tab-separated text (Ctrl+C)"));
    actions.append(small("Copy rows", "clipboard-plus", "grid-copy-rows", () => this.copyText(grid.rowsTSV()), "Copy the selected rows with the column names"));
    if (entry.statement && res.kind === "read") {
      actions.append(el("span", { class: "grid-sep" }));
      actions.append(small("CSV", "filetype-csv", "export-csv", () => this.doExport(entry, "csv"), "Export the whole result as CSV"));
      actions.append(small("XLSX", "file-earmark-spreadsheet", "export-xlsx", () => this.doExport(entry, "xlsx"), "Export the whole result as an Excel workbook"));
    }
    panel.append(grid.el);
    grid.render(true);
  }

  async copyText(text) {
    if (text === null) {
      this.page.notes.show("Select cells first (click, shift-click or drag; click a row number for whole rows).", "info");
      return;
    }
    try {
      await navigator.clipboard.writeText(text);
      this.page.notes.show("Copied to the clipboard.", "success");
    } catch {
      const area = el("textarea", { class: "visually-hidden" });
      area.value = text;
      document.body.append(area);
      area.select();
      document.execCommand("copy");
      area.remove();
      this.page.notes.show("Copied to the clipboard.", "success");
    }
  }

  async saveEdits(entry, btn) {
    const { grid, res, meta, owner: t } = entry;
    const changes = grid.changes();
    if (!changes.length) return;
    btn.disabled = true;
    t.txnVersion++;
    const r = await this.page.tabs.post(t, "/sql/api/edit", { connection_id: meta.connId, database: meta.db, schema: res.edit.schema, table: res.edit.table, changes });
    btn.disabled = false;
    if (!r.ok) {
      grid.markFailed();
      this.page.notes.show(`Saving failed: ${r.error}`, "danger", { sticky: true, testid: "edit-error" });
      this.page.txn.poll(t);
      return;
    }
    grid.acceptEdits();
    this.page.txn.apply(t, r);
    this.page.notes.show(`Saved ${plural(r.applied, "row")}. The change is held until you Commit or Roll back.`, "success", { testid: "edit-saved" });
  }

  showValue(name, value) {
    this.value.title.textContent = name;
    const pre = this.value.text;
    const text = valueText(value);
    pre.textContent = text === null ? "NULL" : viewerText(text);
    pre.classList.toggle("is-null", text === null);
    this.value.length.textContent = text === null ? "NULL" : `${plural(text.length, "character")}`;
    this.value.copy.onclick = () => this.copyText(text ?? "");
    window.Quorvel.bootstrap.Modal.getOrCreateInstance(this.value.modal).show();
  }

  async doExport(entry, format) {
    let progress = null;
    const onProgress = (rows, state) => {
      const text = `${state === "building" ? "Building the file" : "Sending the file"}: ${rows.toLocaleString()} rows written so far.`;
      if (progress && progress.isConnected) progress.querySelector(".sql-note-text").textContent = text;
      else progress = this.page.notes.show(text, "info", { testid: "export-progress" });
    };
    const r = await exportFile({ connectionId: entry.meta.connId, database: entry.meta.db, sql: entry.statement, format, onProgress });
    if (progress) progress.remove();
    if (!r.ok) this.page.notes.show(`Export failed: ${r.error}`, "danger");
    else if (r.notice) this.page.notes.show(`Downloading ${r.name}. ${r.notice}`, "warning", { testid: "export-notice" });
    else this.page.notes.show(`Downloading ${r.name}.`, "success");
  }
}
