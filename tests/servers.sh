#!/bin/bash
# Throw-away PostgreSQL and MariaDB servers for the integration tests.
#
#   tests/servers.sh start DIR   initialise and start both servers under DIR on free loopback
#                                ports, each with a superuser login that has a random password,
#                                and write DIR/env with the QUORVEL_TEST_* variables
#   tests/servers.sh stop DIR    stop exactly the servers that `start DIR` started (pid files)
#
# As root the servers run as the postgres and mysql system users. Data is kept unsafe on purpose
# (no fsync): it lives only as long as one test run.
set -euo pipefail

PG_BIN=${QUORVEL_PG_SERVER_BIN:-/usr/lib/postgresql/15/bin}
SUPER=quorvel_super

die() { echo "servers.sh: $*" >&2; exit 1; }

# A loopback port nothing listens on (bash's /dev/tcp connects when something does).
free_port() {
    local port i
    for i in $(seq 1 200); do
        port=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    die "no free loopback port found"
}

random_password() {
    # Letters and digits only, plus one quote and one backslash would make shell quoting of the
    # env file fragile; tests that need odd passwords create their own logins.
    head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n'
}

# Runs a command as the given system user when we are root, else as ourselves.
as_user() {
    local user=$1
    shift
    if [ "$(id -u)" = 0 ]; then
        runuser -u "$user" -- "$@"
    else
        "$@"
    fi
}

start_pg() {
    local dir=$1 port=$2 pass=$3
    local data=$dir/pg/data sock=$dir/pg/sock
    mkdir -p "$dir/pg" "$sock"
    printf '%s\n' "$pass" >"$dir/pg/pwfile"
    if [ "$(id -u)" = 0 ]; then chown -R postgres:postgres "$dir/pg"; fi
    as_user postgres "$PG_BIN/initdb" -D "$data" -U "$SUPER" --pwfile="$dir/pg/pwfile" \
        --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync \
        >"$dir/pg/initdb.log" 2>&1 || { cat "$dir/pg/initdb.log" >&2; die "initdb failed"; }
    rm -f "$dir/pg/pwfile"
    as_user postgres "$PG_BIN/pg_ctl" -D "$data" -l "$dir/pg/server.log" -w -t 60 \
        -o "-p $port -k $sock -c listen_addresses=127.0.0.1 -c fsync=off \
            -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
        start >/dev/null || { cat "$dir/pg/server.log" >&2; die "PostgreSQL did not start"; }
}

start_my() {
    local dir=$1 port=$2 pass=$3
    local data=$dir/my/data sock=$dir/my/sock/mysqld.sock
    mkdir -p "$dir/my/data" "$dir/my/sock"
    if [ "$(id -u)" = 0 ]; then chown -R mysql:mysql "$dir/my"; fi
    local user_opt=()
    if [ "$(id -u)" = 0 ]; then user_opt=(--user=mysql); fi
    mariadb-install-db --no-defaults --datadir="$data" "${user_opt[@]}" \
        --auth-root-authentication-method=socket --skip-test-db \
        >"$dir/my/install.log" 2>&1 || { cat "$dir/my/install.log" >&2; die "mariadb-install-db failed"; }
    # mariadbd drops to the mysql user itself when started as root.
    mariadbd --no-defaults --datadir="$data" "${user_opt[@]}" --port="$port" \
        --bind-address=127.0.0.1 --socket="$sock" --pid-file="$dir/my/mariadbd.pid" \
        --log-error="$dir/my/server.log" --skip-name-resolve --innodb-buffer-pool-size=64M \
        --innodb-flush-log-at-trx-commit=0 --innodb-log-file-size=16M --max-connections=200 \
        --skip-log-bin </dev/null >/dev/null 2>&1 &
    local i
    for i in $(seq 1 300); do
        if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then break; fi
        if ! kill -0 $! 2>/dev/null; then cat "$dir/my/server.log" >&2; die "MariaDB exited"; fi
        sleep 0.1
    done
    mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 ||
        { cat "$dir/my/server.log" >&2; die "MariaDB did not start"; }
    mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE USER '$SUPER'@'%' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON *.* TO '$SUPER'@'%' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start|stop DIR"

case "$cmd" in
start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [ -e "$dir/pg" ] || [ -e "$dir/my" ]; then die "$dir already holds test servers"; fi
    # The server users must be able to reach their folders below DIR.
    chmod 755 "$dir"
    if [ "$(id -u)" = 0 ]; then
        for u in postgres mysql; do
            runuser -u "$u" -- test -x "$dir" ||
                die "$dir is not reachable for the $u user (a parent folder is private)"
        done
    fi
    # Unix socket paths are limited to about 100 bytes.
    if [ ${#dir} -gt 60 ]; then die "$dir is too long for the servers' socket paths"; fi
    [ -x "$PG_BIN/initdb" ] || die "no PostgreSQL server programs in $PG_BIN"
    command -v mariadbd >/dev/null || die "mariadbd not found"
    pg_port=$(free_port)
    my_port=$(free_port)
    while [ "$my_port" = "$pg_port" ]; do my_port=$(free_port); done
    pg_pass=$(random_password)
    my_pass=$(random_password)
    # Both servers initialise at the same time; each writes its own log under DIR.
    ( start_pg "$dir" "$pg_port" "$pg_pass" ) & pg_job=$!
    ( start_my "$dir" "$my_port" "$my_pass" ) & my_job=$!
    ok=1
    wait $pg_job || ok=0
    wait $my_job || ok=0
    if [ $ok = 0 ]; then
        "$0" stop "$dir" || true
        die "could not start the test servers"
    fi
    umask 077
    cat >"$dir/env" <<ENV
export QUORVEL_TEST_PG_HOST=127.0.0.1 QUORVEL_TEST_PG_PORT=$pg_port QUORVEL_TEST_PG_USER=$SUPER QUORVEL_TEST_PG_PASSWORD=$pg_pass
export QUORVEL_TEST_MY_HOST=127.0.0.1 QUORVEL_TEST_MY_PORT=$my_port QUORVEL_TEST_MY_USER=$SUPER QUORVEL_TEST_MY_PASSWORD=$my_pass
ENV
    echo "PostgreSQL on 127.0.0.1:$pg_port, MariaDB on 127.0.0.1:$my_port ($dir/env)"
    ;;
stop)
    [ -d "$dir" ] || exit 0
    dir=$(cd "$dir" && pwd)
    pids=()
    if [ -f "$dir/pg/data/postmaster.pid" ]; then
        pid=$(head -n 1 "$dir/pg/data/postmaster.pid")
        # SIGINT is PostgreSQL's fast shutdown.
        if [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null; then pids+=("$pid"); fi
    fi
    if [ -f "$dir/my/mariadbd.pid" ]; then
        pid=$(cat "$dir/my/mariadbd.pid")
        if [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; then pids+=("$pid"); fi
    fi
    for pid in "${pids[@]}"; do
        for i in $(seq 1 300); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
    ;;
*)
    die "usage: $0 start|stop DIR"
    ;;
esac
