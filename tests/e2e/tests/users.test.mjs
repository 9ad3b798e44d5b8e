// User administration through the pages: an administrator makes a user, the user sees no admin
// navigation and gets 403 on the admin pages, and disabling ends the user's open session.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "../lib/server.mjs";
import { launch, newPage } from "../lib/browser.mjs";
import { SUBMIT, submit, createUser, expectFlash, path, signIn } from "../lib/flows.mjs";

let server, browser;
before(async () => {
  server = await startServer();
  browser = await launch();
  createUser(server, ["admin", "--admin", "--password", "admin-pass-1"]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("a non-administrator sees no admin navigation and gets 403 on /users/", async () => {
  const admin = await newPage(browser);
  await signIn(admin.page, server.url, "admin", "admin-pass-1");
  await admin.page.click('a[href="/users/"]');
  await admin.page.click('a[href="/users/baru"]');
  await admin.page.fill("#username", "budi");
  await admin.page.fill("#full_name", "Budi Santoso");
  await admin.page.fill("#password", "short");
  await submit(admin.page);
  await expectFlash(admin.page, "error", "Password must be at least 8 characters.");
  assert.equal(await admin.page.inputValue("#username"), "", "a refused new-user form starts empty again");

  await admin.page.fill("#username", "budi");
  await admin.page.fill("#full_name", "Budi Santoso");
  await admin.page.fill("#password", "budi-pass-1");
  await admin.page.uncheck("#is_admin");
  await Promise.all([admin.page.waitForURL((u) => u.pathname === "/users/"), admin.page.click(SUBMIT)]);
  await expectFlash(admin.page, "ok", "User saved.");
  assert.match(await admin.page.locator('[data-testid="users-table"]').innerText(), /budi[\s\S]*Budi Santoso/);

  const user = await newPage(browser);
  assert.equal(await signIn(user.page, server.url, "budi", "budi-pass-1"), 302);
  assert.equal(path(user.page), "/dashboard");
  assert.equal(await user.page.locator('[data-nav="admin"]').count(), 0);
  assert.equal(await user.page.locator('a[href="/users/"]').count(), 0);
  for (const p of ["/users/", "/users/baru", "/users/1"]) {
    const res = await user.page.goto(`${server.url}${p}`);
    assert.equal(res.status(), 403, p);
  }

  // Disabling the user ends the session that is already open, at its next request.
  await admin.page.goto(`${server.url}/users/`);
  admin.page.once("dialog", (d) => d.accept());
  await Promise.all([
    admin.page.waitForURL((u) => u.pathname === "/users/"),
    admin.page.locator('form[action$="/hapus"] button').first().click(),
  ]);
  await expectFlash(admin.page, "ok", "User budi disabled.");
  await user.page.goto(`${server.url}/dashboard`);
  assert.equal(path(user.page), "/login");
  assert.equal(await signIn(user.page, server.url, "budi", "budi-pass-1"), 401);

  // The administrator cannot take away their own rights.
  await admin.page.goto(`${server.url}/users/1`);
  await admin.page.uncheck("#is_admin");
  await submit(admin.page);
  await expectFlash(admin.page, "error", "You cannot remove admin rights from your own account.");
  assert.ok(await admin.page.isChecked("#is_admin"), "the stored record is shown again");
  assert.deepEqual(admin.page.problems, []);
  await user.context.close();
  await admin.context.close();
});

test("changing the password keeps this session and ends the others", async () => {
  createUser(server, ["dina", "--password", "dina-pass-1"]);
  const a = await newPage(browser);
  const b = await newPage(browser);
  await signIn(a.page, server.url, "dina", "dina-pass-1");
  await signIn(b.page, server.url, "dina", "dina-pass-1");
  await a.page.click("#account-menu");
  await a.page.click('a[href="/akun/password"]');
  await a.page.fill("#old_password", "dina-pass-1");
  await a.page.fill("#new_password", "dina-pass-2");
  await a.page.fill("#new_password2", "dina-pass-2");
  await Promise.all([a.page.waitForURL((u) => u.pathname === "/dashboard"), a.page.click(SUBMIT)]);
  await expectFlash(a.page, "ok", "Password changed.");
  await a.page.reload();
  assert.equal(path(a.page), "/dashboard", "the session that changed the password stays signed in");
  await b.page.goto(`${server.url}/dashboard`);
  assert.equal(path(b.page), "/login", "another session of the same user ends");
  assert.equal(await signIn(b.page, server.url, "dina", "dina-pass-2"), 302);
  await a.context.close();
  await b.context.close();
});
