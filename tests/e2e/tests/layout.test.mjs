// Page layout with awkward content: long or marked-up names and statements must not push the
// page sideways, wrap the main navigation or hide a column, at laptop and phone widths.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "../lib/server.mjs";
import { launch, newPage } from "../lib/browser.mjs";
import { createUser, signIn } from "../lib/flows.mjs";

const NAME = `Dewi <b>"Lestari"</b> Kusumawardhani-Wicaksono`;
let server, browser;
before(async () => {
  server = await startServer();
  browser = await launch();
  createUser(server, ["admin", "--name", NAME, "--admin", "--password", "correct horse"]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function pageAt(width) {
  const { context, page } = await newPage(browser, { viewport: { width, height: 860 } });
  await signIn(page, server.url, "admin", "correct horse");
  return { context, page };
}

// How far the document reaches past the window's right edge, in CSS pixels.
function sideways(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}

test("the main navigation keeps each link on one line from the widest layout down to the narrowest one", async () => {
  for (const width of [1366, 1200, 992]) {
    const { context, page } = await pageAt(width);
    await page.goto(`${server.url}/dashboard`);
    const single = await page.$$eval(".app-navbar .navbar-nav .nav-link", (links) => {
      const tops = links.map((a) => a.getBoundingClientRect().top);
      return { sameRow: Math.max(...tops) - Math.min(...tops) < 4, tallest: Math.max(...links.map((a) => a.getBoundingClientRect().height)) };
    });
    assert.ok(single.sameRow, `all links on one row at ${width}px`);
    assert.ok(single.tallest < 44, `no link wraps onto a second line at ${width}px (tallest ${single.tallest}px)`);
    assert.equal(await sideways(page), 0, `the page does not scroll sideways at ${width}px`);
    assert.deepEqual(page.problems, []);
    await context.close();
  }
});

test("query history before anything ran says so; a filter that finds nothing says that instead", async () => {
  const { context, page } = await pageAt(1366);
  await page.goto(`${server.url}/sql/riwayat`);
  const empty = page.locator('[data-testid="history-empty"]');
  assert.equal(await empty.innerText(), "No statements have been run through the editor yet.");
  await page.goto(`${server.url}/sql/riwayat?q=nothing-like-this`);
  assert.equal(await empty.innerText(), "No records match these filters.");
  await context.close();
});

test("query history: the statement column stays in view, an empty database adds no separator, an export note is no error", async () => {
  const { execFileSync } = await import("node:child_process");
  const { join } = await import("node:path");
  const longName = `Production <b>"warehouse"</b> replica in the eastern data centre`;
  const longSql = `select ${Array.from({ length: 40 }, (_, i) => `column_number_${i}`).join(", ")} from a_rather_long_table_name where id = 1`;
  const q = (s) => `'${s.replaceAll("'", "''")}'`;
  execFileSync("sqlite3", [join(server.dir, "quorvel.sqlite")], {
    input: `INSERT INTO query_logs (user_id, connection_name, "database", sql, kind, status, "rows", duration_ms, error)
      SELECT id, ${q(longName)}, 'sales', ${q(longSql)}, 'read', 'ok', 12, 34, NULL FROM users WHERE username = 'admin';
      INSERT INTO query_logs (user_id, connection_name, "database", sql, kind, status, error)
      SELECT id, 'nodb', '', 'select 1', 'read', 'ok', 'export csv' FROM users WHERE username = 'admin';
      INSERT INTO query_logs (user_id, connection_name, "database", sql, kind, status, error)
      SELECT id, 'nodb', '', 'select 1/0', 'read', 'error', 'division by zero' FROM users WHERE username = 'admin';`,
  });
  for (const width of [1366, 390]) {
    const { context, page } = await pageAt(width);
    await page.goto(`${server.url}/sql/riwayat`);
    const table = page.locator('[data-testid="history-table"]');
    if (width > 1000) {
      const fit = await table.evaluate((t) => ({ table: t.offsetWidth, box: t.parentElement.clientWidth }));
      assert.ok(fit.table <= fit.box, `the table fits its card without scrolling at ${width}px (${fit.table} > ${fit.box})`);
    }
    const statement = await page.$eval('[data-testid="history-table"] tbody tr:first-child code', (c) => c.getBoundingClientRect().width);
    assert.ok(statement >= 200, `the statement has room to be read (${statement}px wide) at ${width}px`);
    const rows = await page.$$eval('[data-testid="history-table"] tbody tr', (trs) => trs.map((tr) => tr.innerText));
    const nodb = rows.filter((r) => r.includes("nodb"));
    assert.equal(nodb.length, 2);
    for (const r of nodb) assert.doesNotMatch(r, /nodb \//, "no separator without a database");
    const notes = await page.$$eval('[data-testid="log-error"]', (els) =>
      els.map((e) => ({ text: e.textContent.trim(), danger: e.classList.contains("text-danger") })),
    );
    assert.deepEqual(
      notes.sort((a, b) => a.text.localeCompare(b.text)),
      [
        { text: "division by zero", danger: true },
        { text: "export csv", danger: false },
      ],
    );
    assert.equal(await sideways(page), 0, `the page does not scroll sideways at ${width}px`);
    assert.deepEqual(page.problems, []);
    await context.close();
  }
});

test("connection list: a long unbroken name and a long note leave the other columns in view", async () => {
  const { context, page } = await pageAt(1366);
  await page.goto(`${server.url}/koneksi/baru`);
  await page.fill("#name", "x".repeat(80));
  await page.fill("#host", "db.example.invalid");
  await page.fill("#username", "app");
  await page.fill("#note", `Note with <b>tags</b> & ${"long ".repeat(120)}`);
  await Promise.all([page.waitForURL((u) => u.pathname === "/koneksi/"), page.click('main form:not([action]) button[type="submit"]')]);
  const table = page.locator('[data-testid="connections-table"]');
  const fit = await table.evaluate((t) => ({ table: t.offsetWidth, box: t.parentElement.clientWidth }));
  assert.ok(fit.table <= fit.box, `the list fits its card without scrolling (${fit.table} > ${fit.box})`);
  const edit = await page.locator('[data-testid="connections-table"] tbody tr:first-child a.btn').boundingBox();
  assert.ok(edit && edit.x + edit.width <= 1366, "the Edit button is on screen");
  const note = await page.$eval('[data-testid="connections-table"] tbody tr:first-child .cell-sub', (e) => ({ h: e.getBoundingClientRect().height, title: e.title }));
  assert.ok(note.h < 50, `the note is cut short (${note.h}px tall)`);
  assert.match(note.title, /^Note with <b>tags<\/b> & long/, "the whole note is in the hover text, as text");
  assert.equal(await sideways(page), 0);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("user list on a phone: a long full name stops after two lines instead of stretching the row", async () => {
  createUser(server, ["budi", "--name", `Budi <i>"S"</i> ${"Santoso ".repeat(20)}`.trim(), "--password", "correct horse"]);
  const { context, page } = await pageAt(390);
  await page.goto(`${server.url}/users/`);
  const row = page.locator("tbody tr", { hasText: "budi" });
  const sub = await row.locator(".cell-sub").evaluate((e) => ({ h: e.getBoundingClientRect().height, title: e.title }));
  assert.ok(sub.h < 50, `the full name is cut short (${sub.h}px tall)`);
  assert.match(sub.title, /^Budi <i>"S"<\/i> Santoso/, "the whole name is in the hover text, as text");
  const cell = await row.locator("td").first().boundingBox();
  assert.ok(cell.width >= 150, `the user column is not squeezed (${cell.width}px)`);
  assert.equal(await sideways(page), 0);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("dashboard: a connection without a default database shows no trailing separator", async () => {
  const { context, page } = await pageAt(1366);
  await page.goto(`${server.url}/koneksi/baru`);
  await page.fill("#name", "No default db");
  await page.selectOption("#engine", "mysql");
  await page.fill("#host", "db.example.invalid");
  await page.fill("#port", "3306");
  await page.fill("#username", "app");
  await Promise.all([page.waitForURL((u) => u.pathname === "/koneksi/"), page.click('main form:not([action]) button[type="submit"]')]);
  await page.goto(`${server.url}/dashboard`);
  const line = await page.locator('[data-testid="connections-list"] li', { hasText: "No default db" }).locator(".cell-sub").innerText();
  assert.equal(line.trim(), "MySQL / MariaDB · db.example.invalid:3306");
  await context.close();
});
