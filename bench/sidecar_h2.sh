#!/usr/bin/env bash
# HTTP/2 proxying: the sidecar's server and proxy (ovra-bench-proxy, HTTP/2 by
# ALPN) against nginx as an HTTP/2 TLS reverse proxy, same backend, same run,
# each proxy pinned to the same one core, rounds interleaved. h2load at
# -c 1 -m 100, -c 16 -m 10 and -c 64 -m 1: requests/s, p99 latency, failed
# requests and the proxy's CPU time per request (its user and system time
# over the best round); system calls and malloc calls per request, each in a
# 3-second round of its own at every level (under strace -c, and counted by a
# perf uprobe on the C library, left in place for the next run; they slow
# the round: compare the counts, not the rate); then the memory one idle
# HTTP/2 connection costs each proxy.
#
# Builds the release targets it needs; installs h2load (nghttp2-client) and
# nginx-light from Debian when they are missing. Not part of CI.
#
# Environment: DURATION seconds per round (10), ROUNDS (2), BODY_BYTES of the
# fixed answer (100), IDLE connections for the memory figure (500), BUILD_DIR
# (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
BODY_BYTES=${BODY_BYTES:-100}
IDLE=${IDLE:-500}
LEVELS=("1 100" "16 10" "64 1")

source bench/common.sh
bench_require h2load=nghttp2-client /usr/sbin/nginx=nginx-light

bench_workdir
bench_start_backend_and_sidecar 1

# nginx: one worker, HTTP/2 with the same stream limit, upstream keep-alive,
# the headers the sidecar sets.
nport=$(free_port)
bench_nginx_conf nginx 1 "$nport" "$bport" "http2" "http2_max_concurrent_streams 100;"
"${proxy_cpu[@]}" /usr/sbin/nginx -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nport"
# This nginx's worker, not another benchmark's.
nginx_worker() { pgrep -P "$nginx_pid" | head -1; }
pid_of() { if [[ $1 == sidecar ]]; then echo "$sidecar_pid"; else nginx_worker; fi; }
# User and system clock ticks a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
succeeded() { awk '/^requests:/{for(i=1;i<=NF;i++) if($(i+1)=="succeeded,") print $i}' <<<"$1"; }
per_request() { awk -v c="${1:-0}" -v n="${2:-0}" 'BEGIN{ printf "%.1f", (n > 0 ? c / n : 0) }'; }

declare -A url=([sidecar]="https://127.0.0.1:$sport/" [nginx]="https://127.0.0.1:$nport/")
order=(sidecar nginx)
for name in "${order[@]}"; do
  proto=$(curl -sk --http2 -o /dev/null -w '%{http_version} %{http_code}' "${url[$name]}")
  [[ $proto == "2 200" ]] || { echo "$name does not answer 200 over HTTP/2 ($proto)" >&2; exit 1; }
done

# Memory of idle HTTP/2 connections, measured first on fresh processes: IDLE
# connections that sent the preface and their SETTINGS, then wait; the
# proxy's resident set before and after. Measured 1 s after the last one
# opened and again at 6 s: the sidecar keeps a connection's TLS record buffers
# until a sweep finds it idle (every 2 s), so the second figure is what
# connections that stay idle cost.
rss_kib() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }
idle_cost() {  # PORT PID: KiB per connection
  local before early after
  before=$(rss_kib "$2")
  python3 - "$1" "$IDLE" "$work/idle.ready" <<'PY' &
import socket, ssl, sys, time
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
conns = []
for _ in range(n):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="127.0.0.1")  # an address: no SNI, as h2load sends none
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
    conns.append(s)
time.sleep(1)
open(ready, "w").close()
time.sleep(5)
open(ready + ".late", "w").close()
time.sleep(2)
PY
  local holder=$!
  for _ in $(seq 600); do [[ -e $work/idle.ready ]] && break; sleep 0.05; done
  early=$(rss_kib "$2")
  for _ in $(seq 600); do [[ -e $work/idle.ready.late ]] && break; sleep 0.05; done
  after=$(rss_kib "$2")
  wait "$holder" || true
  rm -f "$work/idle.ready" "$work/idle.ready.late"
  awk -v e="$early" -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN{printf "%.1f/%.1f", (e-b)/n, (a-b)/n}'
}
declare -A idle=([sidecar]="$(idle_cost "$sport" "$sidecar_pid")" [nginx]="$(idle_cost "$nport" "$(nginx_worker)")")

