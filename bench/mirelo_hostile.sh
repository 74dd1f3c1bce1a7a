#!/usr/bin/env bash
# Mirelo under hostile clients, at a larger scale than the tests: waves of
# clients that leave at every stage (reset and FIN), slow readers of an 8 MiB
# stream beside ordinary traffic, thousands of connections held open at once,
# requests at and over the bounds, and more clients than descriptors. Samples
# Mirelo's resident memory (VmRSS), open descriptors and threads at the
# start, after each wave (once descriptors and threads have settled) and at
# the end, and prints them with each wave's counts and outcomes.
#
# Memory is shown here, not asserted: run it against the release build (the
# sanitizers' quarantine makes resident memory meaningless).
#
# Usage: bench/mirelo_hostile.sh
# Environment: BUILD_DIR (build/release; `cmake --preset release -B DIR &&
#   cmake --build DIR --target Mirelo`), DROPS (20000), SLOW (50),
#   CONCURRENT (5000), BOUNDS (10), CROWD (1000; 0 skips the wave, as a
#   sanitizer build needs: out of descriptors, the undefined-behaviour
#   sanitizer's type check finds none for itself and ends the process with a
#   false report), THREADS (32), ROUNDS (3: the
#   waves again, to tell memory the allocator keeps for reuse, which stays
#   level from round to round, from memory that is lost, which grows),
#   LIVE_HEAP=1 (an address-sanitizer build only, needs gdb: also print the
#   bytes allocated and not freed, read from the sanitizer's allocator;
#   unlike resident memory these come back to their level when nothing leaks).
# Exit status 1 if Mirelo dies, a wave gets a wrong answer, or descriptors
# or threads do not come back to the start's figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
binary=$build/native/mirelo/Mirelo
[[ -x $binary ]] || { echo "no Mirelo at $binary (set BUILD_DIR)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }

work=$(mktemp -d /tmp/mirelo-hostile.XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/script.json" <<'PY'
import json, sys
long_text = " ".join(f"w{i}" for i in range(400))
huge_text = " ".join("h" * 131072 for _ in range(64))
json.dump({"replies": [
    {"match": "long", "text": long_text, "delayMs": 1},
    {"match": "huge", "text": huge_text},
    {"text": "A short reply."}]}, open(sys.argv[1], "w"))
PY

token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
# Standard error to a file: a flood of diagnostics must never fill a pipe.
ulimit -n "$(ulimit -Hn)"
MIRELO_TOKEN=$token MIRELO_MODEL_SCRIPT=$work/script.json LC_ALL=C "$binary" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 200); do [[ -s $work/out ]] && break; sleep 0.05; done
port=$(awk '/^LISTENING /{print $2; exit}' "$work/out")
[[ -n $port ]] || { echo "Mirelo did not start: $(cat "$work/err")" >&2; exit 1; }

status=0
MIRELO_PID=$pid MIRELO_PORT=$port MIRELO_TOKEN=$token python3 - <<'PY' || status=$?
import json, os, resource, selectors, socket, struct, sys, threading, time

pid, port, token = int(os.environ["MIRELO_PID"]), int(os.environ["MIRELO_PORT"]), os.environ["MIRELO_TOKEN"]
n = lambda name, default: int(os.environ.get(name, default))
DROPS, SLOW, CONCURRENT, BOUNDS, CROWD, THREADS, ROUNDS = (
    n("DROPS", 20000), n("SLOW", 50), n("CONCURRENT", 5000), n("BOUNDS", 10), n("CROWD", 1000), n("THREADS", 32),
    n("ROUNDS", 3))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
AUTH = f"Authorization: Bearer {token}\r\n"
failures = []

def figures():
    try:
        with open(f"/proc/{pid}/status") as status:
            rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task")), rss
    except (OSError, StopIteration):
        print("FAILED: Mirelo has ended", flush=True)
        os._exit(1)

def settle(start, safety=60):
    deadline = time.time() + safety
    while time.time() < deadline:
        now = figures()
        if now[:2] == start[:2]:
            return now
        time.sleep(0.05)
    failures.append(f"did not settle: started {start[:2]}, now {now[:2]}")
    return now

def chat(prompt, stream, rest=""):
    body = json.dumps({"model": "apple-on-device", "stream": stream,
                       "messages": [{"role": "user", "content": prompt}]})[:-1] + rest + "}"
    return raw_post(body.encode())

def raw_post(body, length=None):
    length = len(body) if length is None else length
    return (f"POST /v1/chat/completions HTTP/1.1\r\n{AUTH}Content-Length: {length}\r\n\r\n").encode() + body

HEALTH = f"GET /health HTTP/1.1\r\n{AUTH}\r\n".encode()

def connect(rcvbuf=0):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    return s

def read_all(s):
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError:
        pass
    return data

def read_until(s, marker, times=1):
    data = b""
    while data.count(marker) < times:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data

def leave(s, reset):
    if reset:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    s.close()

def status_of(response):
    return int(response[9:12]) if response.startswith(b"HTTP/1.1 ") else 0

def parallel(count, job, threads=THREADS):
    lock, next_index, results = threading.Lock(), [0], {}
    def worker():
        while True:
            with lock:
                i = next_index[0]; next_index[0] += 1
            if i >= count:
                return
            try:
                results[i] = job(i)
            except OSError as error:
                results[i] = f"error: {error}"
    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool: t.start()
    for t in pool: t.join()
    return results

def tally(results):
    counts = {}
    for value in results.values():
        counts[value] = counts.get(value, 0) + 1
    return ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=str))

