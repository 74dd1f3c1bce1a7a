#!/usr/bin/env bash
# Starts the release build of Mirelo with a fresh token, shows the port and a
# request that works, and keeps the server in the foreground (Ctrl-C ends it).
# It serves the GGUF file named by MIRELO_MODEL when that is set (with
# MIRELO_CONTEXT_SIZE and MIRELO_THREADS), else the built-in model.
# Expects `cmake --build --preset release` to have run (scripts/run.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${MIRELO_BINARY:-build/release/native/mirelo/Mirelo}
if [[ ! -x $binary ]]; then
  echo "No release build at $binary; run: cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi

token=$(openssl rand -hex 24)
export MIRELO_TOKEN=$token

# The server's stdout goes through a pipe; read its port line, then pass the
# rest of its output on.
coproc MIRELO { exec "$binary"; }
# Bash unsets MIRELO_PID (and MIRELO) once the coprocess ends, so keep copies:
# a Mirelo that stops by itself must not turn into "unbound variable".
mirelo_pid=$MIRELO_PID
mirelo_out=${MIRELO[0]}
trap 'kill "$mirelo_pid" 2>/dev/null || true' EXIT INT TERM
if ! read -r -t 20 word port <&"$mirelo_out" || [[ $word != LISTENING ]]; then
  echo "Mirelo did not announce a port." >&2
  exit 1
fi

cat <<TEXT
Mirelo is listening on 127.0.0.1:$port (token generated for this run).

Try, in another terminal:
  curl -s -H 'Authorization: Bearer $token' http://127.0.0.1:$port/health
  curl -s -H 'Authorization: Bearer $token' http://127.0.0.1:$port/v1/models
  curl -s -H 'Authorization: Bearer $token' -d '{"model":"apple-on-device","messages":[{"role":"user","content":"Hello there"}]}' http://127.0.0.1:$port/v1/chat/completions
  (add "stream":true to the body for Server-Sent Events)

First answer:
TEXT
curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/health"
echo
if [[ -n ${MIRELO_MODEL:-} ]]; then
  echo "A chat completion from $MIRELO_MODEL:"
else
  echo "A chat completion (the built-in model echoes the prompt unless a model script says otherwise; set MIRELO_MODEL to a GGUF file to serve a real model):"
fi
curl -s -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"model":"apple-on-device","messages":[{"role":"user","content":"Hello there"}]}' \
  "http://127.0.0.1:$port/v1/chat/completions"
echo
echo
echo "Press Ctrl-C to stop."
wait "$mirelo_pid"
