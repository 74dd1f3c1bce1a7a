#!/usr/bin/env bash
# The sidecar's HTTPS proxy against the usual alternatives, same backend, same
# run: (a) the backend directly (plain HTTP: it has no TLS), (b) the sidecar's
# server and proxy (ovra-bench-proxy), (c) nginx as a TLS reverse proxy, (d) a
# reverse proxy from Go's net/http/httputil doing the same header rewrite.
# Each proxy pinned to one core (the sidecar with one event loop, nginx with
# one worker, Go with GOMAXPROCS=1), each speaking TLS 1.3. Requests/s, p50/p99
# latency and failed requests of established keep-alive connections (every
# connection's first request waits a second, until all handshakes are done:
# bench/sidecar_established.lua), CPU time per request (the proxy's own user
# and system time over the round) at 1, 16 and 64 connections, system calls per request (a
# separate round counted by perf at full speed, and one under strace -c, which
# slows it: compare the counts, not the rate), allocations per request (malloc calls, counted by a perf uprobe in a
# round of their own), time to first byte of a streamed answer, and peak memory; one table.
# Then the scaling curve: the sidecar with 1, 2 and 4 event loops on as many
# cores beside nginx with worker_processes of the same count, at 64
# connections, in front of an nginx backend that is never the bottleneck.
#
# Builds the release targets it needs; installs wrk, nginx-light, golang-go
# and strace from Debian when they are missing. Not part of CI.
#
# Environment: DURATION seconds per round (10), ROUNDS (2, interleaved),
# CONCURRENCY ("1 16 64"), BODY_BYTES of the fixed answer (100), BUILD_DIR
# (build/release), SCALING ("1 2 4"; empty skips it).
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
CONCURRENCY=${CONCURRENCY:-"1 16 64"}
BODY_BYTES=${BODY_BYTES:-100}

source bench/common.sh
SCALING=${SCALING-"1 2 4"}
bench_require wrk=wrk /usr/sbin/nginx=nginx-light go=golang-go strace=strace

bench_workdir
bench_start_backend_and_sidecar 1

# --- (c) nginx, one worker, upstream keep-alive, the same headers set
nport=$(free_port)
bench_nginx_conf nginx 1 "$nport" "$bport"
"${proxy_cpu[@]}" /usr/sbin/nginx -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nport"

# --- (d) Go's httputil.ReverseProxy (Debian's Go 1.19: a Director, not Rewrite)
gport=$(free_port)
mkdir -p "$work/goproxy"
cat >"$work/goproxy/main.go" <<'GO'
package main

import (
	"log"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"strings"
)

func main() {
	listen, backend, cert, key := os.Args[1], os.Args[2], os.Args[3], os.Args[4]
	target, err := url.Parse(backend)
	if err != nil {
		log.Fatal(err)
	}
	identity := []string{"Tailscale-User-Login", "Tailscale-User-Name", "Tailscale-User-Profile-Pic", "X-Ovra-Tailscale-Secret"}
	director := func(r *http.Request) {
		r.URL.Scheme = target.Scheme
		r.URL.Host = target.Host
		r.URL.Path = strings.TrimSuffix(target.Path, "/") + "/" + strings.TrimPrefix(r.URL.Path, "/")
		for _, h := range identity {
			r.Header.Del(h)
		}
		r.Header.Set("Tailscale-User-Login", "owner@example.com")
		r.Header.Set("Tailscale-User-Name", "Dev Owner")
		r.Header.Set("Tailscale-User-Profile-Pic", "https://example.com/owner.png")
		r.Header.Set("X-Ovra-Tailscale-Secret", "bench-secret")
		r.Header.Del("X-Forwarded-For") // the proxy adds the peer's address itself
		r.Header.Set("X-Forwarded-Proto", "https")
		r.Header.Set("X-Forwarded-Host", "node.devnet.ts.net")
	}
	proxy := &httputil.ReverseProxy{Director: director}
	log.Fatal(http.ListenAndServeTLS(listen, cert, key, proxy))
}
GO
(cd "$work/goproxy" && GOCACHE="$work/gocache" GOPATH="$work/gopath" GOFLAGS=-mod=mod go mod init goproxy >/dev/null 2>&1 &&
  GOCACHE="$work/gocache" GOPATH="$work/gopath" go build -o goproxy . )
GOMAXPROCS=1 "${proxy_cpu[@]}" "$work/goproxy/goproxy" "127.0.0.1:$gport" "http://127.0.0.1:$bport" \
  "$work/cert.pem" "$work/key.pem" >"$work/go.out" 2>&1 &