# --- waves
CHAT = chat("hello", False)
STREAM = chat("a long one", True)
STAGES = [
    ("before sending", lambda s: None),
    ("mid request line", lambda s: s.sendall(b"POST /v1/chat/compl")),
    ("mid head", lambda s: s.sendall(CHAT[:CHAT.index(b"Bearer") + 9])),
    ("after the head", lambda s: s.sendall(CHAT[:CHAT.index(b"\r\n\r\n") + 4])),
    ("mid body", lambda s: s.sendall(CHAT[:-10])),
    ("after the body", lambda s: s.sendall(CHAT)),
    ("after a streamed request", lambda s: s.sendall(STREAM)),
    ("after the stream head", lambda s: (s.sendall(STREAM), read_until(s, b"\r\n\r\n"))),
    ("after some chunks", lambda s: (s.sendall(STREAM), read_until(s, b"\n\n", 4))),
]

def drop(i):
    stage = STAGES[i % len(STAGES)]
    s = connect()
    stage[1](s)
    leave(s, reset=(i // len(STAGES)) % 2 == 0)
    return "left"

def ordinary(i):
    s = connect()
    s.sendall([HEALTH, CHAT, STREAM][i % 3])
    response = read_all(s)
    s.close()
    ok = status_of(response) == 200 and (i % 3 != 2 or response.endswith(b"data: [DONE]\n\n"))
    return "answered" if ok else "WRONG"

def slow_readers():
    readers = []
    for _ in range(SLOW):
        s = connect(rcvbuf=1)
        s.sendall(chat("a huge one", True))
        readers.append(s)
    for _ in range(10):
        for s in readers:
            s.recv(16)
        time.sleep(0.01)
    others = parallel(2000, ordinary)
    held = figures()
    for i, s in enumerate(readers):
        leave(s, reset=i % 2 == 0)
    return others, held

def wait_for_descriptors(target, safety=30):
    deadline = time.time() + safety
    while figures()[0] < target and time.time() < deadline:
        time.sleep(0.05)
    return figures()

def concurrent_wave(count, requests, hold):
    clients = [connect() for _ in range(count)]
    held = wait_for_descriptors(start[0] + hold, safety=30 if hold == count else 2)
    selector = selectors.DefaultSelector()
    received = {}
    for i, s in enumerate(clients):
        s.sendall(requests[i % len(requests)])
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, i)
        received[i] = b""
    deadline = time.time() + 120
    while selector.get_map() and time.time() < deadline:
        for key, _ in selector.select(timeout=1):
            try:
                chunk = key.fileobj.recv(65536)
            except OSError:
                chunk = b""
            if chunk:
                received[key.data] += chunk
            else:
                selector.unregister(key.fileobj)
                key.fileobj.close()
    results = {}
    for i, response in received.items():
        streamed = b'"stream": true' in requests[i % len(requests)]
        ok = status_of(response) == 200 and (not streamed or response.endswith(b"data: [DONE]\n\n"))
        results[i] = "answered" if ok else "WRONG"
    return results, held

CHAT_BODY = CHAT.split(b"\r\n\r\n", 1)[1]
EXACT = CHAT_BODY + b" " * (16 * 1024 * 1024 - len(CHAT_BODY))  # a valid body of exactly 16 MiB

def bound(i):
    cases = [
        (raw_post(EXACT), 200),
        (raw_post(EXACT + b" "), 413),
        (f"GET /health HTTP/1.1\r\n{AUTH}X-Pad: {'p' * 70000}\r\n\r\n".encode(), 431),
        (raw_post(b"[" * 100000), 0),
        (raw_post(b'{"messages":[{"role":"user","content":"caf\xc3"}]}'), 500),
        (b"G\xffT /he\xc3lth HTTP/1.1\r\n" + AUTH.encode() + b"X-\xfe: \xed\xa0\x80\r\n\r\n", 404),
        (raw_post(b"", "-9223372036854775808"), 400),
    ]
    request, expected = cases[i % len(cases)]
    s = connect()
    try:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # answered before the whole request was taken in
    response = read_all(s)
    s.close()
    got = status_of(response)
    # A body nested too deep: the depth limit's own 400.
    ok = got == 400 and b"nested deeper" in response if expected == 0 else got == expected
    return "answered" if ok else f"WRONG {got}"

def live_heap():
    if os.environ.get("LIVE_HEAP") != "1":
        return ""
    import subprocess
    out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex",
                          "call (unsigned long)__sanitizer_get_current_allocated_bytes()"],
                         capture_output=True, text=True).stdout
    value = [line.split("=")[1].strip() for line in out.splitlines() if line.startswith("$1")]
    return f"  live heap {int(value[0]) / 1048576:.2f} MiB" if value else "  live heap ?"

