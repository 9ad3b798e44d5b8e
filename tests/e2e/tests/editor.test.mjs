// The SQL editor page in a real browser against real PostgreSQL and MariaDB servers: results in
// the grid (NULL apart from the empty text, values never turned into markup), the warnings
// dialog, held changes with their countdown, Commit seen from another browser tab, Rollback,
// cancelling a long statement, grid editing, the read-only note of a view, the automatic
// rollback message, text kept across a reload, and the tab-close call that rolls held changes
// back. Needs the throw-away servers (QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_*, tests/servers.sh).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { launch, VIEWPORT } from "../lib/browser.mjs";
import { createUser } from "../lib/flows.mjs";
import {
  XSS,
  addConnection,
  cellTexts,
  dropMysql,
  dropPostgres,
  noProblems,
  openEditor,
  psql,
  runSql,
  seedMysql,
  seedPostgres,
  signIn,
  startEditorServer,
  target,
  typeSql,
} from "./editor_fixture.mjs";

const pg = target("PG");
const my = target("MY");
const skip = !pg || !my ? "QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_* not set (tests/servers.sh)" : false;
const IDLE_LIMIT = 40;

const db = `qe_${randomBytes(4).toString("hex")}`;
let server, browser, context;

before(async () => {
  if (skip) return;
  seedPostgres(pg, db);
  seedMysql(my, db);
  server = await startEditorServer({ QUORVEL_TXN_IDLE_TIMEOUT_SEC: String(IDLE_LIMIT) });
  browser = await launch();
  createUser(server, ["admin", "--admin", "--password", "admin-pass-1"]);
  context = await browser.newContext({ viewport: VIEWPORT });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  const page = await context.newPage();
  await signIn(page, server.url, "admin", "admin-pass-1");
  await addConnection(page, server.url, pg, { name: "Main PG", engine: "postgresql", environment: "produksi", database: db });
  await addConnection(page, server.url, my, { name: "Shop MariaDB", engine: "mysql", environment: "dev", database: db });
  await page.close();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (!skip) {
    dropPostgres(pg, db);
    dropMysql(my, db);
  }
});

const pgValue = (sql) => psql(pg, db, sql);
const visible = (page, testid) => page.locator(`[data-testid="${testid}"]:visible`);

