// Starts a throw-away Quorvel server for one test file: a fresh temporary instance folder, fresh
// keys, `quorvel db upgrade`, then `quorvel serve` on a free loopback port. The server is stopped
// by its own process id when the test file ends (or when this process exits).
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export function binary() {
  const bin = process.env.QUORVEL_E2E_BIN;
  if (!bin) throw new Error("QUORVEL_E2E_BIN is not set (run the browser tests through tests/e2e/run.sh)");
  const abs = resolve(bin);
  if (!existsSync(abs)) throw new Error(`server binary not found: ${abs}`);
  return abs;
}

const running = new Set();
process.on("exit", () => {
  for (const child of running) {
    try {
      process.kill(child.pid, "SIGKILL");
    } catch {}
  }
});

function baseEnv(dir) {
  const env = {};
  // Only what a plain server needs: no desktop mode, no settings leaking in from the caller.
  for (const k of ["PATH", "HOME", "LANG", "LC_ALL", "TZ", "TMPDIR", "QUORVEL_ASSETS_DIR"]) if (process.env[k]) env[k] = process.env[k];
  env.QUORVEL_INSTANCE_DIR = dir;
  env.QUORVEL_SECRET_KEY = randomBytes(32).toString("hex");
  env.QUORVEL_FERNET_KEY = randomBytes(32).toString("base64url") + "=";
  return env;
}

// `extra` adds settings to the server's environment (short time limits, say).
export async function startServer(extra = {}) {
  const dir = mkdtempSync(join(tmpdir(), "quorvel-e2e-"));
  const env = { ...baseEnv(dir), ...extra };
  const bin = binary();
  const up = spawnSync(bin, ["db", "upgrade"], { env, cwd: dir, encoding: "utf8" });
  if (up.status !== 0) throw new Error(`db upgrade failed: ${up.stderr || up.stdout}`);

  const child = spawn(bin, ["serve", "--host", "127.0.0.1", "--port", "0", "--threads", "8"], {
    env,
    cwd: dir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child);
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await new Promise((resolveUrl, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`server did not start in time: ${stderr}`)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)/);
      if (m) {
        clearTimeout(timer);
        resolveUrl(`http://127.0.0.1:${m[1]}`);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}: ${stderr}`));
    });
  });

  return {
    url,
    dir,
    env,
    pid: child.pid,
    // What the server wrote to standard error so far.
    stderr: () => stderr,
    // Runs an administrative command against the same store; `input` goes to standard input.
    command(args, input = "") {
      return spawnSync(bin, args, { env, cwd: dir, input, encoding: "utf8" });
    },
    async stop() {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.once("exit", r));
        process.kill(child.pid, "SIGTERM");
        const t = setTimeout(() => {
          try {
            process.kill(child.pid, "SIGKILL");
          } catch {}
        }, 5000);
        await done;
        clearTimeout(t);
      }
      running.delete(child);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
