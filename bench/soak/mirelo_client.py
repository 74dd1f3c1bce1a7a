#!/usr/bin/env python3
"""Mixed load for a Mirelo soak: CONNS threads send, for SECONDS, requests of
every kind the server answers (and some it must survive), one request per
connection, in raw HTTP so that broken framings and dropped connections are
possible. Writes one JSON object of counts {"kind status": n} to OUT.

Usage: mirelo_client.py PORT TOKEN SECONDS CONNS OUT

Each kind names the statuses it may end in; anything else (another status, a
stream without its end marker, a client-side error) counts as unexpected and
is listed under "unexpected" with a sample of what came back.
"""
import json
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load  # noqa: E402

port, token, seconds, conns, out = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
HOST = "127.0.0.1"
TIMEOUT = 60  # a safety net only: nothing here should take more than a few seconds


def head(method, path, body=b"", auth=True, extra=""):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}:{port}"]
    if auth:
        lines.append(f"Authorization: Bearer {token}")
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    if extra:
        lines.append(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def chat(content, stream=False, **more):
    body = {"model": "apple-on-device", "stream": stream,
            "messages": [{"role": "user", "content": content}]}
    body.update(more)
    raw = json.dumps(body).encode()
    return head("POST", "/v1/chat/completions", raw) + raw


WEATHER = [{"type": "function", "function": {
    "name": "get_weather", "description": "Weather for a city",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}]
SCHEMA = {"type": "json_schema", "json_schema": {"name": "answer", "schema": {
    "type": "object", "properties": {"answer": {"type": "string"}, "n": {"type": "integer"}},
    "required": ["answer", "n"]}}}
DEEP = b'{"messages": ' + b"[" * 5000 + b"]" * 5000 + b"}"
BAD_UTF8 = b'{"messages": [{"role": "user", "content": "\xff\xfe soak-short \xc3"}]}'


def connect(rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(TIMEOUT)
    s.connect((HOST, port))
    return s


def read_all(s, pause=0.0):
    chunks = []
    while True:
        data = s.recv(4096 if pause else 1 << 16)
        if not data:
            return b"".join(chunks)
        chunks.append(data)
        if pause:
            time.sleep(pause)


def status_of(reply):
    if not reply.startswith(b"HTTP/1.1 "):
        return "none" if not reply else "garbled"
    return reply[9:12].decode("ascii", "replace")


def exchange(raw, pause=0.0, rcvbuf=None):
    with connect(rcvbuf) as s:
        s.sendall(raw)
        return read_all(s, pause)


def whole(raw, want_in_body=None):
    reply = exchange(raw)
    st = status_of(reply)
    if want_in_body and st == "200" and want_in_body not in reply:
        return st + " (body lacks " + want_in_body.decode() + ")", reply
    return st, reply


def streamed(raw, want=None, pause=0.0, rcvbuf=None):
    reply = exchange(raw, pause, rcvbuf)
    st = status_of(reply)
    if st == "200":
        if not reply.endswith(b"data: [DONE]\n\n"):
            return "200 (no end marker)", reply
        if want and want not in reply:
            return "200 (lacks " + want.decode() + ")", reply
        if b'"error"' in reply and want != b'"error"':
            return "200 (error event)", reply
    return st, reply


def dropped(raw, read_first=0, reset=False):
    """Sends raw, reads up to read_first bytes, then goes away (with a reset when asked)."""
    with connect() as s:
        if reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.sendall(raw)
        got = 0
        while got < read_first:
            data = s.recv(4096)
            if not data:
                break
            got += len(data)
    return "dropped", b""


def oversize():
    # The answer comes before any body byte; the server then closes.
    with connect() as s:
        s.sendall(head("POST", "/v1/chat/completions", extra="Content-Length: 17000000").replace(
            b"Content-Length: 0\r\n", b""))
        reply = read_all(s)
    return status_of(reply), reply


def many_headers():
    raw = head("GET", "/health", extra="\r\n".join(f"X-Pad-{i}: {'p' * 60}" for i in range(1200)))
    try:
        return whole(raw)
    except (ConnectionResetError, BrokenPipeError):
        # The server may answer 431 and close while the rest of the head is still in flight.
        return "431 or reset", b""


KINDS = {
    # name: (weight, statuses allowed, action)
    "health": (6, {"200"}, lambda: whole(head("GET", "/health"), b'"available":true')),
    "models": (4, {"200"}, lambda: whole(head("GET", "/v1/models?limit=5"), b"apple-on-device")),
    "chat-whole": (6, {"200"}, lambda: whole(chat("soak-short please"), b"hello there friend")),
    "chat-echo": (3, {"200"}, lambda: whole(chat("say it back: \u00e9\u2192 " + "x" * random.randint(1, 3000)))),
    "stream-short": (6, {"200"}, lambda: streamed(chat("soak-short", True), b'"finish_reason":"stop"')),
    "stream-long": (4, {"200"}, lambda: streamed(chat("soak-long", True), b'"finish_reason":"stop"')),
    "stream-slow-reader": (1, {"200"}, lambda: streamed(chat("soak-long", True), b'"finish_reason":"stop"',
                                                       pause=0.002, rcvbuf=4096)),
    "tools-whole": (3, {"200"}, lambda: whole(chat("soak-tool", tools=WEATHER), b'"finish_reason":"tool_calls"')),
    "tools-stream": (3, {"200"}, lambda: streamed(chat("soak-tool", True, tools=WEATHER), b'"tool_calls"')),
    "schema-whole": (3, {"200"}, lambda: whole(chat("soak-schema", response_format=SCHEMA), b"answer")),
    "schema-stream": (2, {"200"}, lambda: streamed(chat("soak-schema", True, response_format=SCHEMA), b"answer")),
    "guardrail": (1, {"400"}, lambda: whole(chat("soak-guard"))),
    "guardrail-stream": (1, {"200"}, lambda: streamed(chat("soak-guard", True), b'"error"')),
    "wrong-token": (3, {"401"}, lambda: whole(head("GET", "/health", auth=False,
                                                    extra="Authorization: Bearer not-the-token"))),
    "no-token": (1, {"401"}, lambda: whole(head("GET", "/v1/models", auth=False))),
    "unknown-route": (3, {"404"}, lambda: whole(head("GET", "/v2/nothing"))),
    "unknown-model": (1, {"404"}, lambda: whole(chat("hi", model="gpt-x"))),
    "array-body": (2, {"400"}, lambda: whole(head("POST", "/v1/chat/completions", b"[1,2]") + b"[1,2]")),
    "no-messages": (1, {"400"}, lambda: whole(head("POST", "/v1/chat/completions", b"{}") + b"{}")),
    "bad-json": (2, {"500"}, lambda: whole(head("POST", "/v1/chat/completions", b"{\"messages\": [") +
                                           b"{\"messages\": [")),
    "deep-json": (1, {"400"}, lambda: whole(head("POST", "/v1/chat/completions", DEEP) + DEEP)),
    "bad-utf8-body": (1, {"500"}, lambda: whole(head("POST", "/v1/chat/completions", BAD_UTF8) + BAD_UTF8)),
    "bad-utf8-head": (1, {"404", "401"}, lambda: whole(b"GET /\xff\xfehealth HTTP/1.1\r\nX-\xc3: \xe2\x82\r\n" +
                                                       head("GET", "/")[len(b"GET / HTTP/1.1\r\n"):])),
    "oversize-body": (1, {"413"}, oversize),
    "oversize-head": (1, {"431", "431 or reset"}, many_headers),
    "drop-mid-head": (3, {"dropped"}, lambda: dropped(head("GET", "/health")[:20])),
    "drop-mid-body": (3, {"dropped"}, lambda: dropped(chat("soak-short")[:-7])),
    "drop-mid-stream": (3, {"dropped"}, lambda: dropped(chat("soak-drop", True), read_first=2000)),
    "reset-mid-stream": (2, {"dropped"}, lambda: dropped(chat("soak-drop", True), read_first=500, reset=True)),
    "drop-before-answer": (2, {"dropped"}, lambda: dropped(chat("soak-long"), reset=True)),
}
load.run({k: (w, ok, lambda _state, a=a: a()) for k, (w, ok, a) in KINDS.items()},
         conns, seconds, out, (OSError, ValueError))