go_pid=$!
pids+=("$go_pid")
wait_port "$gport"

declare -A url=(
  [direct]="http://127.0.0.1:$bport/"
  [sidecar]="https://127.0.0.1:$sport/"
  [nginx]="https://127.0.0.1:$nport/"
  [go]="https://127.0.0.1:$gport/"
)
order=(direct sidecar nginx go)

for name in "${order[@]}"; do
  out=$(curl -sk -o /dev/null -w '%{http_code}' "${url[$name]}")
  [[ $out == 200 ]] || { echo "$name does not answer 200 ($out)" >&2; exit 1; }
done

peak_kib() { awk '/^VmHWM/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# The processes that do a proxy's work: nginx's workers, else the process.
workers() { local kids; kids=$(pgrep -P "$1" | tr '\n' ' '); echo "${kids:-$1}"; }
nginx_worker() { workers "$nginx_pid" | awk '{print $1}'; }
# User plus system CPU time of processes, in clock ticks.
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
tck=$(getconf CLK_TCK)
declare -A pid_of=([direct]="-" [sidecar]="$sidecar_pid" [nginx]="$nginx_pid" [go]="$go_pid")

# established LOAD THREADS CONNECTIONS URL: a keep-alive round of DURATION
# seconds after a second's hold of every connection's first request (each
# proxy's TLS handshakes, about 1.5 ms of a core each where the system's
# OpenSSL configuration puts P-384 first, would otherwise set the p99 of every
# proxy: a burst of all connections' handshakes at once, not keep-alive
# proxying), wrk pinned by the taskset prefix in the array named LOAD. Sets
# est_n, est_rps, est_p50 and est_p99 (ms) and est_failed.
export WARMUP_MS=1000
established() {
  local -n load=$1
  local line
  line=$("${load[@]}" wrk -t"$2" -c"$3" -d"$((DURATION + WARMUP_MS / 1000))s" -s bench/sidecar_established.lua "$4" 2>&1 |
    awk '$1=="established"')
  [[ -n $line ]] || { echo "wrk gave no figures for $4" >&2; exit 1; }
  read -r _ est_n _ est_rps est_p50 est_p99 est_failed <<<"$line"
  est_p50=$(awk -v v="$est_p50" 'BEGIN{ print v / 1000 }')
  est_p99=$(awk -v v="$est_p99" 'BEGIN{ print v / 1000 }')
}

declare -A rps p50 p99 cpu failed
for round in $(seq "$ROUNDS"); do
  for c in $CONCURRENCY; do
    for name in "${order[@]}"; do
      t=$((threads < c ? threads : c))
      procs=""
      [[ ${pid_of[$name]} != - ]] && procs=$(workers "${pid_of[$name]}")
      # shellcheck disable=SC2086
      before=$( [[ -n $procs ]] && cpu_ticks $procs || echo 0)
      established load_cpu "$t" "$c" "${url[$name]}"
      # shellcheck disable=SC2086
      after=$( [[ -n $procs ]] && cpu_ticks $procs || echo 0)
      n=$est_n
      r=$est_rps
      key="$name/$c"
      failed[$key]=$(( ${failed[$key]:-0} + est_failed ))
      # Best round of each: the spread between rounds is the machine's, not ours.
      if [[ -z ${rps[$key]:-} ]] || awk -v a="$r" -v b="${rps[$key]}" 'BEGIN{exit !(a>b)}'; then
        rps[$key]=$r
        p50[$key]=$est_p50
        p99[$key]=$est_p99
        if [[ -n $procs ]]; then
          cpu[$key]=$(awk -v d=$((after - before)) -v n="$n" -v t="$tck" 'BEGIN{ printf "%.1f", d * 1e6 / t / n }')
        else
          cpu[$key]="-"
        fi
      fi
    done
  done
done

# Time to first byte of a streamed (chunked) answer, median of 21 on fresh connections.
declare -A ttfb
for name in "${order[@]}"; do
  samples=()
  for _ in $(seq 21); do
    samples+=("$(curl -sk -o /dev/null -w '%{time_starttransfer} %{time_appconnect} %{time_connect}' \
      "${url[$name]}download?bytes=1048576&chunked=1" | awk '{s=$1-($2>0?$2:$3); printf "%.3f", s*1000}')")
  done
  ttfb[$name]=$(printf '%s\n' "${samples[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')
done

# traced_round NAME COMMAND...: a 3-second round at 16 connections against
# NAME while COMMAND, given -p for each of NAME's processes, watches them
# (stopped with SIGINT after); prints the requests the round made.
traced_round() {
  local name=$1 tracer res
  shift
  # shellcheck disable=SC2046
  "$@" $(for p in $(workers "${pid_of[$name]}"); do echo -p "$p"; done) 2>/dev/null &
  tracer=$!
  sleep 0.5
  res=$("${load_cpu[@]}" wrk -t"$threads" -c16 -d3s "${url[$name]}" 2>&1)
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  awk '/requests in/{print $1}' <<<"$res"
}
per_request() { awk -v c="${1:-0}" -v n="$2" 'BEGIN{ printf "%.1f", (n > 0 ? c / n : 0) }'; }

# System calls per request: a round of its own under strace -c, which slows
# the proxy tenfold and so changes what it finds on each look (a peer's next
# request is there already); and, where perf can count the kernel's
# tracepoint, another at full speed.
declare -A sys=([direct]="-") fastsys=([direct]="-" [sidecar]="-" [nginx]="-" [go]="-")
for name in sidecar nginx go; do
  n=$(traced_round "$name" strace -c -f -o "$work/strace.$name")
  sys[$name]=$(per_request "$(awk '$NF=="total"{print $4}' "$work/strace.$name")" "$n")
done
if perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
  for name in sidecar nginx go; do
    n=$(traced_round "$name" perf stat -x, -e raw_syscalls:sys_enter -o "$work/syscalls.$name")
    fastsys[$name]=$(per_request "$(awk -F, '/raw_syscalls:sys_enter/{print $1}' "$work/syscalls.$name")" "$n")
  done
fi

# Allocations per request: calls of malloc in another round, counted by a
# uprobe on the C library (left in place for the next run).
declare -A allocs=([direct]="-" [sidecar]="-" [nginx]="-" [go]="-")
libc=$(ldconfig -p | awk '/libc\.so\.6 .*x86-64/{print $NF; exit}')
if perf probe -l 2>/dev/null | grep -q 'probe_libc:malloc' ||
  perf probe -q -x "$libc" -a malloc >/dev/null 2>&1; then
  for name in sidecar nginx go; do
    n=$(traced_round "$name" perf stat -x, -e probe_libc:malloc -o "$work/allocs.$name")
    allocs[$name]=$(per_request "$(awk -F, '/probe_libc:malloc/{print $1}' "$work/allocs.$name")" "$n")
  done
fi

declare -A mem=(
  [direct]="-"
  [sidecar]="$(( $(peak_kib "$sidecar_pid") / 1024 ))"
  [nginx]="$(( $(peak_kib "$(nginx_worker)") / 1024 ))"
  [go]="$(( $(peak_kib "$go_pid") / 1024 ))"
)

printf '\nHTTPS keep-alive proxying of a %s-byte answer, %ss rounds x %s (best), %s core(s)\n' "$BODY_BYTES" "$DURATION" "$ROUNDS" "$cores"
printf '%-8s %5s %12s %9s %9s %7s %10s %9s %9s %10s %10s %9s\n' target conns "requests/s" "p50 ms" "p99 ms" failed \
  "CPU us/req" "sys/req" "(strace)" "allocs/req" "TTFB ms" "peak MiB"
for name in "${order[@]}"; do
  for c in $CONCURRENCY; do
    printf '%-8s %5s %12s %9s %9s %7s %10s %9s %9s %10s %10s %9s\n' "$name" "$c" "${rps[$name/$c]}" "${p50[$name/$c]}" \
      "${p99[$name/$c]}" "${failed[$name/$c]}" "${cpu[$name/$c]}" "${fastsys[$name]}" "${sys[$name]}" "${allocs[$name]}" \
      "${ttfb[$name]}" "${mem[$name]}"
  done
done
echo
for c in $CONCURRENCY; do
  awk -v s="${rps[sidecar/$c]}" -v n="${rps[nginx/$c]}" -v g="${rps[go/$c]}" -v sc="${cpu[sidecar/$c]}" \
    -v nc="${cpu[nginx/$c]}" -v sp="${p99[sidecar/$c]}" -v np="${p99[nginx/$c]}" -v c="$c" 'BEGIN{
    printf "At %s connections: sidecar/nginx %.2f requests/s, p99 %s against %s ms, CPU %s against %s us/req; sidecar/go %.2f\n",
      c, s/n, sp, np, sc, nc, s/g }'
done
echo "(targets at 16 and 64 connections: sidecar/nginx >= 1.0, p99 and CPU per request no more than nginx's)"
echo "(latencies and rates of established connections; failed: socket errors and non-2xx/3xx answers over all rounds;"
echo " direct is plain HTTP: the backend has no TLS; TTFB excludes the TLS handshake; who-is answered in-process;"
echo " sys/req counted in a separate 16-connection round at full speed (perf), (strace) in one under strace -c,"
echo " allocs/req (malloc calls) in another)"

# --- Scaling: N event loops / N nginx workers on N cores, 64 connections.
[[ -n $SCALING ]] || exit 0
top=$(tr ' ' '\n' <<<"$SCALING" | sort -n | tail -1)
if ((cores < 2 * top + 2)); then
  echo "scaling needs $((2 * top + 2)) cores (proxy, backend, load); this machine has $cores" >&2
  exit 0
fi
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
sleep 0.5
pids=()
# A backend of nginx's own on cores of its own: 100 bytes from memory.
kport=$(free_port)
mkdir -p "$work/kbackend"
cat >"$work/kbackend.conf" <<CONF
worker_processes $top;
daemon off;
pid $work/kbackend.pid;
error_log $work/kbackend/error.log;
user root;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/kbackend/body;
  server { listen 127.0.0.1:$kport; keepalive_requests 1000000; location / { return 200 "$(head -c "$BODY_BYTES" /dev/zero | tr '\0' x)"; } }
}
CONF
taskset -c "$(bench_cpus_at "$top" $((2 * top - 1)))" /usr/sbin/nginx -c "$work/kbackend.conf" >/dev/null 2>&1 &
pids+=($!)
wait_port "$kport"
scale_load=(taskset -c "$(bench_cpus_at $((2 * top)) $((cores - 1)))")
scale_threads=$((cores - 2 * top < 8 ? cores - 2 * top : 8))
declare -A srps sp99 scpu
for n in $SCALING; do
  set_cpus=$(bench_cpus_at 0 $((n - 1)))
  sp=$(free_port)
  taskset -c "$set_cpus" "$sidecar_bin" 127.0.0.1 "$sp" "$work/cert.pem" "$work/key.pem" "http://127.0.0.1:$kport" "$n" \
    >/dev/null 2>"$work/scale-sidecar.err" &
  s_pid=$!
  np=$(free_port)
  bench_nginx_conf "nginx$n" "$n" "$np" "$kport"
  taskset -c "$set_cpus" /usr/sbin/nginx -c "$work/nginx$n.conf" >/dev/null 2>&1 &
  n_pid=$!
  pids+=("$s_pid" "$n_pid")
  wait_port "$sp"
  wait_port "$np"
  for round in $(seq "$ROUNDS"); do
    for name in sidecar nginx; do
      if [[ $name == sidecar ]]; then u="https://127.0.0.1:$sp/"; procs=$s_pid; else u="https://127.0.0.1:$np/"; procs=$(workers "$n_pid"); fi
      # shellcheck disable=SC2086
      before=$(cpu_ticks $procs)
      established scale_load "$scale_threads" 64 "$u"
      # shellcheck disable=SC2086
      after=$(cpu_ticks $procs)
      k="$name/$n"
      if [[ -z ${srps[$k]:-} ]] || awk -v a="$est_rps" -v b="${srps[$k]}" 'BEGIN{exit !(a>b)}'; then
        srps[$k]=$est_rps
        sp99[$k]=$est_p99
        scpu[$k]=$(awk -v d=$((after - before)) -v c="$est_n" -v t="$tck" 'BEGIN{ printf "%.1f", d * 1e6 / t / c }')
      fi
    done
  done
  kill "$s_pid" "$n_pid" 2>/dev/null || true
  sleep 0.3
done
printf '\nScaling at 64 connections (N event loops / N nginx workers on N cores; nginx backend)\n'
printf '%-8s %6s %12s %9s %10s %14s\n' target cores "requests/s" "p99 ms" "CPU us/req" "x one core"
for name in sidecar nginx; do
  for n in $SCALING; do
    printf '%-8s %6s %12s %9s %10s %14s\n' "$name" "$n" "${srps[$name/$n]}" "${sp99[$name/$n]}" "${scpu[$name/$n]}" \
      "$(awk -v a="${srps[$name/$n]}" -v b="${srps[$name/${SCALING%% *}]}" 'BEGIN{ printf "%.2f", a / b }')"
  done
done
