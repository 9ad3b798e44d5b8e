#!/bin/sh
# Runs the archive benchmark: ./run.sh [SIZE_MB] (default 1024). BUILD_DIR picks the build.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../../build}
exe=$(find "$build" -name bench_archive -type f -perm -u+x 2>/dev/null | head -n 1)
if [ -z "$exe" ]; then
    echo "bench_archive not built in $build" >&2
    exit 1
fi
exec "$exe" "$@"
