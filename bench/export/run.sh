#!/bin/sh
# Runs the export benchmark: ./run.sh [ROWS] (default 1000000). Needs the test servers' variables
# (tests/servers.sh start DIR; . DIR/env). BUILD_DIR picks the build.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../../build}
exe=$(find "$build" -name bench_export -type f -perm -u+x 2>/dev/null | head -n 1)
if [ -z "$exe" ]; then
    echo "bench_export not built in $build" >&2
    exit 1
fi
exec "$exe" "$@"
