#!/usr/bin/env bash
# The main job: builds the plugin and shows it doing its real job on the
# local default, with no cloud account. The local Data API emulator on
# PostgreSQL plays Redshift; the host simulator starts the plugin as the
# dashboards host does and prints what a user of the host would see.
#
#   ./scripts/run.sh                 the whole tour (health, queries, the
#                                    asynchronous flow, cancellation, the
#                                    editor's resource routes, metrics)
#   ./scripts/run.sh query --query '{"rawSql":"select 1","format":1}'
#                                    one host-simulator command against the
#                                    emulator (any vt-hostsim command)
#
# VT_SETTINGS=FILE uses another data source settings file (see README: a
# real AWS account) instead of the emulator's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vantrel-ccache}
# Paths relative to the checkout, so that another clone reuses the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# The release preset (CMakePresets.json) builds into build/release. A build
# directory that cannot take the preset is configured afresh.
cmake --preset release >/dev/null 2>&1 || { rm -rf build/release/CMakeCache.txt build/release/CMakeFiles; cmake --preset release >/dev/null; }
cmake --build --preset release -j "$JOBS" --target vantrel-redshift-datasource vt-hostsim redshift-data-emulator

plugin=build/release/src/main/vantrel-redshift-datasource
hostsim=build/release/tools/hostsim/vt-hostsim

settings=${VT_SETTINGS:-}
if [ -z "$settings" ]; then
  # The emulator (PostgreSQL behind it) keeps running for further calls.
  eval "$(bash scripts/emulator.sh start 2>/dev/null)"
  settings=$VT_EMULATOR_STATE_DIR/datasource.json
  # The data source as the host would send it: access keys (kept in the
  # state folder, mode 0600), the emulator as the AWS endpoint.
  (umask 077; cat > "$settings" <<JSON
{"id": 1, "uid": "redshift-demo", "name": "Redshift (local emulator)", "lastUpdatedMS": 1704067200000,
 "jsonData": {"authType": "keys", "region": "$AWS_REGION", "endpoint": "$VT_EMULATOR_ENDPOINT",
              "clusterIdentifier": "$VT_EMULATOR_CLUSTER", "database": "$VT_EMULATOR_DATABASE",
              "dbUser": "awsuser"},
 "secureJsonData": {"accessKey": "$AWS_ACCESS_KEY_ID", "secretKey": "$AWS_SECRET_ACCESS_KEY"}}
JSON
  )
fi

# With arguments: one host-simulator command against the plugin.
if [ $# -gt 0 ]; then
  exec "$hostsim" --plugin "$plugin" --settings "$settings" --quiet "$@"
fi

# One SQL query on the emulator's PostgreSQL (Unix socket in its state
# folder; as root, as the server's OS user, from / since that user may not
# enter the checkout's directory).
pg_query() {
  local bin user
  bin=$(ls -d /usr/lib/postgresql/*/bin | head -1)
  user=$(stat -c %U "$VT_EMULATOR_STATE_DIR/run")
  local cmd=("$bin/psql" -X -q -tA -h "$VT_EMULATOR_STATE_DIR/run" -p 5432 -U postgres -d dev -c "$1")
  if [ "$(id -u)" = 0 ] && [ "$user" != root ]; then (cd / && runuser -u "$user" -- "${cmd[@]}"); else "${cmd[@]}"; fi
}

session=$(mktemp)
trap 'rm -f "$session"' EXIT
# The demo metrics hold one point a minute on 2024-01-01 (UTC).
from=1704067200000  # 00:00
to=1704070800000    # 01:00
cat > "$session" <<EOF_SESSION
title Health check
health
metrics --diff

title Time series: CPU per host in 10-minute buckets (\$__timeGroup, \$__timeFilter; long to wide, one field per host)
query --ref cpu --from $from --to $to --query '{"rawSql":"SELECT \$__timeGroup(time, 10m), host, avg(value) AS cpu FROM metrics WHERE \$__timeFilter(time) AND metric = \u0027cpu\u0027 GROUP BY 1, 2 ORDER BY 1, 2","format":"timeseries"}'

title Table: one column of every Redshift type, and a row of NULLs
query --ref types --query '{"rawSql":"SELECT * FROM all_types","format":"table"}'

title Asynchronous query: start, poll, fetch
async --ref agg --poll-ms 250 --query '{"rawSql":"SELECT host, metric, count(*) AS points, avg(value) AS mean FROM metrics, (SELECT pg_sleep(1)) AS pause GROUP BY 1, 2 ORDER BY 1, 2 LIMIT 6","format":"table"}'

title Two viewers open the same panel at once: one statement runs on Redshift, both get the answer
viewers --count 2 --ref panel --query '{"rawSql":"SELECT host, count(*) AS points FROM metrics, (SELECT pg_sleep(1)) AS pause GROUP BY 1 ORDER BY 1","format":"table"}'
metrics --diff --match plugins_sql_query_joins_total

title A long asynchronous query cancelled through /cancel
async --ref long --poll-ms 250 --cancel-after-ms 800 --query '{"rawSql":"SELECT pg_sleep(60)","format":"table"}'

title A long synchronous query whose request the host cancels after 1.5 s: the statement is cancelled on Redshift
query --ref slow --cancel-after-ms 1500 --expect cancelled --query '{"rawSql":"SELECT pg_sleep(60)","format":"table"}'

title Query errors stay in their own response
query --ref bad --query '{"rawSql":"SELECT * FROM no_such_table","format":"table"}'

title Resource routes of the query editor
resource --path databases --method POST --body '{}'
resource --path schemas --method POST --body '{}'
resource --path tables --method POST --body '{"schema":"public"}'
resource --path columns --method POST --body '{"schema":"public","table":"metrics"}'
resource --path secrets
resource --path clusters
resource --path workgroups
resource --path regions
resource --path externalId

title Prometheus metrics that moved during this session
metrics --diff
EOF_SESSION
"$hostsim" --plugin "$plugin" --settings "$settings" --quiet session "$session" || true
# Two host replicas share one statement through Redis.
if [ -z "${VT_SETTINGS:-}" ]; then bash scripts/replicas.sh "$plugin" "$hostsim" "$settings" || true; fi

if [ -z "${VT_SETTINGS:-}" ]; then
  # A panel waits on the Data API's server until its statement ends: its
  # Data API calls, as the emulator counted them.
  emulator_calls() {
    node -e 'fetch(process.argv[1], {method: process.argv[2]}).then((r) => r.text()).then((t) => console.log(t))' \
      "$VT_EMULATOR_ENDPOINT/__admin/calls" "$1"
  }
  echo
  echo "== A 1.5 s panel, answered the moment its statement ends"
  emulator_calls DELETE >/dev/null
  "$hostsim" --plugin "$plugin" --settings "$settings" --quiet query --ref wait \
    --query '{"rawSql":"SELECT count(*) AS points FROM metrics, (SELECT pg_sleep(1.5)) AS pause","format":"table"}' || true
  echo "Data API calls for it: $(emulator_calls GET)"
  running=$(pg_query "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' AND pid <> pg_backend_pid()" || echo "?")
  echo
  echo "Statements of the cancelled queries still running in PostgreSQL: $running"
  echo "The emulator keeps running; stop it with: scripts/emulator.sh stop"
fi
