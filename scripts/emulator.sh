#!/usr/bin/env bash
# Starts, stops and reports the local Redshift Data API emulator and the
# PostgreSQL server behind it.
#
#   scripts/emulator.sh start    # initdb (first time), start PostgreSQL, load the
#                                # demo data, start the emulator, print endpoint + keys
#   scripts/emulator.sh stop     # stop the emulator and PostgreSQL
#   scripts/emulator.sh status
#   scripts/emulator.sh env      # print export lines for AWS clients; AWS_ENDPOINT_URL
#                                # points every AWS service at the emulator, STS
#                                # included (a data source's "endpoint" never
#                                # redirects STS)
#
# Settings (environment):
#   VT_STATE_DIR        state folder (default /var/tmp/vantrel-emulator-<uid>);
#                       holds pgdata, sockets, logs, the generated config and keys
#   VT_EMULATOR_PORT    emulator port on 127.0.0.1 (default: any free port)
#   VT_EMULATOR_BIN     emulator executable (default: built into build/release)
#   VT_EMU_ACCESS_KEY, VT_EMU_SECRET_KEY
#                       the demo access key; generated once and kept in the
#                       state folder when unset
#   VT_DEMO_ROWS        rows of the large demo table (default 200000)
#   VT_EMU_MAX_RESULT_BYTES  result bytes kept per statement (default 104857600)
#
# PostgreSQL refuses to run as root: as root the server runs as the OS user
# "postgres" (created as a system user when missing); otherwise as the
# calling user. The state folder lives outside the clone because the clone's
# parent directories may not be traversable by that user.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

STATE=${VT_STATE_DIR:-/var/tmp/vantrel-emulator-$(id -u)}
# Absolute, since PostgreSQL's tools run from another directory (as_pg).
case $STATE in /*) ;; *) STATE=$ROOT/$STATE ;; esac
PGDATA_DIR=$STATE/pgdata
SOCK_DIR=$STATE/run
PG_PORT=5432  # only names the socket file inside $SOCK_DIR; no TCP listener
CONFIG=$STATE/emulator.json
KEYS=$STATE/keys
PIDFILE=$STATE/emulator.pid
PORTFILE=$STATE/emulator.port
LOG=$STATE/emulator.log
DEMO_ROWS=${VT_DEMO_ROWS:-200000}
MAX_RESULT_BYTES=${VT_EMU_MAX_RESULT_BYTES:-104857600}
REGION=us-east-1

log() { echo "emulator.sh: $*" >&2; }

pg_bin() {
  local d
  for d in /usr/lib/postgresql/*/bin; do
    if [ -x "$d/initdb" ]; then echo "$d"; return 0; fi
  done
  return 1
}

ensure_installed() {
  if ! pg_bin >/dev/null || ! command -v node >/dev/null; then
    bash scripts/setup.sh
  fi
  PGBIN=$(pg_bin)
}

# The OS user PostgreSQL runs as, and a runner for commands as that user.
pg_user_setup() {
  if [ "$(id -u)" = 0 ]; then
    PG_OS_USER=postgres
    if ! id "$PG_OS_USER" >/dev/null 2>&1; then
      PG_OS_USER=vantrel-pg
      id "$PG_OS_USER" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$PG_OS_USER"
    fi
    # From /: that user may not enter the caller's directory (a clone under
    # /root), and PostgreSQL's tools complain when they cannot change to it.
    as_pg() { (cd / && runuser -u "$PG_OS_USER" -- "$@"); }
  else
    PG_OS_USER=$(id -un)
    as_pg() { "$@"; }
  fi
}

emulator_bin() {
  if [ -n "${VT_EMULATOR_BIN:-}" ]; then echo "$VT_EMULATOR_BIN"; return; fi
  local bin=$ROOT/build/release/tools/emulator/redshift-data-emulator
  if [ ! -x "$bin" ]; then
    log "building the emulator"
    [ -f build/release/build.ninja ] || cmake --preset release >/dev/null
    cmake --build --preset release --target redshift-data-emulator >/dev/null
  fi
  echo "$bin"
}

psql_run() {  # database, sql...
  local db=$1; shift
  as_pg "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$SOCK_DIR" -p "$PG_PORT" -U postgres -d "$db" "$@"
}

