// The result grid: a table that renders only the rows in view (plus a margin), so a result of
// the full row limit scrolls without laying out thousands of cells. Rows have one fixed height;
// spacer rows above and below stand in for the rows that are not rendered. Every value goes in
// as text. Cells can be selected (click, shift-click, drag, keys), copied as tab-separated
// text, and, when the result is editable, changed in place and sent back as grid edits.
import { clear, el, icon } from "./dom.js";

export const ROW_HEIGHT = 26;
const OVERSCAN = 12;
const SHOW_CHARS = 160;

// The text a cell shows for a value, and its class. NULL and the empty text look different.
function display(v) {
  if (v === null || v === undefined) return ["NULL", "rg-null"];
  if (typeof v === "number") return [String(v), "rg-num"];
  if (typeof v === "boolean") return [v ? "true" : "false", "rg-bool"];
  const s = typeof v === "string" ? v : JSON.stringify(v);
  if (s === "") return ["", "rg-empty"];
  const cut = s.length > SHOW_CHARS ? s.slice(0, SHOW_CHARS) + "…" : s;
  // Cells keep their spaces and tabs (the style shows white space as it is); a line break
  // shows as a visible mark, so a row keeps its height. The viewer shows the real lines.
  const lines = /[\r\n]/.test(cut);
  const text = lines ? cut.replace(/\r\n|\r|\n/g, "↵") : cut;
  return [text, `${s.length > SHOW_CHARS ? "rg-long" : ""}${lines ? " rg-lines" : ""}`.trim()];
}

// Values that are edited in the text box rather than in place.
function needsBox(v) {
  const s = valueText(v);
  return s !== null && (/[\r\n]/.test(s) || s.length > 80);
}

// Order of two cells: NULL last, numbers by value, everything else as text (digits by value).
function compareValues(a, b) {
  const an = a === null || a === undefined;
  const bn = b === null || b === undefined;
  if (an || bn) return an === bn ? 0 : an ? 1 : -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  return String(valueText(a)).localeCompare(String(valueText(b)), undefined, { numeric: true });
}

export function valueText(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return JSON.stringify(v);
}

