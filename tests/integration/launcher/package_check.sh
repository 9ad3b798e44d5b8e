#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it: control fields, contents and
# owners, the systemd unit (systemd-analyze verify and its hardening), lintian without errors,
# and the maintainer scripts run by dpkg into a throw-away root (--force-script-chrootless) with
# recording stand-ins for adduser, getent, chown and the systemd helpers: the quorvel user, the
# instance folder and the settings file with keys, kept unchanged on upgrade and on removal.
#   package_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC="$1"
BUILD="$2"
work="$(mktemp -d /tmp/quorvel-pkgcheck.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fails=0
check() {  # check DESCRIPTION COMMAND...
    local what="$1"
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=$((fails + 1)); fi
}

deb="$("$SRC/packaging/build-deb.sh" "$BUILD" "$work/out")"
check "package name" test "$(basename "$deb")" = "quorvel_$(sed -nE 's/.*VERSION = "([^"]+)".*/\1/p' "$SRC/src/core/config.h")_amd64.deb"
field() { dpkg-deb -f "$deb" "$1"; }
check "architecture amd64" test "$(field Architecture)" = amd64
check "client programs recommended" grep -q 'postgresql-client, mariadb-client' <<<"$(field Recommends)"
check "depends on adduser and libpq" grep -qE 'libpq5.*adduser|adduser.*libpq5' <<<"$(field Depends)"

listing="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/quorvel ./usr/lib/quorvel/quorvel-desktop ./usr/lib/quorvel/installed.flag \
    "./usr/bin/quorvel-desktop -> ../lib/quorvel/quorvel-desktop" ./lib/systemd/system/quorvel.service \
    ./usr/share/doc/quorvel/copyright ./usr/share/doc/quorvel/changelog.gz; do
    check "contains $f" grep -qE " $f\$" <<<"$listing"
done
check "every file owned by root" test -z "$(grep -v ' root/root ' <<<"$listing" || true)"
check "no settings file shipped (made at install)" test -z "$(grep '/etc/' <<<"$listing" || true)"

# The unit: accepted by systemd-analyze against the package's own files, with its hardening.
tree="$work/tree"
dpkg-deb -x "$deb" "$tree"
unit="$tree/lib/systemd/system/quorvel.service"
cp -an /lib/systemd/system/. "$tree/lib/systemd/system/"
verify_out="$(systemd-analyze verify --man=no --root="$tree" /lib/systemd/system/quorvel.service 2>&1 || echo "exit status $?")"
check "systemd-analyze verify accepts the unit" test -z "$verify_out"
[ -z "$verify_out" ] || echo "$verify_out"
for line in User=quorvel NoNewPrivileges=yes ProtectSystem=strict ReadWritePaths=/var/lib/quorvel \
    PrivateTmp=yes "ExecStartPre=/usr/bin/quorvel db upgrade" "ExecStart=/usr/bin/quorvel serve" \
    EnvironmentFile=/etc/quorvel/quorvel.env Environment=QUORVEL_INSTANCE_DIR=/var/lib/quorvel; do
    check "unit has $line" grep -qxF "$line" "$unit"
done

if command -v lintian >/dev/null; then
    lint="$(lintian --fail-on error "$deb" 2>/dev/null || echo "exit status $?")"
    check "lintian reports no errors" test -z "$(grep -E '^E: |exit status' <<<"$lint" || true)"
    [ -z "$lint" ] || echo "$lint"
else
    check "lintian installed" false
fi

# Maintainer scripts in a throw-away root. The stand-ins record their calls; getent knows the
# user once adduser has run.
root="$work/root"
fake="$work/fakebin"
calls="$work/calls"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$fake"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available" "$calls"
for tool in adduser chown deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$calls" >"$fake/$tool"
done
printf '#!/bin/sh\ngrep -q "^adduser .* quorvel$" "%s"\n' "$calls" >"$fake/getent"
# A new installation: the service was never enabled before.
printf '#!/bin/sh\necho "deb-systemd-helper $*" >>"%s"\ncase "$*" in *was-enabled*) exit 1 ;; esac\n' "$calls" >"$fake/deb-systemd-helper"
chmod 755 "$fake"/*
install_pkg() {
    PATH="$fake:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends \
        --force-not-root --log=/dev/null "$@" >/dev/null 2>"$work/dpkg.err" || { cat "$work/dpkg.err"; return 1; }
}
check "installs into a throw-away root" install_pkg -i "$deb"
check "programs installed" test -x "$root/usr/bin/quorvel" -a -x "$root/usr/bin/quorvel-desktop"
# The installed desktop program finds installed.flag beside its real file: its data goes to the
# per-user folder, nothing is written under /usr.
desktop_home="$work/desktop-home"
mkdir -p "$desktop_home/.local/share/quorvel"
touch "$desktop_home/.local/share/quorvel/stop"
check "installed desktop program starts and stops" env -i HOME="$desktop_home" PATH=/usr/bin:/bin \
    QUORVEL_HEADLESS=1 "$root/usr/bin/quorvel-desktop"
check "desktop data in the per-user folder" test -f "$desktop_home/.local/share/quorvel/keys.json"
check "no data folder beside the installed program" test ! -e "$root/usr/lib/quorvel/data" -a ! -e "$root/usr/bin/data"
quiet() { "$@" >/dev/null; }
check "installed program runs" quiet "$root/usr/bin/quorvel" db --help
check "system user created" grep -qx "adduser --system --group --home /var/lib/quorvel --no-create-home --gecos Quorvel server quorvel" "$calls"
check "instance folder made" test -d "$root/var/lib/quorvel"
check "instance folder given to quorvel" grep -qx "chown quorvel:quorvel $root/var/lib/quorvel" "$calls"
envf="$root/etc/quorvel/quorvel.env"
check "settings file made" test -f "$envf"
check "settings file mode 0640" test "$(stat -c %a "$envf")" = 640
check "settings file group quorvel" grep -qx "chown root:quorvel $envf.new" "$calls"
check "secret key generated" grep -qE '^QUORVEL_SECRET_KEY=[0-9a-f]{64}$' "$envf"
check "fernet key generated" grep -qE '^QUORVEL_FERNET_KEY=[A-Za-z0-9_-]{43}=$' "$envf"
# The installed server with the generated settings, as the unit starts it (db upgrade first).
upgrade_store() {
    (set -a && . "$envf" && QUORVEL_INSTANCE_DIR="$work/instance" "$root/usr/bin/quorvel" db upgrade >/dev/null)
}
check "installed server upgrades a store with the generated keys" upgrade_store
check "service enabled through deb-systemd-helper" grep -q "^deb-systemd-helper update-state quorvel.service" "$calls"
before="$(sha256sum "$envf")"
check "upgrade installs again" install_pkg -i "$deb"
check "settings file kept on upgrade" test "$(sha256sum "$envf")" = "$before"
check "user not made twice" test "$(grep -c '^adduser ' "$calls")" = 1
check "removes" install_pkg -r quorvel
check "programs removed" test ! -e "$root/usr/bin/quorvel"
check "purges" install_pkg -P quorvel
check "keys and data stay after purge" test "$(sha256sum "$envf")" = "$before" -a -d "$root/var/lib/quorvel"

echo "$fails failed"
[ "$fails" -eq 0 ]
