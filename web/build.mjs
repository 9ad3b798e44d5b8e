// Bundles the browser assets into ../static/dist: app.css (Bootstrap, icons and our own styles),
// theme.js (sets the colour theme before the page paints), app.js (Bootstrap's components and
// the markup hooks of every page) and one bundle per page script in src/pages/ (each bundle
// carries its own copy of the page client, src/api.js).
import * as esbuild from "esbuild";
import { readdirSync, rmSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "static", "dist");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const pages = {};
for (const f of readdirSync(join(here, "src", "pages"))) {
  if (f.endsWith(".js")) pages[`pages/${f.slice(0, -3)}`] = join(here, "src", "pages", f);
}

await esbuild.build({
  entryPoints: {
    app: join(here, "src", "app.js"),
    theme: join(here, "src", "theme.js"),
    ...pages,
  },
  outdir: out,
  bundle: true,
  minify: true,
  sourcemap: false,
  format: "iife",
  target: ["es2020"],
  legalComments: "none",
  logLevel: "warning",
});

await esbuild.build({
  entryPoints: { app: join(here, "src", "app.css") },
  outdir: out,
  bundle: true,
  minify: true,
  loader: { ".woff": "file", ".woff2": "file" },
  assetNames: "fonts/[name]-[hash]",
  legalComments: "none",
  logLevel: "warning",
});
console.log(`built ${out}`);
