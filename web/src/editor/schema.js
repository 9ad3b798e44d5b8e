// The schema tree of the chosen database: schemas, their tables and views, each opening to its
// columns with type and nullability. A filter narrows tables by name (or by a column name);
// clicking a name hands it to the editor; each table offers "Select first 100 rows" (in a new
// editor tab) and "Copy name". The same list feeds the editor's completion.
import { clear, el, icon, plural, quoteIdent } from "../dom.js";

export class SchemaTree {
  constructor(root, { onInsert, onSelect = () => {}, onCopy = () => {} }) {
    this.root = root;
    this.onInsert = onInsert;
    this.onSelect = onSelect;
    this.onCopy = onCopy;
    this.tables = [];
    this.engine = "postgresql";
    this.open = new Set();
    this.filter = "";
  }

  setLoading() {
    clear(this.root);
    this.root.append(el("div", { class: "schema-msg" }, el("span", { class: "spinner-border spinner-border-sm me-2", role: "status" }), "Loading schema…"));
  }

  setError(message) {
    clear(this.root);
    this.root.append(el("div", { class: "schema-msg text-danger", "data-testid": "schema-error" }, message));
  }

  setTables(tables, engine) {
    this.tables = tables;
    this.engine = engine;
    this.open.clear();
    this.render();
  }

  setFilter(text) {
    this.filter = text.trim().toLowerCase();
    this.render();
  }

  // The name as it goes into the editor: schema-qualified outside the default schema.
  tableRef(t) {
    const name = quoteIdent(t.name, this.engine);
    if (this.engine === "postgresql" && t.schema && t.schema !== "public") return `${quoteIdent(t.schema, this.engine)}.${name}`;
    return name;
  }

  render() {
    clear(this.root);
    const f = this.filter;
    const groups = new Map();
    let shown = 0;
    for (const t of this.tables) {
      const byName = !f || t.name.toLowerCase().includes(f);
      const byColumn = !byName && (t.columns || []).some((c) => c.name.toLowerCase().includes(f));
      if (!byName && !byColumn) continue;
      if (!groups.has(t.schema)) groups.set(t.schema, []);
      groups.get(t.schema).push({ t, byColumn });
      shown++;
    }
    if (!this.tables.length) {
      this.root.append(el("div", { class: "schema-msg" }, "No tables or views."));
      return;
    }
    if (!shown) {
      this.root.append(el("div", { class: "schema-msg" }, "Nothing matches the filter."));
      return;
    }
    const multi = groups.size > 1;
    const list = el("ul", { class: "schema-list", role: "tree" });
    for (const [schema, items] of groups) {
      let target = list;
      if (multi || schema) {
        const sub = el("ul", { class: "schema-list", role: "group" });
        const head = el("li", { class: "schema-schema", role: "treeitem" },
          el("div", { class: "schema-row schema-group" }, icon("folder2"), el("span", { class: "schema-name" }, schema), el("span", { class: "schema-count" }, String(items.length))),
          sub);
        list.append(head);
        target = sub;
      }
      for (const { t, byColumn } of items) target.append(this.tableNode(t, byColumn));
    }
    this.root.append(list);
  }

  tableNode(t, forceOpen) {
    const key = `${t.schema}.${t.name}`;
    const isOpen = forceOpen || this.open.has(key);
    const li = el("li", { class: "schema-table", role: "treeitem", "aria-expanded": isOpen ? "true" : "false", "data-table": t.name });
    const toggle = el("button", { type: "button", class: "schema-toggle", "aria-label": `${isOpen ? "Collapse" : "Expand"} ${t.name}` }, icon(isOpen ? "chevron-down" : "chevron-right"));
    toggle.addEventListener("click", () => {
      if (this.open.has(key)) this.open.delete(key);
      else this.open.add(key);
      this.render();
    });
    const name = el("button", { type: "button", class: "schema-name schema-insert", title: `Insert ${this.tableRef(t)}` }, t.name);
    name.addEventListener("click", () => this.onInsert(this.tableRef(t)));
    const kind = t.type === "view" ? el("span", { class: "schema-kind", title: "View" }, "view") : null;
    const ref = this.tableRef(t);
    const select = el("button", { type: "button", class: "schema-act", title: "Select first 100 rows", "aria-label": `Select first 100 rows of ${t.name}`, "data-testid": "schema-select" }, icon("play"));
    select.addEventListener("click", () => this.onSelect(ref));
    const copy = el("button", { type: "button", class: "schema-act", title: "Copy name", "aria-label": `Copy the name ${t.name}`, "data-testid": "schema-copy" }, icon("clipboard"));
    copy.addEventListener("click", () => this.onCopy(ref));
    li.append(el("div", { class: "schema-row" }, toggle, icon(t.type === "view" ? "eye" : "table"), name, kind, el("span", { class: "schema-acts" }, select, copy)));
    if (isOpen) {
      const cols = el("ul", { class: "schema-cols", role: "group" });
      for (const c of t.columns || []) {
        const cname = el("button", { type: "button", class: "schema-insert schema-col-name", title: `Insert ${c.name}` }, c.name);
        cname.addEventListener("click", () => this.onInsert(quoteIdent(c.name, this.engine)));
        cols.append(el("li", { class: "schema-col", role: "treeitem" }, cname, el("span", { class: "schema-type" }, c.type || ""), c.nullable ? el("span", { class: "schema-null", title: "Nullable" }, "null") : el("span", { class: "schema-notnull", title: "Not nullable" }, "not null")));
      }
      if (!(t.columns || []).length) cols.append(el("li", { class: "schema-col text-body-secondary" }, "No columns."));
      li.append(cols);
    }
    return li;
  }

  summary() {
    const views = this.tables.filter((t) => t.type === "view").length;
    return `${plural(this.tables.length - views, "table")}, ${plural(views, "view")}`;
  }

  // The namespace for the SQL completion: schema → table → columns, with the default schema's
  // tables also completing at the top level.
  completion(defaultSchema) {
    const ns = {};
    for (const t of this.tables) {
      const schema = t.schema || "";
      if (!ns[schema]) ns[schema] = { self: { label: schema, type: "namespace" }, children: {} };
      ns[schema].children[t.name] = {
        self: { label: t.name, type: t.type === "view" ? "class" : "type", detail: t.type },
        children: (t.columns || []).map((c) => ({ label: c.name, type: "property", detail: c.type })),
      };
    }
    return { schema: ns, defaultSchema: defaultSchema in ns ? defaultSchema : undefined };
  }
}