// One field of tab-separated text: NULL copies as an empty field; a value holding a tab, a
// line break or a double quote is quoted, so that spreadsheets read it back as one cell.
function tsvField(v) {
  const s = valueText(v);
  if (s === null) return "";
  return /[\t\r\n"]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// Column widths from the header and a sample of the first rows, measured on a canvas with the
// grid's font: no layout of the table is needed to size it.
let measureCtx = null;
function measurer() {
  if (!measureCtx) measureCtx = document.createElement("canvas").getContext("2d");
  return measureCtx;
}

function columnWidth(name, rows, c, font) {
  const ctx = measurer();
  ctx.font = `650 ${font}`;
  let px = ctx.measureText(name).width + 38; // the name, its mark and the sort button
  ctx.font = font;
  const n = Math.min(rows.length, 100);
  for (let r = 0; r < n && px < 380; r++) {
    const [text] = display(rows[r][c]);
    const w = ctx.measureText(text.length > 60 ? text.slice(0, 60) : text).width;
    if (w > px) px = w;
  }
  return Math.max(56, Math.min(380, Math.ceil(px + 20)));
}

export class ResultGrid {
  // result: a statement result with columns and rows. Callbacks: onEdits(count) when the set
  // of pending edits changes, onView(columnName, value) to show a whole value, onCopy(text) for
  // the copy key.
  constructor(result, { onEdits = () => {}, onView = () => {}, onCopy = () => {} } = {}) {
    this.columns = result.columns;
    this.rows = result.rows;
    this.edit = result.edit || null;
    this.onEdits = onEdits;
    this.onView = onView;
    this.onCopy = onCopy;
    this.edits = new Map(); // row index -> Map(column index -> new value)
    this.sel = null; // {ar, ac, fr, fc}: anchor and focus cell
    this.start = -1;
    this.end = -1;
    this.editing = null;
    this.dragging = false;
    this.editable = new Map(); // column index -> table column name
    this.keyCols = new Set();
    if (this.edit) {
      for (const [name, idx] of Object.entries(this.edit.cols || {})) this.editable.set(idx, name);
      for (const idx of Object.values(this.edit.pk || {})) this.keyCols.add(idx);
    }
    this.build();
  }

  build() {
    const family = getComputedStyle(document.body).fontFamily || "sans-serif";
    const font = `12.8px ${family}`;
    const widths = this.columns.map((name, c) => columnWidth(name, this.rows, c, font));
    const numWidth = Math.max(44, String(this.rows.length).length * 8 + 22);
    const colgroup = el("colgroup");
    const numCol = el("col");
    numCol.style.width = `${numWidth}px`;
    colgroup.append(numCol);
    for (const w of widths) {
      const col = el("col");
      col.style.width = `${w}px`;
      colgroup.append(col);
    }
    const head = el("tr");
    head.append(el("th", { class: "rg-rownum rg-corner", title: "Select all" }, "#"));
    this.widths = widths;
    this.numWidth = numWidth;
    this.cols = [...colgroup.children].slice(1);
    this.sortState = { col: -1, dir: 0 };
    this.sortButtons = [];
    this.columns.forEach((name, c) => {
      const th = el("th", { title: name });
      if (this.keyCols.has(c)) th.append(icon("key-fill"), " ");
      else if (this.editable.has(c)) th.append(icon("pencil"), " ");
      th.append(name);
      if (this.editable.has(c)) th.classList.add("rg-editable-col");
      const sort = el("button", { type: "button", class: "rg-sort", title: `Sort the loaded rows by ${name}`, "aria-label": `Sort by ${name}`, "data-testid": "grid-sort" }, icon("arrow-down-up"));
      sort.addEventListener("mousedown", (e) => e.stopPropagation());
      sort.addEventListener("click", () => this.sortBy(c));
      this.sortButtons.push(sort);
      const grip = el("span", { class: "rg-resize", title: "Drag to resize", "aria-hidden": "true", "data-testid": "grid-resize" });
      grip.addEventListener("mousedown", (e) => this.startResize(e, c));
      grip.addEventListener("dblclick", (e) => e.stopPropagation());
      th.append(sort, grip);
      head.append(th);
    });
    this.table = el("table", { class: "rg-table" }, colgroup, el("thead", {}, head));
    this.table.style.width = `${numWidth + widths.reduce((a, b) => a + b, 0)}px`;
    this.tbody = el("tbody");
    this.table.append(this.tbody);
    this.scroller = el("div", { class: "rg-scroll", tabindex: "0", role: "grid", "aria-rowcount": String(this.rows.length) });
    this.scroller.append(this.table);
    // As tall as its rows (plus the header and a scroll bar), up to the height the style allows.
    this.scroller.style.height = `${(this.rows.length + 1) * ROW_HEIGHT + 20}px`;
    this.el = el("div", { class: "rg" }, this.scroller);
    if (this.rows.length === 0) this.el.append(el("div", { class: "rg-norows" }, "No rows."));

    this.scroller.addEventListener("scroll", () => this.schedule());
    this.scroller.addEventListener("mousedown", (e) => this.mouseDown(e));
    this.scroller.addEventListener("mouseover", (e) => this.mouseOver(e));
    window.addEventListener("mouseup", (this.upHandler = () => (this.dragging = false)));
    this.scroller.addEventListener("dblclick", (e) => this.dblClick(e));
    this.scroller.addEventListener("keydown", (e) => this.keyDown(e));
    this.scroller.addEventListener("copy", (e) => {
      if (this.editing) return;
      const text = this.selectionTSV(false);
      if (text === null) return;
      e.clipboardData.setData("text/plain", text);
      e.preventDefault();
    });
    this.resizeObserver = new ResizeObserver(() => this.schedule());
    this.resizeObserver.observe(this.scroller);
  }

  // Drags the right edge of column c's header to a new width.
  startResize(e, c) {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const x0 = e.clientX;
    const w0 = this.widths[c];
    const move = (ev) => {
      this.widths[c] = Math.max(40, Math.min(2000, Math.round(w0 + ev.clientX - x0)));
      this.cols[c].style.width = `${this.widths[c]}px`;
      this.table.style.width = `${this.numWidth + this.widths.reduce((a, b) => a + b, 0)}px`;
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  }

  // Sorts the loaded rows by column c: ascending, descending, then back to the order the
  // server gave. Not while cell edits wait to be saved (they are kept by row).
  sortBy(c) {
    if (this.editCount() || this.editing || this.box) return false;
    if (!this.original) this.original = this.rows.slice();
    const dir = this.sortState.col === c ? (this.sortState.dir === 1 ? -1 : this.sortState.dir === -1 ? 0 : 1) : 1;
    this.sortState = { col: c, dir };
    const rows = dir === 0 ? this.original.slice() : this.original.slice().sort((a, b) => compareValues(a[c], b[c]) * dir);
    this.rows.splice(0, this.rows.length, ...rows);
    this.sortButtons.forEach((b, i) => {
      clear(b);
      const on = i === c && dir !== 0;
      b.append(icon(on ? (dir === 1 ? "sort-down-alt" : "sort-up") : "arrow-down-up"));
      b.classList.toggle("active", on);
    });
    this.sel = null;
    this.render(true);
    return true;
  }

  destroy() {
    this.closeBox();
    this.resizeObserver.disconnect();
    window.removeEventListener("mouseup", this.upHandler);
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  // Renders the rows in view. Cheap enough to run on every scroll frame: only the window is
  // touched, and nothing is measured except the scroller itself.
  render(force = false) {
    const height = this.scroller.clientHeight || 400;
    const top = Math.max(0, this.scroller.scrollTop - 30);
    let start = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
    let end = Math.min(this.rows.length, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
    if (!force && start === this.start && end === this.end) return;
    if (this.editing && (this.editing.r < start || this.editing.r >= end)) this.commitEdit();
    this.start = start;
    this.end = end;
    const frag = document.createDocumentFragment();
    const padTop = el("tr", { class: "rg-pad" });
    const padTopCell = el("td", { colspan: String(this.columns.length + 1) });
    padTopCell.style.height = `${start * ROW_HEIGHT}px`;
    padTop.append(padTopCell);
    frag.append(padTop);
    for (let r = start; r < end; r++) frag.append(this.renderRow(r));
    const padBottom = el("tr", { class: "rg-pad" });
    const padBottomCell = el("td", { colspan: String(this.columns.length + 1) });
    padBottomCell.style.height = `${(this.rows.length - end) * ROW_HEIGHT}px`;
    padBottom.append(padBottomCell);
    frag.append(padBottom);
    this.tbody.replaceChildren(frag);
  }

  renderRow(r) {
    const row = this.rows[r];
    const edits = this.edits.get(r);
    const tr = document.createElement("tr");
    tr.dataset.r = String(r);
    const num = document.createElement("th");
    num.className = "rg-rownum";
    num.textContent = String(r + 1);
    tr.append(num);
    const sel = this.range();
    const rowSelected = sel && r >= sel.r1 && r <= sel.r2;
    if (rowSelected) num.classList.add("rg-rowsel");
    for (let c = 0; c < this.columns.length; c++) {
      const td = document.createElement("td");
      const edited = edits && edits.has(c);
      const [text, cls] = display(edited ? edits.get(c) : row[c]);
      td.textContent = text;
      let klass = cls;
      if (this.editable.has(c)) klass += " rg-editable";
      if (edited) klass += this.failed ? " rg-edited rg-failed" : " rg-edited";
      if (rowSelected && c >= sel.c1 && c <= sel.c2) klass += " rg-sel";
      if (this.sel && this.sel.fr === r && this.sel.fc === c) klass += " rg-focus";
      if (klass) td.className = klass.trim();
      if (this.editing && this.editing.r === r && this.editing.c === c) {
        td.textContent = "";
        td.classList.add("rg-editing");
        td.append(this.editing.input);
      }
      tr.append(td);
    }
    return tr;
  }

  range() {
    if (!this.sel) return null;
    const { ar, ac, fr, fc } = this.sel;
    return { r1: Math.min(ar, fr), r2: Math.max(ar, fr), c1: Math.min(ac, fc), c2: Math.max(ac, fc) };
  }

  cellAt(target) {
    const cell = target.closest("td, th");
    const tr = cell && cell.parentElement;
    if (!cell || !tr || !this.tbody.contains(tr)) {
      if (cell && cell.tagName === "TH" && cell.closest("thead")) return { header: cell.cellIndex - 1 };
      return null;
    }
    if (tr.dataset.r === undefined) return null;
    return { r: Number(tr.dataset.r), c: cell.cellIndex - 1 };
  }

  select(ar, ac, fr, fc) {
    this.sel = { ar, ac, fr, fc };
    this.paintSelection();
  }

  // Moves the selection marks on the rendered cells without building them again, so that the
  // cells under the pointer stay the same elements (a double click needs that).
  paintSelection() {
    const sel = this.range();
    for (const tr of this.tbody.rows) {
      if (tr.dataset.r === undefined) continue;
      const r = Number(tr.dataset.r);
      const inRows = sel && r >= sel.r1 && r <= sel.r2;
      const cells = tr.cells;
      cells[0].classList.toggle("rg-rowsel", !!inRows);
      for (let c = 0; c < this.columns.length; c++) {
        const td = cells[c + 1];
        td.classList.toggle("rg-sel", !!(inRows && c >= sel.c1 && c <= sel.c2));
        td.classList.toggle("rg-focus", !!(this.sel && this.sel.fr === r && this.sel.fc === c));
      }
    }
  }

  mouseDown(e) {
    if (e.button !== 0 || e.target.closest("input")) return;
    const at = this.cellAt(e.target);
    if (!at) return;
    const last = this.columns.length - 1;
    if (at.header !== undefined) {
      if (!this.rows.length) return;
      if (at.header < 0) this.select(0, 0, this.rows.length - 1, last);
      else this.select(0, at.header, this.rows.length - 1, at.header);
      return;
    }
    if (this.editing && (this.editing.r !== at.r || this.editing.c !== at.c)) this.commitEdit();
    if (at.c < 0) {
      // The row number selects whole rows.
      if (e.shiftKey && this.sel) this.select(this.sel.ar, 0, at.r, last);
      else this.select(at.r, 0, at.r, last);
      this.dragging = "row";
    } else if (e.shiftKey && this.sel) {
      this.select(this.sel.ar, this.sel.ac, at.r, at.c);
    } else {
      this.select(at.r, at.c, at.r, at.c);
      this.dragging = "cell";
    }
    this.scroller.focus({ preventScroll: true });
    e.preventDefault();
  }

  mouseOver(e) {
    if (!this.dragging || !this.sel) return;
    const at = this.cellAt(e.target);
    if (!at || at.r === undefined) return;
    if (this.dragging === "row") this.select(this.sel.ar, 0, at.r, this.columns.length - 1);
    else if (at.c >= 0) this.select(this.sel.ar, this.sel.ac, at.r, at.c);
  }

  dblClick(e) {
    const at = this.cellAt(e.target);
    if (!at || at.r === undefined || at.c < 0) return;
    if (this.editable.has(at.c)) this.startEdit(at.r, at.c);
    else this.viewFocused();
  }

  viewFocused() {
    if (!this.sel) return;
    const { fr, fc } = this.sel;
    if (fc < 0) return;
    const edits = this.edits.get(fr);
    this.onView(this.columns[fc], edits && edits.has(fc) ? edits.get(fc) : this.rows[fr][fc]);
  }

  keyDown(e) {
    if (this.editing) return;
    if (!this.rows.length) return;
    const mod = e.ctrlKey || e.metaKey;
    // A focused element without a text selection gets no copy event in every browser: the
    // key is handled here.
    if (mod && e.key.toLowerCase() === "c" && this.sel) {
      this.onCopy(this.selectionTSV(false));
      e.preventDefault();
      return;
    }
    if (mod && e.key.toLowerCase() === "a") {
      this.select(0, 0, this.rows.length - 1, this.columns.length - 1);
      e.preventDefault();
      return;
    }
    if (!this.sel) {
      if (e.key.startsWith("Arrow")) {
        this.select(0, 0, 0, 0);
        e.preventDefault();
      }
      return;
    }
    const page = Math.max(1, Math.floor(this.scroller.clientHeight / ROW_HEIGHT) - 1);
    let { fr, fc } = this.sel;
    const moves = {
      ArrowUp: () => (fr -= 1),
      ArrowDown: () => (fr += 1),
      ArrowLeft: () => (fc -= 1),
      ArrowRight: () => (fc += 1),
      PageUp: () => (fr -= page),
      PageDown: () => (fr += page),
      Home: () => (mod ? (fr = 0) : (fc = 0)),
      End: () => (mod ? (fr = this.rows.length - 1) : (fc = this.columns.length - 1)),
    };
    if (moves[e.key]) {
      moves[e.key]();
      fr = Math.max(0, Math.min(this.rows.length - 1, fr));
      fc = Math.max(0, Math.min(this.columns.length - 1, fc));
      if (e.shiftKey) this.select(this.sel.ar, this.sel.ac, fr, fc);
      else this.select(fr, fc, fr, fc);
      this.scrollToRow(fr);
      e.preventDefault();
    } else if ((e.key === "Enter" || e.key === "F2") && !e.shiftKey) {
      if (this.editable.has(this.sel.fc)) this.startEdit(this.sel.fr, this.sel.fc);
      else this.viewFocused();
      e.preventDefault();
    } else if (e.key === "Enter" && e.shiftKey) {
      if (this.editable.has(this.sel.fc)) this.startEdit(this.sel.fr, this.sel.fc, true);
      else this.viewFocused();
      e.preventDefault();
    } else if (e.key === "Escape") {
      this.sel = null;
      this.paintSelection();
    }
  }

  scrollToRow(r) {
    const top = r * ROW_HEIGHT;
    const headH = ROW_HEIGHT + 4;
    const view = this.scroller.clientHeight - headH;
    if (top < this.scroller.scrollTop) this.scroller.scrollTop = top;
    else if (top + ROW_HEIGHT > this.scroller.scrollTop + view) this.scroller.scrollTop = top + ROW_HEIGHT - view;
  }

  // ---- editing ----

  startEdit(r, c, box = false) {
    if (!this.editable.has(c)) return;
    if (this.editing) this.commitEdit();
    const edits = this.edits.get(r);
    const current = edits && edits.has(c) ? edits.get(c) : this.rows[r][c];
    if (box || needsBox(current)) return this.openBox(r, c, current);
    const input = el("input", { class: "rg-input", type: "text", "aria-label": `New value of ${this.columns[c]}` });
    input.value = valueText(current) ?? "";
    if (current === null) input.placeholder = "NULL";
    input.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter" && e.shiftKey) {
        // Into the text box, with what was typed so far, for a value of several lines.
        e.preventDefault();
        const typed = input.value;
        this.editing = null;
        this.openBox(r, c, current, typed);
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        this.commitEdit();
        if (e.key === "Tab") {
          const next = Math.min(this.columns.length - 1, c + (e.shiftKey ? -1 : 1));
          this.select(r, next, r, next);
        }
        this.scroller.focus({ preventScroll: true });
      } else if (e.key === "Escape") {
        e.preventDefault();
        this.cancelEdit();
        this.scroller.focus({ preventScroll: true });
      }
    });
    input.addEventListener("blur", () => {
      if (this.editing && this.editing.input === input && input.isConnected) this.commitEdit();
    });
    this.editing = { r, c, input, wasNull: current === null };
    this.sel = { ar: r, ac: c, fr: r, fc: c };
    this.render(true);
    input.focus();
    input.select();
  }

  // A cell changed back to the value it came with is no longer an edit. An empty field in a
  // cell that came as NULL leaves it NULL ("Set NULL" is the way to write a NULL).
  commitEdit() {
    if (!this.editing) return;
    const { r, c, input, wasNull } = this.editing;
    this.editing = null;
    const typed = input.value;
    if (!(wasNull && typed === "")) this.setValue(r, c, typed);
    this.render(true);
  }

  cancelEdit() {
    this.editing = null;
    this.render(true);
  }

  // The text box for long and multi-line values, over the grid: Enter adds a line, Tab a tab,
  // Ctrl+Enter (or Apply) keeps the text exactly as typed, Esc (or Cancel) leaves the cell as
  // it was; "NULL" and "Empty text" are choices of their own.
  openBox(r, c, current, typed = null) {
    this.closeBox();
    const original = this.rows[r][c];
    // A textarea gives its lines back with LF; a value whose lines all ended CR LF keeps CR LF.
    const crlf = typeof original === "string" && /\r\n/.test(original) && !/(^|[^\r])\n/.test(original);
    const area = el("textarea", { class: "form-control rg-box-text", rows: "8", spellcheck: "false", "aria-label": `New value of ${this.columns[c]}`, "data-testid": "cell-editor" });
    area.value = typed ?? valueText(current) ?? "";
    if (current === null && typed === null) area.placeholder = "NULL";
    const btn = (label, cls, testid, title) => el("button", { type: "button", class: `btn btn-sm ${cls}`, "data-testid": testid, title }, label);
    const apply = btn("Apply", "btn-primary", "cell-apply", "Keep this text (Ctrl+Enter)");
    const nul = btn("NULL", "btn-outline-secondary", "cell-null", "Set the cell to NULL");
    const empty = btn("Empty text", "btn-outline-secondary", "cell-empty", "Set the cell to the empty text");
    const cancel = btn("Cancel", "btn-outline-secondary", "cell-cancel", "Leave the cell as it was (Esc)");
    const count = el("span", { class: "rg-box-count" });
    const recount = () => (count.textContent = `${area.value.length.toLocaleString("en-US")} characters, ${area.value.split("\n").length} lines`);
    recount();
    area.addEventListener("input", recount);
    const box = el("div", { class: "rg-box", role: "dialog", "aria-label": `Edit ${this.columns[c]}`, "data-testid": "cell-box" },
      el("div", { class: "rg-box-head" }, el("strong", {}, this.columns[c]), count),
      area,
      el("div", { class: "rg-box-actions" }, apply, nul, empty, el("span", { class: "flex-grow-1" }), cancel));
    const done = (value) => {
      this.closeBox();
      if (value !== undefined) this.setValue(r, c, value);
      this.render(true);
      this.scroller.focus({ preventScroll: true });
    };
    const keep = () => done(crlf ? area.value.replace(/\n/g, "\r\n") : area.value);
    apply.addEventListener("click", keep);
    nul.addEventListener("click", () => done(null));
    empty.addEventListener("click", () => done(""));
    cancel.addEventListener("click", () => done(undefined));
    area.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        keep();
      } else if (e.key === "Escape") {
        e.preventDefault();
        done(undefined);
      } else if (e.key === "Tab" && !e.shiftKey) {
        e.preventDefault();
        area.setRangeText("\t", area.selectionStart, area.selectionEnd, "end");
        recount();
      }
    });
    this.sel = { ar: r, ac: c, fr: r, fc: c };
    this.box = box;
    this.el.append(box);
    this.paintSelection();
    area.focus();
  }

  closeBox() {
    if (this.box) this.box.remove();
    this.box = null;
  }

  // Opens the editor of the focused cell; false when it cannot be edited.
  editFocused(box = false) {
    if (!this.sel || !this.editable.has(this.sel.fc)) return false;
    this.startEdit(this.sel.fr, this.sel.fc, box);
    return true;
  }

  // After a refused save: the edited cells stay, marked, until they are saved or discarded.
  markFailed() {
    this.failed = true;
    this.el.classList.add("rg-save-failed");
    this.render(true);
  }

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
    this.onEdits(this.editCount());
  }

  // Sets NULL in every editable cell of the selection.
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
    this.render(true);
    return n;
  }

  editCount() {
    let n = 0;
    for (const m of this.edits.values()) n += m.size;
    return n;
  }

  // The grid edits in the form the edit endpoint takes: per row, its key values as the grid
  // showed them before the edit, and the new values by table column name.
  changes() {
    if (this.editing) this.commitEdit();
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
    this.failed = false;
    this.el.classList.remove("rg-save-failed");
    for (const [r, m] of this.edits) for (const [c, v] of m) this.rows[r][c] = v;
    this.edits.clear();
    this.onEdits(0);
    this.render(true);
  }

  discardEdits() {
    this.editing = null;
    this.failed = false;
    this.el.classList.remove("rg-save-failed");
    this.closeBox();
    this.edits.clear();
    this.onEdits(0);
    this.render(true);
  }

  // ---- copying ----

  selectionTSV(withHeader) {
    const sel = this.range();
    if (!sel) return null;
    const lines = [];
    if (withHeader) lines.push(this.columns.slice(sel.c1, sel.c2 + 1).map(tsvField).join("\t"));
    for (let r = sel.r1; r <= sel.r2; r++) {
      const edits = this.edits.get(r);
      const cells = [];
      for (let c = sel.c1; c <= sel.c2; c++) cells.push(tsvField(edits && edits.has(c) ? edits.get(c) : this.rows[r][c]));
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