start_postgres() {
  mkdir -p "$STATE"
  chmod 755 "$STATE"
  if [ ! -f "$PGDATA_DIR/PG_VERSION" ]; then
    log "initialising PostgreSQL in $PGDATA_DIR"
    rm -rf "$PGDATA_DIR"
    mkdir -p "$PGDATA_DIR"
    chown "$PG_OS_USER" "$PGDATA_DIR"
    chmod 700 "$PGDATA_DIR"
    # Trust only on the Unix socket, whose directory only the server's user
    # (and root) may enter.
    as_pg "$PGBIN/initdb" -D "$PGDATA_DIR" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  mkdir -p "$SOCK_DIR"
  chown "$PG_OS_USER" "$SOCK_DIR"
  chmod 700 "$SOCK_DIR"
  if as_pg "$PGBIN/pg_ctl" -D "$PGDATA_DIR" status >/dev/null 2>&1; then
    return 0
  fi
  touch "$STATE/postgres.log"
  chown "$PG_OS_USER" "$STATE/postgres.log"
  as_pg "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -l "$STATE/postgres.log" -w -t 60 \
    -o "-c listen_addresses='' -k $SOCK_DIR -p $PG_PORT -c timezone=UTC -c datestyle='ISO, MDY' -c fsync=off" \
    start >/dev/null
}

load_demo() {
  for db in dev analytics; do
    if [ -z "$(psql_run postgres -tAc "SELECT 1 FROM pg_database WHERE datname = '$db'")" ]; then
      psql_run postgres -c "CREATE DATABASE $db"
    fi
  done
  if [ -n "$(psql_run dev -tAc "SELECT 1 FROM pg_tables WHERE tablename = 'demo_loaded'")" ]; then
    return 0
  fi
  log "loading the demo data set"
  psql_run dev <<SQL
BEGIN;
-- Time series: four hosts, three metrics, one point a minute for a day.
CREATE TABLE metrics (
  time timestamptz NOT NULL,
  host varchar(64) NOT NULL,
  metric varchar(64) NOT NULL,
  value double precision
);
INSERT INTO metrics
SELECT t, h, m,
       round((50 + 40 * sin(extract(epoch FROM t) / 3600.0 + hi) + mi * 10)::numeric, 3)::float8
FROM generate_series(timestamptz '2024-01-01 00:00:00+00', timestamptz '2024-01-01 23:59:00+00', interval '1 minute') AS t,
     unnest(ARRAY['web-1','web-2','db-1','cache-1']) WITH ORDINALITY AS hs(h, hi),
     unnest(ARRAY['cpu','memory','disk']) WITH ORDINALITY AS ms(m, mi);

-- One column of every supported type, with a row of NULLs.
CREATE TABLE all_types (
  c_int2 smallint, c_int4 integer, c_int8 bigint, c_float4 real, c_float8 double precision,
  c_numeric numeric(12,3), c_bool boolean, c_char char(5), c_varchar varchar(20), c_text text,
  c_date date, c_time time, c_timetz timetz, c_timestamp timestamp, c_timestamptz timestamptz,
  c_super jsonb
);
INSERT INTO all_types VALUES
  (1, 2, 3, 1.5, 2.25, 12.345, true, 'ab', 'hello', 'text value', '2024-01-02', '03:04:05', '03:04:05+00',
   '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05+00', '{"a": [1, 2], "b": "x"}'),
  (-32768, -2147483648, -9223372036854775808, -0.5, 1e300, -0.001, false, 'xyz', 'quote " and \\', '',
   '1999-12-31', '23:59:59', '23:59:59+00', '1999-12-31 23:59:59', '1999-12-31 23:59:59.5+00', '[]'),
  (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

-- Large enough to need many result pages.
CREATE TABLE big_table (
  id bigint PRIMARY KEY,
  label varchar(32) NOT NULL,
  value double precision,
  ts timestamp
);
INSERT INTO big_table
SELECT i, 'row-' || i, i * 0.5, timestamp '2024-01-01' + i * interval '1 second'
FROM generate_series(1, $DEMO_ROWS) AS i;

CREATE TABLE demo_loaded (at timestamptz DEFAULT now());
INSERT INTO demo_loaded DEFAULT VALUES;
COMMIT;
SQL
  psql_run analytics -c "CREATE TABLE IF NOT EXISTS events (id bigint, name varchar(64), at timestamptz)"
}

write_config() {
  if [ ! -f "$KEYS" ]; then
    local ak=${VT_EMU_ACCESS_KEY:-AKIA$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)}
    local sk=${VT_EMU_SECRET_KEY:-$(od -An -N20 -tx1 /dev/urandom | tr -d ' \n')}
    (umask 077; printf '%s\n%s\n' "$ak" "$sk" > "$KEYS")
  fi
  ACCESS_KEY=$(sed -n 1p "$KEYS")
  SECRET_KEY=$(sed -n 2p "$KEYS")
  (umask 077; cat > "$CONFIG" <<JSON
{
  "listen": {"host": "127.0.0.1", "port": 0},
  "region": "$REGION",
  "accountId": "123456789012",
  "postgres": {"conninfo": "host=$SOCK_DIR port=$PG_PORT user=postgres"},
  "accessKeys": [{"accessKeyId": "$ACCESS_KEY", "secretAccessKey": "$SECRET_KEY"}],
  "clusters": [{"identifier": "vantrel-demo", "databases": ["dev", "analytics"], "port": 5439}],
  "workgroups": [{"name": "vantrel-serverless", "databases": ["dev"], "port": 5439}],
  "secrets": [{"name": "vantrel-demo-redshift", "tags": {"RedshiftQueryOwner": "vantrel"},
               "secretString": {"username": "awsuser", "password": "not-used-by-the-emulator",
                                "dbClusterIdentifier": "vantrel-demo", "engine": "redshift"}}],
  "roles": [],
  "paging": {"resultPageRows": 1000, "resultPageBytes": 1048576, "listPageSize": 1000},
  "limits": {"workers": 4, "maxActiveStatements": 200, "maxResultBytes": $MAX_RESULT_BYTES}
}
JSON
  )
}

