// The backup page with real servers and dump programs: an administrator sets the backup
// password, backs up a PostgreSQL and a MariaDB database while the jobs table shows the progress,
// downloads the archive and opens it with 7z, restores it by upload into a new database and over
// an existing one (the typed name is required), cancels a long backup; creates an agent and reads
// its pairing code, saves and deletes a schedule; a non-administrator sees no settings,
// schedules or agents and cannot overwrite. Needs QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_*.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startServer } from "../lib/server.mjs";
import { launch, newPage } from "../lib/browser.mjs";
import { createUser, expectFlash, signIn } from "../lib/flows.mjs";
import { addConnection, dropMysql, dropPostgres, mysql, psql, target } from "./editor_fixture.mjs";

const pg = target("PG");
const my = target("MY");
const skip = !pg || !my ? "QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_* not set (tests/servers.sh)" : false;
const PASSWORD = "backup-pass-0123";
const SUFFIX = String(process.pid);
const DB = {
  pgSrc: `bk_src_${SUFFIX}`,
  pgBig: `bk_big_${SUFFIX}`,
  pgNew: `bk_new_${SUFFIX}`,
  pgOld: `bk_old_${SUFFIX}`,
  mySrc: `bk_my_${SUFFIX}`,
  myNew: `bk_mynew_${SUFFIX}`,
};

let server, browser, files;
before(async () => {
  if (skip) return;
  for (const d of [DB.pgSrc, DB.pgBig, DB.pgNew, DB.pgOld]) dropPostgres(pg, d);
  dropMysql(my, DB.mySrc);
  dropMysql(my, DB.myNew);
  psql(pg, "postgres", `CREATE DATABASE ${DB.pgSrc}`);
  psql(pg, DB.pgSrc, "CREATE TABLE items (id int PRIMARY KEY, name text); INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 500) g;");
  // Large enough that its backup runs for a few seconds: progress to watch and time to cancel.
  psql(pg, "postgres", `CREATE DATABASE ${DB.pgBig}`);
  psql(pg, DB.pgBig, "CREATE TABLE blob (id int, t text); INSERT INTO blob SELECT g, md5(g::text) || md5((g * 7)::text) FROM generate_series(1, 600000) g;");
  psql(pg, "postgres", `CREATE DATABASE ${DB.pgOld}`);
  psql(pg, DB.pgOld, "CREATE TABLE stale (x int); INSERT INTO stale VALUES (1);");
  mysql(my, null, `CREATE DATABASE ${DB.mySrc}`);
  mysql(my, DB.mySrc, "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(40)); INSERT INTO items VALUES (1,'apple'),(2,'pear');");

  files = mkdtempSync(join(tmpdir(), "quorvel-backup-e2e-"));
  server = await startServer();
  browser = await launch();
  createUser(server, ["admin", "--name", "Dewi Lestari", "--admin", "--password", "admin-pass-1"]);
  createUser(server, ["plain", "--name", "Budi", "--password", "plain-pass-1"]);
  const { context, page } = await newPage(browser);
  await signIn(page, server.url, "admin", "admin-pass-1");
  await addConnection(page, server.url, pg, { name: "Shop PG", engine: "postgresql", environment: "produksi", database: DB.pgSrc });
  await addConnection(page, server.url, my, { name: "Shop Maria", engine: "mysql", environment: "uji", database: DB.mySrc });
  await context.close();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
  if (!skip) {
    // The overwrite keeps the old database as <name>_old_<stamp>: that one goes too.
    const kept = psql(pg, "postgres", `SELECT datname FROM pg_database WHERE datname LIKE '${DB.pgOld}\\_old\\_%'`).split("\n").filter(Boolean);
    for (const d of [DB.pgSrc, DB.pgBig, DB.pgNew, DB.pgOld, `${DB.pgNew}_agent`, `${DB.pgNew}_real`, ...kept]) dropPostgres(pg, d);
    dropMysql(my, DB.mySrc);
    dropMysql(my, DB.myNew);
  }
});

async function adminPage() {
  const { context, page } = await newPage(browser);
  page.on("dialog", (d) => d.accept().catch(() => {}));
  await signIn(page, server.url, "admin", "admin-pass-1");
  await page.goto(`${server.url}/backup/`);
  return { context, page };
}