rows = []
def record(name, count, outcome, sample):
    rows.append((name, count, outcome, sample))
    fds, threads, rss = sample
    print(f"{name:<44} {count:>7}  fds {fds:>5}  threads {threads:>4}  VmRSS {rss / 1024:>7.1f} MiB  {outcome}"
          f"{'' if name.startswith('  ') else live_heap()}", flush=True)

start = figures()
record("start", 0, "", start)
for round in range(1, ROUNDS + 1):
    print(f"-- round {round} of {ROUNDS}", flush=True)
    t = time.time(); results = parallel(DROPS, drop)
    record(f"leaving at every stage ({time.time() - t:.0f} s)", DROPS, tally(results), settle(start))
    t = time.time(); others, held = slow_readers()
    record(f"  {SLOW} slow readers held (generations waiting)", SLOW, "", held)
    record(f"slow readers left, others served ({time.time() - t:.0f} s)", SLOW + 2000, tally(others), settle(start))
    t = time.time(); results, held = concurrent_wave(CONCURRENT, [HEALTH, HEALTH, CHAT, STREAM], CONCURRENT)
    record(f"  {CONCURRENT} connections held open at once", CONCURRENT, "", held)
    record(f"held at once, then each served ({time.time() - t:.0f} s)", CONCURRENT, tally(results), settle(start))
    t = time.time(); results = parallel(BOUNDS * 7, bound, threads=4)
    record(f"at and over the bounds ({time.time() - t:.0f} s)", BOUNDS * 7, tally(results), settle(start))
    if CROWD == 0:
        continue
    # More clients than descriptors: the ones that do not fit wait in the listen queue.
    mirelo_soft, mirelo_hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (start[0] + 100, mirelo_hard))
    t = time.time(); results, held = concurrent_wave(CROWD, [HEALTH, CHAT, STREAM], 100)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (mirelo_soft, mirelo_hard))
    record(f"  {CROWD} clients, room for 100, held", CROWD, "", held)
    record(f"{CROWD} clients, room for 100 ({time.time() - t:.0f} s)", CROWD, tally(results), settle(start))
end = figures()
record("end", 0, "", end)

for name, count, outcome, _ in rows:
    if "WRONG" in outcome or "error" in outcome:
        failures.append(f"{name}: {outcome}")
if failures:
    print("FAILED:\n  " + "\n  ".join(failures))
    sys.exit(1)
PY

kill -0 "$pid" 2>/dev/null || { echo "Mirelo died: $(tail -5 "$work/err")" >&2; exit 1; }
echo "standard error: $(wc -l <"$work/err") lines, $(grep -vc '^Could not send error response: ' "$work/err" || true) of another kind"
exit "$status"
