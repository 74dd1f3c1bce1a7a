#!/usr/bin/env bash
# Shows ovra-sidecar at work on this machine: the development node stands in
# for tailscaled, a demo backend sits behind the sidecar, the login and HTTPS
# are completed through the development node's control socket, and one
# request from the (loopback) tailnet shows the identity headers the backend
# received. Everything is stopped again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/release}
sidecar=$build/tailnet-sidecar/ovra-sidecar
devnode=$build/test-doubles/devnode/ovra-devnode
backend=$build/tailnet-sidecar/ovra-demo-backend
for bin in "$sidecar" "$devnode" "$backend"; do
  [[ -x $bin ]] || { echo "demo-sidecar: $bin is missing; build first (cmake --build --preset release)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ovra-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until FILE has a line matching PATTERN; prints that line. An "error"
# event in FILE ends the wait at once: it is printed, and nothing will follow.
await() {
  local file=$1 pattern=$2
  for _ in $(seq 1 300); do
    if line=$(grep -m1 -E "$pattern" "$file" 2>/dev/null); then echo "$line"; return 0; fi
    if line=$(grep -m1 -F '"event":"error"' "$file" 2>/dev/null); then
      echo "demo-sidecar: the sidecar failed: $line" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "demo-sidecar: timed out waiting for /$pattern/ in $file" >&2
  cat "$file" >&2
  return 1
}
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]); print(eval("v"+sys.argv[2]))' "$1" "$2"; }

secret=$(openssl rand -hex 16)  # the host application's shared secret, never printed

DEMO_BACKEND_SECRET=$secret "$backend" >"$work/backend.out" &
pids+=($!)
port=$(await "$work/backend.out" '^listening ' | cut -d' ' -f2)
echo "== demo backend on 127.0.0.1:$port"

OVRA_TAILSCALED=$devnode OVRA_TAILSCALE_SECRET=$secret \
  "$sidecar" -state-dir "$work/state" -hostname demo -backend "http://127.0.0.1:$port" >"$work/events" &
sidecar_pid=$!
pids+=("$sidecar_pid")
echo "== ovra-sidecar started (pid $sidecar_pid); waiting for the login URL"
login=$(await "$work/events" '"state":"needs-login"')
echo "   $(field "$login" '["authUrl"]')"

daemon=$(pgrep -P "$sidecar_pid" -f ovra-devnode | head -1)
sock=$(tr '\0' '\n' <"/proc/$daemon/cmdline" | sed -n 's/^--socket=//p')
ctl() { curl -sS --unix-socket "$sock.control" -X POST -H 'Content-Type: application/json' -d "${2:-{\}}" "http://devnode/control/$1" >/dev/null; }
echo "== enabling HTTPS and completing the login through the dev node's control socket"
ctl https '{"enabled": true}'
ctl complete-login

running=$(await "$work/events" '"state":"running"')
name=$(field "$running" '["dnsName"]')
ip=$(field "$running" '["ips"][0]')
echo "== running at $(field "$running" '["url"]') (node address $ip)"

echo "== GET https://$name/hello through the sidecar; the backend saw:"
curl -sS --cacert "$work/state/devnode-ca.pem" --resolve "$name:443:$ip" \
  -H 'Tailscale-User-Login: forged@example.com' "https://$name/hello?from=demo"

kill -TERM "$sidecar_pid"
status=0
wait "$sidecar_pid" || status=$?
echo "== ovra-sidecar stopped on SIGTERM with exit status $status; its event stream:"
cat "$work/events"
if grep -qF "$secret" "$work/events"; then echo "demo-sidecar: the secret leaked into the events" >&2; exit 1; fi
