#!/usr/bin/env bash
# GET /health on Mirelo against nginx serving the same JSON body, one request
# per connection (Mirelo closes every connection), both servers pinned to the
# same single core, same run: requests/s, p50 and p99 latency, CPU time per
# request and peak memory for both, and the ratios; system calls per request
# of each (strace -c over a short run, and, where perf can count, at full
# speed); then a sustained run of Mirelo alone that samples its memory.
#
# Builds nothing: expects the release build (scripts/run.sh, or
# `cmake --preset release && cmake --build --preset release`).
# Installs nginx-light and wrk from Debian when they are missing.
#
# Environment: CONNECTIONS (64), DURATION seconds per round (10), ROUNDS (2),
# SOAK seconds of the memory run (60; 0 skips it), SYSCALL_SECONDS of the strace
# run (3; 0 skips it), MIRELO_BINARY (the release build).
set -euo pipefail
cd "$(dirname "$0")/.."

CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
SOAK=${SOAK:-60}
binary=${MIRELO_BINARY:-build/release/native/mirelo/Mirelo}
[[ -x $binary ]] || { echo "No release build at $binary" >&2; exit 1; }

source bench/common.sh
SYSCALL_SECONDS=${SYSCALL_SECONDS:-3}
bench_require wrk=wrk /usr/sbin/nginx=nginx-light strace=strace taskset=util-linux
bench_workdir

# Servers on the first core, the load generator on the others, when there are several.
if ((cores > 1)); then
  server_cpu=(taskset -c "$(bench_cpus_at 0 0)")
  load_cpu=(taskset -c "$(bench_cpus_at 1 $((cores - 1)))")
  threads=$((cores - 1 < 4 ? cores - 1 : 4))
else
  server_cpu=()
  load_cpu=()
  threads=1
fi

# --- Mirelo
token=$(openssl rand -hex 16)
MIRELO_TOKEN=$token "${server_cpu[@]}" "$binary" >"$work/mirelo.out" 2>"$work/mirelo.err" &
mirelo_pid=$!
pids+=("$mirelo_pid")
for _ in $(seq 100); do [[ -s $work/mirelo.out ]] && break; sleep 0.05; done
mirelo_port=$(awk '/^LISTENING /{print $2; exit}' "$work/mirelo.out")
[[ -n $mirelo_port ]] || { echo "Mirelo did not start: $(cat "$work/mirelo.err")" >&2; exit 1; }
body=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$mirelo_port/health")

# --- nginx with the same body, one worker (Mirelo serves on one network thread), keep-alive off
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port;
    location /health { default_type application/json; return 200 '$body'; }
  }
}
CONF
"${server_cpu[@]}" /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null && break; sleep 0.05; done

