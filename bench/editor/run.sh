#!/usr/bin/env bash
# Result-grid benchmark of the SQL editor page: how long after the run answer has arrived the
# grid of 1000 rows x 20 columns is on screen and answers input, in headless Chromium, measured
# with the Performance API inside the page.
#   bench/editor/run.sh BUILD_DIR
# With QUORVEL_TEST_PG_* set (./do bench starts tests/servers.sh) the rows come from a real
# PostgreSQL server; without, the run answer is a generated one of the same shape.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: bench/editor/run.sh BUILD_DIR}"
bin="$(cd "$build" && pwd)/src/bin/quorvel"
[[ -x "$bin" ]] || { echo "bench/editor: server binary not found at $bin" >&2; exit 1; }
e2e="$here/../../tests/e2e"
if [[ ! -d "$e2e/node_modules/playwright-core" ]]; then
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
export QUORVEL_E2E_BIN="$bin"
exec node "$here/bench.mjs" "${@:2}"
