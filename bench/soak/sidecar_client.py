#!/usr/bin/env python3
"""Mixed tailnet load for a sidecar soak: CONNS threads send, for SECONDS,
requests of many kinds through the sidecar's HTTPS port (and its port 80) to
the recording backend (ovra-test-backend): small GETs on kept-alive
connections, downloads and uploads of 1 MiB (length-framed and chunked),
WebSocket echo through the upgrade tunnel, backend faults (reset, garbage,
wrong upgrade), hostile framings, unknown and tagged peers, aborted TLS
handshakes, idle connections, and clients that go away mid-transfer.
Writes one JSON object of counts {"kind outcome": n} to OUT.

Usage: sidecar_client.py NAME IP CAFILE SECONDS CONNS OUT

A stranger is a connection from a loopback address the node does not know
(127.0.0.77); a tagged peer comes from 127.0.0.5, which the soak script
registers as tagged. Statuses other than the allowed ones, and client-side
errors, count as unexpected.
"""
import base64
import hashlib
import http.client
import os
import socket
import ssl
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import load  # noqa: E402

NAME, IP, CAFILE = sys.argv[1], sys.argv[2], sys.argv[3]
seconds, conns, out = float(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
TIMEOUT = 60  # a safety net only
STRANGER, TAGGED = "127.0.0.77", "127.0.0.5"
MIB = 1 << 20
# Some faults the soak script injects (a failing who-is) make a proxied request
# answer 403 for a moment; those are expected.
PROXIED = {"200", "403"}

ctx = ssl.create_default_context(cafile=CAFILE)


def pattern(off, n):
    """The recording backend's download bytes."""
    return bytes(ord("a") + ((off + i) * 7 + (off + i) // 251) % 26 for i in range(n))


UPLOAD = os.urandom(MIB)


def tls(source=None):
    raw = socket.create_connection((IP, 443), TIMEOUT, (source, 0) if source else None)
    try:
        return ctx.wrap_socket(raw, server_hostname=NAME)
    except BaseException:
        raw.close()
        raise


class Conn(http.client.HTTPSConnection):
    """HTTPS to the node's address under its DNS name, optionally from a given source address."""

    def __init__(self, source=None):
        super().__init__(NAME, 443, timeout=TIMEOUT, context=ctx)
        self.source = source

    def connect(self):
        self.sock = tls(self.source)


def call(conn, method, path, body=None, headers=None, read=True):
    headers = headers or {}
    conn.request(method, path, body=body, headers=headers,
                 encode_chunked=headers.get("Transfer-Encoding") == "chunked")
    resp = conn.getresponse()
    data = resp.read() if read else b""
    return resp, data


def fresh(method, path, body=None, headers=None, source=None, check=None):
    conn = Conn(source)
    try:
        resp, data = call(conn, method, path, body, headers)
        st = str(resp.status)
        if check and st == "200" and not check(resp, data):
            return st + " (wrong body)", data
        return st, data
    finally:
        conn.close()


def read_to_end(s):
    reply = b""
    while True:
        d = s.recv(65536)
        if not d:
            return reply
        reply += d


def read_head(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = s.recv(4096)
        if not d:
            break
        buf += d
    return buf


def recv_exact(s, n, buf):
    while len(buf) < n:
        d = s.recv(max(4096, n - len(buf)))
        if not d:
            raise ConnectionError("tunnel closed early")
        buf += d
    return buf


def ws_frame(payload, opcode=1):
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    mask = os.urandom(4)
    if n:
        m = (mask * (n // 4 + 1))[:n]
        payload = (int.from_bytes(payload, "big") ^ int.from_bytes(m, "big")).to_bytes(n, "big")
    return head + mask + payload


def ws_read(s, buf):
    """One message (its fragments joined): opcode, payload, the bytes after it."""
    opcode, payload = None, b""
    while True:
        fin, op, data, buf = ws_frame_read(s, buf)
        if opcode is None:
            opcode = op
        payload += data
        if fin:
            return opcode, payload, buf


def ws_frame_read(s, buf):
    buf = recv_exact(s, 2, buf)
    fin, opcode, n = buf[0] & 0x80, buf[0] & 0x0F, buf[1] & 0x7F
    at = 2
    if n == 126:
        buf = recv_exact(s, 4, buf)
        n, at = struct.unpack("!H", buf[2:4])[0], 4
    elif n == 127:
        buf = recv_exact(s, 10, buf)
        n, at = struct.unpack("!Q", buf[2:10])[0], 10
    buf = recv_exact(s, at + n, buf)
    return fin, opcode, buf[at:at + n], buf[at + n:]


def ws_open(s):
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: {NAME}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = read_head(s)
    want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    if not head.startswith(b"HTTP/1.1 101") or want not in head:
        return None, head
    return head, head.split(b"\r\n\r\n", 1)[1]


def websocket():
    with tls() as s:
        head, rest = ws_open(s)
        if head is None:
            return "no upgrade " + rest[:12].decode("latin-1"), rest
        for size in (5, 125, 126, 4000, 70000):
            msg = os.urandom(size // 2).hex().encode()[:size]
            s.sendall(ws_frame(msg))
            op, got, rest = ws_read(s, rest)
            if op != 1 or got != msg:
                return "101 echo differs", got[:100]
        s.sendall(ws_frame(struct.pack("!H", 1000), opcode=8))
        op, _, rest = ws_read(s, rest)
        return ("101 echoed" if op == 8 else "101 no close"), b""


def websocket_drop():
    s = tls()
    try:
        head, rest = ws_open(s)
        if head is None:
            return "no upgrade", rest
        s.sendall(ws_frame(b"x" * 1000)[:300])  # half a frame, then gone
        return "dropped", b""
    finally:
        s.close()


def raw_tls(data, source=None):
    with tls(source) as s:
        s.sendall(data)
        try:
            reply = read_to_end(s)
        except (ConnectionResetError, ssl.SSLError):
            reply = b""
        if not reply.startswith(b"HTTP/1.1 "):
            return ("closed" if not reply else "garbled"), reply
        return reply[9:12].decode(), reply


def abort_handshake():
    with socket.create_connection((IP, 443), TIMEOUT) as s:
        s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(40))
    return "dropped", b""


def not_tls():
    with socket.create_connection((IP, 443), TIMEOUT) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            while s.recv(4096):
                pass
        except ConnectionResetError:
            pass
    return "closed", b""


def idle():
    s = tls()
    try:
        time.sleep(2)
        s.sendall(f"GET /idle HTTP/1.1\r\nHost: {NAME}\r\nConnection: close\r\n\r\n".encode())
        reply = read_to_end(s)
        return reply[9:12].decode() or "closed", reply
    finally:
        s.close()


def drop_download():
    s = tls()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Connection: close, so that a short answer (a 403 while the soak fails
        # who-is calls) ends the connection instead of keeping it for the next request.
        s.sendall(f"GET /download?bytes={16 * MIB} HTTP/1.1\r\nHost: {NAME}\r\nConnection: close\r\n\r\n".encode())
        got = 0
        while got < 200000:
            d = s.recv(65536)
            if not d:
                break
            got += len(d)
        return "dropped", b""
    finally:
        s.close()


def drop_upload():
    s = tls()
    try:
        s.sendall(f"POST /upload HTTP/1.1\r\nHost: {NAME}\r\nContent-Length: {MIB}\r\n\r\n".encode()
                  + UPLOAD[:100000])
        return "dropped", b""
    finally:
        s.close()


def slow_reader():
    raw = socket.create_connection((IP, 443), TIMEOUT)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    with ctx.wrap_socket(raw, server_hostname=NAME) as s:
        s.sendall(f"GET /download?bytes={2 * MIB} HTTP/1.1\r\nHost: {NAME}\r\nConnection: close\r\n\r\n".encode())
        total = 0
        first = b""
        while True:
            d = s.recv(16384)
            if not d:
                break
            if not first:
                first = d
            total += len(d)
            time.sleep(0.001)
        st = first[9:12].decode() if first.startswith(b"HTTP/1.1 ") else "garbled"
        return (st + " (short)" if st == "200" and total <= 2 * MIB else st), first[:200]


def plain_http():
    with socket.create_connection((IP, 80), TIMEOUT) as s:
        s.sendall(f"GET /a?b=1 HTTP/1.1\r\nHost: {IP}\r\nConnection: close\r\n\r\n".encode())
        reply = read_to_end(s)
    st = reply[9:12].decode() if reply.startswith(b"HTTP/1.1 ") else "garbled"
    if st == "301" and f"Location: https://{NAME}/a?b=1".encode() not in reply:
        st = "301 (wrong location)"
    return st, reply


def chunks(data, size=65536):
    for i in range(0, len(data), size):
        yield data[i:i + size]


CL_TE = (f"POST /upload HTTP/1.1\r\nHost: {NAME}\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n").encode()
TWO_CL = f"POST /upload HTTP/1.1\r\nHost: {NAME}\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde".encode()
BAD_NAME = f"GET / HTTP/1.1\r\nHost: {NAME}\r\nBad Name: x\r\n\r\n".encode()
BARE_LF = f"GET / HTTP/1.1\nHost: {NAME}\nConnection: close\nX: \x00\n\n".encode()

KINDS = {
    # name: (weight, outcomes allowed, action); "keep" kinds run on the worker's kept-alive connection
    "get-keepalive": (12, PROXIED, "keep"),
    "get-forged-identity": (3, PROXIED, lambda: fresh("GET", "/forged", headers={
        "Tailscale-User-Login": "mallory@example.com", "X-Ovra-Tailscale-Secret": "guess",
        "X-Forwarded-For": "6.6.6.6", "Forwarded": "for=6.6.6.6"})),
    "download-1mib": (3, PROXIED, lambda: fresh("GET", f"/download?bytes={MIB}",
                                                check=lambda r, d: len(d) == MIB and d[:64] == pattern(0, 64))),
    "download-chunked": (2, PROXIED, lambda: fresh("GET", f"/download?bytes={MIB}&chunked=1",
                                                   check=lambda r, d: len(d) == MIB)),
    "upload-1mib": (3, PROXIED, lambda: fresh("POST", "/upload", UPLOAD,
                                              check=lambda r, d: d.startswith(b"bytes=1048576 "))),
    "upload-chunked": (2, PROXIED, lambda: fresh("POST", "/upload", chunks(UPLOAD), {"Transfer-Encoding": "chunked"},
                                                 check=lambda r, d: d.startswith(b"bytes=1048576 "))),
    "trailers": (1, PROXIED, lambda: fresh("GET", "/trailers", check=lambda r, d: d == b"body")),
    "close-delimited": (1, PROXIED, lambda: fresh("GET", "/close", check=lambda r, d: d == b"until the end")),
    "status-404": (2, {"404", "403"}, lambda: fresh("GET", "/status/404")),
    "status-503": (1, {"503", "403"}, lambda: fresh("GET", "/status/503")),
    "websocket": (4, {"101 echoed", "no upgrade HTTP/1.1 403"}, websocket),
    "websocket-drop": (2, {"dropped", "no upgrade"}, websocket_drop),
    "backend-reset": (2, {"502", "403"}, lambda: fresh("GET", "/reset")),
    "backend-garbage": (2, {"502", "403"}, lambda: fresh("GET", "/garbage")),
    "backend-wrong-upgrade": (1, {"502", "403"}, lambda: fresh("GET", "/h2c", headers={
        "Connection": "Upgrade", "Upgrade": "websocket"})),
    "stranger": (2, {"403"}, lambda: fresh("GET", "/who", source=STRANGER)),
    "tagged-peer": (2, PROXIED, lambda: fresh("GET", "/tagged", source=TAGGED)),
    "framing-cl-te": (1, {"400", "closed"}, lambda: raw_tls(CL_TE)),
    "framing-two-cl": (1, {"400", "closed"}, lambda: raw_tls(TWO_CL)),
    "framing-bad-name": (1, {"400", "closed"}, lambda: raw_tls(BAD_NAME)),
    "framing-bare-lf": (1, {"400", "closed", "200", "403"}, lambda: raw_tls(BARE_LF)),
    "abort-handshake": (2, {"dropped"}, abort_handshake),
    "plain-on-tls-port": (1, {"closed"}, not_tls),
    "idle-then-request": (1, PROXIED, idle),
    "drop-mid-download": (2, {"dropped"}, drop_download),
    "drop-mid-upload": (2, {"dropped"}, drop_upload),
    "slow-reader": (1, PROXIED, slow_reader),
    "http-redirect": (2, {"301"}, plain_http),
}


class Kept:
    """A worker's kept-alive connection for the small GETs."""

    def __init__(self, seed):
        self.seed, self.conn = seed, None

    def get(self):
        if self.conn is None:
            self.conn = Conn()
        try:
            try:
                resp, data = call(self.conn, "GET", f"/get?c={self.seed}")
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # Closed by the server between requests: once more, afresh.
                self.close()
                self.conn = Conn()
                resp, data = call(self.conn, "GET", f"/get?c={self.seed}")
        except BaseException:
            self.close()
            raise
        if resp.will_close:
            self.close()
        return str(resp.status), data

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


load.run({k: (w, ok, (lambda state: state.get()) if a == "keep" else (lambda _state, a=a: a()))
          for k, (w, ok, a) in KINDS.items()},
         conns, seconds, out, (OSError, ValueError, http.client.HTTPException), Kept)
