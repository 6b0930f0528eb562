#!/usr/bin/env bash
# Installs the plugin as an operator would and runs the installed copy:
#   1. `cmake --install` into a clean prefix: the plugin folder holds the
#      manifest and the executable, the manifest agrees with the executable's
#      build information, and the standalone mode finds the manifest there;
#   2. the Debian package: its dependencies resolve on this machine, and its
#      files, unpacked into a clean root, form the same plugin folder;
#   3. each installed executable is started by the host simulator:
#      handshake, health check and one query against the local emulator.
#
# Usage: install_test.sh BUILD_DIR HOSTSIM   (the emulator runs already:
# the CTest fixture "emulator", VT_STATE_DIR names its state folder)
set -euo pipefail
build=$(cd "$1" && pwd)
hostsim=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
id=vantrel-redshift-datasource

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "install_test: FAIL: $*" >&2; exit 1; }

json_member() {  # file member
  python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); [v:=v[k] for k in sys.argv[2].split(".")]; print(str(v).lower() if isinstance(v,bool) else v)' "$1" "$2"
}

eval "$(bash "$root/scripts/emulator.sh" env)"
settings=$tmp/datasource.json
(umask 077; cat > "$settings" <<JSON
{"id": 7, "uid": "installed", "name": "Redshift (installed plugin)", "lastUpdatedMS": 1704067200000,
 "jsonData": {"authType": "keys", "region": "$AWS_REGION", "endpoint": "$VT_EMULATOR_ENDPOINT",
              "clusterIdentifier": "$VT_EMULATOR_CLUSTER", "database": "$VT_EMULATOR_DATABASE",
              "dbUser": "awsuser"},
 "secureJsonData": {"accessKey": "$AWS_ACCESS_KEY_ID", "secretKey": "$AWS_SECRET_ACCESS_KEY"}}
JSON
)

# Checks one installed plugin folder and serves a health check and a query
# from its executable.
check_folder() {  # dir what
  local dir=$1 what=$2
  local manifest=$dir/plugin.json
  [ -f "$manifest" ] || fail "$what: no plugin.json in $dir"
  [ "$(json_member "$manifest" id)" = "$id" ] || fail "$what: manifest id"
  [ "$(json_member "$manifest" type)" = datasource ] || fail "$what: manifest type"
  [ "$(json_member "$manifest" backend)" = true ] || fail "$what: manifest backend flag"
  [ "$(json_member "$manifest" alerting)" = true ] || fail "$what: manifest alerting flag"
  local exe
  exe=$dir/$(json_member "$manifest" executable)
  [ -x "$exe" ] || fail "$what: the executable the manifest names is not in $dir"
  local version
  version=$("$exe" -version)
  [ "$version" = "$(json_member "$manifest" info.version)" ] ||
    fail "$what: -version prints $version, the manifest says $(json_member "$manifest" info.version)"
  "$exe" -buildinfo | grep -q "\"pluginID\":\"$id\"" || fail "$what: build information names another plugin"

  local out
  out=$("$hostsim" --plugin "$exe" --settings "$settings" health) || fail "$what: health check: $out"
  grep -q "health: OK: Data source is working" <<<"$out" || fail "$what: health check answered: $out"
  out=$("$hostsim" --plugin "$exe" --settings "$settings" query --ref A \
          --query '{"rawSql":"SELECT 40 + 2 AS answer","format":"table"}') || fail "$what: query: $out"
  grep -q "42" <<<"$out" || fail "$what: query answered: $out"
  echo "install_test: $what: manifest, handshake, health check and query OK ($exe, version $version)"
}

# 1. cmake --install into a clean prefix.
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" --component plugin >/dev/null
[ "$(cd "$prefix" && find . -type f | LC_ALL=C sort | tr '\n' ' ')" = "./$id/plugin.json ./$id/$id " ] ||
  fail "unexpected files in the installed tree: $(cd "$prefix" && find . -type f)"
check_folder "$prefix/$id" "cmake --install"

# The standalone developer mode, started from the install prefix, finds the
# manifest in the installed layout and announces its address there.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$prefix" && VT_PLUGIN_GRPC_ADDRESS_VANTREL_REDSHIFT_DATASOURCE=127.0.0.1:$port \
   exec "$prefix/$id/$id" -standalone >"$tmp/standalone.log" 2>&1) &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$prefix/$id/standalone.txt" ] && break
  sleep 0.1
done
[ "$(cat "$prefix/$id/standalone.txt" 2>/dev/null)" = "127.0.0.1:$port" ] ||
  fail "standalone mode did not announce itself in the installed folder: $(cat "$tmp/standalone.log")"
kill "${pids[-1]}" 2>/dev/null || true
wait "${pids[-1]}" 2>/dev/null || true
echo "install_test: standalone mode found the installed manifest"

# 2. The Debian package.
(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) ||
  fail "cpack: $(cat "$tmp/cpack.log")"
deb=$(ls "$tmp"/pkg/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgrpc++ libprotobuf libcurl4 libssl3; do
  grep -q "$lib" <<<"$depends" || fail "the package does not depend on $lib: $depends"
done
apt-get install -s "$deb" >"$tmp/apt.log" 2>&1 || fail "apt-get cannot install the package: $(cat "$tmp/apt.log")"
dpkg-deb -x "$deb" "$tmp/root"
check_folder "$tmp/root/var/lib/vantrel/plugins/$id" "Debian package $(basename "$deb")"
echo "install_test: package depends on: $depends"
