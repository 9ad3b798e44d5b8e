#!/usr/bin/env bash
# Quorvel's one entry point for developers and CI:
#   ./do run     install what is missing, build, create .env keys once, upgrade the store, serve
#   ./do check   the tree's own rules, without building: clang-format layout of every C++ file,
#                the layer order of src/ folders, platform code only in *_win32/*_posix files
#                (scripts/check.sh)
#   ./do test    install what is missing (database servers included), ./do check, build, run
#                every test
#   ./do build   build the browser bundle and the program
#   ./do bench   build and run the benchmarks
#   ./do fuzz    build the fuzz targets with clang and run each for FUZZ_SECONDS (default 60)
#   ./do package build and check quorvel_<version>_amd64.deb (into PACKAGE_DIR, default build/)
# QUORVEL_JOBS caps build and test parallelism (default: every core for the build, 8 for tests).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${QUORVEL_BUILD_DIR:-$ROOT/build}"
cd "$ROOT"

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libcpp-httplib-dev libboost1.81-dev zlib1g-dev nlohmann-json3-dev
  libkainjow-mustache-dev libsqlite3-dev libpq-dev libmariadb-dev libssl-dev libsodium-dev
  liblzma-dev libcli11-dev libfmt-dev libgtest-dev libgmock-dev
  libbenchmark-dev sqlite3)
TEST_PACKAGES=(postgresql mariadb-server mariadb-client p7zip-full python3-openpyxl
  python3-cryptography chromium procps g++-mingw-w64-x86-64 dpkg-dev lintian xvfb)
