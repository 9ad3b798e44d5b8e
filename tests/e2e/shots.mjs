// Takes screenshots of the main pages in the light and the dark theme, on a laptop-sized and a
// phone-sized window, for a person to look at. Not a test; nothing is committed from its output.
//   node shots.mjs OUT_DIR   (QUORVEL_E2E_BIN must name the server binary)
// With the throw-away PostgreSQL server's QUORVEL_TEST_PG_* set (tests/servers.sh), the SQL
// editor is shown too: a result grid, and a held change with its bar.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch } from "./lib/browser.mjs";
import { startServer } from "./lib/server.mjs";
import { SUBMIT, createUser, signIn } from "./lib/flows.mjs";
import { addConnection, dropPostgres, openEditor, runSql, seedPostgres, target } from "./tests/editor_fixture.mjs";

const out = process.argv[2] || "screenshots";
mkdirSync(out, { recursive: true });
const server = await startServer();
const browser = await launch();
const pg = target("PG");
const pgDb = `qs_${process.pid}`;
try {
  createUser(server, ["admin", "--name", "Dewi Lestari", "--admin", "--password", "correct horse"]);
  createUser(server, ["budi", "--name", "Budi Santoso", "--password", "correct horse"]);
  createUser(server, ["ops", "--system", "--password", "correct horse"]);
  createUser(server, ["Zed", "--password", "correct horse"]);
  server.command(["create-user", "budi", "--password", "correct horse"]);
  const seed = process.env.QUORVEL_E2E_SEED;
  if (seed) {
    const { execFileSync } = await import("node:child_process");
    execFileSync("sqlite3", [join(server.dir, "quorvel.sqlite")], { input: seed });
  }
  if (pg) {
    seedPostgres(pg, pgDb);
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await signIn(page, server.url, "admin", "correct horse");
    await addConnection(page, server.url, pg, { name: "Main PG", engine: "postgresql", environment: "produksi", database: pgDb });
    await ctx.close();
  }
  for (const scheme of ["light", "dark"]) {
    for (const [label, viewport] of [
      ["laptop", { width: 1366, height: 768 }],
      ["phone", { width: 390, height: 844 }],
    ]) {
      const ctx = await browser.newContext({ viewport, colorScheme: scheme });
      const page = await ctx.newPage();
      await page.goto(`${server.url}/login`);
      await page.screenshot({ path: join(out, `login-${scheme}-${label}.png`), fullPage: true });
      await page.fill("#username", "admin");
      await page.fill("#password", "wrong password");
      await page.click(SUBMIT);
      await page.screenshot({ path: join(out, `login-failed-${scheme}-${label}.png`), fullPage: true });
      await signIn(page, server.url, "admin", "correct horse");
      await page.screenshot({ path: join(out, `dashboard-${scheme}-${label}.png`), fullPage: true });
      await page.goto(`${server.url}/backup/`);
      await page.waitForTimeout(600);  // the jobs table is filled by the page script
      await page.screenshot({ path: join(out, `backup-${scheme}-${label}.png`), fullPage: true });
      await page.goto(`${server.url}/users/`);
      await page.screenshot({ path: join(out, `users-${scheme}-${label}.png`), fullPage: true });
      await page.goto(`${server.url}/users/baru`);
      await page.screenshot({ path: join(out, `user-new-${scheme}-${label}.png`), fullPage: true });
      await page.goto(`${server.url}/akun/password`);
      await page.screenshot({ path: join(out, `password-${scheme}-${label}.png`), fullPage: true });
      await page.goto(`${server.url}/users/999`);
      await page.screenshot({ path: join(out, `error-${scheme}-${label}.png`), fullPage: true });
      await page.goto(`${server.url}/koneksi/baru`);
      await page.screenshot({ path: join(out, `connection-new-${scheme}-${label}.png`), fullPage: true });
      if (pg) {
        const editor = await openEditor(ctx, server.url, "Main PG");
        await runSql(editor, "select * from items order by id");
        await editor.waitForTimeout(300);
        await editor.screenshot({ path: join(out, `editor-${scheme}-${label}.png`) });
        await runSql(editor, "update items set qty = qty + 1 where id = 1");
        await editor.locator('[data-testid="txn-bar"]').waitFor({ state: "visible" });
        await editor.screenshot({ path: join(out, `editor-held-${scheme}-${label}.png`) });
        await Promise.all([editor.waitForResponse((r) => new URL(r.url()).pathname === "/sql/api/rollback"), editor.click("#txn-rollback")]);
        await editor.close();
      }
      if (label === "phone") {
        await page.goto(`${server.url}/dashboard`);
        await page.click(".navbar-toggler");
        await page.waitForTimeout(400);
        await page.screenshot({ path: join(out, `nav-open-${scheme}-${label}.png`) });
      }
      await ctx.close();
    }
  }
  // A fresh store shows the setup page.
  const fresh = await startServer();
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 860 } });
  const page = await ctx.newPage();
  await page.goto(`${fresh.url}/`);
  await page.screenshot({ path: join(out, `setup-light-laptop.png`), fullPage: true });
  await ctx.close();
  await fresh.stop();
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await server.stop();
  if (pg) dropPostgres(pg, pgDb);
}
