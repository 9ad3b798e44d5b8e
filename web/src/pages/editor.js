// The SQL editor page, put together from its parts. Every editor tab is a session of its own
// on the server (the browser tab's id of editor/api.js and the editor tab's number): its own
// connection, database, results, running batch and held changes. The pickers, the environment
// badge, the transaction bar and the results always show the tab in front; a tab in the back
// keeps running and polling on its own.
//
// Each part is one object that keeps its own state and draws its own piece of the page, and
// reaches the others through `page`, the one object that holds them all (built below, in the
// order the parts need each other when they are made):
//   notes    editor/notes.js       messages above the editor
//   target   editor/target.js      connection and database pickers, environment badge
//   tabs     editor/tabs.js        the tab records, the tab bar, the copy in local storage
//   editor   editor/cm.js          the CodeMirror text of the tab in front
//   schema   editor/schemapanel.js the schema tree of the front tab's database
//   runner   editor/run.js         running a batch, Cancel, the warnings dialog
//   results  editor/results.js     result tabs, grids (editor/resultgrid.js drawing the model
//                                  of editor/grid.js), value viewer, export
//   txn      editor/txn.js         held changes: the bar, Commit/Rollback, the state poll
//   saved    editor/saved.js       saved queries and the save dialog
import "../editor/editor.css";
import { guardDuplicateTab } from "../editor/api.js";
import { SqlEditor } from "../editor/cm.js";
import { Notes } from "../editor/notes.js";
import { Results } from "../editor/results.js";
import { Runner } from "../editor/run.js";
import { SavedQueries } from "../editor/saved.js";
import { SchemaPanel } from "../editor/schemapanel.js";
import { EditorTabs } from "../editor/tabs.js";
import { Target } from "../editor/target.js";
import { TxnBar } from "../editor/txn.js";

const $ = (sel) => document.querySelector(sel);
const root = $("#sql-workbench");

const page = {};
page.notes = new Notes($("#sql-notes"));
page.target = new Target(page, { root, connSelect: $("#sql-connection"), dbSelect: $("#sql-database"), badge: $("#sql-env"), toolbar: $("#sql-toolbar"), engine: $("#sql-engine") });
page.tabs = new EditorTabs(page, $("#editor-tabs"));
page.editor = new SqlEditor($("#editor-host"), {
  onRun: () => page.runner.run(page.tabs.active(), { mode: "statement" }),
  onRunAll: () => page.runner.run(page.tabs.active(), { mode: "all" }),
  onCancel: () => {
    const t = page.tabs.active();
    if (!t.running) return false;
    page.runner.cancel(t);
    return true;
  },
  onSave: () => page.saved.ask(),
  onChange: (text) => page.tabs.textChanged(text),
});
page.schema = new SchemaPanel(page, { tree: $("#schema-tree"), filter: $("#schema-filter"), refresh: $("#schema-refresh"), summary: $("#schema-summary") });
page.runner = new Runner(page, {
  root,
  runBtn: $("#sql-run"),
  cancelBtn: $("#sql-cancel"),
  status: $("#sql-status"),
  confirm: { list: $("#confirm-list"), modal: $("#confirm-modal"), ok: $("#confirm-run") },
});
page.results = new Results(page, {
  tabs: $("#result-tabs"),
  panels: $("#result-panels"),
  empty: $("#results-empty"),
  value: { modal: $("#value-modal"), title: $("#value-title"), text: $("#value-text"), length: $("#value-length"), copy: $("#value-copy") },
});
page.txn = new TxnBar(page, {
  root,
  bar: $("#txn-bar"),
  count: $("#txn-count"),
  list: $("#txn-list"),
  countdown: $("#txn-countdown"),
  toggle: $("#txn-toggle"),
  commit: $("#txn-commit"),
  rollback: $("#txn-rollback"),
});
page.saved = new SavedQueries(page, {
  list: $("#saved-list"),
  newBtn: $("#saved-new"),
  sideTabs: { schema: $("#side-tab-schema"), saved: $("#side-tab-saved") },
  sides: { schema: $("#side-schema"), saved: $("#side-saved") },
  dialog: { modal: $("#save-modal"), form: $("#save-form"), name: $("#save-name"), shared: $("#save-shared"), error: $("#save-error"), updateNote: $("#save-update-note") },
});

function start() {
  const { tabs, txn, results, saved, editor } = page;
  tabs.start();
  guardDuplicateTab(() => {
    // A fresh browser-tab id: every editor tab starts without a session.
    for (const x of tabs.list) txn.apply(x, { in_txn: false });
  });
  // A reload keeps the ids: changes held before it (when the close call did not get through)
  // show up again.
  for (const x of tabs.list) txn.poll(x);
  saved.start();
  window.addEventListener("beforeunload", (e) => {
    tabs.persist();
    if (tabs.list.some((x) => x.txn.inTxn || results.pendingEdits(x))) {
      e.preventDefault();
      e.returnValue = "";
    }
  });
  // The page going away ends every tab's session on the server; held changes are rolled back.
  window.addEventListener("pagehide", () => {
    tabs.persist();
    tabs.closeBeacons();
  });
  editor.focus();
}

start();
