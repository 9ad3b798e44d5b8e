// The editor page as a person first meets it: opening it makes no failing request (the browser
// console stays clean), the first result already offers the export buttons, running while the
// suggestion list is open closes that list, and a run after the sign-in has expired takes the
// whole page to the sign-in form. Needs the throw-away PostgreSQL server
// (QUORVEL_TEST_PG_*, tests/servers.sh).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { launch, VIEWPORT } from "../lib/browser.mjs";
import { createUser } from "../lib/flows.mjs";
import { addConnection, dropPostgres, noProblems, openEditor, runSql, seedPostgres, signIn, startEditorServer, target, typeSql } from "./editor_fixture.mjs";

const pg = target("PG");
const skip = !pg ? "QUORVEL_TEST_PG_* not set (tests/servers.sh)" : false;
const db = `qp_${randomBytes(4).toString("hex")}`;
let server, browser, context;

before(async () => {
  if (skip) return;
  seedPostgres(pg, db);
  server = await startEditorServer();
  browser = await launch();
  createUser(server, ["admin", "--admin", "--password", "admin-pass-1"]);
  context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  await signIn(page, server.url, "admin", "admin-pass-1");
  await addConnection(page, server.url, pg, { name: "Main PG", engine: "postgresql", environment: "dev", database: db });
  await page.close();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (!skip) dropPostgres(pg, db);
});

test("opening the editor makes no failing request, and the first result offers CSV and XLSX", { skip }, async () => {
  const failed = [];
  const watch = (r) => {
    if (r.status() >= 400) failed.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`);
  };
  context.on("response", watch);
  // The saved-query list is the last thing the page asks for while it starts.
  const started = context.waitForEvent("response", (r) => new URL(r.url()).pathname === "/sql/api/saved");
  const page = await openEditor(context, server.url, "Main PG");
  await started;
  await runSql(page, "select id, name from items order by id");
  context.off("response", watch);
  assert.deepEqual(failed, [], "no request of the page failed");
  for (const f of ["csv", "xlsx"]) assert.equal(await page.locator(`[data-testid="export-${f}"]:visible`).count(), 1, `${f} button on the result`);
  noProblems(page);
  await page.close();
});

test("running with the suggestion list open closes the list", { skip }, async () => {
  const page = await openEditor(context, server.url, "Main PG");
  const list = page.locator(".cm-tooltip-autocomplete");
  await page.locator('[data-testid="sql-input"]').click();
  await page.keyboard.type("select * from ite");
  await list.waitFor({ state: "visible" });
  for (const how of ["keys", "button"]) {
    if (how === "button") {
      await page.keyboard.press("End");
      await page.keyboard.type(" i");
      await list.waitFor({ state: "visible" });
    }
    const r = await runSql(page, undefined, how);
    assert.ok(r, `the run (${how}) was answered`);
    await list.waitFor({ state: "detached", timeout: 2000 });
  }
  noProblems(page);
  await page.close();
});

test("a run after the sign-in has expired takes the whole page to the sign-in form", { skip }, async () => {
  createUser(server, ["late", "--password", "late-pass-1"]);
  const own = await browser.newContext({ viewport: VIEWPORT });
  const login = await own.newPage();
  await signIn(login, server.url, "late", "late-pass-1");
  await login.close();
  const page = await openEditor(own, server.url, "Main PG");
  await typeSql(page, "select 1");
  // A new password ends the user's other sessions: this one is signed out from now on.
  createUser(server, ["late", "--password", "late-pass-2"]);
  await Promise.all([page.waitForURL((u) => u.pathname === "/login"), page.click('[data-testid="sql-run"]')]);
  await page.locator("#username").waitFor();
  noProblems(page);
  await own.close();
});
