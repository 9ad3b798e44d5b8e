// Connection management through the pages: an administrator adds a PostgreSQL and a MariaDB
// connection, tests each from the form (the server's version appears), edits one while its stored
// password is kept, and deletes one; a non-administrator gets 403 on every /koneksi route. The
// target password is typed into the page only: it must not come back in any page, nor appear on
// any process's command line. Needs the throw-away servers (QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_*).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { startServer } from "../lib/server.mjs";
import { launch, newPage } from "../lib/browser.mjs";
import { SUBMIT, createUser, expectFlash, path, signIn } from "../lib/flows.mjs";

function target(which) {
  const get = (k) => process.env[`QUORVEL_TEST_${which}_${k}`];
  if (!get("HOST") || !get("PORT") || !get("USER")) return null;
  return { host: get("HOST"), port: get("PORT"), user: get("USER"), password: get("PASSWORD") || "" };
}
const pg = target("PG");
const my = target("MY");
const skip = !pg || !my ? "QUORVEL_TEST_PG_* / QUORVEL_TEST_MY_* not set (tests/servers.sh)" : false;

let server, browser;
before(async () => {
  if (skip) return;
  server = await startServer();
  browser = await launch();
  createUser(server, ["admin", "--admin", "--password", "admin-pass-1"]);
  createUser(server, ["plain", "--password", "plain-pass-1"]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Every page the administrator saw, to look for the password afterwards.
const seen = [];
async function remember(page) {
  seen.push({ url: page.url(), html: await page.content() });
}

async function fillConnection(page, t, fields) {
  await page.fill("#name", fields.name);
  await page.selectOption("#engine", fields.engine);
  await page.fill("#host", t.host);
  await page.fill("#port", t.port);
  await page.fill("#username", t.user);
  await page.fill("#password", t.password);
  await page.selectOption("#environment", fields.environment);
}

async function testButton(page) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/koneksi/tes"),
    page.click('[data-testid="test-connection"]'),
  ]);
  await page.locator('[data-testid="test-result"] .alert').waitFor();
  return { status: res.status(), text: (await page.locator('[data-testid="test-result"]').innerText()).trim() };
}

async function saveForm(page) {
  await Promise.all([page.waitForURL((u) => u.pathname === "/koneksi/"), page.click(SUBMIT)]);
}

