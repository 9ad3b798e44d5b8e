// Sign-in, sign-out, the `next` rule, the login guard and throttling, as a visitor sees them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "../lib/server.mjs";
import { launch, newPage } from "../lib/browser.mjs";
import { createUser, expectFlash, path, signIn, signOut } from "../lib/flows.mjs";

let server, browser;
before(async () => {
  server = await startServer();
  browser = await launch();
  createUser(server, ["admin", "--name", "Site Admin", "--admin", "--password", "admin-pass-1"]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("sign in and sign out", async () => {
  const { context, page } = await newPage(browser);
  await page.goto(`${server.url}/dashboard`);
  assert.equal(path(page), "/login");
  assert.equal(new URL(page.url()).searchParams.get("next"), "/dashboard");
  await expectFlash(page, "message", "Please log in first.");

  assert.equal(await signIn(page, server.url, "admin", "wrong password"), 401);
  await expectFlash(page, "error", "Incorrect username or password.");
  assert.equal(await page.inputValue("#username"), "admin", "the typed name is kept");
  assert.equal(await page.inputValue("#password"), "", "the password is never sent back");

  assert.equal(await signIn(page, server.url, "admin", "admin-pass-1"), 302);
  assert.equal(path(page), "/dashboard");
  assert.match(await page.locator("h1").innerText(), /Dashboard/);
  assert.match(await page.locator("footer").innerText(), /Quorvel \d+\.\d+\.\d+/);

  await signOut(page);
  assert.equal(path(page), "/login");
  await page.goto(`${server.url}/dashboard`);
  assert.equal(path(page), "/login", "after sign-out the dashboard needs a sign-in again");
  assert.deepEqual(page.problems, []);
  await context.close();
});

test("next is followed only for a path on this site", async () => {
  const cases = [
    ["/users/", "/users/"],
    ["//evil.example/x", "/dashboard"],
    ["/\\evil.example", "/dashboard"],
    ["http://evil.example/", "/dashboard"],
  ];
  for (const [next, want] of cases) {
    const { context, page } = await newPage(browser);
    await signIn(page, server.url, "admin", "admin-pass-1", next);
    assert.equal(new URL(page.url()).origin, server.url, `next=${next} must stay on the site`);
    assert.equal(path(page), want, `next=${next}`);
    await context.close();
  }
});

test("a tampered session cookie counts as signed out", async () => {
  const { context, page } = await newPage(browser);
  await signIn(page, server.url, "admin", "admin-pass-1");
  const [cookie] = (await context.cookies()).filter((c) => c.name === "quorvel_session");
  assert.ok(cookie, "a session cookie is set");
  assert.ok(cookie.httpOnly, "the session cookie is not readable by scripts");
  const [payload, sig] = cookie.value.split(".");
  const flipped = (payload[5] === "A" ? "B" : "A");
  await context.addCookies([{ ...cookie, value: `${payload.slice(0, 5)}${flipped}${payload.slice(6)}.${sig}` }]);
  await page.goto(`${server.url}/dashboard`);
  assert.equal(path(page), "/login");
  await context.close();
});

test("throttling: the sixth attempt is refused even with the right password", async () => {
  createUser(server, ["carol", "--password", "carol-pass-1"]);
  const { context, page } = await newPage(browser);
  // Names differing only in case share one counter.
  for (const name of ["carol", "Carol", "CAROL", "carol", " carol "]) {
    assert.equal(await signIn(page, server.url, name, "not her password"), 401);
  }
  assert.equal(await signIn(page, server.url, "carol", "carol-pass-1"), 429);
  await expectFlash(page, "error", "Too many failed attempts. Try again in 5 minutes.");
  assert.equal(path(page), "/login");
  // Another name from the same address is not affected.
  const admin = await newPage(browser);
  assert.equal(await signIn(admin.page, server.url, "admin", "admin-pass-1"), 302);
  await admin.context.close();
  await context.close();
});

test("pages follow the browser's light or dark preference", async () => {
  for (const scheme of ["light", "dark"]) {
    const { context, page } = await newPage(browser, { colorScheme: scheme });
    await signIn(page, server.url, "admin", "admin-pass-1");
    assert.equal(await page.getAttribute("html", "data-bs-theme"), scheme);
    await page.click("#account-menu");
    assert.equal(await page.getAttribute(".dropdown-menu", "data-bs-theme"), scheme, "the account menu follows too");
    assert.ok(await page.locator('[data-testid="sign-out"]').isVisible());
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r] = bg.match(/\d+/g).map(Number);
    assert.ok(scheme === "dark" ? r < 60 : r > 200, `${scheme} page background ${bg}`);
    assert.deepEqual(page.problems, []);
    await context.close();
  }
});