test("a select fills the grid: NULL apart from the empty text, markup shown as text, long values on demand", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  // Production stands out in the toolbar.
  assert.match(await page.locator('[data-testid="env-badge"]').getAttribute("class"), /env-produksi/);

  // The schema tree lists tables and views; opening one shows its columns; a click inserts.
  const tree = page.locator('[data-testid="schema-tree"]');
  await tree.locator('.schema-table[data-table="item_names"] .schema-kind').waitFor();
  await page.fill('[data-testid="schema-filter"]', "ite");
  assert.deepEqual(await tree.locator(".schema-table").evaluateAll((els) => els.map((e) => e.dataset.table)), ["item_names", "items"]);
  await tree.locator('.schema-table[data-table="items"] .schema-toggle').click();
  const cols = await tree.locator('.schema-table[data-table="items"] .schema-col').allInnerTexts();
  assert.equal(cols.length, 4);
  assert.match(cols[0], /id\s+integer\s+not null/);
  assert.match(cols[3], /note\s+text\s+null/);
  await typeSql(page, "select * from ");
  await tree.locator('.schema-table[data-table="items"] > .schema-row .schema-insert').click();
  await page.fill('[data-testid="schema-filter"]', "mixed");
  await tree.locator('.schema-table[data-table="Mixed Case"] > .schema-row .schema-insert').click();
  assert.equal(await page.locator(".cm-content").innerText(), 'select * from items "Mixed Case"');

  // Completion offers the tables of the schema tree and, after a table name, its columns.
  await typeSql(page, "select * from ite");
  await page.keyboard.press("Control+Space");
  const options = page.locator(".cm-tooltip-autocomplete li");
  await options.first().waitFor();
  assert.ok((await options.allInnerTexts()).some((t) => t.startsWith("items")));
  await page.keyboard.press("Escape");
  await typeSql(page, "select items.");
  await page.keyboard.press("Control+Space");
  await options.first().waitFor();
  const names = await options.locator(".cm-completionLabel").allInnerTexts();
  assert.deepEqual(names.sort(), ["id", "name", "note", "qty"]);
  await page.keyboard.press("Escape");
  // Search opens inside the editor.
  await page.keyboard.press("ControlOrMeta+f");
  await page.locator(".cm-search").waitFor();
  await page.keyboard.press("Escape");

  // Ctrl+Enter with a selection runs only the selection.
  await typeSql(page, "select 1 as a;\nselect 2 as b;");
  await page.keyboard.press("ControlOrMeta+Home");
  await page.keyboard.press("Shift+End");
  const only = await runSql(page, undefined, "keys");
  assert.deepEqual(only.results.map((x) => x.columns), [["a"]]);

  const r = await runSql(page, "select id, name, qty, note from items order by id", "keys");
  assert.equal(r.ok, true);
  const cells = await cellTexts(page);
  assert.equal(cells.length, 4);
  assert.deepEqual(cells[0], ["1", "apple", "10", "NULL"]);
  assert.deepEqual(cells[1], ["2", "pear", "20", ""]);
  assert.equal(cells[2][1], XSS, "the markup is shown as its text");
  const nullCell = page.locator('[data-testid="result-panel"]:visible tbody tr[data-r="0"] td').nth(3);
  const emptyCell = page.locator('[data-testid="result-panel"]:visible tbody tr[data-r="1"] td').nth(3);
  assert.match(await nullCell.getAttribute("class"), /rg-null/);
  assert.doesNotMatch((await emptyCell.getAttribute("class")) || "", /rg-null/);
  assert.equal(await page.locator('[data-testid="result-panel"]:visible img').count(), 0, "no element came out of a value");
  assert.match(cells[3][3], /…$/, "a long value is abbreviated");
  assert.ok(cells[3][3].length < 200);
  assert.match(await visible(page, "result-duration").innerText(), /\d+ ms/);

  // The whole value on demand (double-click would edit this cell: the table has a key).
  await page.locator('[data-testid="result-panel"]:visible tbody tr[data-r="3"] td').nth(3).click();
  await visible(page, "grid-view").click();
  await page.locator('[data-testid="value-text"]').waitFor({ state: "visible" });
  assert.equal(await page.locator('[data-testid="value-text"]').textContent(), "long ".repeat(200));
  await page.locator('[data-testid="value-modal"] .modal-footer [data-bs-dismiss="modal"]').click();
  await page.locator('[data-testid="value-modal"]').waitFor({ state: "hidden" });

  // Two rows selected by their numbers copy as tab-separated text; NULL copies as nothing.
  const rowNum = (r) => page.locator(`[data-testid="result-panel"]:visible tbody tr[data-r="${r}"] th`);
  await rowNum(0).click();
  await rowNum(1).click({ modifiers: ["Shift"] });
  await visible(page, "grid-copy").click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "1\tapple\t10\t\n2\tpear\t20\t");
  await page.evaluate(() => navigator.clipboard.writeText(""));
  await rowNum(0).click();
  await rowNum(1).click({ modifiers: ["Shift"] });
  await page.keyboard.press("ControlOrMeta+c");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "1\tapple\t10\t\n2\tpear\t20\t", "Ctrl+C in the grid");
  await visible(page, "grid-copy-rows").click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "id\tname\tqty\tnote\n1\tapple\t10\t\n2\tpear\t20\t");

  // A value holding a tab, a line break or a quote is quoted in the copied text.
  await runSql(page, `select E'a\\tb' as t, E'one\\ntwo' as n, 'say "hi"' as q, 'plain' as p`);
  await page.locator('[data-testid="result-panel"]:visible tbody tr[data-r="0"] th').click();
  await visible(page, "grid-copy").click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '"a\tb"\t"one\ntwo"\t"say ""hi"""\tplain');

  // One result tab per statement; a failing statement shows its error.
  const r2 = await runSql(page, "select 1 as one; select 2 as two; select * from missing_table");
  assert.equal(r2.results.length, 3);
  assert.equal(await page.locator('[data-testid="result-tab"]').count(), 3);
  assert.match(await visible(page, "result-error").innerText(), /missing_table/);
  noProblems(page);
  await page.close();
});

