// Launches the system's Chromium (found on PATH) headless through playwright-core. Playwright
// gives the browser a fresh temporary profile; each browser.newContext() is a separate cookie jar,
// so two contexts are two independent visitors.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";

export function chromiumPath() {
  if (process.env.QUORVEL_CHROMIUM) return process.env.QUORVEL_CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      const p = execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
      if (p) return p;
    } catch {}
  }
  throw new Error("no chromium on PATH (install the Debian package chromium)");
}

export async function launch() {
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
  ];
  // The sandbox cannot start as root; everywhere else it stays on.
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

export const VIEWPORT = { width: 1366, height: 860 };

export async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, ...options });
  const page = await context.newPage();
  // Any script error or CSP refusal on a page is a failure of that page.
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    // Error answers that a test provokes on purpose (401, 403, 429) are logged by the browser
    // as failed loads; everything else (script errors, refused styles or scripts) counts.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource"))
      page.problems.push(`console: ${m.text()}`);
  });
  return { context, page };
}
