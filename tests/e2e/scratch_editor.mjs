import { launch } from "./lib/browser.mjs";
import { createUser } from "./lib/flows.mjs";
import * as f from "./tests/editor_fixture.mjs";
const pg = f.target("PG");
const db = "qe_scratch";
f.dropPostgres(pg, db); f.seedPostgres(pg, db);
const server = await f.startEditorServer({ QUORVEL_TXN_IDLE_TIMEOUT_SEC: "40" });
const browser = await launch();
try {
  createUser(server, ["admin", "--admin", "--password", "admin-pass-1"]);
  for (const scheme of ["light", "dark"]) {
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 860 }, colorScheme: scheme });
  const p0 = await ctx.newPage();
  await f.signIn(p0, server.url, "admin", "admin-pass-1");
  if (scheme === "light") await f.addConnection(p0, server.url, pg, { name: "Main PG", engine: "postgresql", environment: "produksi", database: db });
  const page = await f.openEditor(ctx, server.url, "Main PG");
  await page.locator('.schema-table[data-table="items"] .schema-toggle').click();
  await f.runSql(page, "select * from items order by id;\nupdate items set qty = qty + 1 where id = 1;\nselect * from item_names;", "keys");
  const cell = (r, c) => page.locator(`[data-testid="result-panel"]:visible tbody tr[data-r="${r}"] td`).nth(c);
  await cell(0, 1).dblclick(); await page.keyboard.type(" pie"); await page.keyboard.press("Enter");
  await cell(2, 2).click();
  await page.waitForTimeout(300);
  await page.screenshot({ path: `/tmp/edshots/main-${scheme}.png` });
  await page.screenshot({ path: `/tmp/edshots/full-${scheme}.png`, fullPage: true });
  await f.typeSql(page, "delete from items");
  await page.click('[data-testid="sql-run"]');
  await page.locator('[data-testid="confirm-modal"]').waitFor({ state: "visible" });
  await page.waitForTimeout(400);
  await page.screenshot({ path: `/tmp/edshots/confirm-${scheme}.png` });
  await page.click('[data-testid="confirm-cancel"]');
  await page.waitForTimeout(400);
  await f.runSql(page, "select g, md5(g::text) h from generate_series(1,1500) g;\nselect * from nosuch;");
  await page.waitForTimeout(300);
  await page.screenshot({ path: `/tmp/edshots/error-${scheme}.png` });
  await page.locator('[data-testid="result-tab"]').first().click();
  await page.screenshot({ path: `/tmp/edshots/trunc-${scheme}.png` });
  console.log(scheme, page.problems);
  await ctx.close();
  }
} finally { await browser.close(); await server.stop(); }
