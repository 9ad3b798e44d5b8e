#!/bin/sh
# Runs the export benchmark: ./run.sh [BUILD_DIR] [ROWS [RUNS [pg|mysql|csv|xlsx]]] (default
# 1000000 rows, 5 runs). Needs the test servers' variables (tests/servers.sh start DIR; . DIR/env).
# The build directory is taken from the first argument when it is one (as ./do bench passes it),
# else from BUILD_DIR.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../../build}
if [ -n "$1" ] && [ -d "$1" ]; then
    build=$1
    shift
fi
exe=$(find "$build" -name bench_export -type f -perm -u+x 2>/dev/null | head -n 1)
if [ -z "$exe" ]; then
    echo "bench_export not built in $build" >&2
    exit 1
fi
exec "$exe" "$@"
