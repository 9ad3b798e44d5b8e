// Measures, in headless Chromium, the time from the arrival of a run answer holding 1000 rows of
// 20 columns to the moment the result grid has been built, laid out and the next frame has been
// produced (the page marks "quorvel:reply" when the answer's body is in and "quorvel:grid-ready"
// in the animation frame after the grid was rendered). Also measures one scroll to the end of the
// grid: from the scroll to the frame that shows the last rows.
import { launch } from "../../tests/e2e/lib/browser.mjs";
import { startServer } from "../../tests/e2e/lib/server.mjs";
import { createUser, signIn, SUBMIT } from "../../tests/e2e/lib/flows.mjs";

const ROUNDS = Number(process.env.BENCH_ROUNDS || 15);
const TARGET_MS = 300;
const COLS = 20;
const ROWS = 1000;

const pg = process.env.QUORVEL_TEST_PG_HOST
  ? { host: process.env.QUORVEL_TEST_PG_HOST, port: process.env.QUORVEL_TEST_PG_PORT, user: process.env.QUORVEL_TEST_PG_USER, password: process.env.QUORVEL_TEST_PG_PASSWORD || "" }
  : null;

// Twenty columns of mixed kinds: numbers, short and longer texts, NULLs, timestamps, decimals.
const exprs = [];
for (let i = 0; i < COLS; i++) {
  const n = String(i + 1).padStart(2, "0");
  const e = [
    `g`,
    `md5(g::text)`,
    `case when g % 7 = 0 then null else g * 3 end`,
    `repeat('word ', (g % 40) + 1)`,
    `now() - (g || ' minutes')::interval`,
    `(g * 1.25)::numeric(12,2)`,
  ][i % 6];
  exprs.push(`${e} as c${n}`);
}
const SQL = `select ${exprs.join(", ")} from generate_series(1, ${ROWS}) g`;

function syntheticAnswer() {
  const columns = Array.from({ length: COLS }, (_, i) => `c${String(i + 1).padStart(2, "0")}`);
  const rows = [];
  for (let g = 1; g <= ROWS; g++) {
    const row = [];
    for (let i = 0; i < COLS; i++) {
      const v = [g, `${g.toString(16).padStart(8, "0")}a3f09c2e7d5b4a1f0e9d8c7b6a5`, g % 7 ? g * 3 : null, "word ".repeat((g % 40) + 1), `2026-12-20 10:${String(g % 60).padStart(2, "0")}:00+00:00`, (g * 1.25).toFixed(2)][i % 6];
      row.push(v);
    }
    rows.push(row);
  }
  return { ok: true, in_txn: false, results: [{ sql: SQL.slice(0, 300), kind: "read", columns, rows, row_count: ROWS, truncated: false, duration_ms: 12 }] };
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const server = await startServer();
const browser = await launch();
let failed = false;
try {
  createUser(server, ["bench", "--admin", "--password", "bench-pass-1"]);
  const context = await browser.newContext({ viewport: { width: 1366, height: 860 } });
  const page = await context.newPage();
  await signIn(page, server.url, "bench", "bench-pass-1");
  await page.goto(`${server.url}/koneksi/baru`);
  await page.fill("#name", "bench");
  await page.selectOption("#engine", "postgresql");
  await page.fill("#host", pg ? pg.host : "127.0.0.1");
  await page.fill("#port", pg ? pg.port : "9");
  await page.fill("#username", pg ? pg.user : "nobody");
  await page.fill("#password", pg ? pg.password : "");
  await page.fill("#default_db", "postgres");
  await Promise.all([page.waitForURL((u) => u.pathname === "/koneksi/"), page.click(SUBMIT)]);
  if (!pg) {
    const body = JSON.stringify(syntheticAnswer());
    await page.route("**/sql/api/run", (route) => route.fulfill({ status: 200, contentType: "application/json", body }));
  }
  await page.goto(`${server.url}/sql/`);
  await page.locator(".cm-content").waitFor();
  await page.locator(".cm-content").click();
  await page.keyboard.insertText(SQL);

  const render = [];
  const scroll = [];
  const server_ms = [];
  for (let i = 0; i < ROUNDS; i++) {
    await page.evaluate(() => {
      performance.clearMarks();
      performance.clearMeasures();
    });
    const [res] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/sql/api/run"),
      page.click('[data-testid="sql-run"]'),
    ]);
    const answer = await res.json();
    if (!answer.ok || answer.results[0].row_count !== ROWS || answer.results[0].columns.length !== COLS) throw new Error(`unexpected answer: ${JSON.stringify(answer).slice(0, 300)}`);
    server_ms.push(answer.results[0].duration_ms);
    const ms = await page.waitForFunction(() => {
      const m = performance.getEntriesByName("quorvel:grid", "measure")[0];
      return m ? m.duration : null;
    });
    render.push(await ms.jsonValue());
    // Grid answers input: a scroll to the end shows the last row in the next frames.
    const s = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const scroller = document.querySelector('[data-testid="result-panel"]:not([hidden]) .rg-scroll');
          const t0 = performance.now();
          scroller.scrollTop = scroller.scrollHeight;
          const check = () => {
            const last = scroller.querySelector('tr[data-r="999"]');
            if (last) resolve(performance.now() - t0);
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
    );
    scroll.push(s);
  }
  const med = median(render);
  const max = Math.max(...render);
  console.log(`editor grid ${ROWS}x${COLS} (${pg ? "real PostgreSQL answer" : "generated answer"}), ${ROUNDS} rounds`);
  console.log(`  reply -> grid interactive: median ${med.toFixed(1)} ms, max ${max.toFixed(1)} ms (target < ${TARGET_MS} ms)`);
  console.log(`  scroll to last row: median ${median(scroll).toFixed(1)} ms, max ${Math.max(...scroll).toFixed(1)} ms`);
  if (pg) console.log(`  server statement time: median ${median(server_ms)} ms`);
  if (med >= TARGET_MS) {
    console.log(`  FAIL: median above ${TARGET_MS} ms`);
    failed = true;
  }
} finally {
  await browser.close();
  await server.stop();
}
process.exit(failed ? 1 : 0);