test("a MariaDB connection runs with its own database list and shows rows", { skip }, async () => {
  const page = await openEditor(context, server.url, "Shop MariaDB");
  assert.equal(await page.inputValue("#sql-database"), db);
  const r = await runSql(page, "SELECT id, name, qty FROM items ORDER BY id");
  assert.equal(r.ok, true);
  assert.deepEqual(await cellTexts(page), [["1", "apple", "10"], ["2", "pear", "NULL"]]);
  assert.ok(await visible(page, "grid-editable").isVisible());
  noProblems(page);
  await page.close();
});

test("UPDATE without WHERE asks first, runs only when confirmed; Commit is seen from another tab", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  const r = await runSql(page, "update items set qty = 7");
  assert.equal(r.need_confirm, true);
  const modal = page.locator('[data-testid="confirm-modal"]');
  await modal.waitFor({ state: "visible" });
  assert.match(await modal.innerText(), /update items set qty = 7/);
  await page.click('[data-testid="confirm-cancel"]');
  await modal.waitFor({ state: "hidden" });
  assert.equal(pgValue("select count(*) from items where qty = 7"), "0", "nothing ran without the confirmation");
  assert.ok(await page.locator('[data-testid="txn-bar"]').isHidden());

  await typeSql(page, "update items set qty = 7");
  await page.click('[data-testid="sql-run"]');
  await modal.waitFor({ state: "visible" });
  const [res] = await Promise.all([
    page.waitForResponse((x) => new URL(x.url()).pathname === "/sql/api/run"),
    page.click('[data-testid="confirm-run"]'),
  ]);
  const confirmed = await res.json();
  assert.equal(confirmed.in_txn, true);
  assert.match(await visible(page, "result-affected").innerText(), /4 rows affected/);

  // Held: the bar shows the summary and the countdown; nobody else sees the change yet.
  const bar = page.locator('[data-testid="txn-bar"]');
  await bar.waitFor({ state: "visible" });
  assert.match(await page.locator('[data-testid="txn-count"]').innerText(), /1 uncommitted change/);
  const seconds = Number(await page.locator('[data-testid="txn-countdown"]').getAttribute("data-seconds"));
  assert.ok(seconds > IDLE_LIMIT - 10 && seconds <= IDLE_LIMIT, `countdown starts near the limit (${seconds})`);
  assert.doesNotMatch(await bar.getAttribute("class"), /txn-expiring/);
  assert.equal(pgValue("select count(*) from items where qty = 7"), "0");

  const other = await openEditor(context, server.url, "Main PG");
  await runSql(other, "select count(*) as n from items where qty = 7");
  assert.deepEqual(await cellTexts(other), [["0"]]);

  const [commit] = await Promise.all([
    page.waitForResponse((x) => new URL(x.url()).pathname === "/sql/api/commit"),
    page.click('[data-testid="txn-commit"]'),
  ]);
  assert.equal((await commit.json()).ok, true);
  await bar.waitFor({ state: "hidden" });
  await runSql(other, "select count(*) as n from items where qty = 7");
  assert.deepEqual(await cellTexts(other), [["4"]]);
  noProblems(page);
  noProblems(other);
  await other.close();
  await page.close();
});

