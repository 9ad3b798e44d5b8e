// The result grid's model (web/src/editor/grid.js) without a browser: which typed values count as
// edits, the edit endpoint's form of them (keys as the grid showed them before the edit, also
// after a sort and after a save), the sort cycle, and the tab-separated copy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { GridModel } from "../../../web/src/editor/grid.js";

// id is the key; name and note may be edited (table columns "name" and "note").
function model(rows) {
  return new GridModel({
    columns: ["id", "name", "note"],
    rows: rows.map((r) => r.slice()),
    edit: { schema: "public", table: "t", cols: { id: 0, name: 1, note: 2 }, pk: { id: 0 } },
  });
}

test("a typed value is an edit only when it differs from the loaded value", () => {
  const cases = [
    // [loaded value, typed value, is an edit]
    [5, "5", false],
    [5, "6", true],
    ["a", "a", false],
    ["a", "", true],
    [null, null, false],
    [null, "", true],
    ["", null, true],
    [true, "true", false],
    [{ k: 1 }, '{"k":1}', false],
  ];
  for (const [loaded, typed, edit] of cases) {
    const m = model([[1, loaded, "x"]]);
    m.setValue(0, 1, typed);
    assert.equal(m.editCount(), edit ? 1 : 0, `${JSON.stringify(loaded)} <- ${JSON.stringify(typed)}`);
    assert.deepEqual(m.value(0, 1), edit ? typed : loaded);
  }
  // Typed back to the loaded value, the edit is gone.
  const m = model([[1, "a", "x"]]);
  m.setValue(0, 1, "b");
  m.setValue(0, 1, "a");
  assert.equal(m.editCount(), 0);
  assert.deepEqual(m.changes(), []);
});

test("changes name each row by its key as loaded, also when the key itself is edited, after a sort and after a save", () => {
  const m = model([
    [3, "c", null],
    [1, "a", null],
    [2, "b", null],
  ]);
  assert.equal(m.sortBy(0), true);
  assert.deepEqual(m.rows.map((r) => r[0]), [1, 2, 3]);
  m.setValue(0, 1, "A");
  m.setValue(0, 0, "10");
  m.setValue(2, 2, null); // NULL over NULL: no edit
  m.select(0, 1, 2, 2);
  assert.equal(m.setNull(), 6); // every selected cell is editable
  m.setValue(1, 2, "note b");
  assert.deepEqual(m.changes(), [
    { pk: { id: 1 }, set: { name: null, id: "10" } },
    { pk: { id: 2 }, set: { name: null, note: "note b" } },
    { pk: { id: 3 }, set: { name: null } },
  ]);
  // While edits wait the order stays, since edits are kept by row.
  assert.equal(m.sortBy(1), false);
  m.acceptEdits();
  assert.equal(m.editCount(), 0);
  assert.deepEqual(m.rows[0], ["10", null, null]);
  m.setValue(0, 2, "later");
  assert.deepEqual(m.changes(), [{ pk: { id: "10" }, set: { note: "later" } }]);
  m.discardEdits();
  assert.deepEqual(m.changes(), []);
});

test("sorting goes ascending, descending, then back to the server's order; NULL sorts last ascending", () => {
  const m = new GridModel({ columns: ["v"], rows: [["a10"], [null], ["a2"], [3], ["b"]] });
  const order = () => m.rows.map((r) => r[0]);
  m.select(0, 0, 0, 0);
  m.sortBy(0);
  assert.deepEqual(order(), [3, "a2", "a10", "b", null]);
  assert.equal(m.sel, null, "a sort drops the selection");
  m.sortBy(0);
  assert.deepEqual(order(), [null, "b", "a10", "a2", 3]);
  m.sortBy(0);
  assert.deepEqual(order(), ["a10", null, "a2", 3, "b"]);
  assert.deepEqual(m.sortState, { col: 0, dir: 0 });
});

test("copied cells are tab-separated, quoted where a spreadsheet needs it, with edits and NULL as empty", () => {
  const m = model([
    [1, "tab\there", null],
    [2, 'say "hi"', "two\nlines"],
  ]);
  m.setValue(0, 2, "edited");
  m.select(1, 2, 0, 1); // anchor below right, focus above left: the same block
  assert.equal(m.selectionTSV(false), '"tab\there"\tedited\n"say ""hi"""\t"two\nlines"');
  m.select(1, 1, 1, 1);
  assert.equal(m.rowsTSV(), 'id\tname\tnote\n2\t"say ""hi"""\t"two\nlines"');
  assert.deepEqual(m.sel, { ar: 1, ac: 1, fr: 1, fc: 1 }, "copying rows keeps the selection");
  m.sel = null;
  assert.equal(m.selectionTSV(false), null);
});
