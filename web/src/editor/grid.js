// The model of a result grid: the columns and loaded rows of one statement result, their order
// (sorted by a column or as the server gave them), the selected block of cells, and the cell
// edits that wait to be saved, with the form the edit endpoint takes. No DOM here: the grid's
// view (resultgrid.js) draws this state and changes it only through these methods.

// The text of a value as a person types it; null for NULL.
export function valueText(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return JSON.stringify(v);
}

// Order of two cells: NULL last, numbers by value, everything else as text (digits by value).
function compareValues(a, b) {
  const an = a === null || a === undefined;
  const bn = b === null || b === undefined;
  if (an || bn) return an === bn ? 0 : an ? 1 : -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  return String(valueText(a)).localeCompare(String(valueText(b)), undefined, { numeric: true });
}

// One field of tab-separated text: NULL copies as an empty field; a value holding a tab, a
// line break or a double quote is quoted, so that spreadsheets read it back as one cell.
function tsvField(v) {
  const s = valueText(v);
  if (s === null) return "";
  return /[\t\r\n"]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export class GridModel {
  // result: a statement result with columns, rows and, when its cells may be edited, edit
  // ({ schema, table, cols: table column -> result column, pk: key column -> result column }).
  // The rows are the result's own array: sorting reorders it in place.
  constructor(result) {
    this.columns = result.columns;
    this.rows = result.rows;
    this.edit = result.edit || null;
    this.edits = new Map(); // row index -> Map(column index -> new value)
    this.sel = null; // {ar, ac, fr, fc}: anchor and focus cell
    this.sortState = { col: -1, dir: 0 };
    this.original = null; // the server's order, kept once the rows are sorted
    this.editable = new Map(); // column index -> table column name
    this.keyCols = new Set();
    if (this.edit) {
      for (const [name, idx] of Object.entries(this.edit.cols || {})) this.editable.set(idx, name);
      for (const idx of Object.values(this.edit.pk || {})) this.keyCols.add(idx);
    }
  }

  // The value cell (r, c) shows: its pending edit, else the loaded value.
  value(r, c) {
    const edits = this.edits.get(r);
    return edits && edits.has(c) ? edits.get(c) : this.rows[r][c];
  }

  isEdited(r, c) {
    const edits = this.edits.get(r);
    return !!edits && edits.has(c);
  }

  select(ar, ac, fr, fc) {
    this.sel = { ar, ac, fr, fc };
  }

  // The selected block as first and last row and column, or null.
  range() {
    if (!this.sel) return null;
    const { ar, ac, fr, fc } = this.sel;
    return { r1: Math.min(ar, fr), r2: Math.max(ar, fr), c1: Math.min(ac, fc), c2: Math.max(ac, fc) };
  }

  // Sorts the loaded rows by column c: ascending, descending, then back to the order the
  // server gave. Answers false, and changes nothing, while edits wait (they are kept by row).
  sortBy(c) {
    if (this.editCount()) return false;
    if (!this.original) this.original = this.rows.slice();
    const dir = this.sortState.col === c ? (this.sortState.dir === 1 ? -1 : this.sortState.dir === -1 ? 0 : 1) : 1;
    this.sortState = { col: c, dir };
    const rows = dir === 0 ? this.original.slice() : this.original.slice().sort((a, b) => compareValues(a[c], b[c]) * dir);
    this.rows.splice(0, this.rows.length, ...rows);
    this.sel = null;
    return true;
  }

  // A cell set back to the value it came with is no longer an edit.
  setValue(r, c, value) {
    const original = this.rows[r][c];
    const same = value === null ? original === null : original !== null && valueText(original) === value;
    let edits = this.edits.get(r);
    if (same) {
      if (edits) {
        edits.delete(c);
        if (!edits.size) this.edits.delete(r);
      }
    } else {
      if (!edits) this.edits.set(r, (edits = new Map()));
      edits.set(c, value);
    }
  }

  // Sets NULL in every editable cell of the selection; answers how many cells that were.
  setNull() {
    const sel = this.range();
    if (!sel) return 0;
    let n = 0;
    for (let r = sel.r1; r <= sel.r2; r++)
      for (let c = sel.c1; c <= sel.c2; c++)
        if (this.editable.has(c)) {
          this.setValue(r, c, null);
          n++;
        }
    return n;
  }

  editCount() {
    let n = 0;
    for (const m of this.edits.values()) n += m.size;
    return n;
  }

  // The edits in the form the edit endpoint takes: per row, its key values as the grid showed
  // them before the edit, and the new values by table column name.
  changes() {
    const out = [];
    for (const [r, m] of this.edits) {
      const pk = {};
      for (const [name, idx] of Object.entries(this.edit.pk)) pk[name] = this.rows[r][idx];
      const set = {};
      for (const [c, v] of m) set[this.editable.get(c)] = v;
      out.push({ pk, set });
    }
    return out;
  }

  // After a successful save the new values are the grid's values (keys included, so a later
  // edit of the same row finds it by its new key).
  acceptEdits() {
    for (const [r, m] of this.edits) for (const [c, v] of m) this.rows[r][c] = v;
    this.edits.clear();
  }

  discardEdits() {
    this.edits.clear();
  }

  // The selected cells (edits included) as tab-separated text, optionally under a line of
  // column names; null without a selection.
  selectionTSV(withHeader) {
    const sel = this.range();
    if (!sel) return null;
    const lines = [];
    if (withHeader) lines.push(this.columns.slice(sel.c1, sel.c2 + 1).map(tsvField).join("\t"));
    for (let r = sel.r1; r <= sel.r2; r++) {
      const cells = [];
      for (let c = sel.c1; c <= sel.c2; c++) cells.push(tsvField(this.value(r, c)));
      lines.push(cells.join("\t"));
    }
    return lines.join("\n");
  }

  // Whole rows of the selection, every column, with the header line.
  rowsTSV() {
    const sel = this.range();
    if (!sel) return null;
    const saved = this.sel;
    this.sel = { ar: sel.r1, ac: 0, fr: sel.r2, fc: this.columns.length - 1 };
    const text = this.selectionTSV(true);
    this.sel = saved;
    return text;
  }
}
