// The administrative command `create-user`: creating, resetting and re-enabling accounts from the
// command line, with the password typed at the prompts (here from a pipe) or given as a flag.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "../lib/server.mjs";
import { launch, newPage } from "../lib/browser.mjs";
import { createUser, expectFlash, path, signIn } from "../lib/flows.mjs";

let server, browser;
before(async () => {
  server = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("create-user creates, resets and re-enables without removing rights", async () => {
  let r = createUser(server, ["alice", "--name", "Alice Wong", "--admin", "--password", "alice-pass-1"]);
  assert.equal(r.stdout.trim(), "User created: alice");
  const admin = await newPage(browser);
  assert.equal(await signIn(admin.page, server.url, "alice", "alice-pass-1"), 302);
  assert.equal(await admin.page.locator('[data-nav="admin"]').count(), 2, "--admin gives the admin pages");

  createUser(server, ["bob", "--password", "bob-pass-12"]);
  const bob = await newPage(browser);
  assert.equal(await signIn(bob.page, server.url, "bob", "bob-pass-12"), 302);
  // The administrator disables bob; his open session ends.
  await admin.page.goto(`${server.url}/users/`);
  admin.page.once("dialog", (d) => d.accept());
  await Promise.all([
    admin.page.waitForURL((u) => u.pathname === "/users/"),
    admin.page.locator('tr[data-username="bob"] form[action$="/hapus"] button').click(),
  ]);
  await expectFlash(admin.page, "ok", "User bob disabled.");
  await bob.page.goto(`${server.url}/dashboard`);
  assert.equal(path(bob.page), "/login");

  // Without a password flag the command asks twice; from a pipe it reads two lines.
  r = server.command(["create-user", "bob"], "bob-pass-new\nbob-pass-new\n");
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), "User updated: bob");
  assert.match(r.stderr, /Password: .*Repeat password: /s);
  assert.ok(!r.stdout.includes("bob-pass-new") && !r.stderr.includes("bob-pass-new"), "the password is not shown");
  assert.equal(await signIn(bob.page, server.url, "bob", "bob-pass-12"), 401, "the old password is gone");
  assert.equal(await signIn(bob.page, server.url, "bob", "bob-pass-new"), 302, "re-enabled with the new password");
  assert.equal(await bob.page.locator('[data-nav="admin"]').count(), 0, "no rights were added");

  // Resetting alice keeps her rights and her full name.
  r = createUser(server, ["alice", "--password", "alice-pass-2"]);
  assert.equal(r.stdout.trim(), "User updated: alice");
  const again = await newPage(browser);
  assert.equal(await signIn(again.page, server.url, "alice", "alice-pass-2"), 302);
  assert.equal(await again.page.locator('[data-nav="admin"]').count(), 2);
  assert.match(await again.page.locator("#account-menu").innerText(), /Alice Wong/);

  // --system makes a system account (and an administrator).
  createUser(server, ["ops", "--system", "--password", "ops-pass-12"]);
  // (alice's first session ended when her password was reset; her new one is used here)
  await admin.page.goto(`${server.url}/users/`);
  assert.equal(path(admin.page), "/login");
  await again.page.goto(`${server.url}/users/`);
  const row = again.page.locator('tr[data-username="ops"]');
  assert.match(await row.innerText(), /System/);
  assert.match(await row.innerText(), /Managed by the Quorvel team/);
  for (const p of [admin, bob, again]) await p.context.close();
});

test("create-user refusals exit with status 1 and the message on standard error", async () => {
  const cases = [
    [["create-user", "carl", "--password", "short"], "", "Password must be at least 8 characters."],
    [["create-user", "carl"], "carl-pass-1\ncarl-pass-2\n", "Passwords do not match."],
    [["create-user", "carl"], "", "Password must be at least 8 characters."],
  ];
  for (const [args, input, message] of cases) {
    const r = server.command(args, input);
    assert.equal(r.status, 1, `${args.join(" ")}: ${r.stdout}`);
    assert.ok(r.stderr.trim().endsWith(message), `stderr: ${r.stderr}`);
    assert.equal(r.stdout, "");
  }
  const { context, page } = await newPage(browser);
  assert.equal(await signIn(page, server.url, "carl", "carl-pass-1"), 401, "nothing was created");
  await context.close();
});