declare -A rps p50 p90 p99 failed cpu
for round in $(seq "$ROUNDS"); do
  for level in "${LEVELS[@]}"; do
    read -r c m <<<"$level"
    for name in "${order[@]}"; do
      t=$((threads < c ? threads : c))
      pid=$(pid_of "$name")
      ticks=$(cpu_ticks "$pid")
      res=$("${load_cpu[@]}" h2load -t"$t" -c"$c" -m"$m" -D"$DURATION" --warm-up-time=1 \
        --log-file="$work/h2load.log" "${url[$name]}" 2>&1)
      ticks=$(($(cpu_ticks "$pid") - ticks))
      r=$(awk '/^finished in/{print $4}' <<<"$res")
      f=$(awk '/^requests:/{for(i=1;i<=NF;i++) if($(i+1)=="failed,") print $i}' <<<"$res")
      # The latency distribution's median, 90th and 99th percentile.
      read -r l50 l90 l99 < <(awk -F'\t' '{print $3}' "$work/h2load.log" | sort -n |
        awk 'function at(q,  i){ i=int(NR*q); if (i<1) i=1; return NR ? sprintf("%.2f", a[i]/1000) : "-" }
             {a[NR]=$1} END{ print at(0.5), at(0.9), at(0.99) }')
      key="$name/$c/$m"
      # Best round of each: the spread between rounds is the machine's, not ours.
      if [[ -z ${rps[$key]:-} ]] || awk -v a="$r" -v b="${rps[$key]}" 'BEGIN{exit !(a>b)}'; then
        rps[$key]=$r
        p50[$key]=$l50
        p90[$key]=$l90
        p99[$key]=$l99
        # Over the whole round, warm-up included, as the ticks are.
        cpu[$key]=$(per_request "$(awk -v t="$ticks" -v hz="$hz" 'BEGIN{print t * 1e6 / hz}')" "$(succeeded "$res")")
      fi
      failed[$key]=$(( ${failed[$key]:-0} + ${f:-0} ))
    done
  done
done

# traced NAME C M COMMAND...: a 3-second round at C x M against NAME while
# COMMAND, given -p NAME's process, watches it (stopped with SIGINT after);
# prints the requests the round completed.
traced() {
  local name=$1 c=$2 m=$3 tracer res
  shift 3
  "$@" -p "$(pid_of "$name")" 2>/dev/null &
  tracer=$!
  sleep 0.5
  res=$("${load_cpu[@]}" h2load -t"$((threads < c ? threads : c))" -c"$c" -m"$m" -D3 "${url[$name]}" 2>&1)
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  succeeded "$res"
}
declare -A sys allocs
libc=$(ldconfig -p | awk '/libc\.so\.6 .*x86-64/{print $NF; exit}')
probe=0
if perf probe -l 2>/dev/null | grep -q 'probe_libc:malloc' || perf probe -q -x "$libc" -a malloc >/dev/null 2>&1; then
  probe=1
fi
for level in "${LEVELS[@]}"; do
  read -r c m <<<"$level"
  for name in "${order[@]}"; do
    key="$name/$c/$m"
    n=$(traced "$name" "$c" "$m" strace -c -f -o "$work/strace.out")
    sys[$key]=$(per_request "$(awk '$NF=="total"{print $4}' "$work/strace.out")" "$n")
    allocs[$key]="-"
    if ((probe)); then
      n=$(traced "$name" "$c" "$m" perf stat -x, -e probe_libc:malloc -o "$work/allocs.out")
      allocs[$key]=$(per_request "$(awk -F, '/probe_libc:malloc/{print $1}' "$work/allocs.out")" "$n")
    fi
  done
done

printf '\nHTTP/2 over TLS proxying of a %s-byte answer, %ss rounds x %s (best), proxies on one core, %s core(s)\n' \
  "$BODY_BYTES" "$DURATION" "$ROUNDS" "$cores"
printf '%-8s %12s %12s %8s %8s %8s %8s %11s %8s %11s %16s\n' target "conns x str" "requests/s" "p50 ms" "p90 ms" \
  "p99 ms" failed \
  "CPU us/req" "sys/req" "allocs/req" "idle KiB/conn 1s/6s"
for name in "${order[@]}"; do
  for level in "${LEVELS[@]}"; do
    read -r c m <<<"$level"
    key="$name/$c/$m"
    printf '%-8s %12s %12s %8s %8s %8s %8s %11s %8s %11s %16s\n' "$name" "$c x $m" "${rps[$key]}" "${p50[$key]}" \
      "${p90[$key]}" "${p99[$key]}" "${failed[$key]}" "${cpu[$key]}" "${sys[$key]}" "${allocs[$key]}" "${idle[$name]}"
  done
done
for level in "${LEVELS[@]}"; do
  read -r c m <<<"$level"
  awk -v s="${rps[sidecar/$c/$m]}" -v n="${rps[nginx/$c/$m]}" -v c="$c" -v m="$m" \
    'BEGIN{ printf "-c %s -m %s: sidecar/nginx %.2f (target >= 1.00)\n", c, m, s/n }'
done
echo "(who-is answered in-process; idle memory is the resident-set growth over $IDLE idle HTTP/2 connections, 1 s and 6 s after they opened;"
echo " sys/req and allocs/req (malloc calls) counted in separate 3-second rounds under strace and a perf uprobe)"
