#!/usr/bin/env bash
# Start-up of ovra-sidecar with a saved login: time from process start to the
# "running" event, next to the development node's own start (spawn to its
# LocalAPI answering), so the sidecar's share shows. Target: the sidecar adds
# under 300 ms beyond the node's own start.
# Usage: bench/sidecar_startup.sh [runs]   (BUILD_DIR defaults to build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-15}
build=${BUILD_DIR:-build/release}
sidecar=$build/tailnet-sidecar/ovra-sidecar
devnode=$build/test-doubles/devnode/ovra-devnode
backend=$build/tailnet-sidecar/ovra-demo-backend

work=$(mktemp -d /tmp/ovra-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
await() {  # file pattern [timeout-s]
  local end=$(( $(date +%s) + ${3:-30} ))
  until grep -qE "$2" "$1" 2>/dev/null; do
    (( $(date +%s) < end )) || { echo "timed out waiting for /$2/ in $1" >&2; cat "$1" >&2; return 1; }
    sleep 0.002
  done
}
median_p90() { sort -n | awk '{a[NR]=$1} END {printf "median %d ms, p90 %d ms (n=%d)", a[int((NR+1)/2)], a[int(NR*0.9+0.5)], NR}'; }

"$backend" >"$work/backend.out" &
pids+=($!)
await "$work/backend.out" '^listening '
port=$(cut -d' ' -f2 "$work/backend.out")
export OVRA_TAILSCALED=$devnode OVRA_TAILSCALE_SECRET=bench-secret

# A saved login with HTTPS enabled.
"$sidecar" -state-dir "$work/state" -hostname bench -backend "http://127.0.0.1:$port" >"$work/first" &
first=$!
await "$work/first" '"needs-login"'
daemon=$(pgrep -P "$first" -f ovra-devnode | head -1)
sock=$(tr '\0' '\n' <"/proc/$daemon/cmdline" | sed -n 's/^--socket=//p')
curl -sS --unix-socket "$sock.control" -X POST -d '{"enabled": true}' http://devnode/control/https >/dev/null
curl -sS --unix-socket "$sock.control" -X POST -d '{}' http://devnode/control/complete-login >/dev/null
await "$work/first" '"running"'
kill -TERM "$first"; wait "$first" || true

: >"$work/sidecar.ms"; : >"$work/node.ms"
for i in $(seq 1 "$runs"); do
  t0=$(now_ms)
  "$sidecar" -state-dir "$work/state" -hostname bench -backend "http://127.0.0.1:$port" >"$work/run$i" &
  p=$!
  await "$work/run$i" '"running"'
  echo $(( $(now_ms) - t0 )) >>"$work/sidecar.ms"
  kill -TERM "$p"; wait "$p" || true

  # The node's own start: spawn to a LocalAPI status answer.
  mkdir -p "$work/n$i"; s="$work/n$i/d.sock"
  t0=$(now_ms)
  "$devnode" --statedir="$work/state" --socket="$s" >/dev/null 2>&1 &
  d=$!
  until curl -sf --unix-socket "$s" -H 'Host: local-tailscaled.sock' \
      http://local-tailscaled.sock/localapi/v0/status >/dev/null 2>&1; do sleep 0.002; done
  echo $(( $(now_ms) - t0 )) >>"$work/node.ms"
  kill -TERM "$d"; wait "$d" || true
done

echo "sidecar start to \"running\" (saved login): $(median_p90 <"$work/sidecar.ms")"
echo "development node start to LocalAPI answer:  $(median_p90 <"$work/node.ms")"
s=$(sort -n "$work/sidecar.ms" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
n=$(sort -n "$work/node.ms" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "sidecar's share beyond the node's start (medians): $(( s - n )) ms (target < 300 ms)"
