// Page layout with awkward content: long or marked-up names and statements must not push the
// page sideways, wrap the main navigation or hide a column, at laptop and phone widths.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "../lib/server.mjs";
import { launch, newPage } from "../lib/browser.mjs";
import { createUser, signIn } from "../lib/flows.mjs";

const NAME = `Dewi <b>"Lestari"</b> Kusumawardhani-Wicaksono`;
let server, browser;
before(async () => {
  server = await startServer();
  browser = await launch();
  createUser(server, ["admin", "--name", NAME, "--admin", "--password", "correct horse"]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function pageAt(width) {
  const { context, page } = await newPage(browser, { viewport: { width, height: 860 } });
  await signIn(page, server.url, "admin", "correct horse");
  return { context, page };
}

// How far the document reaches past the window's right edge, in CSS pixels.
function sideways(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}

test("the main navigation keeps each link on one line from the widest layout down to the narrowest one", async () => {
  for (const width of [1366, 1200, 992]) {
    const { context, page } = await pageAt(width);
    await page.goto(`${server.url}/dashboard`);
    const single = await page.$$eval(".app-navbar .navbar-nav .nav-link", (links) => {
      const tops = links.map((a) => a.getBoundingClientRect().top);
      return { sameRow: Math.max(...tops) - Math.min(...tops) < 4, tallest: Math.max(...links.map((a) => a.getBoundingClientRect().height)) };
    });
    assert.ok(single.sameRow, `all links on one row at ${width}px`);
    assert.ok(single.tallest < 44, `no link wraps onto a second line at ${width}px (tallest ${single.tallest}px)`);
    assert.equal(await sideways(page), 0, `the page does not scroll sideways at ${width}px`);
    assert.deepEqual(page.problems, []);
    await context.close();
  }
});