# Sum over a process and its children of what `awk PROGRAM` prints for /proc/<pid>/FILE.
sum_over_family() {
  local pid=$1 file=$2 program=$3 total=0 p
  for p in "$pid" $(pgrep -P "$pid" || true); do
    total=$((total + $(awk "$program" "/proc/$p/$file" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# Peak resident memory (kB) of a process and its children.
peak_kb() { sum_over_family "$1" status '/^VmHWM/{print $2}'; }
rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }

# Latency in ms from wrk's "50%    1.23ms" form.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}

# CPU time (user + system, in clock ticks) of a process and its children.
cpu_ticks() { sum_over_family "$1" stat '{print $14 + $15}'; }
ticks_per_second=$(getconf CLK_TCK)

# One load run against the server whose pid is $2: prints "rps p50 p99 cpu_us_per_request errors".
load() {
  local url=$1 pid=$2 out before after
  before=$(cpu_ticks "$pid")
  out=$("${load_cpu[@]}" wrk -t"$threads" -c"$CONNECTIONS" -d"${DURATION}s" --latency \
    -H "Connection: close" -H "Authorization: Bearer $token" "$url")
  after=$(cpu_ticks "$pid")
  local rps p50 p99 errors requests cpu
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  requests=$(awk '/requests in/{print $1}' <<<"$out")
  p50=$(to_ms "$(awk '$1=="50%"{print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1=="99%"{print $2}' <<<"$out")")
  cpu=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" 'BEGIN{printf "%.1f", 1e6*t/hz/n}')
  errors=$(awk '/Socket errors|Non-2xx/{print}' <<<"$out" | tr '\n' ' ')
  echo "$rps $p50 $p99 $cpu ${errors:-none}"
}

# System calls per request of the process $2 (all its threads, and nginx's
# worker), counted by strace over a short load run (strace slows the server,
# so the rate of this run means nothing).
syscalls_per_request() {
  local url=$1 pid=$2 out p attach=()
  for p in "$pid" $(pgrep -P "$pid" || true); do attach+=(-p "$p"); done
  strace -f -c -o "$work/strace.txt" "${attach[@]}" 2>/dev/null &
  local strace_pid=$!
  sleep 0.5
  out=$("${load_cpu[@]}" wrk -t"$threads" -c"$CONNECTIONS" -d"${SYSCALL_SECONDS}s" \
    -H "Connection: close" -H "Authorization: Bearer $token" "$url")
  kill -INT "$strace_pid"
  wait "$strace_pid" 2>/dev/null || true
  local requests calls
  requests=$(awk '/requests in/{print $1}' <<<"$out")
  calls=$(awk '$NF=="total"{print $4}' "$work/strace.txt")
  awk -v c="$calls" -v n="$requests" 'BEGIN{printf "%.1f", c/n}'
  mkdir -p "${STRACE_KEEP:-$work}"
  cp "$work/strace.txt" "${STRACE_KEEP:-$work}/strace-$pid.txt"
}

# System calls per request of the process $2 (and the processes in $3) counted
# by the kernel's tracepoints (perf stat) under load at full speed, per
# close(), which each server makes once per connection and request: strace
# slows a server enough that its requests have always arrived when it reads
# them, so it misses the waits. Prints nothing when perf cannot count.
syscalls_per_request_at_speed() {
  local url=$1 attach
  attach=$(IFS=,; echo "$2${3:+,$3}")
  command -v perf >/dev/null || return 0
  "${load_cpu[@]}" wrk -t"$threads" -c"$CONNECTIONS" -d"$((SYSCALL_SECONDS + 2))s" \
    -H "Connection: close" -H "Authorization: Bearer $token" "$url" >/dev/null &
  local load_pid=$!
  sleep 1
  perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_close -p "$attach" -o "$work/perf.txt" \
    -- sleep "$SYSCALL_SECONDS" 2>/dev/null || true
  wait "$load_pid"
  local calls closes
  calls=$(awk -F, '$3=="raw_syscalls:sys_enter"{print $1}' "$work/perf.txt" 2>/dev/null)
  closes=$(awk -F, '$3=="syscalls:sys_enter_close"{print $1}' "$work/perf.txt" 2>/dev/null)
  [[ $calls =~ ^[0-9]+$ && $closes =~ ^[0-9]+$ ]] && ((closes > 0)) || return 0
  awk -v c="$calls" -v n="$closes" 'BEGIN{printf "%.1f", c/n}'
}

nginx_pid=${pids[1]}
printf '%-7s %-6s %12s %9s %9s %12s  %s\n' round server "requests/s" "p50 ms" "p99 ms" "CPU us/req" "errors"
sum_m=0; sum_n=0; cpu_m=0; cpu_n=0
for round in $(seq "$ROUNDS"); do
  read -r n_rps n_p50 n_p99 n_cpu n_err <<<"$(load "http://127.0.0.1:$nginx_port/health" "$nginx_pid")"
  printf '%-7s %-6s %12s %9s %9s %12s  %s\n' "$round" nginx "$n_rps" "$n_p50" "$n_p99" "$n_cpu" "$n_err"
  read -r m_rps m_p50 m_p99 m_cpu m_err <<<"$(load "http://127.0.0.1:$mirelo_port/health" "$mirelo_pid")"
  printf '%-7s %-6s %12s %9s %9s %12s  %s\n' "$round" Mirelo "$m_rps" "$m_p50" "$m_p99" "$m_cpu" "$m_err"
  sum_m=$(awk -v a="$sum_m" -v b="$m_rps" 'BEGIN{print a+b}')
  sum_n=$(awk -v a="$sum_n" -v b="$n_rps" 'BEGIN{print a+b}')
  cpu_m=$(awk -v a="$cpu_m" -v b="$m_cpu" 'BEGIN{print a+b}')
  cpu_n=$(awk -v a="$cpu_n" -v b="$n_cpu" 'BEGIN{print a+b}')
done
echo
echo "peak RSS: Mirelo $(peak_kb "$mirelo_pid") kB, nginx (master + worker) $(peak_kb "$nginx_pid") kB"
awk -v m="$sum_m" -v n="$sum_n" 'BEGIN{printf "Mirelo / nginx requests/s: %.2f (target: at least 0.9)\n", m/n}'
awk -v m="$cpu_m" -v n="$cpu_n" 'BEGIN{printf "Mirelo / nginx CPU per request: %.2f (target: at most 1.2)\n", m/n}'

if ((SYSCALL_SECONDS > 0)); then
  echo "system calls per request (strace -c over ${SYSCALL_SECONDS}s):" \
    "nginx $(syscalls_per_request "http://127.0.0.1:$nginx_port/health" "$nginx_pid")," \
    "Mirelo $(syscalls_per_request "http://127.0.0.1:$mirelo_port/health" "$mirelo_pid")"
  at_speed_n=$(syscalls_per_request_at_speed "http://127.0.0.1:$nginx_port/health" "$nginx_pid" "$(pgrep -P "$nginx_pid" | paste -sd,)")
  at_speed_m=$(syscalls_per_request_at_speed "http://127.0.0.1:$mirelo_port/health" "$mirelo_pid")
  if [[ -n $at_speed_n && -n $at_speed_m ]]; then
    echo "system calls per request at full speed (perf stat over ${SYSCALL_SECONDS}s): nginx $at_speed_n, Mirelo $at_speed_m"
  fi
fi

if ((SOAK > 0)); then
  echo
  echo "Sustained load on Mirelo for ${SOAK}s, RSS every 5 s (flat means no growth):"
  "${load_cpu[@]}" wrk -t"$threads" -c"$CONNECTIONS" -d"${SOAK}s" -H "Connection: close" \
    -H "Authorization: Bearer $token" "http://127.0.0.1:$mirelo_port/health" >"$work/soak.txt" &
  load_pid=$!
  samples=()
  while kill -0 "$load_pid" 2>/dev/null; do
    samples+=("$(rss_kb "$mirelo_pid")")
    sleep 5
  done
  echo "  RSS kB: ${samples[*]}"
  echo "  first ${samples[0]} kB, last ${samples[-1]} kB, peak $(peak_kb "$mirelo_pid") kB;" \
    "$(awk '/^Requests\/sec:/{print $2}' "$work/soak.txt") requests/s"
fi
