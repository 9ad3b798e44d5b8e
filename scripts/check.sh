#!/usr/bin/env bash
# The tree's own rules, checked without building (run by `./do check` and first thing by
# `./do test`):
#   format  every C++ file under src/, tests/ and bench/ is laid out as .clang-format says, i.e.
#           `clang-format -i FILE` would change nothing;
#   layers  a folder of src/ uses only folders before it in the layer list: the QUORVEL_MODULES
#           list of the root CMakeLists.txt, then bin. Both its quoted #includes ("store/db.h")
#           and the quorvel_<folder> libraries its CMakeLists.txt links are checked;
#   platform  no #if on the platform (_WIN32, __linux__, __APPLE__) in src/ outside the files
#           named *_win32.cpp / *_posix.cpp, which sit behind one platform-neutral header.
# Every finding is printed as FILE:LINE: what is wrong. Exit status 1 when anything was found.
# Usage: scripts/check.sh [format|layers|platform]... (all three when none is named)
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT" || exit 2

cxx_files() {
    find src tests bench -type d -name node_modules -prune -o -type f \
        \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print | sort
}

check_format() {
    if ! command -v clang-format >/dev/null 2>&1; then
        echo "clang-format is not installed (./do check installs it)" >&2
        return 1
    fi
    local report
    # --dry-run --Werror prints "FILE:LINE:COL: error: code should be clang-formatted" for every
    # place that differs, with the line and a caret; only the first line of each is kept.
    report="$(cxx_files | xargs clang-format --dry-run --Werror 2>&1 |
        sed -nE 's/^(.*):([0-9]+):[0-9]+: (error|warning): code should be clang-formatted.*/\1:\2/p' |
        sort -t: -k1,1 -k2,2n -u)"
    if [ -z "$report" ]; then
        echo "format: ok ($(cxx_files | wc -l) files, $(clang-format --version | head -1))"
        return 0
    fi
    printf '%s\n' "$report" | sed 's/$/: differs from .clang-format/'
    local files
    files="$(printf '%s\n' "$report" | cut -d: -f1 | sort -u)"
    echo "format: $(printf '%s\n' "$files" | wc -l) file(s) differ from .clang-format; fix with"
    printf '%s\n' "$files" | sed 's/^/  clang-format -i /'
    return 1
}

check_layers() {
    local modules
    modules="$(sed -nE 's/^[[:space:]]*set\(QUORVEL_MODULES[[:space:]]+([^)]*)\).*/\1/p' CMakeLists.txt) bin"
    if [ "$modules" = " bin" ]; then
        echo "CMakeLists.txt:1: no set(QUORVEL_MODULES ...) line to read the layer list from"
        return 1
    fi
    local failed=0 dir
    for dir in src/*/; do
        dir="${dir%/}"
        case " $modules " in
            *" ${dir#src/} "*) ;;
            *)
                echo "$dir: not in the layer list; add it to QUORVEL_MODULES in CMakeLists.txt"
                failed=1
                ;;
        esac
    done
    # One awk pass over every source and CMakeLists.txt of src/: FILENAME tells the folder.
    local files
    files="$(find src -mindepth 2 -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' \
        -o -name '*.hpp' -o -name CMakeLists.txt \) | sort)"
    [ -n "$files" ] || return $failed
    # shellcheck disable=SC2086
    awk -v modules="$modules" '
        BEGIN {
            n = split(modules, list, " ")
            for (i = 1; i <= n; i++) rank[list[i]] = i
        }
        function folder_of(name,    best, m) {
            # quorvel_views_sql belongs to views: the longest folder name that starts the name.
            best = ""
            for (m in rank)
                if ((name == m || index(name, m "_") == 1) && length(m) > length(best)) best = m
            return best
        }
        function allowed(mod,    i, out) {
            out = ""
            for (i = 1; i < rank[mod]; i++) out = out (out == "" ? "" : " ") list[i]
            return out == "" ? "nothing of src/" : out
        }
        function report(what, used) {
            printf "%s:%d: %s: %s comes after %s in the layer list; %s may use only: %s\n",
                FILENAME, FNR, what, used, mod, mod, allowed(mod)
            bad = 1
        }
        FNR == 1 {
            split(FILENAME, parts, "/")
            mod = parts[2]
            cmake = FILENAME ~ /CMakeLists\.txt$/
        }
        !(mod in rank) { next }
        !cmake && /^[[:space:]]*#[[:space:]]*include[[:space:]]*"/ {
            target = $0
            sub(/^[^"]*"/, "", target)
            sub(/".*$/, "", target)
            sub(/^(\.\.\/)+/, "", target)
            if (index(target, "/") == 0) next
            used = substr(target, 1, index(target, "/") - 1)
            if ((used in rank) && rank[used] > rank[mod]) report("#include \"" target "\"", used)
            next
        }
        cmake {
            line = $0
            sub(/#.*/, "", line)
            while (match(line, /quorvel_[a-z0-9_]+/)) {
                name = substr(line, RSTART + 8, RLENGTH - 8)
                line = substr(line, RSTART + RLENGTH)
                used = folder_of(name)
                if (used != "" && rank[used] > rank[mod]) report("links quorvel_" name, used)
            }
        }
        END { exit bad }
    ' $files || failed=1
    if [ $failed -eq 0 ]; then
        echo "layers: ok ($(echo "$modules" | tr -s ' ' | sed 's/ / < /g'))"
    else
        echo "layers: folders use folders that come after them (see above)"
    fi
    return $failed
}

check_platform() {
    local found
    found="$(find src -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) \
        ! -name '*_win32.cpp' ! -name '*_posix.cpp' -print0 | sort -z |
        xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif).*(_WIN32|_WIN64|__linux__|__APPLE__|__unix__)' |
        cut -d: -f1,2)"
    if [ -z "$found" ]; then
        echo "platform: ok (platform code only in *_win32.cpp / *_posix.cpp)"
        return 0
    fi
    printf '%s\n' "$found" | sed 's/$/: platform #if outside *_win32.cpp \/ *_posix.cpp; move the code there/'
    return 1
}

status=0
[ $# -gt 0 ] || set -- format layers platform
for what in "$@"; do
    case "$what" in
        format) check_format || status=1 ;;
        layers) check_layers || status=1 ;;
        platform) check_platform || status=1 ;;
        *) echo "usage: scripts/check.sh [format|layers|platform]..." >&2; exit 2 ;;
    esac
done
exit $status
