#!/usr/bin/env bash
# A throw-away MariaDB server for the EHR database tests.
#
#   eval "$(scripts/mariadb-test-server.sh start)"   # starts it, exports ELVO_TEST_MYSQL_ENV
#   scripts/mariadb-test-server.sh stop              # shuts it down and removes its data
#   scripts/mariadb-test-server.sh status            # exit 0 when it answers
#
# `start` initialises a fresh data folder under a temp folder, runs `mariadbd` as the current user
# on a free loopback TCP port (plus a socket in the same folder), waits until it answers, and
# creates the test user (random password) and the database `elvo_test` with the EHR tables
# `preference` and `program`. The user may create and drop any database named `elvo_test...`, so
# each test can work in a database of its own.
#
# The connection facts go to an env file (KEY=VALUE lines: ELVO_TEST_MYSQL_HOST, _PORT, _USER,
# _PASSWORD, _DATABASE, _NOPW_USER (a second user without a password, same rights), _SOCKET,
# _DIR). Its path is printed on standard output as `export ELVO_TEST_MYSQL_ENV=...`, and the same
# file is also copied to build/mariadb-test.env in the repository, which the tests read when
# ELVO_TEST_MYSQL_ENV is not set. Everything else the script says goes to standard error. `start`
# on a server that already answers only prints the export line again.
#
# Environment: ELVO_MARIADB_PORT picks the TCP port (default: a free one from 33060 up);
# TMPDIR decides where the data folder goes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
pointer="$repo/build/mariadb-test.env"

log() { echo "mariadb-test-server: $*" >&2; }

env_file() {
  if [ -n "${ELVO_TEST_MYSQL_ENV:-}" ] && [ -f "$ELVO_TEST_MYSQL_ENV" ]; then
    echo "$ELVO_TEST_MYSQL_ENV"
  elif [ -f "$pointer" ]; then
    echo "$pointer"
  fi
}

# Reads the env file into shell variables (values are plain words: no quoting needed).
load_env() {
  local file=$1 key value
  while IFS='=' read -r key value; do
    case "$key" in ELVO_TEST_MYSQL_*) printf -v "$key" '%s' "$value" ;; esac
  done <"$file"
}

answers() {
  local socket=$1
  mariadb-admin --no-defaults --socket="$socket" --user=root --connect-timeout=2 ping >/dev/null 2>&1
}

