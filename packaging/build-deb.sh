#!/usr/bin/env bash
# Builds quorvel_<version>_amd64.deb from a build folder with dpkg-deb:
#   packaging/build-deb.sh BUILD_DIR [OUT_DIR]
# The programs go to /usr/bin (stripped; quorvel-desktop as a link to /usr/lib/quorvel), the unit to /lib/systemd/system, the maintainer scripts
# create the quorvel user, /var/lib/quorvel and /etc/quorvel/quorvel.env. Prints the .deb path.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:?usage: build-deb.sh BUILD_DIR [OUT_DIR]}" && pwd)"
OUT="${2:-$BUILD}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

version="$(sed -nE 's/.*VERSION = "([^"]+)".*/\1/p' "$ROOT/src/core/config.h")"
[ -n "$version" ] || { echo "no VERSION in src/core/config.h" >&2; exit 1; }

stage="$(mktemp -d /tmp/quorvel-deb.XXXXXX)"
work="$(mktemp -d /tmp/quorvel-shlibs.XXXXXX)"
trap 'rm -rf "$stage" "$work"' EXIT
chmod 755 "$stage"
install -d -m 755 "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" \
    "$stage/usr/share/doc/quorvel"

programs=()
for p in quorvel quorvel-desktop quorvel-agent; do
    if [ -x "$BUILD/src/bin/$p" ]; then
        install -m 755 "$BUILD/src/bin/$p" "$stage/usr/bin/$p"
        strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/$p"
        programs+=("$stage/usr/bin/$p")
    elif [ "$p" != quorvel-agent ]; then
        echo "$BUILD/src/bin/$p is missing: build first" >&2
        exit 1
    fi
done

# The desktop program lives in a folder of its own with installed.flag beside it, so its data goes
# to the per-user folder (the program folder is found with links resolved); /usr/bin links to it.
install -d -m 755 "$stage/usr/lib/quorvel"
mv "$stage/usr/bin/quorvel-desktop" "$stage/usr/lib/quorvel/quorvel-desktop"
ln -s ../lib/quorvel/quorvel-desktop "$stage/usr/bin/quorvel-desktop"
install -m 644 /dev/null "$stage/usr/lib/quorvel/installed.flag"

install -m 644 "$ROOT/packaging/quorvel.service" "$stage/lib/systemd/system/quorvel.service"
install -m 644 "$ROOT/packaging/debian/copyright" "$stage/usr/share/doc/quorvel/copyright"
install -m 644 "$ROOT/README.md" "$stage/usr/share/doc/quorvel/README.md"
when="$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)"
{
    printf 'quorvel (%s) unstable; urgency=medium\n\n' "$version"
    printf '  * Release %s.\n\n' "$version"
    printf ' -- Quorvel developers <packages@quorvel.org>  %s\n' "$(LC_ALL=C date -u -R -d "@$when")"
} | gzip -9n >"$stage/usr/share/doc/quorvel/changelog.gz"
chmod 644 "$stage/usr/share/doc/quorvel/changelog.gz"

# Library dependencies of the programs, as dpkg-shlibdeps finds them.
mkdir -p "$work/debian"
printf 'Source: quorvel\n\nPackage: quorvel\nArchitecture: amd64\n' >"$work/debian/control"
depends="$(cd "$work" && dpkg-shlibdeps -O --warnings=0 "${programs[@]/#/-e}" |
    sed -nE 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
sed -e "s|@VERSION@|$version|" -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" \
    "$ROOT/packaging/debian/control.in" >"$stage/DEBIAN/control"
for s in postinst prerm postrm; do
    install -m 755 "$ROOT/packaging/debian/$s" "$stage/DEBIAN/$s"
done

deb="$OUT/quorvel_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz -z6 --build "$stage" "$deb" >/dev/null
echo "$deb"
