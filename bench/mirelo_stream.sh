#!/usr/bin/env bash
# Streaming against whole replies on the real Mirelo binary: with model
# scripts whose reply has 500, 2,000 and 8,000 words and no delay, the time
# from sending the request to the last byte, streamed ("stream": true, read to
# "data: [DONE]") beside the same reply as one JSON object; the streaming
# overhead and the cost per streamed event, which must stay flat as the text
# already sent grows. Then 64 clients streaming the 2,000-word reply at once,
# and the spread of their completion times.
#
# Builds nothing: expects the release build (scripts/run.sh, or
# `cmake --preset release && cmake --build --preset release`).
#
# Environment: MIRELO_BINARY (the release build), REPEAT per figure (9, the
# median is shown), CLIENTS (64).
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${MIRELO_BINARY:-build/release/native/mirelo/Mirelo}
[[ -x $binary ]] || { echo "No release build at $binary" >&2; exit 1; }
REPEAT=${REPEAT:-9}
CLIENTS=${CLIENTS:-64}

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/script.json" <<'PY'
import json, sys
rules = []
for words in (500, 2000, 8000):
    text = " ".join(f"w{i % 97}" for i in range(words))
    rules.append({"match": f"reply{words}", "text": text})
json.dump({"replies": rules}, open(sys.argv[1], "w"))
PY

token=bench-$RANDOM$RANDOM
MIRELO_TOKEN=$token MIRELO_MODEL_SCRIPT=$work/script.json "$binary" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do
  grep -q '^LISTENING ' "$work/out" 2>/dev/null && break
  sleep 0.05
done
port=$(awk '/^LISTENING /{print $2; exit}' "$work/out")
[[ -n $port ]] || { echo "Mirelo did not start: $(cat "$work/err")" >&2; exit 1; }

python3 - "$port" "$token" "$REPEAT" "$CLIENTS" <<'PY'
import json, socket, statistics, sys, threading, time

port, token, repeat, clients = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

def request(words, stream):
    body = json.dumps({"model": "apple-on-device", "stream": stream,
                       "messages": [{"role": "user", "content": f"reply{words}"}]}).encode()
    return (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body

def run(raw):
    """Seconds from the request to the last byte, and the bytes."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(raw)
        chunks = []
        while True:
            data = s.recv(1 << 16)
            if not data:
                break
            chunks.append(data)
    return time.perf_counter() - start, b"".join(chunks)

print(f"{'words':>6} {'whole ms':>9} {'stream ms':>10} {'overhead':>9} {'events':>7} {'us/event':>9}")
for words in (500, 2000, 8000):
    whole, streamed, events = [], [], 0
    for _ in range(repeat):
        t, _ = run(request(words, False)); whole.append(t)
        t, data = run(request(words, True)); streamed.append(t)
        assert data.rstrip().endswith(b"data: [DONE]"), data[-200:]
        events = data.count(b"\n\ndata: ")
    w, s = statistics.median(whole), statistics.median(streamed)
    print(f"{words:>6} {w*1e3:>9.1f} {s*1e3:>10.1f} {100*(s-w)/w:>8.1f}% {events:>7} {(s-w)/events*1e6:>9.1f}")

raw = request(2000, True)
times = [None] * clients
gate = threading.Barrier(clients)
def client(i):
    gate.wait()
    times[i] = run(raw)[0]
threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
wall = time.perf_counter()
for t in threads: t.start()
for t in threads: t.join()
wall = time.perf_counter() - wall
single = statistics.median(run(raw)[0] for _ in range(3))
ts = sorted(times)
print(f"\n{clients} clients streaming 2,000 words at once: wall {wall*1e3:.0f} ms "
      f"(one client alone {single*1e3:.1f} ms)")
print(f"completion ms  min {ts[0]*1e3:.1f}  p50 {ts[len(ts)//2]*1e3:.1f}  "
      f"p90 {ts[int(len(ts)*0.9)]*1e3:.1f}  max {ts[-1]*1e3:.1f}  spread (max/min) {ts[-1]/ts[0]:.2f}")
PY
