// Running a batch: the Run and Cancel buttons and the running clock of the front tab, the
// warnings dialog (only "Run anyway" sends the batch again, confirmed), and what a run answer
// changes elsewhere (held changes, results, a schema changed by the tab's own statements).
import { splitStatements } from "./cm.js";
import { clear, el, formatMs, icon, plural } from "../dom.js";

export class Runner {
  // page: the editor page's parts; els: { root, runBtn, cancelBtn, status, confirm: { list, modal, ok } }.
  constructor(page, els) {
    this.page = page;
    Object.assign(this, els);
    this.ticker = 0;
    this.runBtn.addEventListener("click", () => this.run(page.tabs.active(), { mode: "all" }));
    this.cancelBtn.addEventListener("click", () => this.cancel(page.tabs.active()));
    // The same key outside the text: Esc cancels the batch of the tab in front.
    document.addEventListener("keydown", (e) => {
      if (e.defaultPrevented || document.querySelector(".modal.show")) return;
      if (e.key === "Escape" && page.tabs.active().running) {
        e.preventDefault();
        this.cancel(page.tabs.active());
      }
    });
  }

  setRunning(t, on) {
    t.running = on;
    if (on) t.runStarted = performance.now();
    this.page.tabs.render();
    if (this.page.tabs.isActive(t)) this.showRunning();
    if (on) this.page.txn.schedulePoll(t, 1000);
  }

  // The run button, Cancel and the running clock, for the tab in front.
  showRunning() {
    const { tabs, target } = this.page;
    const t = tabs.active();
    const on = t.running;
    this.runBtn.disabled = on || !target.conn(t) || t.consumingAuto;
    this.cancelBtn.hidden = !on;
    this.cancelBtn.disabled = !on;
    this.root.classList.toggle("is-running", on);
    const status = this.status;
    clearInterval(this.ticker);
    clear(status);
    if (on) {
      const tick = () => {
        clear(status);
        status.append(el("span", { class: "spinner-border spinner-border-sm", role: "status" }), ` Running… ${formatMs(Math.round(performance.now() - t.runStarted))}`);
      };
      tick();
      this.ticker = setInterval(tick, 200);
    }
  }

  // mode "statement": the selection, or the statement under the cursor; "all": the selection, or
  // the whole text.
  async run(t, { confirmed = false, text = null, from = 0, mode = "all" } = {}) {
    if (!t) return;
    const { editor, tabs, target, notes, results, txn, schema } = this.page;
    editor.closeSuggestions();
    if (t.running || t.consumingAuto) return;
    const c = target.conn(t);
    if (!c) {
      notes.show("Choose a connection first.", "warning");
      return;
    }
    let sqlText = text;
    if (sqlText === null) {
      const part = tabs.isActive(t) ? editor.runPart(mode) : { text: t.text, from: 0 };
      sqlText = part.text;
      from = part.from;
    }
    if (!sqlText.trim()) {
      notes.show("Type some SQL to run.", "warning");
      return;
    }
    const unsaved = results.pendingEdits(t);
    if (unsaved && !window.confirm(`Discard ${plural(unsaved, "unsaved cell edit")} of the current result?`)) return;
    const db = target.db(t);
    this.setRunning(t, true);
    const version = ++t.txnVersion;
    const r = await tabs.post(t, "/sql/api/run", { connection_id: c.id, database: db, sql: sqlText, confirmed }, () => performance.mark("quorvel:reply"));
    this.setRunning(t, false);
    if (r.ok && r.need_confirm) {
      this.askConfirm(r.warnings || [], () => this.run(t, { confirmed: true, text: sqlText, from }));
      return;
    }
    if (!r.ok) {
      notes.show(tabs.label(t) + (r.error || "The run failed."), "danger", { testid: "run-error" });
      txn.poll(t);
      return;
    }
    if (version === t.txnVersion) t.txnVersion++;
    const list = r.results || [];
    for (const res of list) {
      if (res.implicit_commit) {
        notes.show(`${tabs.label(t)}MySQL committed ${plural(res.implicit_commit, "held change")} on its own before running ${res.sql}; they can no longer be rolled back.`, "warning", { sticky: true, testid: "implicit-commit" });
        results.settleHeld(t, "Committed by the server (implicit commit).");
      }
      if (res.kind === "ddl" && res.error === undefined) schema.markStale(t);
    }
    txn.apply(t, r);
    results.show(t, list, { connId: c.id, db, engine: c.engine, text: sqlText, from, statements: splitStatements(sqlText, c.engine) });
    if (t.schemaStale && tabs.isActive(t)) schema.load(t, true);
  }

  async cancel(t) {
    const { tabs, notes } = this.page;
    if (tabs.isActive(t)) this.cancelBtn.disabled = true;
    const r = await tabs.post(t, "/sql/api/cancel");
    if (!r.ok) notes.show(r.error, "danger");
    else if (!r.cancelled) notes.show("Nothing was running any more.", "info");
  }

  // The warnings dialog: each statement with what is risky about it.
  askConfirm(warnings, proceed) {
    const { list, modal: modalEl, ok } = this.confirm;
    clear(list);
    for (const w of warnings) {
      list.append(el("li", { class: "confirm-item", "data-testid": "confirm-item" }, el("code", { class: "confirm-sql" }, w.sql), el("div", { class: "confirm-warning" }, icon("exclamation-triangle-fill"), " ", w.warning)));
    }
    const modal = window.Quorvel.bootstrap.Modal.getOrCreateInstance(modalEl);
    const go = () => {
      ok.removeEventListener("click", go);
      modal.hide();
      proceed();
    };
    ok.addEventListener("click", go);
    modalEl.addEventListener("hidden.bs.modal", () => ok.removeEventListener("click", go), { once: true });
    modal.show();
  }
}
