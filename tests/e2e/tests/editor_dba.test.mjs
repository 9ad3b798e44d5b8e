// The editor as a DBA uses it every day, in a real browser against real PostgreSQL and MariaDB:
// editor tabs on two servers side by side (each with its own connection, results and held
// changes), MySQL's implicit commit before DDL (warned before, audited, the bar cleared), a
// three-line cell value stored byte for byte, a PostgreSQL syntax error marked at its place,
// held changes lost to a server restart told once, VACUUM outside a transaction (and refused
// while changes are held), server notices in the Messages panel, white space kept in cells,
// the keyboard, and the 1366x768 layout. Needs the throw-away servers (tests/servers.sh).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, VIEWPORT } from "../lib/browser.mjs";
import { createUser } from "../lib/flows.mjs";
import {
  addConnection,
  cellTexts,
  dropMysql,
  dropPostgres,
  mysql,
  noProblems,
  openEditor,
  psql,
  restartServer,
  runSql,
  signIn,
  startEditorServer,
  target,
  typeSql,
} from "./editor_fixture.mjs";

const pg = target("PG");
const my = target("MY");
const skip = !pg || !my ? "QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_* not set (tests/servers.sh)" : false;
const shots = process.env.QUORVEL_E2E_SHOTS || "";

const db = `qd_${randomBytes(4).toString("hex")}`;
let server, browser, context;

