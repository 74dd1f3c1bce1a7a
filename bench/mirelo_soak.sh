#!/usr/bin/env bash
# A bounded loopback soak of Mirelo under the sanitizers (not part of CI):
# CONNS client threads (default 32) send mixed requests for SOAK_SECONDS
# (default 600), one request per connection: health, models, whole and
# streamed chat replies (short, long, to a slow reader), tool calls,
# json_schema replies, model errors, wrong or missing tokens, unknown routes
# and models, bad, deep, invalid-UTF-8 and oversized bodies and heads, and
# clients that drop or reset mid-head, mid-body and mid-stream.
# Samples Mirelo's open descriptors, threads and resident memory every 5 s;
# prints them at the start, the middle and the end (after the load stops and
# a settle), and the outcomes by kind and status.
#
# Fails (exit 1) on a sanitizer report (a leak check runs in the live process
# at the end, see below), on Mirelo dying, on an unexpected outcome, or when
# descriptors or threads do not return to the start's figures.
#
# Usage: bench/mirelo_soak.sh   (BUILD_DIR defaults to build/asan; build it with
#   cmake --preset asan && cmake --build --preset asan --target Mirelo)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${SOAK_SECONDS:-600}
conns=${CONNS:-32}
build=${BUILD_DIR:-build/asan}
binary=$build/native/mirelo/Mirelo
[[ -x $binary ]] || { echo "no Mirelo at $binary (set BUILD_DIR)" >&2; exit 1; }

work=$(mktemp -d /tmp/mirelo-soak.XXXXXX)
pid=
client=
cleanup() {
  [[ -n $client ]] && kill "$client" 2>/dev/null || true
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [[ -n ${KEEP_WORK:-} ]]; then echo "work dir kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
source bench/soak/common.sh

python3 - "$work/script.json" <<'PY'
import json, sys
long_text = " ".join(f"w{i % 97}" for i in range(600))
drop_text = " ".join(f"d{i % 89}" for i in range(2000))
rules = [
    {"match": "soak-short", "text": "hello there friend"},
    {"match": "soak-long", "text": long_text},
    {"match": "soak-drop", "text": drop_text, "delayMs": 1},
    {"match": "soak-tool", "text": "Let me check.", "toolCalls": [{"name": "get_weather", "arguments": {"city": "Paris"}}]},
    {"match": "soak-schema", "content": {"answer": "yes", "n": 3}},
    {"match": "soak-guard", "text": "partial", "error": "guardrailViolation"},
]
json.dump({"contextSize": 100000, "replies": rules}, open(sys.argv[1], "w"))
PY

# A report is a file; without exitcode= ASan's own default (1) is kept, so a
# report also shows as an unexpected exit.
san="log_path=$work/sanitizer:detect_leaks=1"
# Mirelo never exits by itself, so the leak check that runs at exit never
# would: a preloaded helper runs it in the live process on SIGUSR2 (after the
# load and the settle). The sanitizer runtime must come first in the preload.
preload=
asan_rt=$(ldd "$binary" | awk '/libasan/ {print $3; exit}')
if [[ -n $asan_rt ]] && gcc -shared -fPIC -O1 -o "$work/leak_check.so" bench/soak/leak_check_on_signal.c -lpthread; then
  preload="$asan_rt $work/leak_check.so"
fi
token=soak-$RANDOM$RANDOM
ASAN_OPTIONS=$san UBSAN_OPTIONS="$san:print_stacktrace=1" LD_PRELOAD=$preload \
  SOAK_LEAK_CHECK_DONE=$work/leak-check.done \
  MIRELO_TOKEN=$token MIRELO_MODEL_SCRIPT=$work/script.json "$binary" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 600); do
  grep -q '^LISTENING ' "$work/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
port=$(awk '/^LISTENING /{print $2; exit}' "$work/out")
[[ -n $port ]] || { echo "FAIL: Mirelo did not start: $(cat "$work/err")" >&2; exit 1; }

alive() {
  kill -0 "$pid" 2>/dev/null && return 0
  local status=0; wait "$pid" || status=$?; pid=
  echo "FAIL: Mirelo exited (status $status) during the soak"; tail -5 "$work/err"
  sanitizer_clean "$work/err" || true
  exit 1
}

echo "Mirelo $binary on port $port, $conns clients for ${seconds}s"
start=$(sample "$pid")
read -r start_fds start_threads _ <<<"$start"
fd_inventory "$pid" "$work/fds.start"
python3 bench/soak/mirelo_client.py "$port" "$token" "$seconds" "$conns" "$work/counts.json" &
client=$!
half=$(( $(date +%s) + seconds / 2 ))
middle=
while kill -0 "$client" 2>/dev/null; do
  sleep 5
  alive
  now=$(sample "$pid")
  [[ -z $middle ]] && (( $(date +%s) >= half )) && middle=$now
done
client_status=0; wait "$client" || client_status=$?; client=
alive
[[ -n $middle ]] || middle=$now
ok=1
end=$(settle "$pid" 30 "$start_fds" "$start_threads") || ok=0
fd_inventory "$pid" "$work/fds.end"
leak_check=skipped
if [[ -n $preload ]]; then
  kill -USR2 "$pid"
  for _ in $(seq 1200); do [[ -e $work/leak-check.done ]] && break; sleep 0.1; done
  if [[ -e $work/leak-check.done ]]; then leak_check="run in the live process after the settle"
  else leak_check="did not finish"; ok=0; fi
fi

report_run "$start" "$middle" "$end" || ok=0
[[ $client_status == 0 ]] || ok=0
((ok)) || { echo "FAIL: outcomes unexpected, or descriptors/threads did not return to the start's figures";
  fd_growth "$work/fds.start" "$work/fds.end"; }
grep -v '^$' "$work/err" | sort | uniq -c | sed 's/^/  stderr: /' | head -10
echo "leak check: $leak_check"
sanitizer_clean "$work/err" || ok=0
((ok)) && echo "PASS: no sanitizer report, Mirelo alive, descriptors and threads back to the start"
((ok))
