// Held changes: the transaction bar of the front tab (the list of uncommitted changes, the
// countdown to the automatic rollback, Commit and Rollback), and the state poll of every tab,
// which learns of a rollback the server did on its own (idle, or the session ended).
import { clear, el, plural } from "../dom.js";

const WARN_SECONDS = 20;

export class TxnBar {
  // page: the editor page's parts; els: { root, bar, count, list, countdown, toggle, commit, rollback }.
  constructor(page, els) {
    this.page = page;
    Object.assign(this, els);
    setInterval(() => this.tick(), 500);
    this.toggle.addEventListener("click", (e) => {
      const open = this.list.hidden;
      this.list.hidden = !open;
      e.currentTarget.setAttribute("aria-expanded", open ? "true" : "false");
    });
    this.commit.addEventListener("click", () => this.finish("commit"));
    this.rollback.addEventListener("click", () => this.finish("rollback"));
    // Each tab asks for its state while its batch runs (every second) or while it holds changes
    // (every five seconds, and every two once the countdown has run out). One timer looks at
    // the tabs; asking for a poll never pushes a planned one further away.
    setInterval(() => {
      const now = Date.now();
      for (const t of page.tabs.list) {
        if (!t.nextPoll || t.nextPoll > now || t.polling) continue;
        t.nextPoll = 0;
        this.poll(t);
      }
    }, 250);
  }

  // Takes in what an answer says about tab t's held changes (in_txn, txn_summary,
  // txn_expires_in).
  apply(t, info) {
    const was = t.txn.inTxn;
    t.txn.inTxn = !!info.in_txn;
    t.txn.summary = info.in_txn ? info.txn_summary || [] : [];
    if (info.in_txn) t.txn.deadline = Date.now() + Math.max(0, Number(info.txn_expires_in) || 0) * 1000;
    if (was !== t.txn.inTxn) this.page.tabs.render();
    if (this.page.tabs.isActive(t)) this.render();
    if (t.txn.inTxn) this.schedulePoll(t, 5000);
  }

  // The bar of the tab in front.
  render() {
    const { inTxn, summary } = this.page.tabs.active().txn;
    this.bar.hidden = !inTxn;
    this.root.classList.toggle("has-txn", inTxn);
    if (!inTxn) return;
    this.count.textContent = `${plural(summary.length, "uncommitted change")}`;
    const list = this.list;
    clear(list);
    for (const s of summary) {
      const n = s.affected === null || s.affected === undefined ? "" : plural(s.affected, "row");
      list.append(el("li", {}, el("code", {}, s.sql), n ? el("span", { class: "txn-rows" }, n) : null));
    }
    this.tick();
  }

  tick() {
    const t = this.page.tabs.active();
    if (!t || !t.txn.inTxn) return;
    const left = Math.max(0, Math.ceil((t.txn.deadline - Date.now()) / 1000));
    const m = Math.floor(left / 60);
    const s = String(left % 60).padStart(2, "0");
    const cd = this.countdown;
    cd.textContent = left > 0 ? `Auto-rollback in ${m}:${s}` : "Rolling back…";
    cd.dataset.seconds = String(left);
    this.bar.classList.toggle("txn-expiring", left <= WARN_SECONDS);
  }

  // Commit or Rollback of the front tab. A refusal because the server had already rolled the
  // changes back on its own (code idle_rolled_back) is a warning, every other one an error.
  async finish(kind) {
    const { tabs, notes, results } = this.page;
    const t = tabs.active();
    if (t.running) {
      notes.show("Wait for the running query (or cancel it) first.", "info");
    }
    const btns = [this.commit, this.rollback];
    btns.forEach((b) => (b.disabled = true));
    t.txnVersion++;
    const r = await tabs.post(t, `/sql/api/${kind}`);
    btns.forEach((b) => (b.disabled = false));
    if (r.ok) {
      const list = kind === "commit" ? r.committed : r.rolled_back;
      notes.show(tabs.label(t) + (kind === "commit" ? `Committed ${plural(list.length, "change")}.` : `Rolled back ${plural(list.length, "change")}.`), "success", { testid: `txn-${kind}-done` });
      results.settleHeld(t, kind === "commit" ? "Committed." : "Rolled back.");
      this.apply(t, { in_txn: false });
    } else {
      notes.show(r.error, r.code === "idle_rolled_back" ? "warning" : "danger", { sticky: true, testid: "txn-message" });
      this.poll(t);
    }
  }

  schedulePoll(t, delay) {
    const due = Date.now() + delay;
    if (!t.nextPoll || due < t.nextPoll) t.nextPoll = due;
  }

  async poll(t) {
    if (t.polling) return;
    const { tabs, notes, results } = this.page;
    t.polling = true;
    const version = t.txnVersion;
    const held = t.txn.inTxn;
    const r = await tabs.post(t, "/sql/api/state", { held });
    t.polling = false;
    if (r.ok && version === t.txnVersion) {
      if (r.session_ended && held && !t.running) {
        notes.show(tabs.label(t) + r.message, "warning", { sticky: true, testid: "session-ended" });
        results.settleHeld(t, "Rolled back (the session ended).");
      }
      if (held && !r.in_txn && r.auto_rolled_back) results.settleHeld(t, "Rolled back automatically (idle).");
      this.apply(t, r);
      if (r.auto_rolled_back && !r.in_txn && !t.running) await this.consumeAutoRollback(t);
    }
    if (t.running) this.schedulePoll(t, 1000);
    else if (t.txn.inTxn) {
      const left = t.txn.deadline - Date.now();
      this.schedulePoll(t, left <= 0 ? 2000 : Math.min(5000, left + 500));
    }
  }

  // After the server rolled idle changes back it keeps a flag until a Commit or Rollback finds
  // nothing held; asking for that once shows its message once and clears the flag. Only done
  // when nothing is held and nothing runs, so it can never undo real changes. The answer
  // no_changes means the flag was gone already: nothing to tell.
  async consumeAutoRollback(t) {
    if (t.consumingAuto) return;
    const { tabs, notes, results, runner } = this.page;
    t.consumingAuto = true;
    if (tabs.isActive(t)) runner.showRunning();
    const r = await tabs.post(t, "/sql/api/rollback");
    t.consumingAuto = false;
    if (tabs.isActive(t)) runner.showRunning();
    if (!r.ok && r.error && r.code !== "no_changes") {
      notes.show(tabs.label(t) + r.error, "warning", { sticky: true, testid: "txn-message" });
      results.settleHeld(t, "Rolled back automatically (idle).");
    }
    if (r.ok) this.apply(t, { in_txn: false });
  }
}
