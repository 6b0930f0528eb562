#!/usr/bin/env bash
# Two host replicas, as a load-balanced dashboards host runs them: two
# plugin processes, each started by a host simulator of its own, share one
# redis-server (private, on a unix socket in the emulator's state folder,
# stopped at the end). Three viewers on each open the same panel at the same
# moment; the emulator's call counts show one statement for all six.
#
#   scripts/replicas.sh PLUGIN HOSTSIM SETTINGS
#
# REQUIRES: the emulator running, with scripts/emulator.sh's variables
# exported (scripts/run.sh calls this after its tour).
set -euo pipefail
plugin=$1 hostsim=$2 settings=$3
state=$VT_EMULATOR_STATE_DIR
sock=$state/redis.sock

redis-server --port 0 --unixsocket "$sock" --unixsocketperm 700 --save '' --appendonly no \
  --dir "$state" --logfile "$state/redis.log" &
redis=$!
trap 'kill "$redis" 2>/dev/null; wait "$redis" 2>/dev/null || true' EXIT
for _ in $(seq 200); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done

# The same data source, with the store in the host configuration.
shared=$state/datasource-replicas.json
(umask 077; sed "0,/{/s||{\"config\": {\"VT_SQL_RESULT_CACHE_REDIS_URL\": \"unix://$sock\"}, |" \
  "$settings" > "$shared")

calls() {
  python3 - "$VT_EMULATOR_ENDPOINT/__admin/calls" "$1" <<'PY'
import json, sys, urllib.request
req = urllib.request.Request(sys.argv[1], method=sys.argv[2])
print(json.load(urllib.request.urlopen(req)).get("ExecuteStatement", 0))
PY
}

panel='{"rawSql":"SELECT host, count(*) AS samples FROM metrics, (SELECT pg_sleep(2)) AS pause GROUP BY host ORDER BY host","format":"table"}'
echo
echo "== Two plugin processes (two host replicas) sharing one Redis: 3 viewers on each, one panel"
calls DELETE >/dev/null
for replica in 1 2; do
  "$hostsim" --plugin "$plugin" --settings "$shared" --quiet viewers --count 3 --query "$panel" 2>/dev/null \
    | sed "s/^/replica $replica: /" &
done
wait %2 %3 2>/dev/null || wait
echo "ExecuteStatement calls for the six viewers: $(calls GET)"
