#!/usr/bin/env bash
# A bounded loopback soak of ovra-sidecar under the sanitizers (not part of
# CI): CONNS client threads (default 16) send mixed tailnet traffic through
# the sidecar to the recording backend for SOAK_SECONDS (default 600): small
# GETs on kept-alive connections, 1 MiB downloads and uploads (by length and
# chunked), WebSocket echo through the upgrade tunnel, backend resets,
# garbage and wrong upgrades (502), forged identity headers, hostile framings,
# unknown (403) and tagged peers, aborted TLS handshakes, plain text on the
# TLS port, idle connections, slow readers, clients that go away
# mid-transfer, and the port-80 redirect. Meanwhile the development node
# rotates the certificate, loses and regains the login, repeats its state and
# fails a who-is now and then.
#
# Samples the sidecar's open descriptors, threads and resident memory every
# 5 s and prints them at the start, the middle and the end (after the load
# stops and a settle), and the outcomes by kind and status. Then SIGTERM: the
# sidecar must exit 0, which also runs the leak check.
#
# The proxy keeps idle backend connections for reuse and the node layer idle
# LocalAPI connections, both bounded; so a short warm-up runs before the
# start's figures are taken, and descriptors are compared less those pooled
# connections (their count is shown beside them).
#
# Fails (exit 1) on a sanitizer report, on the sidecar dying or exiting
# non-zero, on an "error" event, on an unexpected outcome, or when
# descriptors or threads do not come back to the start's figures.
#
# Usage: bench/sidecar_soak.sh   (BUILD_DIR defaults to build/asan; build it with
#   cmake --preset asan && cmake --build --preset asan --target ovra-sidecar ovra-devnode ovra-test-backend)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${SOAK_SECONDS:-600}
conns=${CONNS:-16}
build=${BUILD_DIR:-build/asan}
sidecar=$build/tailnet-sidecar/ovra-sidecar
devnode=$build/test-doubles/devnode/ovra-devnode
backend=$build/test-doubles/backend/ovra-test-backend
for b in "$sidecar" "$devnode" "$backend"; do
  [[ -x $b ]] || { echo "no $b (set BUILD_DIR)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/sidecar-soak.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n ${KEEP_WORK:-} ]]; then echo "work dir kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
source bench/soak/common.sh
await() {
  local end=$(( $(date +%s) + 60 ))
  until grep -qE "$2" "$1" 2>/dev/null; do
    (( $(date +%s) < end )) || { echo "FAIL: timed out waiting for /$2/ in $1" >&2; return 1; }
    sleep 0.05
  done
}

# Every program here is a sanitizer build; each report lands in the work dir
# as sanitizer.<pid>, whichever program wrote it.
san="log_path=$work/sanitizer:detect_leaks=1"
export ASAN_OPTIONS=$san UBSAN_OPTIONS="$san:print_stacktrace=1"

"$backend" >"$work/backend.out" 2>"$work/backend.err" &
pids+=($!)
await "$work/backend.out" '^LISTENING '
port=$(awk '/^LISTENING /{print $2; exit}' "$work/backend.out")
OVRA_TAILSCALED=$devnode OVRA_TAILSCALE_SECRET=soak-secret \
  "$sidecar" -state-dir "$work/state" -hostname soak -backend "http://127.0.0.1:$port" >"$work/events" 2>"$work/sidecar.err" &
sp=$!
pids+=("$sp")
await "$work/events" '"needs-login"'
daemon=$(pgrep -P "$sp" -f ovra-devnode | head -1)
sock=$(tr '\0' '\n' <"/proc/$daemon/cmdline" | sed -n 's/^--socket=//p')
ctl() { curl -sS --max-time 10 --unix-socket "$sock.control" -X POST -d "${2:-{\}}" "http://devnode/control/$1" >/dev/null || true; }
ctl https '{"enabled": true}'
ctl complete-login
await "$work/events" '"running"'
ctl peers '{"ip": "127.0.0.5", "tags": ["tag:soak"]}'
name=soak.devnet.ts.net
ip=$(grep -m1 '"running"' "$work/events" | sed -n 's/.*"ips":\["\([^"]*\)".*/\1/p')

alive() {
  kill -0 "$sp" 2>/dev/null && return 0
  local status=0; wait "$sp" || status=$?
  echo "FAIL: the sidecar exited (status $status) during the soak"; tail -5 "$work/events"
  sanitizer_clean "$work/sidecar.err" "$work/backend.err" || true
  exit 1
}
# The sidecar's pooled connections: to the backend (TCP) and to the node's
# LocalAPI socket (counted at the daemon's end; the bus watch is one of them).
pooled() {
  local tcp unix
  tcp=$(ss -Htn state established "( dport = :$port )" 2>/dev/null | wc -l)
  unix=$(ss -Hxp 2>/dev/null | grep "pid=$daemon," | grep -c "$sock " || true)
  echo "$((tcp + unix)) ($tcp backend, $unix LocalAPI)"
}
client() {
  python3 bench/soak/sidecar_client.py "$name" "$ip" "$work/state/devnode-ca.pem" "$1" "$conns" "$2"
}

echo "ovra-sidecar $sidecar on $ip ($name), backend port $port, $conns clients for ${seconds}s"
client 5 "$work/warmup.json"
sleep 2
start=$(sample "$sp")
start_pool=$(pooled)
read -r start_fds start_threads _ <<<"$start"
fd_inventory "$sp" "$work/fds.start"
client "$seconds" "$work/counts.json" &
cp=$!
pids+=("$cp")
half=$(( $(date +%s) + seconds / 2 ))
middle=
phase=0
while kill -0 "$cp" 2>/dev/null; do
  sleep 5
  alive
  now=$(sample "$sp")
  if [[ -z $middle ]] && (( $(date +%s) >= half )); then middle=$now; middle_pool=$(pooled); fi
  case $(( phase++ % 5 )) in
    0) ctl rotate-cert '{"validSeconds": 3600}' ;;
    1) ctl expire-login ;;
    2) ctl complete-login ;;
    3) ctl state '{"state": "Running"}' ;;
    4) ctl fail '{"path": "whois", "status": 500, "body": "soak fault", "count": 2}' ;;
  esac
