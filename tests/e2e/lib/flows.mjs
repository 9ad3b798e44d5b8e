// Steps shared by the browser tests, written as a person uses the pages.
import assert from "node:assert/strict";

// The submit button of the page's own form (forms that post elsewhere carry an action).
export const SUBMIT = 'main form:not([action]) button[type="submit"]';

export async function signIn(page, base, username, password, next = "") {
  const url = `${base}/login${next ? `?next=${encodeURIComponent(next)}` : ""}`;
  await page.goto(url);
  await page.fill("#username", username);
  await page.fill("#password", password);
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/login"),
    page.click(SUBMIT),
  ]);
  await page.waitForLoadState("domcontentloaded");
  return res.status();
}

// Submits the page's own form and waits for the answer page; returns the POST's status.
export async function submit(page) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === "POST"),
    page.click(SUBMIT),
  ]);
  await page.waitForLoadState("domcontentloaded");
  return res.status();
}

export async function signOut(page) {
  await page.click("#account-menu");
  await Promise.all([page.waitForURL((u) => u.pathname === "/login"), page.click('[data-testid="sign-out"]')]);
}

export function path(page) {
  return new URL(page.url()).pathname;
}

export async function flashes(page) {
  return page.$$eval("[data-flash]", (els) =>
    els.map((e) => ({ category: e.getAttribute("data-flash"), message: e.textContent.trim() })),
  );
}

export async function expectFlash(page, category, message) {
  const all = await flashes(page);
  assert.ok(
    all.some((f) => f.category === category && f.message === message),
    `expected flash ${category}: "${message}", got ${JSON.stringify(all)}`,
  );
}

export function createUser(server, args) {
  const r = server.command(["create-user", ...args]);
  assert.equal(r.status, 0, `create-user failed: ${r.stderr}`);
  return r;
}
