#!/bin/sh
# Runs the SQL text benchmark (split + classify of a 10 MB dump per engine):
#   bench/sqltext/run.sh [BUILD_DIR] [MEGABYTES] [ROUNDS]
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${BUILD_DIR:-$here/../../build}}
[ $# -gt 0 ] && shift
exe=$(find "$build" -name bench_sqltext -type f -perm -u+x 2>/dev/null | head -n 1)
if [ -z "$exe" ]; then
    echo "bench_sqltext not built in $build" >&2
    exit 1
fi
exec "$exe" "$@"