done
client_status=0; wait "$cp" || client_status=$?
alive
ctl fail-clear
[[ -n $middle ]] || { middle=$now; middle_pool=$(pooled); }

# Flat: descriptors less the connections to the backend, and threads, as at the start.
ok=1
settle_end=$(( $(date +%s) + 30 ))
while :; do
  end=$(sample "$sp"); end_pool=$(pooled)
  read -r f t _ <<<"$end"
  (( f - ${end_pool%% *} == start_fds - ${start_pool%% *} && t == start_threads )) && break
  (( $(date +%s) < settle_end )) || { ok=0; break; }
  sleep 1
done
fd_inventory "$sp" "$work/fds.end"

report_run "$start" "$middle" "$end" "$start_pool" "$middle_pool" "$end_pool" || ok=0
[[ $client_status == 0 ]] || ok=0
((ok)) || { echo "FAIL: outcomes unexpected, or descriptors/threads did not return to the start's figures";
  fd_growth "$work/fds.start" "$work/fds.end"; }
echo "events: $(grep -c . "$work/events") lines; by kind:"
sed -n 's/.*"event":"\([a-z]*\)".*"state":"\([a-z-]*\)".*/\1 \2/p; s/.*"event":"\(log\|error\)".*/\1/p' "$work/events" |
  sort | uniq -c | sed 's/^/  /'
echo "log lines, numbers and addresses blanked:"
sed -n 's/.*"event":"log","message":"\(.*\)"}$/\1/p' "$work/events" | sed -E 's/[0-9]+/N/g' |
  sort | uniq -c | sort -rn | head -12 | sed 's/^/  /'
if grep -q '"event":"error"' "$work/events"; then echo "FAIL: error event:"; grep '"event":"error"' "$work/events"; ok=0; fi

kill -TERM "$sp"; status=0; wait "$sp" || status=$?
echo "sidecar exit status after SIGTERM: $status"
(( status == 0 )) || ok=0
sleep 1  # the devnode child and its leak check end with the sidecar
sanitizer_clean "$work/sidecar.err" "$work/backend.err" || ok=0
((ok)) && echo "PASS: no sanitizer report, sidecar alive to the end and exited 0, descriptors and threads back to the start"
((ok))
