#!/usr/bin/env bash
# A bounded loopback soak of ovra-sidecar (not part of CI): CONNS client loops
# (default 64) send mixed requests through the sidecar - small GETs, 1 MiB
# uploads, slow answers - for SOAK_SECONDS (default 600) while the
# development node flips the login and rotates the certificate. Every few
# seconds it samples the sidecar's open descriptors, threads and resident
# memory. At the end: request outcomes by status, and whether the process
# survived with flat descriptors, threads and memory.
# Usage: bench/sidecar_soak.sh   (BUILD_DIR defaults to build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${SOAK_SECONDS:-600}
conns=${CONNS:-64}
build=${BUILD_DIR:-build/release}
sidecar=$build/tailnet-sidecar/ovra-sidecar
devnode=$build/test-doubles/devnode/ovra-devnode
backend=$build/tailnet-sidecar/ovra-demo-backend

work=$(mktemp -d /tmp/ovra-soak.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
await() {
  local end=$(( $(date +%s) + 60 ))
  until grep -qE "$2" "$1" 2>/dev/null; do
    (( $(date +%s) < end )) || { echo "timed out waiting for /$2/ in $1" >&2; return 1; }
    sleep 0.05
  done
}

"$backend" >"$work/backend.out" &
pids+=($!)
await "$work/backend.out" '^listening '
port=$(head -1 "$work/backend.out" | cut -d' ' -f2)
OVRA_TAILSCALED=$devnode OVRA_TAILSCALE_SECRET=soak-secret \
  "$sidecar" -state-dir "$work/state" -hostname soak -backend "http://127.0.0.1:$port" >"$work/events" &
sp=$!
pids+=("$sp")
await "$work/events" '"needs-login"'
daemon=$(pgrep -P "$sp" -f ovra-devnode | head -1)
sock=$(tr '\0' '\n' <"/proc/$daemon/cmdline" | sed -n 's/^--socket=//p')
ctl() { curl -sS --max-time 10 --unix-socket "$sock.control" -X POST -d "${2:-{\}}" "http://devnode/control/$1" >/dev/null || true; }
ctl https '{"enabled": true}'
ctl complete-login
await "$work/events" '"running"'
name=soak.devnet.ts.net
ip=$(grep -m1 '"running"' "$work/events" | sed -n 's/.*"ips":\["\([^"]*\)".*/\1/p')
head -c 1048576 /dev/urandom >"$work/upload"
curl_base=(curl -s -o /dev/null -w '%{http_code}\n' --max-time 30 --cacert "$work/state/devnode-ca.pem" --resolve "$name:443:$ip")

sample() {
  local fds threads rss
  fds=$(ls "/proc/$sp/fd" 2>/dev/null | wc -l)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$sp/status" 2>/dev/null || echo 0)
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$sp/status" 2>/dev/null || echo 0)
  echo "$(date +%s) $fds $threads $rss" >>"$work/samples"
}

end=$(( $(date +%s) + seconds ))
client() {
  local i=0
  while (( $(date +%s) < end )); do
    case $(( i++ % 4 )) in
      0|1) "${curl_base[@]}" "https://$name/get?c=$1" ;;
      2) "${curl_base[@]}" -X POST --data-binary @"$work/upload" "https://$name/upload" ;;
      3) "${curl_base[@]}" "https://$name/slow?ms=200" ;;
    esac
  done >>"$work/codes.$1"
}
for c in $(seq 1 "$conns"); do client "$c" & pids+=($!); done

sample
while (( $(date +%s) < end )); do
  sleep 5
  kill -0 "$sp" 2>/dev/null || { echo "FAIL: the sidecar died"; tail -5 "$work/events"; exit 1; }
  sample
  case $(( $(date +%s) / 5 % 4 )) in
    0) ctl rotate-cert '{"validSeconds": 3600}' ;;
    1) ctl expire-login ;;
    2) ctl complete-login ;;
    3) ctl state '{"state": "Running"}' ;;
  esac
done
wait "${pids[@]:2}" 2>/dev/null || true
sample

echo "requests by status (000 = failed at the client):"
cat "$work"/codes.* | sort | uniq -c | sort -rn
echo "samples every 5 s (a pool of idle backend connections makes the first rise):"
for col in 2:fds 3:threads 4:rss_kib; do
  printf '  %-8s %s\n' "${col#*:}" "$(awk -v c="${col%%:*}" '{printf "%s ", $c}' "$work/samples")"
done
awk 'NR==1 {f=$2; t=$3; r=$4} {l_f=$2; l_t=$3; l_r=$4}
     END {printf "fds %d -> %d, threads %d -> %d, rss %d -> %d KiB\n", f, l_f, t, l_t, r, l_r}' "$work/samples"
kill -TERM "$sp"; status=0; wait "$sp" || status=$?
echo "sidecar exit status after SIGTERM: $status"
grep -q '"event":"error"' "$work/events" && { echo "error event:"; grep '"event":"error"' "$work/events"; }
exit 0