port_free() {
  local port=$1
  ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

start() {
  local existing
  existing=$(env_file)
  if [ -n "$existing" ]; then
    load_env "$existing"
    if [ -n "${ELVO_TEST_MYSQL_SOCKET:-}" ] && answers "$ELVO_TEST_MYSQL_SOCKET"; then
      log "already running on 127.0.0.1:$ELVO_TEST_MYSQL_PORT"
      echo "export ELVO_TEST_MYSQL_ENV=$existing"
      return 0
    fi
  fi

  command -v mariadbd >/dev/null 2>&1 || PATH="$PATH:/usr/sbin"
  command -v mariadbd >/dev/null 2>&1 || { log "mariadbd not found (install mariadb-server)"; exit 1; }

  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/elvo-mariadb.XXXXXX")
  mkdir -p "$dir/data" "$dir/tmp"
  local user_args=()
  if [ "$(id -u)" -eq 0 ]; then user_args=(--user=root); fi

  if ! mariadb-install-db --no-defaults --datadir="$dir/data" "${user_args[@]}" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1; then
    log "mariadb-install-db failed:"; cat "$dir/install.log" >&2; rm -rf "$dir"; exit 1
  fi

  local socket="$dir/mysqld.sock" port="${ELVO_MARIADB_PORT:-}" tries=0
  while :; do
    if [ -z "${ELVO_MARIADB_PORT:-}" ]; then
      port=$((33060 + RANDOM % 2000))
      port_free "$port" || continue
    fi
    # setsid keeps the server out of the caller's process group, so it outlives this script.
    setsid mariadbd --no-defaults "${user_args[@]}" \
      --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$socket" --pid-file="$dir/mysqld.pid" \
      --log-error="$dir/error.log" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --skip-log-bin --innodb-buffer-pool-size=16M --innodb-log-file-size=8M \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      </dev/null >/dev/null 2>&1 &
    local pid=$!
    local up=0
    for _ in $(seq 150); do
      if answers "$socket"; then up=1; break; fi
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      sleep 0.2
    done
    if ((up)); then break; fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    tries=$((tries + 1))
    if ((tries >= 5)) || [ -n "${ELVO_MARIADB_PORT:-}" ]; then
      log "mariadbd did not start:"; tail -20 "$dir/error.log" >&2 || true; rm -rf "$dir"; exit 1
    fi
  done

  local password
  password="Elvo-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  mariadb --no-defaults --socket="$socket" --user=root <<SQL
CREATE USER 'elvo_test'@'%' IDENTIFIED BY '$password';
CREATE USER 'elvo_test'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON \`elvo\\_test%\`.* TO 'elvo_test'@'%';
GRANT ALL PRIVILEGES ON \`elvo\\_test%\`.* TO 'elvo_test'@'localhost';
CREATE USER 'elvo_test_nopw'@'%';
CREATE USER 'elvo_test_nopw'@'localhost';
GRANT ALL PRIVILEGES ON \`elvo\\_test%\`.* TO 'elvo_test_nopw'@'%';
GRANT ALL PRIVILEGES ON \`elvo\\_test%\`.* TO 'elvo_test_nopw'@'localhost';
CREATE DATABASE elvo_test;
CREATE TABLE elvo_test.preference (
  PrefNum BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  PrefName VARCHAR(255) NULL,
  ValueString TEXT NULL
);
CREATE TABLE elvo_test.program (
  ProgramNum BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ProgName VARCHAR(100) NULL,
  Enabled TINYINT NULL
);
FLUSH PRIVILEGES;
SQL

  local file="$dir/connection.env"
  cat >"$file" <<EOF
ELVO_TEST_MYSQL_HOST=127.0.0.1
ELVO_TEST_MYSQL_PORT=$port
ELVO_TEST_MYSQL_USER=elvo_test
ELVO_TEST_MYSQL_PASSWORD=$password
ELVO_TEST_MYSQL_DATABASE=elvo_test
ELVO_TEST_MYSQL_NOPW_USER=elvo_test_nopw
ELVO_TEST_MYSQL_SOCKET=$socket
ELVO_TEST_MYSQL_DIR=$dir
EOF
  chmod 600 "$file"
  mkdir -p "$(dirname "$pointer")"
  cp "$file" "$pointer"
  chmod 600 "$pointer"
  log "running on 127.0.0.1:$port (data in $dir)"
  echo "export ELVO_TEST_MYSQL_ENV=$file"
}

stop() {
  local file
  file=$(env_file)
  if [ -z "$file" ]; then log "not running"; return 0; fi
  load_env "$file"
  local dir="${ELVO_TEST_MYSQL_DIR:-}"
  if [ -n "$dir" ] && [ -f "$dir/mysqld.pid" ]; then
    local pid
    pid=$(cat "$dir/mysqld.pid")
    mariadb-admin --no-defaults --socket="$ELVO_TEST_MYSQL_SOCKET" --user=root shutdown >/dev/null 2>&1 ||
      kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  case "$dir" in */elvo-mariadb.*) rm -rf "$dir" ;; esac
  # Forget the pointer only when it names this server.
  if [ -f "$pointer" ] && grep -qx "ELVO_TEST_MYSQL_DIR=$dir" "$pointer"; then rm -f "$pointer"; fi
  log "stopped"
}

status() {
  local file
  file=$(env_file)
  [ -n "$file" ] || exit 1
  load_env "$file"
  answers "$ELVO_TEST_MYSQL_SOCKET"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
