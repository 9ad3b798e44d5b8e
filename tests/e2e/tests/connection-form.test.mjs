// The connection form's hints follow the chosen database type: the default-database help names
// what happens without one for that type only. "Test connection" after the sign-in has expired
// takes the whole page to the sign-in form instead of reporting a failure.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "../lib/server.mjs";
import { launch, newPage } from "../lib/browser.mjs";
import { createUser, signIn } from "../lib/flows.mjs";

let server, browser;
before(async () => {
  server = await startServer();
  browser = await launch();
  createUser(server, ["admin", "--admin", "--password", "correct horse"]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("the default-database help names the chosen type's behaviour, on a new and on an edited connection", async () => {
  const { context, page } = await newPage(browser);
  await signIn(page, server.url, "admin", "correct horse");
  await page.goto(`${server.url}/koneksi/baru`);
  const help = page.locator('[data-testid="default-db-help"]');
  assert.equal((await help.innerText()).trim(), "Optional. Without one, PostgreSQL connects to postgres.");
  await page.selectOption("#engine", "mysql");
  assert.equal((await help.innerText()).trim(), "Optional. Without one, MySQL / MariaDB connects without choosing a database.");
  await page.fill("#name", "shop");
  await page.fill("#host", "db.example.invalid");
  await page.fill("#username", "app");
  await Promise.all([page.waitForURL((u) => u.pathname === "/koneksi/"), page.click('main form:not([action]) button[type="submit"]')]);
  await page.click('a.fw-semibold:has-text("shop")');
  assert.equal((await help.innerText()).trim(), "Optional. Without one, MySQL / MariaDB connects without choosing a database.");
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("testing a connection after the sign-in has expired goes to the sign-in form", async () => {
  createUser(server, ["late", "--admin", "--password", "late-pass-1"]);
  const { context, page } = await newPage(browser);
  await signIn(page, server.url, "late", "late-pass-1");
  await page.goto(`${server.url}/koneksi/baru`);
  await page.fill("#name", "shop");
  await page.fill("#host", "db.example.invalid");
  // A new password ends the user's other sessions: this one is signed out from now on.
  createUser(server, ["late", "--password", "late-pass-2"]);
  await Promise.all([page.waitForURL((u) => u.pathname === "/login"), page.click("#test-connection")]);
  await page.locator("#username").waitFor();
  assert.deepEqual(page.problems, []);
  await context.close();
});
