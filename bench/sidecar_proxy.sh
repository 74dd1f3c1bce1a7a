#!/usr/bin/env bash
# The sidecar's HTTPS proxy against the usual alternatives, same backend, same
# run: (a) the backend directly (plain HTTP: it has no TLS), (b) the sidecar's
# server and proxy (ovra-bench-proxy), (c) nginx as a TLS reverse proxy, (d) a
# reverse proxy from Go's net/http/httputil doing the same header rewrite.
# Requests/s and p50/p99 latency with keep-alive at 1, 16 and 64 connections,
# time to first byte of a streamed answer, and peak memory; one table.
#
# Builds the release targets it needs; installs wrk, nginx-light and golang-go
# from Debian when they are missing. Not part of CI.
#
# Environment: DURATION seconds per round (10), ROUNDS (2, interleaved),
# CONCURRENCY ("1 16 64"), BODY_BYTES of the fixed answer (100), BUILD_DIR
# (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
CONCURRENCY=${CONCURRENCY:-"1 16 64"}
BODY_BYTES=${BODY_BYTES:-100}

source bench/common.sh
bench_require wrk=wrk /usr/sbin/nginx=nginx-light go=golang-go

bench_workdir
bench_start_backend_and_sidecar

# --- (c) nginx, one worker, upstream keep-alive, the same headers set
nport=$(free_port)
bench_nginx_conf "$nport" "$bport"
"${proxy_cpu[@]}" /usr/sbin/nginx -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
pids+=($!)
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
nginx_worker() { pgrep -f "nginx: worker" | head -1; }

declare -A rps p50 p99
to_ms() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v); print v+0} else if (v ~ /s$/) {sub(/s/,"",v); print v*1000} else print v }'; }
for round in $(seq "$ROUNDS"); do
  for c in $CONCURRENCY; do
    for name in "${order[@]}"; do
      t=$((threads < c ? threads : c))
      res=$("${load_cpu[@]}" wrk -t"$t" -c"$c" -d"${DURATION}s" --latency "${url[$name]}" 2>&1)
      r=$(awk '/^Requests\/sec:/{print $2}' <<<"$res")
      l50=$(awk '$1=="50%"{print $2}' <<<"$res")
      l99=$(awk '$1=="99%"{print $2}' <<<"$res")
      key="$name/$c"
      # Best round of each: the spread between rounds is the machine's, not ours.
      if [[ -z ${rps[$key]:-} ]] || awk -v a="$r" -v b="${rps[$key]}" 'BEGIN{exit !(a>b)}'; then
        rps[$key]=$r
        p50[$key]=$(to_ms "$l50")
        p99[$key]=$(to_ms "$l99")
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

declare -A mem=(
  [direct]="-"
  [sidecar]="$(( $(peak_kib "$sidecar_pid") / 1024 ))"
  [nginx]="$(( $(peak_kib "$(nginx_worker)") / 1024 ))"
  [go]="$(( $(peak_kib "$go_pid") / 1024 ))"
)

printf '\nHTTPS keep-alive proxying of a %s-byte answer, %ss rounds x %s (best), %s core(s)\n' "$BODY_BYTES" "$DURATION" "$ROUNDS" "$cores"
printf '%-8s %5s %12s %9s %9s %12s %10s\n' target conns "requests/s" "p50 ms" "p99 ms" "TTFB ms" "peak MiB"
for name in "${order[@]}"; do
  for c in $CONCURRENCY; do
    printf '%-8s %5s %12s %9s %9s %12s %10s\n' "$name" "$c" "${rps[$name/$c]}" "${p50[$name/$c]}" "${p99[$name/$c]}" \
      "${ttfb[$name]}" "${mem[$name]}"
  done
done
last=${CONCURRENCY##* }
awk -v s="${rps[sidecar/$last]}" -v n="${rps[nginx/$last]}" -v g="${rps[go/$last]}" -v c="$last" 'BEGIN{
  printf "\nAt %s connections: sidecar/go %.2f (target >= 1.5), sidecar/nginx %.2f (target >= 0.8)\n", c, s/g, s/n }'
echo "(direct is plain HTTP: the backend has no TLS; TTFB excludes the TLS handshake; who-is answered in-process)"