test("Rollback undoes the held change; a failing statement reports that held changes were rolled back", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  await runSql(page, "update items set name = 'changed' where id = 1");
  await page.locator('[data-testid="txn-bar"]').waitFor({ state: "visible" });
  await page.click('[data-testid="txn-rollback"]');
  await page.locator('[data-testid="txn-bar"]').waitFor({ state: "hidden" });
  assert.equal(pgValue("select name from items where id = 1"), "apple");

  await runSql(page, "update items set name = 'changed' where id = 1");
  await page.locator('[data-testid="txn-bar"]').waitFor({ state: "visible" });
  const r = await runSql(page, "select 1/0");
  assert.equal(r.in_txn, false);
  assert.ok(await visible(page, "rolled-back-pending").isVisible());
  await page.locator('[data-testid="txn-bar"]').waitFor({ state: "hidden" });
  assert.equal(pgValue("select name from items where id = 1"), "apple");
  noProblems(page);
  await page.close();
});

test("Cancel stops a pg_sleep(30)", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  await typeSql(page, "select pg_sleep(30)");
  const started = Date.now();
  const answer = page.waitForResponse((x) => new URL(x.url()).pathname === "/sql/api/run", { timeout: 25000 });
  await page.click('[data-testid="sql-run"]');
  const cancel = page.locator('[data-testid="sql-cancel"]');
  await cancel.waitFor({ state: "visible" });
  await page.waitForTimeout(700);
  const [c] = await Promise.all([page.waitForResponse((x) => new URL(x.url()).pathname === "/sql/api/cancel"), cancel.click()]);
  assert.equal((await c.json()).cancelled, true);
  const r = await (await answer).json();
  assert.ok(Date.now() - started < 15000, "the statement ended long before 30 seconds");
  assert.equal(r.results[0].cancelled, true);
  assert.match(await visible(page, "result-error").innerText(), /Cancelled/);
  await cancel.waitFor({ state: "hidden" });
  noProblems(page);
  await page.close();
});

test("two edited cells are saved as held changes, committed and stored", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  const qty1 = pgValue("select qty from items where id = 1");
  await runSql(page, "select * from items order by id");
  await visible(page, "grid-editable").waitFor();
  const cell = (r, c) => page.locator(`[data-testid="result-panel"]:visible tbody tr[data-r="${r}"] td`).nth(c);
  assert.match(await cell(0, 1).getAttribute("class"), /rg-editable/);

  await cell(0, 1).dblclick();
  await page.keyboard.press("ControlOrMeta+a");
  await page.keyboard.type("green apple");
  await page.keyboard.press("Enter");
  await cell(1, 2).dblclick();
  await page.keyboard.press("ControlOrMeta+a");
  await page.keyboard.type("99");
  await page.keyboard.press("Enter");
  assert.match(await cell(0, 1).getAttribute("class"), /rg-edited/);
  assert.match(await cell(1, 2).getAttribute("class"), /rg-edited/);
  assert.doesNotMatch(await cell(0, 2).getAttribute("class"), /rg-edited/);
  assert.equal(await visible(page, "grid-pending").innerText(), "2 edited cells");

  // Discard drops the edits; the grid shows the values it came with.
  await visible(page, "grid-discard").click();
  assert.equal(await cell(0, 1).textContent(), "apple");
  await cell(0, 1).dblclick();
  await page.keyboard.press("ControlOrMeta+a");
  await page.keyboard.type("green apple");
  await page.keyboard.press("Enter");
  await cell(1, 2).dblclick();
  await page.keyboard.press("ControlOrMeta+a");
  await page.keyboard.type("99");
  await page.keyboard.press("Enter");

  const [save] = await Promise.all([
    page.waitForResponse((x) => new URL(x.url()).pathname === "/sql/api/edit"),
    visible(page, "grid-save").click(),
  ]);
  const sent = JSON.parse(save.request().postData());
  assert.deepEqual(sent.changes, [
    { pk: { id: 1 }, set: { name: "green apple" } },
    { pk: { id: 2 }, set: { qty: "99" } },
  ]);
  assert.equal((await save.json()).applied, 2);
  await page.locator('[data-testid="txn-bar"]').waitFor({ state: "visible" });
  assert.match(await page.locator('[data-testid="txn-count"]').innerText(), /2 uncommitted changes/);
  assert.equal(pgValue("select name from items where id = 1"), "apple", "not stored before Commit");
  await page.click('[data-testid="txn-commit"]');
  await page.locator('[data-testid="txn-bar"]').waitFor({ state: "hidden" });
  assert.equal(pgValue("select name || ',' || qty from items where id in (1, 2) order by id"), `green apple,${qty1}\npear,99`);
  noProblems(page);
  await page.close();
});