PACKAGE_PACKAGES=(dpkg-dev lintian)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# Debian's clang-format decides the layout; the same version must check and format.
CHECK_PACKAGES=(clang-format)

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ! command -v npm >/dev/null 2>&1; then
    command -v node >/dev/null 2>&1 || missing+=(nodejs)
    missing+=(npm)
  fi
  if [ ${#missing[@]} -eq 0 ]; then return 0; fi
  say "Installing missing packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_web() {
  if [ -f web/package.json ]; then
    say "Building the browser bundle"
    (cd web && { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund --loglevel=error; } && npm run --silent build)
  fi
}

build() {
  build_web
  say "Building the program"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$BUILD" --parallel "${QUORVEL_JOBS:-$(nproc)}"
}

ensure_env() {
  # Keys are made once; an existing setting (environment or .env) is never replaced.
  local envfile="$ROOT/.env"
  [ -e "$envfile" ] || (umask 077 && touch "$envfile")  # never readable by others, not even briefly
  for var in QUORVEL_SECRET_KEY QUORVEL_FERNET_KEY; do
    if [ -z "${!var:-}" ] && ! grep -qE "^[[:space:]]*(export[[:space:]]+)?$var=.+" "$envfile"; then
      local value
      if [ "$var" = QUORVEL_SECRET_KEY ]; then
        value="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
      else
        value="$(head -c 32 /dev/urandom | base64 | tr '+/' '-_')"
      fi
      printf '%s=%s\n' "$var" "$value" >>"$envfile"
      say "Created $var in .env"
    fi
  done
  chmod 600 "$envfile"
}

cmd_run() {
  install_missing "${BUILD_PACKAGES[@]}"
  build
  ensure_env
  "$BUILD/src/bin/quorvel" db upgrade
  exec "$BUILD/src/bin/quorvel" serve "$@"
}

# The Windows platform files are only compiled on Windows; a syntax check with the mingw-w64
# cross compiler keeps them from rotting on Linux.
check_windows_sources() {
  local cxx=x86_64-w64-mingw32-g++-posix failed=0 f
  command -v "$cxx" >/dev/null 2>&1 || { echo "$cxx is missing" >&2; return 1; }
  while IFS= read -r f; do
    if "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$ROOT/src" "$f"; then
      echo "ok   $f"
    else
      echo "FAIL $f"
      failed=1
    fi
  done < <(find "$ROOT/src" -name '*_win32.cpp' | sort)
  return $failed
}

cmd_package() {
  install_missing "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
  build
  local deb
  deb="$("$ROOT/packaging/build-deb.sh" "$BUILD" "${PACKAGE_DIR:-$BUILD}")"
  say "Checking $deb"
  lintian --fail-on error "$deb"
  echo "$deb"
}

# The servers pick random free ports; another program can take one between the check and the
# server's bind, so a failed start is tried again from scratch on new ports.
start_servers() {
  local dir=$1 try
  for try in 1 2 3; do
    tests/servers.sh start "$dir" && return 0
    tests/servers.sh stop "$dir" >/dev/null 2>&1 || true
    rm -rf "$dir"
    [ "$try" -lt 3 ] && say "Starting the test servers again (attempt $((try + 1)))"
  done
  return 1
}

cmd_check() {
  install_missing "${CHECK_PACKAGES[@]}"
  say "Checking the layout (clang-format), the layer order of src/ and the platform files"
  scripts/check.sh
}

cmd_test() {
  install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${CHECK_PACKAGES[@]}"
  # Fail fast: a tree that breaks its own rules is not built or tested.
  if ! cmd_check; then
    say "Tests FAILED: ./do check found the problems listed above (nothing was built or run)"
    echo "Layout: run clang-format -i on the files named. Layers: a folder may include and link" \
      "only folders before it in QUORVEL_MODULES (CMakeLists.txt)."
    return 1
  fi
  build
  say "Checking the Windows sources (mingw-w64, syntax only)"
  local win_status=0
  check_windows_sources || win_status=1
  local work
  work="$(mktemp -d /tmp/quorvel-test.XXXXXX)"
  chmod 755 "$work"
  local status=0
  if [ -x tests/servers.sh ]; then
    say "Starting throw-away PostgreSQL and MariaDB servers"
    if start_servers "$work/servers"; then
      # shellcheck disable=SC1091
      source "$work/servers/env"
    else
      echo "Could not start the test database servers" >&2
      status=1
    fi
  fi
  if [ $status -eq 0 ]; then
    say "Running unit and integration tests"
    (cd "$BUILD" && ctest --output-on-failure --timeout 600 -j "${QUORVEL_JOBS:-$(( $(nproc) > 8 ? 8 : $(nproc) ))}") \
      2>&1 | tee "$work/ctest.log" || status=1
    if [ -x tests/e2e/run.sh ]; then
      say "Running browser tests"
      tests/e2e/run.sh "$BUILD" 2>&1 | tee "$work/e2e.log" || status=1
    fi
  fi
  if [ -x tests/servers.sh ] && [ -d "$work/servers" ]; then
    tests/servers.sh stop "$work/servers" || true
  fi
  # One closing line with the counts of both runners.
  local total failed e2e_pass e2e_fail
  total=$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2/p' "$work/ctest.log" 2>/dev/null | tail -1)
  failed=$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/p' "$work/ctest.log" 2>/dev/null | tail -1)
  e2e_pass=$(sed -nE 's/^[^ ]+ pass ([0-9]+)$/\1/p' "$work/e2e.log" 2>/dev/null | tail -1)
  e2e_fail=$(sed -nE 's/^[^ ]+ fail ([0-9]+)$/\1/p' "$work/e2e.log" 2>/dev/null | tail -1)
  total=${total:-0} failed=${failed:-0} e2e_pass=${e2e_pass:-0} e2e_fail=${e2e_fail:-0}
  rm -rf "$work"
  if [ $win_status -ne 0 ]; then
    echo "Windows sources do not compile (see the mingw-w64 check above)"
    status=1
  fi
  if [ $status -ne 0 ]; then say "Tests FAILED"; else say "All tests passed"; fi
  echo "$(( total - failed + e2e_pass )) passed, $(( failed + e2e_fail )) failed"
  return $status
}

cmd_bench() {
  install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  build
  local work
  work="$(mktemp -d /tmp/quorvel-bench.XXXXXX)"
  chmod 755 "$work"
  if [ -x tests/servers.sh ] && start_servers "$work/servers"; then
    # shellcheck disable=SC1091
    source "$work/servers/env"
  fi
  local status=0
  for exe in "$BUILD"/bench/*/bench_*; do
    [ -x "$exe" ] || continue
    say "Benchmark $(basename "$exe")"
    "$exe" || status=1
  done
  for script in bench/*/run.sh; do
    [ -x "$script" ] || continue
    say "Benchmark $script"
    "$script" "$BUILD" || status=1
  done
  [ -d "$work/servers" ] && tests/servers.sh stop "$work/servers" || true
  rm -rf "$work"
  return $status
}

cmd_fuzz() {
  install_missing "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
  local fbuild="$ROOT/build-fuzz"
  cmake -S "$ROOT" -B "$fbuild" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUORVEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$fbuild" --parallel "$(nproc)"
  local seconds="${FUZZ_SECONDS:-60}" status=0
  # Executables named fuzz_*_seeds write starting inputs for their module's fuzz targets.
  for gen in $(find "$fbuild/tests/fuzz" -type f -name 'fuzz_*_seeds' -perm -u+x | sort); do
    local mod
    mod="$(basename "$(dirname "$gen")")"
    mkdir -p "$fbuild/seeds/$mod"
    "$gen" "$fbuild/seeds/$mod" >/dev/null || status=1
  done
  for exe in $(find "$fbuild/tests/fuzz" -type f -name 'fuzz_*' ! -name '*_seeds' -perm -u+x | sort); do
    local name mod corpus dirs=()
    name="$(basename "$exe")"
    mod="$(basename "$(dirname "$exe")")"
    corpus="$fbuild/corpus/$name"
    mkdir -p "$corpus"
    dirs+=("$corpus")
    [ -d "$ROOT/tests/fuzz/$mod/corpus" ] && dirs+=("$ROOT/tests/fuzz/$mod/corpus")
    [ -d "$fbuild/seeds/$mod" ] && dirs+=("$fbuild/seeds/$mod")
    say "Fuzzing $name for ${seconds}s"
    "$exe" -max_total_time="$seconds" -print_final_stats=1 "${dirs[@]}" || status=1
  done
  return $status
}

case "${1:-}" in
  run) shift; cmd_run "$@" ;;
  check) shift; cmd_check "$@" ;;
  test) shift; cmd_test "$@" ;;
  build) shift; install_missing "${BUILD_PACKAGES[@]}"; build ;;
  bench) shift; cmd_bench "$@" ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  package) shift; cmd_package "$@" ;;
  *) echo "usage: ./do run|check|test|build|bench|fuzz|package" >&2; exit 2 ;;
esac
