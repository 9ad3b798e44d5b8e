// First run: a fresh store sends the first local visitor to the setup page, which creates the
// administrator, signs them in and leads to the connections page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "../lib/server.mjs";
import { launch, newPage } from "../lib/browser.mjs";
import { SUBMIT, submit, expectFlash, flashes, path } from "../lib/flows.mjs";

let server, browser;
before(async () => {
  server = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("first-run setup creates the administrator and lands on the connections page", async () => {
  const { context, page } = await newPage(browser);
  await page.goto(`${server.url}/`);
  assert.equal(path(page), "/setup", "the root of a fresh store leads to the setup page");
  await page.goto(`${server.url}/login`);
  assert.equal(path(page), "/setup", "the sign-in page leads to setup while there is no user");

  // A refused form keeps the name but never the passwords.
  await page.fill("#username", "ad");
  await page.fill("#full_name", "Dewi Lestari");
  await page.fill("#password", "long enough");
  await page.fill("#password2", "long enough");
  await submit(page);
  await expectFlash(page, "error", "Username: 3-40 characters, letters/numbers/._- only.");
  assert.equal(await page.inputValue("#full_name"), "Dewi Lestari");
  assert.equal(await page.inputValue("#password"), "");

  await page.fill("#username", "dewi");
  await page.fill("#password", "long enough");
  await page.fill("#password2", "different!");
  await submit(page);
  await expectFlash(page, "error", "Passwords do not match.");

  await page.fill("#password", "long enough");
  await page.fill("#password2", "long enough");
  await Promise.all([page.waitForURL((u) => u.pathname === "/koneksi/"), page.click(SUBMIT)]);
  assert.equal(path(page), "/koneksi/");
  // The flash shows on the connections page, or on the next page when that one is not served.
  let shown = await flashes(page);
  if (!shown.length) {
    await page.goto(`${server.url}/dashboard`);
    shown = await flashes(page);
  }
  assert.deepEqual(shown, [{ category: "ok", message: "Admin account created. Next: add a database connection." }]);

  // Signed in as an administrator: the admin navigation is there.
  await page.goto(`${server.url}/dashboard`);
  assert.equal(await page.locator('[data-nav="admin"]').count(), 2);
  assert.match(await page.locator("#account-menu").innerText(), /Dewi Lestari/);

  // Setup is over for good: it now leads to sign-in (and on to the dashboard when signed in).
  await page.goto(`${server.url}/setup`);
  assert.equal(path(page), "/dashboard");
  const other = await newPage(browser);
  await other.page.goto(`${server.url}/setup`);
  assert.equal(path(other.page), "/login");
  assert.equal(await other.page.locator("#password").count(), 1);
  assert.deepEqual(page.problems, []);
  await other.context.close();
  await context.close();
});
