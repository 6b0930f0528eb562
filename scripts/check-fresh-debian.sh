#!/usr/bin/env bash
# Checks that the README's two commands pass on a minimal Debian 12 that has
# nothing but the checkout. Builds a root with debootstrap (variant minbase,
# plus ca-certificates), clones this checkout's committed HEAD into
# /root/project inside it, and runs as root in a chroot:
#
#   cd /root/project && ./scripts/run.sh && ./scripts/test.sh
#
# Uncommitted changes are not part of the check. It needs root, takes as
# long as a whole test run from an empty build, and is not part of the test
# command. The root stays in DIR afterwards (nothing mounted in it) for a
# look inside or a second run with VT_FRESH_REUSE=1.
#
#   scripts/check-fresh-debian.sh [DIR]      DIR defaults to /var/tmp/deb12
#
# Environment:
#   VT_FRESH_REUSE=1    keep DIR's system (the packages an earlier run
#                       installed) and only clone the checkout anew
#   VT_FRESH_MIRROR     Debian mirror for debootstrap (default: the one apt
#                       uses on this machine)
#   VT_FRESH_COMMANDS   what to run in /root/project instead of the two
#                       commands, e.g. 'bash scripts/setup.sh'
#   JOBS                passed on to the scripts
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd)
dir=${1:-/var/tmp/deb12}
commands=${VT_FRESH_COMMANDS:-./scripts/run.sh && ./scripts/test.sh}

log() { echo "check-fresh-debian: $*" >&2; }
[ "$(id -u)" = 0 ] || { log "run as root (debootstrap and chroot need it)"; exit 1; }
case $dir in /*) ;; *) log "DIR must be an absolute path"; exit 1 ;; esac
[ "$dir" != / ] || { log "DIR must not be /"; exit 1; }

mounted() { findmnt -rn -o TARGET | grep -q "^$dir\(/\|$\)"; }

# Stops what the commands left running in the root (the emulator and its
# PostgreSQL keep running after run.sh), then unmounts.
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [ -d "$dir/root/project" ] && [ -d "$dir/proc/self" ]; then
    chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      bash -c 'cd /root/project && bash scripts/emulator.sh stop' >/dev/null 2>&1 || true
  fi
  local p left=()
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$dir" ] && left+=("${p#/proc/}")
  done
  if [ ${#left[@]} -gt 0 ]; then
    log "stopping processes left in the root: ${left[*]}"
    kill -TERM "${left[@]}" 2>/dev/null || true
    sleep 2
  fi
  local m
  for m in dev sys proc; do
    if findmnt -rn "$dir/$m" >/dev/null; then umount -R "$dir/$m" || umount -R -l "$dir/$m"; fi
  done
}

if mounted; then log "something is mounted under $dir; unmount it first"; exit 1; fi

if [ "${VT_FRESH_REUSE:-}" != 1 ] || [ ! -f "$dir/etc/debian_version" ]; then
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  fi
  mirror=${VT_FRESH_MIRROR:-}
  if [ -z "$mirror" ]; then
    mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
      grep -E '^(deb |URIs:)' | grep -oE 'https?://[^ ]+/debian/?( |$)' | tr -d ' ' | head -1 || true)
  fi
  mirror=${mirror:-http://deb.debian.org/debian}
  log "making a minimal Debian 12 in $dir from $mirror"
  rm -rf "$dir"
  debootstrap --variant=minbase --include=ca-certificates bookworm "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 ||
    { tail -20 "$dir.debootstrap.log" >&2; exit 1; }
  rm -f "$dir.debootstrap.log"
fi

# The network of this machine: its name servers, and the certificate
# authorities it adds to Debian's (a proxy that inspects TLS).
cp /etc/resolv.conf "$dir/etc/resolv.conf"
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$dir/usr/local/share/ca-certificates/"
  chroot "$dir" update-ca-certificates >/dev/null 2>&1
fi

rm -rf "$dir/root/project"
git clone -q "$checkout" "$dir/root/project"
log "checking $(git -C "$dir/root/project" log -1 --format='%h %s' | cut -c1-80)"

trap cleanup EXIT
mount -t proc proc "$dir/proc"
mount --rbind /sys "$dir/sys" && mount --make-rslave "$dir/sys"
mount --rbind /dev "$dir/dev" && mount --make-rslave "$dir/dev"

env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LANG=C.UTF-8)
for v in JOBS http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  if [ -n "${!v:-}" ]; then env+=("$v=${!v}"); fi
done
log "running: $commands"
status=0
SECONDS=0
chroot "$dir" /usr/bin/env -i "${env[@]}" bash -c "cd /root/project && $commands" || status=$?
if [ $status = 0 ]; then
  log "passed in ${SECONDS} s"
else
  log "FAILED (exit status $status) after ${SECONDS} s"
fi
exit $status
