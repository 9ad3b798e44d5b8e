#!/usr/bin/env bash
# Browser tests: Playwright (playwright-core) driving the system's headless Chromium against
# throw-away servers started from BUILD_DIR/src/bin/quorvel. Each test file starts its own server
# with a fresh temporary instance folder and stops it by its process id when done.
# Page-script parts without DOM (the result grid's model) are tested here too, in Node alone.
#   tests/e2e/run.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: tests/e2e/run.sh BUILD_DIR}"
bin="$(cd "$build" && pwd)/src/bin/quorvel"
if [[ ! -x "$bin" ]]; then
  echo "e2e: server binary not found at $bin" >&2
  exit 1
fi
if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1 && [[ -z "${QUORVEL_CHROMIUM:-}" ]]; then
  echo "e2e: chromium is not installed (Debian package chromium)" >&2
  exit 1
fi
cd "$here"
if [[ ! -d node_modules/playwright-core ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
export QUORVEL_E2E_BIN="$bin"
# One file at a time: every file runs its own server and browser.
exec node --test --test-concurrency=1 tests/
