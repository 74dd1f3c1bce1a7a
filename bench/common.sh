# Shared by the benchmark scripts (sourced from the repository's root).

# Installs from Debian what is missing. Each argument is COMMAND=PACKAGE; a
# COMMAND starting with / is a path that must be executable.
bench_require() {
  local need=() pair cmd
  for pair in "$@"; do
    cmd=${pair%%=*}
    if [[ $cmd == /* ]]; then
      [[ -x $cmd ]] || need+=("${pair#*=}")
    else
      command -v "$cmd" >/dev/null || need+=("${pair#*=}")
    fi
  done
  if ((${#need[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
}

# Sets $work to a fresh directory and $pids to an empty list; at exit every
# process in $pids is killed and $work removed.
bench_workdir() {
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# A TCP port on 127.0.0.1 that is free now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The cores this shell may run on (its affinity, as taskset sets it), in
# order. Benchmarks pin their pieces to these by position, so that two of them
# can run side by side on disjoint sets: `taskset -c 4-7 bash bench/...`.
mapfile -t bench_cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
cores=${#bench_cpus[@]}
# bench_cpus_at FIRST LAST: positions FIRST..LAST of that list, as a taskset list.
bench_cpus_at() {
  local i out=()
  for ((i = $1; i <= $2; i++)); do out+=("${bench_cpus[i]}"); done
  (IFS=,; echo "${out[*]}")
}

# Pins the pieces of a proxy benchmark to cores: proxy_cpu (the first),
# backend_cpu (the second), load_cpu (the rest) as taskset prefixes, and
# $threads for the load generator; nothing is pinned on two cores or fewer.
bench_pin_cores() {
  if ((cores > 2)); then
    backend_cpu=(taskset -c "$(bench_cpus_at 1 1)")
    proxy_cpu=(taskset -c "$(bench_cpus_at 0 0)")
    load_cpu=(taskset -c "$(bench_cpus_at 2 $((cores - 1)))")
    threads=$((cores - 2 < 4 ? cores - 2 : 4))
  else
    backend_cpu=()
    proxy_cpu=()
    load_cpu=()
    threads=1
  fi
}

# Waits until something listens on 127.0.0.1:PORT (10 s at most).
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# A P-256 certificate for node.devnet.ts.net and 127.0.0.1: $work/cert.pem, $work/key.pem.
bench_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=node.devnet.ts.net \
    -addext subjectAltName=DNS:node.devnet.ts.net,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
}

# bench_nginx_conf NAME WORKERS PORT BACKEND_PORT [LISTEN_EXTRA [SERVER_EXTRA]]:
# nginx as the sidecar would be, WORKERS worker processes, a TLS server on
# PORT proxying to 127.0.0.1:BACKEND_PORT with upstream keep-alive and the
# headers the sidecar sets, offering TLS 1.2 and 1.3 as the sidecar does.
# LISTEN_EXTRA is added to the listen line ("http2"), SERVER_EXTRA to the
# server block. Writes $work/NAME.conf.
bench_nginx_conf() {
  local name=$1 workers=$2 port=$3 bport=$4 listen_extra=${5:-} server_extra=${6:-}
  mkdir -p "$work/$name"
  cat >"$work/$name.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/$name.pid;
error_log $work/$name/error.log;
user root;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;  # nginx would end each connection after 1000 requests
  client_body_temp_path $work/$name/body;
  proxy_temp_path $work/$name/proxy;
  fastcgi_temp_path $work/$name/fastcgi;
  uwsgi_temp_path $work/$name/uwsgi;
  scgi_temp_path $work/$name/scgi;
  upstream backend { server 127.0.0.1:$bport; keepalive 128; }
  server {
    listen 127.0.0.1:$port ssl $listen_extra;
    $server_extra
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    # Debian's nginx 1.22 offers TLS 1.2 at most unless told; the sidecar
    # offers 1.3, and the two must meet their clients with the same protocol.
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header Tailscale-User-Login "owner@example.com";
      proxy_set_header Tailscale-User-Name "Dev Owner";
      proxy_set_header Tailscale-User-Profile-Pic "https://example.com/owner.png";
      proxy_set_header X-Ovra-Tailscale-Secret "bench-secret";
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Forwarded-Host node.devnet.ts.net;
    }
  }
}
CONF
}

# bench_start_backend_and_sidecar EVENT_LOOPS: the release build's recording
# backend (answers of BODY_BYTES) and the sidecar's front (ovra-bench-proxy,
# with EVENT_LOOPS loops) in front of it, pinned as bench_pin_cores says, with
# a fresh certificate: sets $sidecar_bin, $bport, $sport and $sidecar_pid
# (both processes in $pids). Needs bench_workdir first.
bench_start_backend_and_sidecar() {
  local build=${BUILD_DIR:-build/release}
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" --target ovra-test-backend ovra-bench-proxy >/dev/null
  sidecar_bin=$build/bench/ovra-bench-proxy
  bench_pin_cores
  bench_cert
  bport=$(free_port)
  "${backend_cpu[@]}" "$build/test-doubles/backend/ovra-test-backend" "$bport" "$BODY_BYTES" >"$work/backend.out" 2>&1 &
  pids+=($!)
  wait_port "$bport"
  sport=$(free_port)
  "${proxy_cpu[@]}" "$sidecar_bin" 127.0.0.1 "$sport" "$work/cert.pem" "$work/key.pem" \
    "http://127.0.0.1:$bport" "$1" >"$work/sidecar.out" 2>"$work/sidecar.err" &
  sidecar_pid=$!
  pids+=("$sidecar_pid")
  wait_port "$sport"
}