before(async () => {
  if (skip) return;
  psql(pg, "postgres", `CREATE DATABASE ${db}`);
  psql(pg, db, `CREATE TABLE items (id integer PRIMARY KEY, name text NOT NULL, note text);
    INSERT INTO items SELECT g, 'item ' || g, NULL FROM generate_series(1, 300) g;`);
  mysql(my, null, `CREATE DATABASE ${db}`);
  mysql(my, db, `CREATE TABLE stock (id INT PRIMARY KEY, qty INT NOT NULL); INSERT INTO stock VALUES (1, 10), (2, 20);`);
  server = await startEditorServer();
  browser = await launch();
  createUser(server, ["admin", "--admin", "--password", "admin-pass-1"]);
  context = await browser.newContext({ viewport: VIEWPORT });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  const page = await context.newPage();
  await signIn(page, server.url, "admin", "admin-pass-1");
  await addConnection(page, server.url, pg, { name: "Prod PG", engine: "postgresql", environment: "produksi", database: db });
  await addConnection(page, server.url, my, { name: "Dev Maria", engine: "mysql", environment: "dev", database: db });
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

const visible = (page, testid) => page.locator(`[data-testid="${testid}"]:visible`);

async function pickConnection(page, name) {
  const value = await page.locator("#sql-connection option", { hasText: name }).first().getAttribute("value");
  await page.selectOption("#sql-connection", value);
  await page.locator('[data-testid="schema-tree"] .schema-table').first().waitFor();
}

async function confirmRun(page) {
  await visible(page, "confirm-modal").waitFor();
  const [res] = await Promise.all([page.waitForResponse((r) => new URL(r.url()).pathname === "/sql/api/run"), page.click('[data-testid="confirm-run"]')]);
  return res.json();
}

async function shot(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

test("two editor tabs on two servers run side by side, each with its own connection, results and held changes", { skip }, async () => {
  const page = await openEditor(context, server.url, "Prod PG");
  await runSql(page, "update items set note = 'tab one' where id = 1");
  await visible(page, "txn-bar").waitFor();

  // A second tab on the MariaDB server: the pickers, badge and bar follow the tab in front.
  await page.click(".editor-tab-add");
  await pickConnection(page, "Dev Maria");
  assert.match(await page.locator('[data-testid="env-badge"]').getAttribute("class"), /env-dev/);
  assert.equal(await page.locator('[data-testid="txn-bar"]').isHidden(), true, "the held change of tab 1 is not shown in tab 2");
  const two = await runSql(page, "select version() as v, qty from stock order by id");
  assert.match(two.results[0].rows[0][0], /MariaDB/i);
  assert.deepEqual((await cellTexts(page)).map((r) => r[1]), ["10", "20"]);

  // Back in tab 1: its own connection, its held change, its results; the next run goes to
  // PostgreSQL, not to the server tab 2 picked.
  await page.locator('[data-testid="editor-tab"] .editor-tab-title').first().click();
  assert.equal(await page.locator("#sql-connection option:checked").textContent(), "Prod PG");
  assert.match(await page.locator('[data-testid="env-badge"]').getAttribute("class"), /env-produksi/);
  await visible(page, "txn-bar").waitFor();
  assert.match(await visible(page, "txn-count").textContent(), /1 uncommitted change/);
  assert.match(await visible(page, "held-note").textContent(), /held/);
  const one = await runSql(page, "select version() as v");
  assert.match(one.results[0].rows[0][0], /PostgreSQL/);
  // The held change is still there (same session), and tab 2's session is a different one.
  assert.equal(one.in_txn, true);
  // Each tab names its server, in its environment's colour.
  const titles = page.locator('[data-testid="editor-tab-title"]');
  assert.match(await titles.nth(0).getAttribute("title"), /^Prod PG \/ qd_\w+ \(Production\)/);
  assert.match(await titles.nth(1).getAttribute("title"), /^Dev Maria \/ qd_\w+ \(Development\)/);
  assert.equal(await titles.nth(0).locator(".editor-tab-env.env-produksi").count(), 1);
  await page.click('[data-testid="txn-rollback"]');
  await visible(page, "txn-rollback-done").waitFor();
  assert.equal(psql(pg, db, "select coalesce(note, 'null') from items where id = 1"), "null");
  noProblems(page);
  await page.close();
});

test("MySQL: DDL after a held UPDATE warns first, then the implicit commit is audited and the bar cleared", { skip }, async () => {
  const page = await openEditor(context, server.url, "Dev Maria");
  await runSql(page, "update stock set qty = 11 where id = 1");
  await runSql(page, "update stock set qty = 21 where id = 2");
  await visible(page, "txn-bar").waitFor();
  const ask = await runSql(page, "create table made_here (id int primary key)");
  assert.equal(ask.need_confirm, true);
  // Besides the usual DDL warning, the one about the held changes.
  await page.locator('[data-testid="confirm-item"]', { hasText: "MySQL commits the 2 held changes of this tab" }).waitFor();
  const r = await confirmRun(page);
  assert.equal(r.in_txn, false);
  assert.equal(r.results[0].implicit_commit, 2);
  await visible(page, "implicit-commit").waitFor();
  assert.match(await visible(page, "implicit-commit").textContent(), /committed 2 held changes/);
  await page.locator('[data-testid="txn-bar"]').waitFor({ state: "hidden" });
  assert.match(await visible(page, "result-committed").textContent(), /committed it at once/);
  // The server really committed them, and the audit says so (after the DDL's own record, which
  // is written before the statement runs).
  assert.equal(mysql(my, db, "select group_concat(qty order by id) from stock"), "11,21");
  const audit = server.audit("sql like 'COMMIT (implicit%' or sql like 'create table made_here%'");
  assert.deepEqual(audit.map((a) => [a.sql, a.status, a.rows]), [
    ["create table made_here (id int primary key)", "ok", 0],
    ["COMMIT (implicit, caused by DDL)", "commit", 2],
  ]);
  // Nothing is left to roll back, and the new table is in the schema tree, whose menu selects
  // its first rows in a new tab and copies its name.
  const made = page.locator('.schema-table[data-table="made_here"]');
  await made.waitFor();
  const tabsBefore = await page.locator('[data-testid="editor-tab"]').count();
  const [sel] = await Promise.all([page.waitForResponse((x) => new URL(x.url()).pathname === "/sql/api/run"), made.locator('[data-testid="schema-select"]').click()]);
  const first = await sel.json();
  assert.equal(first.results[0].sql, "SELECT * FROM made_here LIMIT 100;");
  assert.equal(await page.locator('[data-testid="editor-tab"]').count(), tabsBefore + 1);
  await made.locator('[data-testid="schema-copy"]').click();
  await page.waitForFunction(async () => (await navigator.clipboard.readText()) === "made_here");
  noProblems(page);
  await page.close();
});

test("a three-line value with tabs and spaces is edited in the text box and stored byte for byte", { skip }, async () => {
  const page = await openEditor(context, server.url, "Prod PG");
  await runSql(page, "select id, name, note from items where id <= 3 order by id");
  const cell = page.locator('[data-testid="result-panel"]:not([hidden]) .rg-table tbody tr:not(.rg-pad)').nth(1).locator("td").nth(2);
  await cell.click();
  await page.click('[data-testid="grid-edit-box"]');
  const area = page.locator('[data-testid="cell-editor"]');
  await area.waitFor();
  await area.click();
  await page.keyboard.type("first line  ");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");
  await page.keyboard.type("indented");
  await page.keyboard.press("Enter");
  await page.keyboard.type("  third");
  await page.keyboard.press("Control+Enter");
  await area.waitFor({ state: "detached" });
  assert.equal(await cell.textContent(), "first line  ↵\tindented↵  third");
  await page.click('[data-testid="grid-save"]');
  await visible(page, "edit-saved").waitFor();
  await page.click('[data-testid="txn-commit"]');
  await visible(page, "txn-commit-done").waitFor();
  assert.equal(psql(pg, db, "select encode(convert_to(note, 'UTF8'), 'hex') from items where id = 2"), Buffer.from("first line  \n\tindented\n  third").toString("hex"));
  // The held note of the earlier result no longer says "held".
  assert.equal(await page.locator('[data-testid="held-note"]').count(), 0);

  // Empty text and NULL are two choices; Esc leaves the cell as it was.
  await cell.dblclick();
  await area.waitFor();
  await page.keyboard.press("Escape");
  await area.waitFor({ state: "detached" });
  assert.equal(await page.locator('[data-testid="grid-pending"]').isHidden(), true);
  const other = page.locator('[data-testid="result-panel"]:not([hidden]) .rg-table tbody tr:not(.rg-pad)').nth(2).locator("td").nth(2);
  await other.click();
  await page.click('[data-testid="grid-edit-box"]');
  await page.click('[data-testid="cell-empty"]');
  await cell.click();
  await page.click('[data-testid="grid-edit-box"]');
  await page.click('[data-testid="cell-null"]');
  await page.click('[data-testid="grid-save"]');
  await visible(page, "edit-saved").waitFor();
  await page.click('[data-testid="txn-commit"]');
  await page.locator('[data-testid="txn-bar"]').waitFor({ state: "hidden" });
  assert.equal(psql(pg, db, "select string_agg(id || '=' || coalesce('[' || note || ']', 'NULL'), ',' order by id) from items where id in (2, 3)"), "2=NULL,3=[]");
  noProblems(page);
  await page.close();
});

test("a PostgreSQL syntax error on line 3 of the second statement is reported and marked there", { skip }, async () => {
  const page = await openEditor(context, server.url, "Prod PG");
  const r = await runSql(page, "select 1 as one;\nselect id,\n  name,\n  from items\n  where id = 1;");
  const failed = r.results[1];
  assert.match(failed.error, /syntax error at or near "from"/);
  assert.doesNotMatch(failed.error, /DECLARE|CURSOR/, "the error does not quote the cursor wrapper");
  assert.match(failed.error, /\nLINE 3:   from items\n {10}\^/, "the context quotes the statement's own line 3");
  assert.deepEqual(failed.error_at, { line: 4, column: 3 });
  await visible(page, "error-place").waitFor();
  const mark = page.locator('[data-testid="error-mark"]');
  await mark.waitFor();
  assert.equal(await mark.textContent(), "from");
  // The mark stands on line 4 of the editor.
  const line = await mark.evaluate((m) => [...m.closest(".cm-content").querySelectorAll(".cm-line")].indexOf(m.closest(".cm-line")) + 1);
  assert.equal(line, 4);
  await shot(page, "editor-error-1366");
  noProblems(page);
  await page.close();
});

test("VACUUM runs outside a transaction, is refused while changes are held, and notices show in Messages", { skip }, async () => {
  const page = await openEditor(context, server.url, "Prod PG");
  const v = await runSql(page, "vacuum (verbose) items");
  assert.equal(v.results[0].error, undefined, JSON.stringify(v.results[0]));
  assert.equal(v.results[0].committed, true);
  assert.equal(v.in_txn, false);
  assert.match(await visible(page, "result-committed").textContent(), /outside a transaction/);
  // VACUUM VERBOSE reports through notices: they are in the Messages panel.
  await page.click('[data-testid="messages-tab"]');
  assert.match(await visible(page, "messages-panel").textContent(), /vacuuming/i);

  await runSql(page, "update items set name = 'held' where id = 10");
  await visible(page, "txn-bar").waitFor();
  const refused = await runSql(page, "vacuum items");
  assert.equal(refused.ok, false);
  assert.equal(refused.error, "Commit or roll back first: VACUUM cannot run inside a transaction.");
  await visible(page, "run-error").waitFor();
  assert.match(await visible(page, "txn-count").textContent(), /1 uncommitted change/, "the held change stays held");

  const n = await runSql(page, "do $$ begin raise notice 'checked % rows', 300; end $$");
  assert.deepEqual(n.results[0].messages, ["NOTICE: checked 300 rows"]);
  await page.click('[data-testid="messages-tab"]');
  assert.equal(await visible(page, "message-text").textContent(), "NOTICE: checked 300 rows");
  await shot(page, "editor-messages-1366");
  await page.click('[data-testid="txn-rollback"]');
  await visible(page, "txn-rollback-done").waitFor();
  noProblems(page);
  await page.close();
});

test("MariaDB warnings of a statement show in Messages", { skip }, async () => {
  const page = await openEditor(context, server.url, "Dev Maria");
  const r = await runSql(page, "select cast('12abc' as signed) as n");
  assert.equal(r.results[0].rows[0][0], 12);
  assert.match(r.results[0].messages[0], /^Warning 1292: Truncated incorrect INTEGER value: '12abc'/);
  await page.click('[data-testid="messages-tab"]');
  assert.match(await visible(page, "message-text").textContent(), /Warning 1292/);
  noProblems(page);
  await page.close();
});

test("cells and the value viewer keep spaces, tabs and line breaks; EXPLAIN keeps its indentation; JSON opens indented", { skip }, async () => {
  const page = await openEditor(context, server.url, "Prod PG");
  await runSql(page, "select E'a  b\\tc' as spaced, E'one\\ntwo' as lines, '{\"a\":1,\"b\":[1,2]}'::jsonb as doc");
  const cells = await cellTexts(page);
  assert.deepEqual(cells[0], ["a  b\tc", "one↵two", '{"a": 1, "b": [1, 2]}']);
  const ws = await page.locator('[data-testid="result-panel"]:not([hidden]) .rg-table tbody td').first().evaluate((td) => getComputedStyle(td).whiteSpace);
  assert.equal(ws, "pre");
  const rows = page.locator('[data-testid="result-panel"]:not([hidden]) .rg-table tbody tr:not(.rg-pad)');
  await rows.first().locator("td").nth(1).dblclick();
  await visible(page, "value-modal").waitFor();
  assert.equal(await page.locator('[data-testid="value-text"]').textContent(), "one\ntwo");
  await page.click('#value-modal .modal-footer [data-bs-dismiss="modal"]');
  await page.locator('[data-testid="value-modal"]').waitFor({ state: "hidden" });
  await rows.first().locator("td").nth(2).dblclick();
  await visible(page, "value-modal").waitFor();
  assert.equal(await page.locator('[data-testid="value-text"]').textContent(), '{\n  "a": 1,\n  "b": [\n    1,\n    2\n  ]\n}');
  await page.click('#value-modal .modal-footer [data-bs-dismiss="modal"]');
  await page.locator('[data-testid="value-modal"]').waitFor({ state: "hidden" });

  await runSql(page, "explain select * from items i join items j on j.id = i.id where i.name like 'x%'");
  const plan = (await cellTexts(page)).map((r) => r[0]);
  assert.ok(plan.some((line) => /^ {2,}->  /.test(line)), `an indented plan line: ${JSON.stringify(plan)}`);
  noProblems(page);
  await page.close();
});

test("grid: loaded rows sort by a column, columns resize, a refused save marks the cell; count(*) has no read-only note", { skip }, async () => {
  const page = await openEditor(context, server.url, "Prod PG");
  await runSql(page, "select id, name from items where id <= 12 order by id");
  const firstIds = async () => (await cellTexts(page)).slice(0, 3).map((r) => r[0]);
  const sortName = page.locator('[data-testid="result-panel"]:not([hidden]) [data-testid="grid-sort"]').nth(1);
  await sortName.click();
  assert.deepEqual(await firstIds(), ["1", "2", "3"], "names sort by their digits: item 1, item 2, item 3");
  await sortName.click();
  assert.deepEqual(await firstIds(), ["12", "11", "10"]);
  await sortName.click();
  assert.deepEqual(await firstIds(), ["1", "2", "3"], "the third click gives the server's order back");

  const th = page.locator('[data-testid="result-panel"]:not([hidden]) .rg-table thead th').nth(2);
  const before = (await th.boundingBox()).width;
  const grip = (await page.locator('[data-testid="result-panel"]:not([hidden]) [data-testid="grid-resize"]').nth(1).boundingBox());
  await page.mouse.move(grip.x + 3, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(grip.x + 123, grip.y + grip.height / 2, { steps: 4 });
  await page.mouse.up();
  const after = (await th.boundingBox()).width;
  assert.ok(Math.abs(after - before - 120) <= 2, `the column grew by the drag: ${before} -> ${after}`);

  // name is NOT NULL: the server refuses, the cell stays marked and the message says why.
  const cell = page.locator('[data-testid="result-panel"]:not([hidden]) .rg-table tbody tr:not(.rg-pad)').first().locator("td").nth(1);
  await cell.click();
  await page.click('[data-testid="grid-set-null"]');
  await page.click('[data-testid="grid-save"]');
  await visible(page, "edit-error").waitFor();
  assert.match(await visible(page, "edit-error").textContent(), /Saving failed: .*null value in column "name"/);
  assert.match(await cell.getAttribute("class"), /rg-failed/);
  await page.waitForTimeout(5500);
  assert.equal(await page.locator('[data-testid="edit-error"]').count(), 1, "the error stays until dismissed");
  await page.click('[data-testid="grid-discard"]');

  const count = await runSql(page, "select count(*) from items");
  assert.equal(count.results[0].edit_note, undefined);
  assert.equal(await page.locator('[data-testid="edit-note"]').count(), 0);
  noProblems(page);
  await page.close();
});

test("keyboard: Ctrl+Enter runs the statement under the cursor, Ctrl+Shift+Enter the script, Esc cancels", { skip }, async () => {
  const page = await openEditor(context, server.url, "Prod PG");
  await typeSql(page, "select 1 as a;\nselect 2 as b;\nselect 3 as c;");
  await page.keyboard.press("ControlOrMeta+Home");
  await page.keyboard.press("ArrowDown");
  const [one] = await Promise.all([page.waitForResponse((r) => new URL(r.url()).pathname === "/sql/api/run"), page.keyboard.press("Control+Enter")]);
  assert.deepEqual((await one.json()).results.map((x) => x.columns[0]), ["b"]);
  const [all] = await Promise.all([page.waitForResponse((r) => new URL(r.url()).pathname === "/sql/api/run"), page.keyboard.press("Control+Shift+Enter")]);
  assert.deepEqual((await all.json()).results.map((x) => x.columns[0]), ["a", "b", "c"]);

  await typeSql(page, "select pg_sleep(30)");
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === "/sql/api/run");
  await page.keyboard.press("Control+Enter");
  await visible(page, "sql-cancel").waitFor();
  await page.keyboard.press("Escape");
  const r = await (await answer).json();
  assert.equal(r.results[0].cancelled, true);
  noProblems(page);
  await page.close();
});

test("at 1366x768 the editor, the results and the grid's scroll bar fit the window without a page scroll bar", { skip }, async () => {
  const small = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const page = await small.newPage();
  await signIn(page, server.url, "admin", "admin-pass-1");
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(`pageerror: ${e.message}`));
  await page.goto(`${server.url}/sql/`);
  await pickConnection(page, "Prod PG");
  await runSql(page, "select i.*, repeat('wide ', 40) as wide_a, repeat('wide ', 40) as wide_b, repeat('wide ', 40) as wide_c from items i order by id");
  const fit = await page.evaluate(() => {
    const scroller = document.querySelector('[data-testid="result-panel"]:not([hidden]) .rg-scroll');
    const box = scroller.getBoundingClientRect();
    return { page: document.scrollingElement.scrollHeight, view: window.innerHeight, gridBottom: box.bottom, scrollsSideways: scroller.scrollWidth > scroller.clientWidth };
  });
  assert.ok(fit.page <= fit.view + 1, `the page does not scroll: ${JSON.stringify(fit)}`);
  assert.ok(fit.gridBottom <= fit.view, `the grid ends inside the window: ${JSON.stringify(fit)}`);
  assert.ok(fit.scrollsSideways, "the wide result scrolls sideways inside the grid");
  await shot(page, "editor-1366x768");
  assert.deepEqual(page.problems, []);
  await small.close();
});

test("without QUORVEL_FERNET_KEY serve warns at start and the connection form says what to set", { skip }, async () => {
  const bare = await startEditorServer({ QUORVEL_FERNET_KEY: "" });
  try {
    assert.match(bare.stderr(), /Warning: QUORVEL_FERNET_KEY is not set/);
    createUser(bare, ["admin", "--admin", "--password", "admin-pass-1"]);
    const ctx = await browser.newContext({ viewport: VIEWPORT });
    const page = await ctx.newPage();
    await signIn(page, bare.url, "admin", "admin-pass-1");
    await page.goto(`${bare.url}/koneksi/baru`);
    await page.fill("#name", "No key");
    await page.fill("#host", pg.host);
    await page.fill("#port", pg.port);
    await page.fill("#username", pg.user);
    await page.fill("#password", "secret");
    const [res] = await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"), page.click('main form:not([action]) button[type="submit"]')]);
    assert.equal(res.status(), 200, "a refusal on the form, not a server error");
    assert.match(await page.locator(".alert-danger, .flash-error, [role=alert]").first().textContent(), /Set QUORVEL_FERNET_KEY/);
    assert.equal(await page.inputValue("#name"), "No key", "what was typed stays (the password does not)");
    assert.equal(await page.inputValue("#password"), "");
    await ctx.close();
  } finally {
    await bare.stop();
  }
});

// Last: it restarts the server.
test("a server restart with held changes is told once and the bar is cleared", { skip }, async () => {
  const page = await openEditor(context, server.url, "Prod PG");
  await runSql(page, "update items set name = 'lost' where id = 20");
  await visible(page, "txn-bar").waitFor();
  await restartServer(server);
  await visible(page, "session-ended").waitFor({ timeout: 15000 });
  assert.match(await visible(page, "session-ended").textContent(), /rolled back because the tab's editor session ended/);
  await page.locator('[data-testid="txn-bar"]').waitFor({ state: "hidden" });
  assert.equal(await page.locator('[data-testid="held-note"]').count(), 0, "no result still says held");
  assert.match(await visible(page, "held-settled").textContent(), /Rolled back \(the session ended\)/);
  // Once: later polls do not repeat it.
  await page.waitForTimeout(6000);
  assert.equal(await page.locator('[data-testid="session-ended"]').count(), 1);
  assert.equal(psql(pg, db, "select name from items where id = 20"), "item 20");
  noProblems(page);
  await page.close();
});