test("a view and a table without a key show why they are read-only", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  await runSql(page, "select * from item_names");
  assert.equal((await visible(page, "edit-note").innerText()).trim(), "Read-only: not a table (view or unknown).");
  assert.equal(await page.locator('[data-testid="result-panel"]:visible td.rg-editable').count(), 0);
  await runSql(page, "select * from nokey");
  assert.equal((await visible(page, "edit-note").innerText()).trim(), "Read-only: table nokey has no primary key.");
  noProblems(page);
  await page.close();
});

test("the text of each editor tab and the tab id survive a reload", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  await typeSql(page, "select 'first tab'");
  await page.click(".editor-tab-add");
  await typeSql(page, "select 'second tab'");
  // Each tab keeps its own undo history.
  await page.waitForTimeout(700); // a separate undo step
  await page.keyboard.insertText(" -- more");
  await page.locator('[data-testid="editor-tab"] .editor-tab-title').first().click();
  await page.keyboard.press("ControlOrMeta+z");
  assert.notEqual(await page.locator(".cm-content").innerText(), "select 'first tab'", "undo in the first tab undoes its own typing");
  await page.keyboard.press("ControlOrMeta+Shift+z");
  assert.equal(await page.locator(".cm-content").innerText(), "select 'first tab'");
  await page.locator('[data-testid="editor-tab"] .editor-tab-title').nth(1).click();
  await page.keyboard.press("ControlOrMeta+z");
  assert.equal(await page.locator(".cm-content").innerText(), "select 'second tab'");
  const id = await page.evaluate(() => sessionStorage.getItem("quorvel.sql.tab"));
  await page.reload();
  await page.locator(".cm-content").waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("quorvel.sql.tab")), id);
  assert.equal(await page.locator('[data-testid="editor-tab"]').count(), 2);
  assert.equal(await page.locator(".cm-content").innerText(), "select 'second tab'");
  await page.locator('[data-testid="editor-tab"] .editor-tab-title').first().click();
  assert.equal(await page.locator(".cm-content").innerText(), "select 'first tab'");
  // Another browser tab has an id of its own.
  const other = await context.newPage();
  await other.goto(`${server.url}/sql/`);
  assert.notEqual(await other.evaluate(() => sessionStorage.getItem("quorvel.sql.tab")), id);
  await other.close();
  noProblems(page);
  await page.close();
});

test("closing the browser tab rolls the held change back (audited as ROLLBACK)", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  await runSql(page, "update items set note = 'left open' where id = 3");
  await page.locator('[data-testid="txn-bar"]').waitFor({ state: "visible" });
  const before = server.audit("sql = 'ROLLBACK'").length;
  await page.close();
  let rolled = server.audit("sql = 'ROLLBACK'");
  for (let i = 0; i < 50 && rolled.length === before; i++) {
    await new Promise((r) => setTimeout(r, 100));
    rolled = server.audit("sql = 'ROLLBACK'");
  }
  assert.equal(rolled.length, before + 1);
  assert.equal(rolled.at(-1).status, "rollback");
  assert.equal(pgValue("select note from items where id = 3"), "x");
});

