// The CodeMirror editor. It lives in a shadow root: CodeMirror writes its styles as style sheets,
// which inside a shadow root become constructed (adopted) sheets that the page's
// Content-Security-Policy (no inline styles) allows, where a <style> element would be refused.
import { Compartment, EditorState, Prec, StateEffect, StateField } from "@codemirror/state";
import {
  Decoration,
  EditorView,
  crosshairCursor,
  drawSelection,
  dropCursor,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  rectangularSelection,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { HighlightStyle, bracketMatching, indentOnInput, syntaxHighlighting } from "@codemirror/language";
import { autocompletion, closeBrackets, closeBracketsKeymap, closeCompletion, completionKeymap } from "@codemirror/autocomplete";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { MySQL, PostgreSQL, sql } from "@codemirror/lang-sql";
import { tags as t } from "@lezer/highlight";

// Colours come from custom properties of the page (they cross the shadow boundary), so the
// light and dark themes of the page style the editor too.
const highlight = HighlightStyle.define([
  { tag: t.keyword, color: "var(--sqlx-keyword)", fontWeight: "600" },
  { tag: [t.string, t.special(t.string)], color: "var(--sqlx-string)" },
  { tag: [t.number, t.bool, t.null], color: "var(--sqlx-number)" },
  { tag: [t.lineComment, t.blockComment], color: "var(--sqlx-comment)", fontStyle: "italic" },
  { tag: [t.typeName, t.standard(t.name)], color: "var(--sqlx-type)" },
  { tag: [t.operator, t.punctuation], color: "var(--sqlx-operator)" },
  { tag: [t.special(t.name), t.quote], color: "var(--sqlx-ident)" },
]);

const theme = EditorView.theme({
  ".cm-error-mark": { textDecoration: "underline wavy #dc2626", textUnderlineOffset: "3px", backgroundColor: "rgba(220, 38, 38, 0.16)" },
  "&": {
    height: "100%",
    fontSize: "13.5px",
    color: "var(--sqlx-fg)",
    backgroundColor: "var(--sqlx-bg)",
  },
  "&.cm-focused": { outline: "none" },
  ".cm-scroller": {
    fontFamily: "var(--sqlx-mono)",
    lineHeight: "1.55",
    overflow: "auto",
  },
  ".cm-content": { caretColor: "var(--sqlx-caret)", padding: "8px 0" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--sqlx-caret)", borderLeftWidth: "2px" },
  ".cm-gutters": {
    backgroundColor: "var(--sqlx-gutter-bg)",
    color: "var(--sqlx-gutter-fg)",
    borderRight: "1px solid var(--sqlx-border)",
  },
  ".cm-activeLine": { backgroundColor: "var(--sqlx-active-line)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--sqlx-active-line)", color: "var(--sqlx-fg)" },
  "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection":
    { backgroundColor: "var(--sqlx-selection) !important" },
  ".cm-matchingBracket, &.cm-focused .cm-matchingBracket": {
    backgroundColor: "var(--sqlx-bracket)",
    outline: "1px solid var(--sqlx-bracket-border)",
  },
  ".cm-nonmatchingBracket": { backgroundColor: "var(--sqlx-bad-bracket)" },
  ".cm-searchMatch": { backgroundColor: "var(--sqlx-search)", outline: "1px solid var(--sqlx-search-border)" },
  ".cm-searchMatch.cm-searchMatch-selected": { backgroundColor: "var(--sqlx-search-current)" },
  ".cm-selectionMatch": { backgroundColor: "var(--sqlx-selection-match)" },
  ".cm-panels": { backgroundColor: "var(--sqlx-gutter-bg)", color: "var(--sqlx-fg)" },
  ".cm-panels.cm-panels-top": { borderBottom: "1px solid var(--sqlx-border)" },
  ".cm-panels.cm-panels-bottom": { borderTop: "1px solid var(--sqlx-border)" },
  ".cm-panel.cm-search": { padding: "6px 10px", fontFamily: "var(--sqlx-ui)", fontSize: "13px" },
  ".cm-panel.cm-search input, .cm-panel.cm-search button": { fontFamily: "var(--sqlx-ui)", fontSize: "13px" },
  ".cm-textfield": {
    backgroundColor: "var(--sqlx-bg)",
    color: "var(--sqlx-fg)",
    border: "1px solid var(--sqlx-border)",
    borderRadius: "4px",
    padding: "2px 6px",
  },
  ".cm-button": {
    backgroundImage: "none",
    backgroundColor: "var(--sqlx-gutter-bg)",
    color: "var(--sqlx-fg)",
    border: "1px solid var(--sqlx-border)",
    borderRadius: "4px",
  },
  ".cm-tooltip": {
    backgroundColor: "var(--sqlx-bg)",
    color: "var(--sqlx-fg)",
    border: "1px solid var(--sqlx-border)",
    borderRadius: "6px",
    boxShadow: "0 6px 20px rgba(15, 23, 42, 0.18)",
    overflow: "hidden",
  },
  ".cm-tooltip-autocomplete > ul": { fontFamily: "var(--sqlx-mono)", fontSize: "12.5px", maxHeight: "16em" },
  ".cm-tooltip-autocomplete > ul > li": { padding: "2px 8px !important" },
  ".cm-tooltip-autocomplete > ul > li[aria-selected]": { backgroundColor: "var(--sqlx-brand)", color: "#fff" },
  ".cm-completionDetail": { opacity: "0.7", marginLeft: "0.8em", fontStyle: "normal" },
  ".cm-placeholder": { color: "var(--sqlx-gutter-fg)" },
});

export function dialectFor(engine) {
  return engine === "mysql" ? MySQL : PostgreSQL;
}

// The statements of a text, by the same grammar that highlights it: used to find the text of
// one statement of a batch again (the run answer carries only its short form).
export function splitStatements(text, engine) {
  const tree = dialectFor(engine).language.parser.parse(text);
  const out = [];
  for (let node = tree.topNode.firstChild; node; node = node.nextSibling) {
    if (node.name !== "Statement") continue;
    const s = text.slice(node.from, node.to).replace(/;\s*$/, "").trim();
    if (s) out.push(s);
  }
  return out;
}

// The place of a statement's error, marked in the text until the text changes or another run
// sets a new one.
const setErrorMark = StateEffect.define();
const errorMark = StateField.define({
  create: () => Decoration.none,
  update(marks, tr) {
    if (tr.docChanged) return Decoration.none;
    for (const e of tr.effects) {
      if (e.is(setErrorMark)) {
        if (!e.value) return Decoration.none;
        const { from, to } = e.value;
        return Decoration.set([Decoration.mark({ class: "cm-error-mark", attributes: { "data-testid": "error-mark" } }).range(from, to)]);
      }
    }
    return marks;
  },
  provide: (f) => EditorView.decorations.from(f),
});

// The statement that holds `pos`, as [from, to) offsets of the text; a position in the blanks
// after a statement's end counts for that statement.
function statementRange(state, engine, pos) {
  const text = state.doc.toString();
  const tree = dialectFor(engine).language.parser.parse(text);
  let best = null;
  for (let node = tree.topNode.firstChild; node; node = node.nextSibling) {
    if (node.name !== "Statement") continue;
    if (!text.slice(node.from, node.to).trim()) continue;
    if (node.from <= pos) best = { from: node.from, to: node.to };
    if (node.from <= pos && pos <= node.to) break;
    if (node.from > pos) {
      if (!best) best = { from: node.from, to: node.to };
      break;
    }
  }
  return best;
}

export class SqlEditor {
  constructor(host, { onRun, onRunAll, onCancel, onSave, onChange }) {
    this.onRun = onRun;
    this.onRunAll = onRunAll || onRun;
    this.onCancel = onCancel || (() => false);
    this.onSave = onSave || (() => {});
    this.engine = "postgresql";
    this.onChange = onChange;
    this.language = new Compartment();
    this.langExt = sql({ dialect: PostgreSQL, upperCaseKeywords: true });
    const shadow = host.attachShadow({ mode: "open" });
    const box = document.createElement("div");
    box.style.height = "100%";
    shadow.append(box);
    this.shadow = shadow;
    this.view = new EditorView({ parent: box, root: shadow, state: this.newState("") });
  }

  extensions() {
    return [
      Prec.highest(
        keymap.of([
          { key: "Mod-Enter", run: () => (this.onRun(), true), preventDefault: true },
          { key: "Shift-Mod-Enter", run: () => (this.onRunAll(), true), preventDefault: true },
          { key: "Mod-s", run: () => (this.onSave(), true), preventDefault: true },
          { key: "Escape", run: () => this.onCancel() },
        ]),
      ),
      errorMark,
      lineNumbers(),
      highlightActiveLineGutter(),
      highlightSpecialChars(),
      history(),
      drawSelection(),
      dropCursor(),
      EditorState.allowMultipleSelections.of(true),
      indentOnInput(),
      syntaxHighlighting(highlight),
      bracketMatching(),
      closeBrackets(),
      autocompletion({ activateOnTyping: true, icons: false }),
      rectangularSelection(),
      crosshairCursor(),
      highlightActiveLine(),
      highlightSelectionMatches(),
      search({ top: true }),
      keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...completionKeymap, indentWithTab]),
      this.language.of(this.langExt),
      theme,
      EditorView.updateListener.of((u) => {
        if (u.docChanged) this.onChange(u.state.doc.toString());
      }),
      EditorView.contentAttributes.of({ "aria-label": "SQL text", "data-testid": "sql-input" }),
    ];
  }

  // Every editor tab has a state of its own, so each keeps its own undo history.
  newState(text) {
    return EditorState.create({ doc: text, extensions: this.extensions() });
  }

  use(state) {
    this.view.setState(state);
    this.view.dispatch({ effects: this.language.reconfigure(this.langExt) });
  }

  get state() {
    return this.view.state;
  }

  setLanguage(engine, completion) {
    this.engine = engine;
    this.langExt = sql({ dialect: dialectFor(engine), upperCaseKeywords: true, ...(completion || {}) });
    this.view.dispatch({ effects: this.language.reconfigure(this.langExt) });
  }

  // The selected text, or the whole text without a selection.
  runText() {
    return this.runPart("all").text;
  }

  // What a run sends, with the offset in the text where it starts: the selection when there
  // is one; else the whole text ("all") or the statement under the cursor ("statement").
  runPart(mode = "all") {
    const st = this.view.state;
    const ranges = st.selection.ranges.filter((r) => !r.empty);
    const sel = ranges.map((r) => st.sliceDoc(r.from, r.to)).join("\n");
    if (sel.trim()) return { text: sel, from: ranges.length === 1 ? ranges[0].from : null };
    if (mode === "statement") {
      const r = statementRange(st, this.engine, st.selection.main.head);
      if (r) return { text: st.sliceDoc(r.from, r.to), from: r.from };
    }
    return { text: st.doc.toString(), from: 0 };
  }

  // Marks [from, to) as the place of an error in `state` (the shown state when none is
  // given), puts the cursor there and answers the new state.
  markError(from, to, state = null) {
    const change = { effects: setErrorMark.of({ from, to }), selection: { anchor: from }, scrollIntoView: true };
    if (!state || state === this.view.state) {
      this.view.dispatch(change);
      return this.view.state;
    }
    return state.update(change).state;
  }

  text() {
    return this.view.state.doc.toString();
  }

  insert(text) {
    const st = this.view.state;
    const { from, to } = st.selection.main;
    const before = from > 0 ? st.sliceDoc(from - 1, from) : "";
    const pad = before && !/[\s(,.]/.test(before) ? " " : "";
    this.view.dispatch({
      changes: { from, to, insert: pad + text },
      selection: { anchor: from + pad.length + text.length },
      scrollIntoView: true,
    });
    this.view.focus();
  }

  focus() {
    this.view.focus();
  }

  // A run (by key or button) leaves the typed word as it is; an open suggestion list would
  // otherwise stay over the text while the results come in.
  closeSuggestions() {
    closeCompletion(this.view);
  }
}
