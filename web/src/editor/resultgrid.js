// The view of a result grid: a table that renders only the rows in view (plus a margin), so a
// result of the full row limit scrolls without laying out thousands of cells. Rows have one
// fixed height; spacer rows above and below stand in for the rows that are not rendered. Every
// value goes in as text. Cells can be selected (click, shift-click, drag, keys), copied as
// tab-separated text, and, when the result is editable, changed in place and sent back as grid
// edits. What the grid holds (rows, order, selection, pending edits) is its model, grid.js;
// this file keeps only what is on screen: the table, widths, the cell being typed in, the box.
import { clear, el, icon } from "../dom.js";
import { GridModel, valueText } from "./grid.js";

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
    this.model = new GridModel(result);
    this.onEdits = onEdits;
    this.onView = onView;
    this.onCopy = onCopy;
    this.start = -1;
    this.end = -1;
    this.editing = null;
    this.dragging = false;
    this.build();
  }

  hasSelection() {
    return this.model.sel !== null;
  }

  build() {
    const family = getComputedStyle(document.body).fontFamily || "sans-serif";
    const font = `12.8px ${family}`;
    const widths = this.model.columns.map((name, c) => columnWidth(name, this.model.rows, c, font));
    const numWidth = Math.max(44, String(this.model.rows.length).length * 8 + 22);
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
    this.sortButtons = [];
    this.model.columns.forEach((name, c) => {
      const th = el("th", { title: name });
      if (this.model.keyCols.has(c)) th.append(icon("key-fill"), " ");
      else if (this.model.editable.has(c)) th.append(icon("pencil"), " ");
      th.append(name);
      if (this.model.editable.has(c)) th.classList.add("rg-editable-col");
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
    this.scroller = el("div", { class: "rg-scroll", tabindex: "0", role: "grid", "aria-rowcount": String(this.model.rows.length) });
    this.scroller.append(this.table);
    // As tall as its rows (plus the header and a scroll bar), up to the height the style allows.
    this.scroller.style.height = `${(this.model.rows.length + 1) * ROW_HEIGHT + 20}px`;
    this.el = el("div", { class: "rg" }, this.scroller);
    if (this.model.rows.length === 0) this.el.append(el("div", { class: "rg-norows" }, "No rows."));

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

  // Sorts the loaded rows by column c (see GridModel.sortBy); not while a cell is being typed in.
  sortBy(c) {
    if (this.editing || this.box || !this.model.sortBy(c)) return false;
    const { col, dir } = this.model.sortState;
    this.sortButtons.forEach((b, i) => {
      clear(b);
      const on = i === col && dir !== 0;
      b.append(icon(on ? (dir === 1 ? "sort-down-alt" : "sort-up") : "arrow-down-up"));
      b.classList.toggle("active", on);
    });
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
    let end = Math.min(this.model.rows.length, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
    if (!force && start === this.start && end === this.end) return;
    if (this.editing && (this.editing.r < start || this.editing.r >= end)) this.commitEdit();
    this.start = start;
    this.end = end;
    const frag = document.createDocumentFragment();
    const padTop = el("tr", { class: "rg-pad" });
    const padTopCell = el("td", { colspan: String(this.model.columns.length + 1) });
    padTopCell.style.height = `${start * ROW_HEIGHT}px`;
    padTop.append(padTopCell);
    frag.append(padTop);
    for (let r = start; r < end; r++) frag.append(this.renderRow(r));
    const padBottom = el("tr", { class: "rg-pad" });
    const padBottomCell = el("td", { colspan: String(this.model.columns.length + 1) });
    padBottomCell.style.height = `${(this.model.rows.length - end) * ROW_HEIGHT}px`;
    padBottom.append(padBottomCell);
    frag.append(padBottom);
    this.tbody.replaceChildren(frag);
  }

  renderRow(r) {
    const m = this.model;
    const tr = document.createElement("tr");
    tr.dataset.r = String(r);
    const num = document.createElement("th");
    num.className = "rg-rownum";
    num.textContent = String(r + 1);
    tr.append(num);
    const sel = this.range();
    const rowSelected = sel && r >= sel.r1 && r <= sel.r2;
    if (rowSelected) num.classList.add("rg-rowsel");
    for (let c = 0; c < this.model.columns.length; c++) {
      const td = document.createElement("td");
      const edited = m.isEdited(r, c);
      const [text, cls] = display(m.value(r, c));
      td.textContent = text;
      let klass = cls;
      if (this.model.editable.has(c)) klass += " rg-editable";
      if (edited) klass += this.failed ? " rg-edited rg-failed" : " rg-edited";
      if (rowSelected && c >= sel.c1 && c <= sel.c2) klass += " rg-sel";
      if (this.model.sel && this.model.sel.fr === r && this.model.sel.fc === c) klass += " rg-focus";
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
    return this.model.range();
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
    this.model.select(ar, ac, fr, fc);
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
      for (let c = 0; c < this.model.columns.length; c++) {
        const td = cells[c + 1];
        td.classList.toggle("rg-sel", !!(inRows && c >= sel.c1 && c <= sel.c2));
        td.classList.toggle("rg-focus", !!(this.model.sel && this.model.sel.fr === r && this.model.sel.fc === c));
      }
    }
  }

  mouseDown(e) {
    if (e.button !== 0 || e.target.closest("input")) return;
    const at = this.cellAt(e.target);
    if (!at) return;
    const last = this.model.columns.length - 1;
    if (at.header !== undefined) {
      if (!this.model.rows.length) return;
      if (at.header < 0) this.select(0, 0, this.model.rows.length - 1, last);
      else this.select(0, at.header, this.model.rows.length - 1, at.header);
      return;
    }
    if (this.editing && (this.editing.r !== at.r || this.editing.c !== at.c)) this.commitEdit();
    if (at.c < 0) {
      // The row number selects whole rows.
      if (e.shiftKey && this.model.sel) this.select(this.model.sel.ar, 0, at.r, last);
      else this.select(at.r, 0, at.r, last);
      this.dragging = "row";
    } else if (e.shiftKey && this.model.sel) {
      this.select(this.model.sel.ar, this.model.sel.ac, at.r, at.c);
    } else {
      this.select(at.r, at.c, at.r, at.c);
      this.dragging = "cell";
    }
    this.scroller.focus({ preventScroll: true });
    e.preventDefault();
  }

  mouseOver(e) {
    if (!this.dragging || !this.model.sel) return;
    const at = this.cellAt(e.target);
    if (!at || at.r === undefined) return;
    if (this.dragging === "row") this.select(this.model.sel.ar, 0, at.r, this.model.columns.length - 1);
    else if (at.c >= 0) this.select(this.model.sel.ar, this.model.sel.ac, at.r, at.c);
  }

  dblClick(e) {
    const at = this.cellAt(e.target);
    if (!at || at.r === undefined || at.c < 0) return;
    if (this.model.editable.has(at.c)) this.startEdit(at.r, at.c);
    else this.viewFocused();
  }

  viewFocused() {
    if (!this.model.sel) return;
    const { fr, fc } = this.model.sel;
    if (fc < 0) return;
    this.onView(this.model.columns[fc], this.model.value(fr, fc));
  }

  keyDown(e) {
    if (this.editing) return;
    if (!this.model.rows.length) return;
    const mod = e.ctrlKey || e.metaKey;
    // A focused element without a text selection gets no copy event in every browser: the
    // key is handled here.
    if (mod && e.key.toLowerCase() === "c" && this.model.sel) {
      this.onCopy(this.selectionTSV(false));
      e.preventDefault();
      return;
    }
    if (mod && e.key.toLowerCase() === "a") {
      this.select(0, 0, this.model.rows.length - 1, this.model.columns.length - 1);
      e.preventDefault();
      return;
    }
    if (!this.model.sel) {
      if (e.key.startsWith("Arrow")) {
        this.select(0, 0, 0, 0);
        e.preventDefault();
      }
      return;
    }
    const page = Math.max(1, Math.floor(this.scroller.clientHeight / ROW_HEIGHT) - 1);
    let { fr, fc } = this.model.sel;
    const moves = {
      ArrowUp: () => (fr -= 1),
      ArrowDown: () => (fr += 1),
      ArrowLeft: () => (fc -= 1),
      ArrowRight: () => (fc += 1),
      PageUp: () => (fr -= page),
      PageDown: () => (fr += page),
      Home: () => (mod ? (fr = 0) : (fc = 0)),
      End: () => (mod ? (fr = this.model.rows.length - 1) : (fc = this.model.columns.length - 1)),
    };
    if (moves[e.key]) {
      moves[e.key]();
      fr = Math.max(0, Math.min(this.model.rows.length - 1, fr));
      fc = Math.max(0, Math.min(this.model.columns.length - 1, fc));
      if (e.shiftKey) this.select(this.model.sel.ar, this.model.sel.ac, fr, fc);
      else this.select(fr, fc, fr, fc);
      this.scrollToRow(fr);
      e.preventDefault();
    } else if ((e.key === "Enter" || e.key === "F2") && !e.shiftKey) {
      if (this.model.editable.has(this.model.sel.fc)) this.startEdit(this.model.sel.fr, this.model.sel.fc);
      else this.viewFocused();
      e.preventDefault();
    } else if (e.key === "Enter" && e.shiftKey) {
      if (this.model.editable.has(this.model.sel.fc)) this.startEdit(this.model.sel.fr, this.model.sel.fc, true);
      else this.viewFocused();
      e.preventDefault();
    } else if (e.key === "Escape") {
      this.model.sel = null;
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
    if (!this.model.editable.has(c)) return;
    if (this.editing) this.commitEdit();
    const current = this.model.value(r, c);
    if (box || needsBox(current)) return this.openBox(r, c, current);
    const input = el("input", { class: "rg-input", type: "text", "aria-label": `New value of ${this.model.columns[c]}` });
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
          const next = Math.min(this.model.columns.length - 1, c + (e.shiftKey ? -1 : 1));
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
    this.model.select(r, c, r, c);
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
    const original = this.model.rows[r][c];
    // A textarea gives its lines back with LF; a value whose lines all ended CR LF keeps CR LF.
    const crlf = typeof original === "string" && /\r\n/.test(original) && !/(^|[^\r])\n/.test(original);
    const area = el("textarea", { class: "form-control rg-box-text", rows: "8", spellcheck: "false", "aria-label": `New value of ${this.model.columns[c]}`, "data-testid": "cell-editor" });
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
    const box = el("div", { class: "rg-box", role: "dialog", "aria-label": `Edit ${this.model.columns[c]}`, "data-testid": "cell-box" },
      el("div", { class: "rg-box-head" }, el("strong", {}, this.model.columns[c]), count),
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
    this.model.select(r, c, r, c);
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
    if (!this.model.sel || !this.model.editable.has(this.model.sel.fc)) return false;
    this.startEdit(this.model.sel.fr, this.model.sel.fc, box);
    return true;
  }

  // After a refused save: the edited cells stay, marked, until they are saved or discarded.
  markFailed() {
    this.failed = true;
    this.el.classList.add("rg-save-failed");
    this.render(true);
  }

  setValue(r, c, value) {
    this.model.setValue(r, c, value);
    this.onEdits(this.model.editCount());
  }

  // Sets NULL in every editable cell of the selection.
  setNull() {
    const n = this.model.setNull();
    if (n) this.onEdits(this.model.editCount());
    this.render(true);
    return n;
  }

  editCount() {
    return this.model.editCount();
  }

  // The grid edits in the form the edit endpoint takes (a cell being typed in counts).
  changes() {
    if (this.editing) this.commitEdit();
    return this.model.changes();
  }

  acceptEdits() {
    this.failed = false;
    this.el.classList.remove("rg-save-failed");
    this.model.acceptEdits();
    this.onEdits(0);
    this.render(true);
  }

  discardEdits() {
    this.editing = null;
    this.failed = false;
    this.el.classList.remove("rg-save-failed");
    this.closeBox();
    this.model.discardEdits();
    this.onEdits(0);
    this.render(true);
  }

  selectionTSV(withHeader) {
    return this.model.selectionTSV(withHeader);
  }

  rowsTSV() {
    return this.model.rowsTSV();
  }
}