// Picks the option of a select whose text starts with `text` (options also show type and environment).
async function choose(page, select, text) {
  const value = await page.locator(`${select} option`, { hasText: text }).first().getAttribute("value");
  await page.selectOption(select, value);
}

// Clicks a button of a form that posts and redirects back to the backup page, and waits until
// the page it lands on has loaded.
async function postAndLand(page, clickable) {
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === "GET" && new URL(r.url()).pathname === "/backup/"),
    typeof clickable === "string" ? page.click(clickable) : clickable.click(),
  ]);
  await page.waitForLoadState("domcontentloaded");
}

function row(page, id) {
  return page.locator(`#jobs-body tr[data-job="${id}"]`);
}

// Waits until the job's row shows a final status; returns what the row said on the way.
async function waitFinished(page, id, timeoutMs = 120000) {
  const seen = { statuses: new Set(), progress: [] };
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const r = row(page, id);
    if (await r.count()) {
      const status = await r.getAttribute("data-status");
      seen.statuses.add(status);
      const prog = r.locator('[data-testid="progress-text"]');
      // The table is redrawn by every poll: a bar seen by count() may be gone a moment later.
      if (await prog.count()) {
        const text = await prog.innerText({ timeout: 500 }).catch(() => null);
        if (text !== null) seen.progress.push(text);
      }
      if (["done", "warning", "error", "cancelled"].includes(status)) {
        seen.status = status;
        seen.message = (await r.locator('[data-testid="job-message"]').innerText().catch(() => "")).trim();
        return seen;
      }
    }
    await page.waitForTimeout(250);
  }
  throw new Error(`job ${id} did not finish: ${JSON.stringify([...seen.statuses])}`);
}

async function startBackup(page, connection, database) {
  await choose(page, "#manual-connection", connection);
  // The database field offers the connection's databases from the editor API.
  await page.waitForFunction((db) => [...document.querySelectorAll("#manual-databases option")].some((o) => o.value === db), database);
  await page.fill("#manual-database", database);
  const [res] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/backup/manual"),
    page.click('[data-testid="start-backup"]'),
  ]);
  const body = await res.json();
  assert.equal(body.ok, true, JSON.stringify(body));
  await row(page, body.job_id).waitFor();
  return body.job_id;
}

async function restore(page, { connection, target: db, file, overwrite = false, confirm = "" }) {
  await choose(page, "#restore-connection", connection);
  await page.fill("#restore-target", db);
  await page.check("#source-upload");
  await page.setInputFiles("#restore-file", file);
  await page.check(overwrite ? "#mode-overwrite" : "#mode-new");
  if (overwrite) await page.fill("#restore-confirm", confirm);
  const [res] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/backup/restore", { timeout: 5000 }).catch(() => null),
    page.click('[data-testid="start-restore"]'),
  ]);
  await page.locator('[data-testid="restore-result"]:not([hidden])').waitFor();
  const text = (await page.locator('[data-testid="restore-result"]').innerText()).trim();
  return { sent: !!res, body: res ? await res.json() : null, text };
}

let pgArchive, pgArchiveName, myArchive;