test("an administrator adds, tests, edits and deletes connections", { skip }, async () => {
  const { context, page } = await newPage(browser);
  await signIn(page, server.url, "admin", "admin-pass-1");
  await page.click('a[href="/koneksi/"]');
  assert.equal(path(page), "/koneksi/");
  await page.click('[data-testid="new-connection"]');
  assert.equal(path(page), "/koneksi/baru");

  // The port follows the type while it holds a default, and stays once somebody typed one.
  assert.equal(await page.inputValue("#port"), "5432");
  await page.selectOption("#engine", "mysql");
  assert.equal(await page.inputValue("#port"), "3306");
  await page.selectOption("#engine", "postgresql");
  assert.equal(await page.inputValue("#port"), "5432");
  await page.fill("#port", "6000");
  await page.selectOption("#engine", "mysql");
  assert.equal(await page.inputValue("#port"), "6000");

  // PostgreSQL: the test shows the server's version, then the connection is saved.
  await fillConnection(page, pg, { name: "Main PG", engine: "postgresql", environment: "dev" });
  assert.equal((await page.locator("#env-badge").innerText()).trim().toLowerCase(), "development");
  const pgTest = await testButton(page);
  assert.equal(pgTest.status, 200, pgTest.text);
  assert.match(pgTest.text, /PostgreSQL \d+/);
  await remember(page);
  await saveForm(page);
  await expectFlash(page, "ok", "Connection saved.");

  // MariaDB, in production: a wrong password first shows the error inline.
  await page.click('[data-testid="new-connection"]');
  await fillConnection(page, { ...my, password: "not-the-password" }, { name: "Shop DB", engine: "mysql", environment: "produksi" });
  const bad = await testButton(page);
  assert.equal(bad.status, 400);
  assert.match(bad.text, /Connection failed\./);
  await page.fill("#password", my.password);
  const myTest = await testButton(page);
  assert.equal(myTest.status, 200, myTest.text);
  assert.match(myTest.text, /MariaDB/);
  assert.ok(await page.locator("#connection-form.env-stripe-produksi").count(), "a production form is marked");
  await saveForm(page);
  await expectFlash(page, "ok", "Connection saved.");
  await remember(page);

  const table = page.locator('[data-testid="connections-table"]');
  assert.match(await table.innerText(), /Main PG[\s\S]*Shop DB/);
  const shopBadge = table.locator('tr[data-connection="Shop DB"] [data-testid="env-badge"]');
  assert.match(await shopBadge.getAttribute("class"), /env-produksi/);
  // Production stands out: a filled red badge, unlike the others.
  const mainBadge = table.locator('tr[data-connection="Main PG"] [data-testid="env-badge"]');
  const bg = (loc) => loc.evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.notEqual(await bg(shopBadge), await bg(mainBadge));

  // Editing: the password field starts empty, an empty field keeps the stored password.
  await table.locator('tr[data-connection="Main PG"] a', { hasText: "Main PG" }).click();
  assert.match(path(page), /^\/koneksi\/\d+$/);
  assert.equal(await page.inputValue("#password"), "");
  assert.match(await page.locator('[data-testid="password-help"]').innerText(), /Leave empty to keep/);
  await remember(page);
  const stored = await testButton(page);
  assert.equal(stored.status, 200, `the stored password is used: ${stored.text}`);
  await page.fill("#note", "reporting replica");
  await page.selectOption("#environment", "uji");
  await saveForm(page);
  await expectFlash(page, "ok", "Connection saved.");
  assert.match(await table.innerText(), /reporting replica/);
  await table.locator('tr[data-connection="Main PG"] a', { hasText: "Main PG" }).click();
  assert.equal(await page.inputValue("#note"), "reporting replica");
  const kept = await testButton(page);
  assert.equal(kept.status, 200, `the password survived the edit: ${kept.text}`);
  await remember(page);

  // Renaming onto another connection's name is refused and the stored values come back.
  await page.fill("#name", "Shop DB");
  await page.click(SUBMIT);
  await page.waitForLoadState("domcontentloaded");
  await expectFlash(page, "error", "Connection name is already in use.");
  assert.equal(await page.inputValue("#name"), "Main PG");

  // Deleting from the list asks first.
  await page.goto(`${server.url}/koneksi/`);
  page.once("dialog", (d) => d.accept());
  await Promise.all([
    page.waitForURL((u) => u.pathname === "/koneksi/"),
    table.locator('tr[data-connection="Shop DB"] form[action$="/hapus"] button').click(),
  ]);
  await expectFlash(page, "ok", "Connection Shop DB deleted.");
  assert.doesNotMatch(await table.innerText(), /Shop DB/);
  await remember(page);

  for (const p of seen) {
    for (const secret of [pg.password, my.password]) {
      if (secret) assert.ok(!p.html.includes(secret), `a password appears in the page ${p.url}`);
    }
  }
  // No process of this machine carries a target password on its command line.
  const ps = execFileSync("ps", ["-eo", "args"], { encoding: "utf8" });
  for (const secret of [pg.password, my.password]) assert.ok(!ps.includes(secret), "a password appears in ps");
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("a non-administrator gets 403 on every /koneksi route", { skip }, async () => {
  const { context, page } = await newPage(browser);
  assert.equal(await signIn(page, server.url, "plain", "plain-pass-1"), 302);
  assert.equal(await page.locator('a[href="/koneksi/"]').count(), 0);
  for (const p of ["/koneksi", "/koneksi/", "/koneksi/baru", "/koneksi/1"]) {
    const res = await page.goto(`${server.url}${p}`);
    assert.equal(res.status(), 403, `GET ${p}`);
  }
  await page.goto(`${server.url}/dashboard`);
  const token = await page.getAttribute('meta[name="csrf-token"]', "content");
  const form = { csrf_token: token, name: "x", host: "h", username: "u" };
  for (const p of ["/koneksi/baru", "/koneksi/1", "/koneksi/1/hapus"]) {
    const res = await page.request.post(`${server.url}${p}`, { form, maxRedirects: 0 });
    assert.equal(res.status(), 403, `POST ${p}`);
  }
  const tes = await page.request.post(`${server.url}/koneksi/tes`, {
    headers: { "X-CSRFToken": token },
    data: { engine: "postgresql", host: "127.0.0.1", username: "u" },
    maxRedirects: 0,
  });
  assert.equal(tes.status(), 403, "POST /koneksi/tes");
  await context.close();
});