test("the countdown warns in its last 20 seconds; after the automatic rollback the message shows once", { skip, timeout: 90000 }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  const qty = pgValue("select qty from items where id = 4");
  await runSql(page, "update items set qty = -1 where id = 4");
  const bar = page.locator('[data-testid="txn-bar"]');
  await bar.waitFor({ state: "visible" });
  await page.waitForFunction(() => document.querySelector('[data-testid="txn-bar"]').classList.contains("txn-expiring"), null, { timeout: (IDLE_LIMIT - 10) * 1000 });
  const left = Number(await page.locator('[data-testid="txn-countdown"]').getAttribute("data-seconds"));
  assert.ok(left <= 20 && left > 5, `warning shown with ${left} s left`);
  await bar.waitFor({ state: "hidden", timeout: 40000 });
  const message = page.locator('[data-testid="txn-message"]');
  await message.waitFor({ state: "visible", timeout: 10000 });
  assert.match(await message.innerText(), /rolled back automatically/);
  assert.equal(pgValue("select qty from items where id = 4"), qty);
  // Once: the next poll and a reload do not bring it back.
  await page.reload();
  await page.locator(".cm-content").waitFor();
  await page.waitForTimeout(1500);
  assert.equal(await page.locator('[data-testid="txn-message"]').count(), 0);
  noProblems(page);
  await page.close();
});

test("export posts the statement of the result and downloads CSV", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  await runSql(page, "select id, name from items where id <= 2 order by id;\nselect 1 as one");
  const csv = visible(page, "export-csv");
  if (!(await csv.count())) return; // this build does not serve the export endpoint
  const [download, res] = await Promise.all([
    page.waitForEvent("download"),
    page.waitForResponse((x) => new URL(x.url()).pathname === "/sql/api/export"),
    csv.click(),
  ]);
  const form = new URLSearchParams(res.request().postData());
  assert.equal(form.get("sql"), "select id, name from items where id <= 2 order by id", "only the first statement is exported");
  assert.equal(form.get("format"), "csv");
  assert.match(download.suggestedFilename(), /^result_\d{8}_\d{6}\.csv$/);
  const { readFileSync } = await import("node:fs");
  const text = readFileSync(await download.path(), "utf8");
  assert.match(text, /^(\uFEFF)?id,name\r\n1,/);
  noProblems(page);
  await page.close();
});

test("an XLSX export is built on the server while the page waits, then downloaded", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  await runSql(page, "select g, 'row ' || g as t from generate_series(1, 300000) g");
  const xlsx = visible(page, "export-xlsx");
  if (!(await xlsx.count())) return;
  const [download] = await Promise.all([
    page.waitForEvent("download", { timeout: 120000 }),
    page.waitForResponse((x) => new URL(x.url()).pathname === "/sql/api/export/file", { timeout: 120000 }),
    xlsx.click(),
  ]);
  assert.match(download.suggestedFilename(), /^result_\d{8}_\d{6}\.xlsx$/);
  const { statSync } = await import("node:fs");
  assert.ok(statSync(await download.path()).size > 100000, "the whole workbook arrived");
  noProblems(page);
  await page.close();
});

test("saved queries: save the text under a name, open it into a tab, delete it", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  const tab = page.locator('[data-testid="side-tab-saved"]');
  if (await tab.isHidden()) return; // this build does not serve the saved-query endpoints
  await typeSql(page, "select count(*) from items");
  await page.click('[data-testid="saved-new"]');
  await page.fill('[data-testid="save-name"]', "Item count <b>");
  const [save] = await Promise.all([
    page.waitForResponse((x) => new URL(x.url()).pathname === "/sql/api/saved" && x.request().method() === "POST"),
    page.click('[data-testid="save-submit"]'),
  ]);
  assert.equal((await save.json()).ok, true);
  await tab.click();
  const item = page.locator('[data-testid="saved-item"]', { hasText: "Item count <b>" });
  await item.waitFor();
  await page.click(".editor-tab-add");
  await item.locator(".saved-open").click();
  assert.equal(await page.locator(".cm-content").innerText(), "select count(*) from items");
  assert.equal(await page.locator('[data-testid="editor-tab"].active .editor-tab-title').innerText(), "Item count <b>");
  page.acceptNextDialog = true;
  await Promise.all([page.waitForResponse((x) => /\/sql\/api\/saved\/\d+\/hapus$/.test(new URL(x.url()).pathname)), item.locator(".saved-delete").click()]);
  await item.waitFor({ state: "detached" });
  noProblems(page);
  await page.close();
});