test("an administrator sets the backup password", { skip }, async () => {
  const { context, page } = await adminPage();
  await page.locator('[data-testid="no-backup-password"]').waitFor();
  assert.equal(await page.isDisabled('[data-testid="start-backup"]'), true);
  const submit = async (current, pw, pw2) => {
    await page.fill("#current_password", current);
    await page.fill("#backup_password", pw);
    await page.fill("#backup_password2", pw2);
    await postAndLand(page, '[data-testid="save-backup-password"]');
  };
  await submit("wrong password", PASSWORD, PASSWORD);
  await expectFlash(page, "error", "Your login password is incorrect. The backup file password was not changed.");
  await submit("admin-pass-1", "123456789", "123456789");
  await expectFlash(page, "error", "Backup file password must be at least 10 characters.");
  await submit("admin-pass-1", PASSWORD, PASSWORD);
  await expectFlash(
    page,
    "ok",
    "Backup file password saved. Record it somewhere safe outside the application: without this password, backup files cannot be opened.",
  );
  assert.match(await page.locator('[data-testid="password-state"]').innerText(), /Set on \d\d\/\d\d\/\d{4} \d\d:\d\d/);
  assert.equal(await page.locator('[data-testid="no-backup-password"]').count(), 0);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("backups of PostgreSQL and MariaDB end ready to download and open with 7z", { skip }, async () => {
  const { context, page } = await adminPage();
  // A big PostgreSQL database: the row shows a moving progress bar with bytes while it runs.
  const big = await startBackup(page, "Shop PG", DB.pgBig);
  const bigSeen = await waitFinished(page, big);
  assert.equal(bigSeen.status, "done", bigSeen.message);
  assert.equal(bigSeen.message, "Ready to download");
  assert.ok(bigSeen.progress.length > 0, `a progress bar was shown (${[...bigSeen.statuses]})`);
  assert.ok(bigSeen.progress.some((t) => /\d+(\.\d)? (B|KB|MB)/.test(t)), JSON.stringify(bigSeen.progress));

  for (const [conn, db] of [["Shop PG", DB.pgSrc], ["Shop Maria", DB.mySrc]]) {
    const id = await startBackup(page, conn, db);
    const seen = await waitFinished(page, id);
    assert.equal(seen.status, "done", `${conn}: ${seen.message}`);
    assert.equal(seen.message, "Ready to download");
    const [download] = await Promise.all([page.waitForEvent("download"), row(page, id).locator('[data-testid="download"]').click()]);
    const name = download.suggestedFilename();
    assert.match(name, /\.7z$/);
    const file = join(files, name);
    await download.saveAs(file);
    assert.ok(statSync(file).size > 0);
    // The archive is a real 7z file, encrypted with the backup password.
    const listing = execFileSync("7z", ["l", `-p${PASSWORD}`, file], { encoding: "utf8" });
    assert.match(listing, /quorvel\.json/);
    execFileSync("7z", ["t", `-p${PASSWORD}`, file], { encoding: "utf8" });
    assert.throws(() => execFileSync("7z", ["t", "-pwrong-password", file], { stdio: "pipe" }));
    if (conn === "Shop PG") {
      pgArchive = file;
      pgArchiveName = name;
    } else myArchive = file;
    // The first download is recorded on the job.
    await page.waitForFunction((jid) => document.querySelector(`#jobs-body tr[data-job="${jid}"]`)?.textContent.includes("downloaded by admin via browser"), id, { timeout: 15000 });
  }
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("a backup is restored by upload into a new database and over an existing one", { skip }, async () => {
  assert.ok(pgArchive, "needs the archive of the previous test");
  const { context, page } = await adminPage();
  const first = await restore(page, { connection: "Shop PG", target: DB.pgNew, file: pgArchive });
  assert.equal(first.body?.ok, true, first.text);
  const seen = await waitFinished(page, first.body.job_id);
  assert.ok(["done", "warning"].includes(seen.status), seen.message);
  assert.equal(psql(pg, DB.pgNew, "SELECT count(*) FROM items"), "500");
  const r = row(page, first.body.job_id);
  assert.match(await r.innerText(), new RegExp(`upload ${pgArchiveName.replace(/\./g, "\\.")}`));

  // The MariaDB archive goes back into a new MariaDB database the same way.
  const maria = await restore(page, { connection: "Shop Maria", target: DB.myNew, file: myArchive });
  assert.equal(maria.body?.ok, true, maria.text);
  const mariaSeen = await waitFinished(page, maria.body.job_id);
  assert.ok(["done", "warning"].includes(mariaSeen.status), mariaSeen.message);
  assert.equal(mysql(my, DB.myNew, "SELECT count(*) FROM items"), "2");

  // Overwrite: the retyped name is required (checked before the upload starts, and again by the server).
  assert.equal(await page.isHidden("#confirm-box"), true);
  const wrong = await restore(page, { connection: "Shop PG", target: DB.pgOld, file: pgArchive, overwrite: true, confirm: DB.pgOld.toUpperCase() });
  assert.equal(wrong.text, "Retype the target database name exactly to confirm the overwrite.");
  assert.equal(psql(pg, DB.pgOld, "SELECT count(*) FROM stale"), "1");
  const over = await restore(page, { connection: "Shop PG", target: DB.pgOld, file: pgArchive, overwrite: true, confirm: DB.pgOld });
  assert.equal(over.body?.ok, true, over.text);
  const overSeen = await waitFinished(page, over.body.job_id);
  assert.ok(["done", "warning"].includes(overSeen.status), overSeen.message);
  assert.equal(psql(pg, DB.pgOld, "SELECT count(*) FROM items"), "500");

  // A bad name is refused with the server's message and starts nothing.
  const bad = await restore(page, { connection: "Shop PG", target: "a.b", file: pgArchive });
  assert.equal(bad.text, "Target database name may only contain letters, digits, _ and - (max. 63).");
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("a long backup is cancelled from the page", { skip }, async () => {
  const { context, page } = await adminPage();
  const id = await startBackup(page, "Shop PG", DB.pgBig);
  await row(page, id).locator('[data-testid="cancel-job"]').click();
  const seen = await waitFinished(page, id);
  assert.equal(seen.status, "cancelled", seen.message);
  assert.match(seen.message, /^Cancelled/);
  assert.equal(await row(page, id).locator('[data-testid="cancel-job"]').count(), 0);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("an administrator creates an agent, reads its pairing code and saves and deletes a schedule", { skip }, async () => {
  const { context, page } = await adminPage();
  await page.fill("#agent-name", "PC-Gudang");
  await postAndLand(page, '[data-testid="create-agent"]');
  const flash = (await page.locator('[data-flash="ok"]').innerText()).trim();
  const m = /^Agent PC-Gudang created\. Pairing code: ([A-HJ-NP-Z2-9]{3}-[A-HJ-NP-Z2-9]{3}) \(valid for 30 minutes\)\.$/.exec(flash);
  assert.ok(m, flash);
  const agentRow = page.locator("#agent tr[data-agent]", { hasText: "PC-Gudang" });
  assert.equal((await agentRow.locator('[data-testid="pair-code"]').innerText()).trim(), m[1]);
  assert.match(await agentRow.innerText(), /valid until \d\d\/\d\d\/\d{4} \d\d:\d\d/);
  await postAndLand(page, agentRow.locator('[data-testid="new-code"]'));
  const again = (await page.locator("#agent tr[data-agent]", { hasText: "PC-Gudang" }).locator('[data-testid="pair-code"]').innerText()).trim();
  assert.notEqual(again, m[1]);

  // Schedules: a bad time is refused, a good one saved, edited and deleted.
  await choose(page, "#schedule-connection", "Shop PG");
  await page.fill("#schedule-database", DB.pgSrc);
  await page.fill("#schedule-time", "7:00");
  await postAndLand(page, '[data-testid="save-schedule"]');
  await expectFlash(page, "error", "Backup time must be in HH:MM format, e.g. 12:00.");
  assert.equal(await page.inputValue("#schedule-database"), DB.pgSrc, "the refused form keeps what was typed");
  assert.equal(await page.inputValue("#schedule-time"), "7:00");
  await choose(page, "#schedule-connection", "Shop PG");
  await page.fill("#schedule-database", DB.pgSrc);
  await page.fill("#schedule-time", "07:00");
  await page.fill("#schedule-keep", "1000");
  await postAndLand(page, '[data-testid="save-schedule"]');
  await expectFlash(page, "ok", "Backup schedule saved.");
  const sched = page.locator('[data-testid="schedules"] tr[data-schedule]');
  assert.equal(await sched.count(), 1);
  assert.match(await sched.innerText(), /07:00/);
  assert.match(await sched.innerText(), /365 archives/);
  assert.match(await sched.innerText(), /Due/);
  await sched.locator("[data-edit-schedule]").click();
  assert.equal(await page.inputValue("#schedule-time"), "07:00");
  await page.fill("#schedule-time", "23:59");
  await postAndLand(page, '[data-testid="save-schedule"]');
  await expectFlash(page, "ok", "Backup schedule saved.");
  assert.equal(await sched.count(), 1, "editing keeps one schedule");
  assert.match(await sched.innerText(), /23:59/);
  await postAndLand(page, sched.locator('[data-testid="delete-schedule"]'));
  await expectFlash(page, "ok", "Backup schedule deleted. Files already on the agent PC are not deleted.");
  assert.equal(await sched.count(), 0);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("a restore from a paired agent's file waits for the agent and can be cancelled", { skip }, async () => {
  // Pair an agent as the agent program would, with one archive in its reported list.
  execFileSync("sqlite3", [join(server.dir, "quorvel.sqlite")], {
    input: `INSERT INTO agents (name, token_hash, paired_at, hostname, inventory) VALUES ('PC-Kasir', 'e2e-token-hash', datetime('now', 'localtime'), 'KASIR', '[{"path":"Shop PG/shop_20240301.7z","size":2048,"mtime":"2024-03-01 12:00:00"}]');`,
  });
  const { context, page } = await adminPage();
  await choose(page, "#restore-connection", "Shop PG");
  await page.fill("#restore-target", DB.pgNew + "_agent");
  await page.click('label[for="source-agent"]');
  await choose(page, "#restore-agent", "PC-Kasir");
  assert.match(await page.locator("#restore-agent option:checked").innerText(), /PC-Kasir \(offline\)/);
  assert.equal(await page.inputValue("#restore-agent-file"), "Shop PG/shop_20240301.7z");
  await page.click('[data-testid="start-restore"]');
  await page.locator('[data-testid="restore-result"] [data-ok="true"]').waitFor();
  const jobId = Number(/#(\d+)/.exec(await page.locator('[data-testid="restore-result"]').innerText())[1]);
  await row(page, jobId).waitFor();
  assert.equal(await row(page, jobId).getAttribute("data-status"), "queued");
  assert.equal(
    (await row(page, jobId).locator('[data-testid="job-message"]').innerText()).trim(),
    "Waiting for agent PC-Kasir to send the file (agent is offline)",
  );
  await row(page, jobId).locator('[data-testid="cancel-job"]').click();
  const seen = await waitFinished(page, jobId, 15000);
  assert.equal(seen.status, "cancelled");
  assert.equal(seen.message, "Cancelled before the file was received");
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("an agent paired with the page's code sends a file back and the restore runs", { skip }, async () => {
  assert.ok(pgArchive, "needs the archive of the backup test");
  const { context, page } = await adminPage();
  await page.fill("#agent-name", "PC-Real");
  await postAndLand(page, '[data-testid="create-agent"]');
  const code = (await page.locator("#agent tr[data-agent]", { hasText: "PC-Real" }).locator('[data-testid="pair-code"]').innerText()).trim();
  // The agent program's side, over the agent API: pairing with the code typed without its hyphen,
  // then its file list.
  const api = async (method, path, body, token, headers = {}) => {
    const res = await fetch(`${server.url}${path}`, {
      method,
      headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(typeof body === "string" || !body ? {} : { "Content-Type": "application/json" }), ...headers },
      body: body === undefined ? undefined : typeof body === "string" || body instanceof Uint8Array ? body : JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
  };
  const pair = await api("POST", "/api/agent/pair", { code: code.replace("-", "").toLowerCase(), hostname: "KASIR-2", version: "0.3.1", folder: "/srv/backups" });
  assert.equal(pair.status, 200, JSON.stringify(pair.body));
  const token = pair.body.token;
  const inv = await api("POST", "/api/agent/inventory", { files: [{ path: `Shop PG/${pgArchiveName}`, size: statSync(pgArchive).size, mtime: "2024-03-01 12:00:00" }] }, token);
  assert.equal(inv.body.count, 1);

  await page.goto(`${server.url}/backup/`);
  const agentRow = page.locator("#agent tr[data-agent]", { hasText: "PC-Real" });
  assert.match(await agentRow.innerText(), /KASIR-2/);
  assert.match(await agentRow.innerText(), /Online/);
  await choose(page, "#restore-connection", "Shop PG");
  const target = `${DB.pgNew}_real`;
  await page.fill("#restore-target", target);
  await page.click('label[for="source-agent"]');
  await choose(page, "#restore-agent", "PC-Real");
  assert.equal((await page.locator("#restore-agent option:checked").innerText()).trim(), "PC-Real", "an online agent is not marked offline");
  await page.click('[data-testid="start-restore"]');
  await page.locator('[data-testid="restore-result"] [data-ok="true"]').waitFor();
  const jobId = Number(/#(\d+)/.exec(await page.locator('[data-testid="restore-result"]').innerText())[1]);
  await row(page, jobId).waitFor();
  assert.equal((await row(page, jobId).locator('[data-testid="job-message"]').innerText()).trim(), "Waiting for agent PC-Real to send the file");

  // The agent's next poll lists the request; it sends the archive back.
  const config = await api("GET", "/api/agent/config", undefined, token);
  const request = config.body.uploads.find((u) => u.job_id === jobId);
  assert.ok(request, JSON.stringify(config.body.uploads));
  const bytes = new Uint8Array(readFileSync(pgArchive));
  const put = await api("PUT", `/api/agent/uploads/${request.id}`, bytes, token, { "X-File-Size": String(bytes.length), "Content-Type": "application/octet-stream" });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  const seen = await waitFinished(page, jobId);
  assert.ok(["done", "warning"].includes(seen.status), seen.message);
  assert.equal(psql(pg, target, "SELECT count(*) FROM items"), "500");
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("a non-administrator sees no settings, schedules or agents and cannot overwrite", { skip }, async () => {
  const { context, page } = await newPage(browser);
  await signIn(page, server.url, "plain", "plain-pass-1");
  await page.goto(`${server.url}/backup/`);
  await page.locator("#jobs-body tr[data-job]").first().waitFor();
  for (const id of ["pengaturan", "jadwal", "agent"]) assert.equal(await page.locator(`#${id}`).count(), 0, id);
  assert.equal(await page.locator("#mode-overwrite").count(), 0);
  await page.locator('[data-testid="no-overwrite"]').waitFor();
  // The server refuses what the page does not offer.
  const token = await page.getAttribute('meta[name="csrf-token"]', "content");
  const res = await page.request.post(`${server.url}/backup/pengaturan/password`, { form: { csrf_token: token, current_password: "plain-pass-1", password: "x".repeat(12), password2: "x".repeat(12) }, maxRedirects: 0 });
  assert.equal(res.status(), 403);
  const over = await page.request.post(`${server.url}/backup/restore`, {
    headers: { "X-CSRFToken": token },
    multipart: { connection_id: "1", target_database: DB.pgOld, mode: "overwrite", confirm_name: DB.pgOld, source: "upload" },
  });
  assert.equal(over.status(), 403);
  assert.equal((await over.json()).error, "Only admins can overwrite a database.");
  // Jobs of others are listed, and a new database restore is offered.
  assert.ok((await page.locator("#jobs-body tr[data-job]").count()) > 0);
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("long agent and database names wrap inside the agents and schedules tables", { skip }, async () => {
  // An agent name of the full 80 characters without a space, and a schedule keeping one archive.
  const { context, page } = await adminPage();
  const long = "PC-" + "Gudang".repeat(13).slice(0, 77);
  await page.fill("#agent-name", long);
  await postAndLand(page, '[data-testid="create-agent"]');
  await choose(page, "#schedule-connection", "Shop PG");
  await page.selectOption("#schedule-agent", { label: long });
  await page.fill("#schedule-database", DB.pgSrc);
  await page.fill("#schedule-time", "05:30");
  await page.fill("#schedule-keep", "1");
  await postAndLand(page, '[data-testid="save-schedule"]');
  await expectFlash(page, "ok", "Backup schedule saved.");
  // A backup the agent collected, so the row shows its last success with date and time.
  const id = await page.locator('[data-testid="schedules"] tr[data-schedule]', { hasText: long }).getAttribute("data-schedule");
  execFileSync("sqlite3", [join(server.dir, "quorvel.sqlite")], {
    input: `INSERT INTO jobs (kind, status, connection_name, "database", "trigger", target_id, message, finished_at, delivered_at, delivered_to)
            VALUES ('backup', 'done', 'Shop PG', '${DB.pgSrc}', 'schedule', ${Number(id)}, 'Saved on x', datetime('now', 'localtime'), datetime('now', 'localtime'), 'x');`,
  });
  await page.reload();
  const sched = page.locator('[data-testid="schedules"] tr[data-schedule]', { hasText: long });
  assert.match(await sched.innerText(), /Last success: \d\d\/\d\d\/\d{4} \d\d:\d\d/);
  assert.match(await sched.innerText(), /\b1 archive\b(?!s)/);
  for (const width of [1366, 390]) {
    await page.setViewportSize({ width, height: 768 });
    for (const table of ['[data-testid="agents"]', '[data-testid="schedules"]']) {
      // The table fits its card: no sideways scrolling hides the state or the buttons.
      const [scroll, client] = await page.$eval(table, (t) => [t.parentElement.scrollWidth, t.parentElement.clientWidth]);
      assert.ok(scroll <= client + 1, `${table} at ${width}px: ${scroll} > ${client}`);
    }
  }
  assert.deepEqual(page.problems, []);
  await context.close();
});
