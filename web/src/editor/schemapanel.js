// The schema side panel: loads the tree of the front tab's database (once per connection and
// database, again after Refresh or a structure change the tab ran), its filter, and the
// completion it gives the editor. The tree itself is drawn by schema.js.
import { get } from "./api.js";
import { SchemaTree } from "./schema.js";

export class SchemaPanel {
  // page: the editor page's parts; els: { tree, filter, refresh, summary }.
  constructor(page, els) {
    this.page = page;
    this.summaryEl = els.summary;
    this.cache = new Map(); // "connection id/database" -> answer of the schema tree
    this.request = 0;
    this.filterTimer = 0;
    this.tree = new SchemaTree(els.tree, {
      onInsert: (text) => page.editor.insert(text),
      onSelect: (ref) => {
        const t = page.tabs.active();
        page.tabs.add(null, `SELECT * FROM ${ref} LIMIT 100;`);
        page.runner.run(page.tabs.active() ?? t, { mode: "all" });
      },
      onCopy: (text) => page.results.copyText(text),
    });
    els.filter.addEventListener("input", (e) => {
      clearTimeout(this.filterTimer);
      const text = e.target.value;
      // A catalog of thousands of tables is drawn again per filter: not on every keystroke.
      if (this.tree.tables.length > 500) this.filterTimer = setTimeout(() => this.tree.setFilter(text), 150);
      else this.tree.setFilter(text);
    });
    els.refresh.addEventListener("click", () => this.load(page.tabs.active(), true));
  }

  setError(message) {
    this.tree.setError(message);
  }

  // Tab t ran a structure statement: its next load asks the server again.
  markStale(t) {
    t.schemaStale = true;
  }

  async load(t, fresh = false) {
    const { target, tabs, editor } = this.page;
    const c = target.conn(t);
    if (!c) return;
    const mine = ++this.request;
    const db = target.db(t);
    const key = `${c.id}/${db}`;
    if (fresh || t.schemaStale) this.cache.delete(key);
    t.schemaStale = false;
    let r = this.cache.get(key);
    if (!r) {
      this.tree.setLoading();
      r = await get(`/sql/api/schema?connection_id=${c.id}&database=${encodeURIComponent(db)}`);
      if (r.ok) this.cache.set(key, r);
    }
    if (mine !== this.request || !tabs.isActive(t)) return;
    if (!r.ok) {
      this.tree.setError(r.error);
      editor.setLanguage(c.engine, null);
      return;
    }
    this.tree.setTables(r.tables || [], c.engine);
    this.summaryEl.textContent = this.tree.summary();
    editor.setLanguage(c.engine, this.tree.completion(c.engine === "mysql" ? db : "public"));
  }
}
