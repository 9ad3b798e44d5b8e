// Fixture of the editor's browser tests: a throw-away server with short editor time limits, a
// fresh target database on the throw-away PostgreSQL (and MariaDB) server with a few tables,
// and the connection records, created through the connection form as an administrator.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { binary, startServer } from "../lib/server.mjs";
import { SUBMIT, signIn } from "../lib/flows.mjs";

export function target(which) {
  const get = (k) => process.env[`QUORVEL_TEST_${which}_${k}`];
  if (!get("HOST") || !get("PORT") || !get("USER")) return null;
  return { host: get("HOST"), port: get("PORT"), user: get("USER"), password: get("PASSWORD") || "" };
}

// A server as lib/server.mjs starts it, with extra configuration (the idle limit of held
// changes), and the audit log at hand.
export async function startEditorServer(extra = {}) {
  const server = await startServer(extra);
  return {
    ...server,
    // The audit log, read straight from the store.
    audit(where = "1") {
      const out = execFileSync("sqlite3", ["-json", join(server.dir, "quorvel.sqlite"), `SELECT sql, kind, status, "rows" FROM query_logs WHERE ${where} ORDER BY id`], { encoding: "utf8" });
      return out.trim() ? JSON.parse(out) : [];
    },
  };
}

// Stops the server and starts it again on the same port and store, as an operator's restart
// does: every editor session is gone afterwards. `server.stop` then stops the new process.
export async function restartServer(server) {
  const gone = (pid) => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  };
  const first = server.pid;
  process.kill(first, "SIGTERM");
  for (let i = 0; i < 100 && !gone(first); i++) await new Promise((r) => setTimeout(r, 100));
  const port = new URL(server.url).port;
  const child = spawn(binary(), ["serve", "--host", "127.0.0.1", "--port", port, "--threads", "8"], { env: server.env, cwd: server.dir, stdio: ["ignore", "pipe", "pipe"] });
  await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the restarted server did not start in time")), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      if (/serving on/.test(out)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on("exit", (code) => reject(new Error(`the restarted server exited with ${code}`)));
  });
  // The first process is gone (it may have ended by the signal): stopping means this one.
  server.pid = child.pid;
  server.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const done = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await done;
    }
    rmSync(server.dir, { recursive: true, force: true });
  };
}

// ---- target databases ----

export function psql(t, db, sql) {
  return execFileSync("psql", ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", t.host, "-p", t.port, "-U", t.user, "-d", db, "-c", sql], {
    env: { ...process.env, PGPASSWORD: t.password, PGCONNECT_TIMEOUT: "10" },
    encoding: "utf8",
  }).trim();
}

export function mysql(t, db, sql) {
  const args = ["--protocol=TCP", "-h", t.host, "-P", t.port, "-u", t.user, "-N", "-B"];
  if (db) args.push(db);
  return execFileSync("mysql", [...args, "-e", sql], { env: { ...process.env, MYSQL_PWD: t.password }, encoding: "utf8" }).trim();
}

export const XSS = "<img src=x onerror=alert(1)>";

export function seedPostgres(t, db) {
  psql(t, "postgres", `CREATE DATABASE ${db}`);
  psql(
    t,
    db,
    `CREATE TABLE items (id integer PRIMARY KEY, name text NOT NULL, qty integer, note text);
     INSERT INTO items VALUES (1, 'apple', 10, NULL), (2, 'pear', 20, ''), (3, '${XSS}', 30, 'x'),
       (4, 'plum', 40, repeat('long ', 200));
     CREATE VIEW item_names AS SELECT id, name FROM items;
     CREATE TABLE nokey (a integer);
     CREATE TABLE "Mixed Case" ("Col A" integer PRIMARY KEY);`,
  );
}

export function dropPostgres(t, db) {
  try {
    psql(t, "postgres", `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`);
  } catch {}
}

export function seedMysql(t, db) {
  mysql(t, null, `CREATE DATABASE ${db}`);
  mysql(t, db, `CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(100) NOT NULL, qty INT NULL); INSERT INTO items VALUES (1,'apple',10),(2,'pear',NULL);`);
}

export function dropMysql(t, db) {
  try {
    mysql(t, null, `DROP DATABASE IF EXISTS ${db}`);
  } catch {}
}

// ---- pages ----

export async function addConnection(page, base, t, { name, engine, environment, database }) {
  await page.goto(`${base}/koneksi/baru`);
  await page.fill("#name", name);
  await page.selectOption("#engine", engine);
  await page.fill("#host", t.host);
  await page.fill("#port", t.port);
  await page.fill("#username", t.user);
  await page.fill("#password", t.password);
  await page.fill("#default_db", database);
  await page.selectOption("#environment", environment);
  await Promise.all([page.waitForURL((u) => u.pathname === "/koneksi/"), page.click(SUBMIT)]);
}

// Opens the editor in a fresh page of `context` (a page is a browser tab: its own tab id).
export async function openEditor(context, base, connectionName) {
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) page.problems.push(`console: ${m.text()}`);
  });
  page.on("dialog", (d) => {
    // A test that expects a confirmation sets page.acceptNextDialog first.
    if (page.acceptNextDialog) {
      page.acceptNextDialog = false;
      d.accept().catch(() => {});
      return;
    }
    page.problems.push(`dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  await page.goto(`${base}/sql/`);
  if (connectionName) {
    const value = await page.locator("#sql-connection option", { hasText: connectionName }).first().getAttribute("value");
    await page.selectOption("#sql-connection", value);
  }
  await page.locator('[data-testid="schema-tree"] .schema-table').first().waitFor();
  return page;
}

export async function typeSql(page, text) {
  const input = page.locator('[data-testid="sql-input"]');
  await input.click();
  await page.keyboard.press("ControlOrMeta+a");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(text);
}

// Runs the editor's text and waits for the answer of the run endpoint.
export async function runSql(page, text, how = "button") {
  if (text !== undefined) await typeSql(page, text);
  const [res] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/sql/api/run"),
    how === "keys" ? page.keyboard.press("Control+Enter") : page.click('[data-testid="sql-run"]'),
  ]);
  const body = await res.json();
  return body;
}

export async function cellTexts(page, panel = '[data-testid="result-panel"]:not([hidden])') {
  return page.$$eval(`${panel} .rg-table tbody tr:not(.rg-pad)`, (rows) => rows.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent)));
}

export function noProblems(page) {
  assert.deepEqual(page.problems, [], "the page reported no script errors, CSP refusals or dialogs");
}

export { signIn };