emulator_running() {
  [ -f "$PIDFILE" ] && kill -0 "$(cat "$PIDFILE")" 2>/dev/null
}

start_emulator() {
  if emulator_running; then return 0; fi
  local bin
  bin=$(emulator_bin)
  rm -f "$PORTFILE"
  local port_args=()
  if [ -n "${VT_EMULATOR_PORT:-}" ]; then port_args=(--port "$VT_EMULATOR_PORT"); fi
  nohup "$bin" --config "$CONFIG" --ready-file "$PORTFILE" "${port_args[@]}" >>"$LOG" 2>&1 &
  echo $! > "$PIDFILE"
  for _ in $(seq 1 100); do
    [ -f "$PORTFILE" ] && return 0
    if ! kill -0 "$(cat "$PIDFILE")" 2>/dev/null; then
      log "the emulator exited; see $LOG"; tail -5 "$LOG" >&2; return 1
    fi
    sleep 0.1
  done
  log "the emulator did not start within 10 s; see $LOG"
  return 1
}

print_env() {
  ACCESS_KEY=$(sed -n 1p "$KEYS")
  SECRET_KEY=$(sed -n 2p "$KEYS")
  cat <<ENV
export VT_EMULATOR_ENDPOINT=http://127.0.0.1:$(cat "$PORTFILE")
export AWS_ENDPOINT_URL=http://127.0.0.1:$(cat "$PORTFILE")
export AWS_ACCESS_KEY_ID=$ACCESS_KEY
export AWS_SECRET_ACCESS_KEY=$SECRET_KEY
export AWS_REGION=$REGION
export VT_EMULATOR_CLUSTER=vantrel-demo
export VT_EMULATOR_WORKGROUP=vantrel-serverless
export VT_EMULATOR_DATABASE=dev
export VT_EMULATOR_STATE_DIR=$STATE
ENV
}

stop_all() {
  if [ -f "$PIDFILE" ]; then
    local pid
    pid=$(cat "$PIDFILE")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$PIDFILE" "$PORTFILE"
  fi
  if [ -f "$PGDATA_DIR/PG_VERSION" ] && pg_bin >/dev/null; then
    PGBIN=$(pg_bin)
    pg_user_setup
    if as_pg "$PGBIN/pg_ctl" -D "$PGDATA_DIR" status >/dev/null 2>&1; then
      as_pg "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -m fast -w stop >/dev/null
    fi
  fi
}

case "${1:-}" in
  start)
    ensure_installed
    pg_user_setup
    start_postgres
    load_demo
    write_config
    start_emulator
    log "endpoint http://127.0.0.1:$(cat "$PORTFILE") (region $REGION, cluster vantrel-demo, workgroup vantrel-serverless, database dev)"
    log "keys and settings: eval \"\$(scripts/emulator.sh env)\"  (state in $STATE)"
    print_env
    ;;
  stop)
    stop_all
    ;;
  status)
    if emulator_running; then echo "emulator: running on http://127.0.0.1:$(cat "$PORTFILE")"; else echo "emulator: stopped"; fi
    if [ -f "$PGDATA_DIR/PG_VERSION" ] && pg_bin >/dev/null; then
      pg_user_setup
      if as_pg "$(pg_bin)/pg_ctl" -D "$PGDATA_DIR" status >/dev/null 2>&1; then echo "postgres: running"; else echo "postgres: stopped"; fi
    else
      echo "postgres: not initialised"
    fi
    ;;
  env)
    if ! emulator_running; then log "not running"; exit 1; fi
    print_env
    ;;
  *)
    echo "usage: $0 start|stop|status|env" >&2
    exit 2
    ;;
esac
