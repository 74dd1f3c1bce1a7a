#!/usr/bin/env python3
"""A tailnet peer speaking HTTP/2 (python3-h2) to the sidecar, one scenario per
run; prints one JSON object with what it saw. The C++ test decides."""
import argparse
import base64
import json
import os
import signal
import socket
import ssl
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import hyperframe.frame


def connect(a, source=None):
    ctx = ssl.create_default_context(cafile=a.ca)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        raw.bind((source, 0))
    raw.settimeout(15)
    raw.connect((a.ip, 443))
    s = ctx.wrap_socket(raw, server_hostname=a.dns)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                                 validate_outbound_headers=False,
                                                                 normalize_outbound_headers=False))
    conn.initiate_connection()
    s.sendall(conn.data_to_send())
    return s, conn


def base_headers(a, method, path, extra=()):
    return [(":method", method), (":scheme", "https"), (":authority", a.dns), (":path", path)] + list(extra)


class Collector:
    def __init__(self):
        self.status, self.body, self.headers, self.trailers = {}, {}, {}, {}
        self.ended, self.reset, self.goaway, self.first_data_at = set(), {}, None, {}
        self.settings = {}


def pump(s, conn, col, until, deadline=15):
    end = time.time() + deadline
    while not until() and time.time() < end:
        try:
            data = s.recv(65536)
        except (socket.timeout, ssl.SSLError, ConnectionError, OSError):
            return False
        if not data:
            return False
        try:
            events = conn.receive_data(data)
        except Exception as e:  # a protocol error on our side ends the run
            col.goaway = col.goaway or ("client-error", str(e))
            return False
        for ev in events:
            if isinstance(ev, h2.events.ResponseReceived):
                col.headers[ev.stream_id] = dict(ev.headers)
                col.status[ev.stream_id] = int(dict(ev.headers)[":status"])
            elif isinstance(ev, h2.events.DataReceived):
                col.body.setdefault(ev.stream_id, b"")
                col.body[ev.stream_id] += ev.data
                col.first_data_at.setdefault(ev.stream_id, time.time())
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.TrailersReceived):
                col.trailers[ev.stream_id] = dict(ev.headers)
            elif isinstance(ev, h2.events.StreamEnded):
                col.ended.add(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                col.reset[ev.stream_id] = int(ev.error_code)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                col.goaway = int(ev.error_code)
            elif isinstance(ev, h2.events.RemoteSettingsChanged):
                for k, v in ev.changed_settings.items():
                    col.settings[int(k)] = v.new_value
        out = conn.data_to_send()
        if out:
            try:
                s.sendall(out)
            except OSError:
                return False
    return until()


def request(a, path, method="GET", extra=(), body=None, source=None):
    s, conn = connect(a, source)
    col = Collector()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, base_headers(a, method, path, extra), end_stream=body is None)
    if body is not None:
        conn.send_data(sid, body, end_stream=True)
    s.sendall(conn.data_to_send())
    pump(s, conn, col, lambda: sid in col.ended or sid in col.reset or col.goaway is not None)
    alpn = s.selected_alpn_protocol()
    s.close()
    return {"alpn": alpn, "status": col.status.get(sid),
            "body": col.body.get(sid, b"").decode("utf-8", "replace"), "headers": col.headers.get(sid, {}),
            "trailers": col.trailers.get(sid, {}), "reset": col.reset.get(sid), "settings": col.settings,
            "goaway": col.goaway}


def pattern(n):
    return bytes(ord("a") + (i * 7 + i // 251) % 26 for i in range(n))


def upload(a):
    """3 MB in 16 KiB pieces, no content-length: sent as flow control allows."""
    s, conn = connect(a)
    col = Collector()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, base_headers(a, "POST", "/upload"))
    s.sendall(conn.data_to_send())
    data, off = pattern(3 * 1024 * 1024), 0
    while off < len(data):
        window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
        if window <= 0:
            if not pump(s, conn, col, lambda: conn.local_flow_control_window(sid) > 0 or col.goaway is not None):
                break
            continue
        piece = data[off:off + min(window, 16384)]
        conn.send_data(sid, piece)
        off += len(piece)
        s.sendall(conn.data_to_send())
    conn.end_stream(sid)
    s.sendall(conn.data_to_send())
    pump(s, conn, col, lambda: sid in col.ended or sid in col.reset)
    return {"sent": off, "status": col.status.get(sid), "body": col.body.get(sid, b"").decode()}


def concurrent(a, n):
    s, conn = connect(a)
    col = Collector()
    pump(s, conn, col, lambda: 3 in col.settings, 5)
    ids = []
    for i in range(n):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, base_headers(a, "GET", "/many/%d" % i), end_stream=True)
        ids.append(sid)
    s.sendall(conn.data_to_send())
    pump(s, conn, col, lambda: all(i in col.ended or i in col.reset for i in ids))
    statuses = {}
    for i in ids:
        key = str(col.status.get(i)) if i in col.ended else "unfinished"
        statuses[key] = statuses.get(key, 0) + 1
    return {"ok": sum(1 for i in ids if col.status.get(i) == 200 and i in col.ended), "statuses": statuses,
            "bodies": sorted({col.body.get(i, b"").decode("utf-8", "replace") for i in ids}),
            "max_streams": col.settings.get(3), "connect_protocol": col.settings.get(8)}


def sse(a):
    s, conn = connect(a)
    col = Collector()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, base_headers(a, "GET", "/sse"), end_stream=True)
    s.sendall(conn.data_to_send())
    got = pump(s, conn, col, lambda: b"data: first" in col.body.get(sid, b""))
    print(json.dumps({"first": got, "ended": sid in col.ended, "type": col.headers.get(sid, {}).get("content-type")}),
          flush=True)
    # The test releases the stream now; the rest must follow and the stream end.
    pump(s, conn, col, lambda: sid in col.ended)
    return {"ended": sid in col.ended, "body": col.body.get(sid, b"").decode()}


def cancel(a):
    """Event streams cancelled mid-answer on a connection that stays: after
    "ready" and after "cancelled" the peer waits for the test's SIGUSR1."""
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])  # pending until waited for
    s, conn = connect(a)
    col = Collector()

    def get(path):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, base_headers(a, "GET", path), end_stream=True)
        s.sendall(conn.data_to_send())
        pump(s, conn, col, lambda: sid in col.ended or sid in col.reset)
        return col.status.get(sid)

    print(json.dumps({"ready": get("/before-cancel")}), flush=True)
    signal.sigwait([signal.SIGUSR1])
    ids = []
    for _ in range(a.streams):
        ids.append(conn.get_next_available_stream_id())
        conn.send_headers(ids[-1], base_headers(a, "GET", "/sse"), end_stream=True)
    s.sendall(conn.data_to_send())
    pump(s, conn, col, lambda: all(b"data: first" in col.body.get(i, b"") for i in ids))
    for i in ids:
        if b"data: first" in col.body.get(i, b""):
            conn.reset_stream(i, error_code=8)  # CANCEL
    s.sendall(conn.data_to_send())
    cancelled = sum(1 for i in ids if i not in col.ended)
    print(json.dumps({"cancelled": cancelled, "after": get("/after-cancel")}), flush=True)
    signal.sigwait([signal.SIGUSR1])
    s.close()
    return {"done": True}


def raw_frames(s, last, timeout=10):
    """Frames as they arrive, past what python3-h2 would accept, until `last`
    holds for one (or the connection ends)."""
    buf = b""
    s.settimeout(timeout)
    while True:
        try:
            data = s.recv(65536)
        except OSError:
            return
        if not data:
            return
        buf += data
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            f, length = hyperframe.frame.Frame.parse_frame_header(memoryview(buf[:9]))
            f.parse_body(memoryview(buf[9:9 + length]))
            buf = buf[9 + length:]
            yield f
            if last(f):
                return


def drain(a):
    """An event stream open while the sidecar is told to stop."""
    s, conn = connect(a)
    col = Collector()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, base_headers(a, "GET", "/sse"), end_stream=True)
    s.sendall(conn.data_to_send())
    print(json.dumps({"first": pump(s, conn, col, lambda: b"data: first" in col.body.get(sid, b""))}), flush=True)
    pump(s, conn, col, lambda: col.goaway is not None)
    print(json.dumps({"goaway": col.goaway, "ended": sid in col.ended}), flush=True)
    # python3-h2 closes its side at any GOAWAY; the streams still open go on,
    # so the rest is read frame by frame.
    body, ended = col.body.get(sid, b""), False
    for f in raw_frames(s, lambda f: f.stream_id == sid and "END_STREAM" in f.flags):
        if f.stream_id == sid and isinstance(f, hyperframe.frame.DataFrame):
            body += f.data
            ended = ended or "END_STREAM" in f.flags
    return {"ended": ended, "body": body.decode()}


def deadlines(a):
    """Against a sidecar whose deadlines are cut short: a silent connection is
    ended, a body that stops coming resets its stream, an event stream that
    outlives every deadline goes on."""
    out = {}
    s, conn, col = raw_connection(a)
    start = time.time()
    pump(s, conn, col, lambda: col.goaway is not None, 10)
    out["silent"] = {"goaway": col.goaway, "after": round(time.time() - start, 2)}

    s, conn = connect(a)
    col = Collector()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, base_headers(a, "POST", "/upload"))
    conn.send_data(sid, b"ten bytes!")
    s.sendall(conn.data_to_send())
    pump(s, conn, col, lambda: sid in col.reset or sid in col.ended, 10)
    out["stalled"] = {"reset": col.reset.get(sid), "status": col.status.get(sid)}

    s, conn = connect(a)
    col = Collector()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, base_headers(a, "GET", "/sse"), end_stream=True)
    s.sendall(conn.data_to_send())
    pump(s, conn, col, lambda: b"data: first" in col.body.get(sid, b""))
    pump(s, conn, col, lambda: sid in col.reset or col.goaway is not None, 2)
    out["stream"] = {"reset": col.reset.get(sid), "goaway": col.goaway, "first": b"first" in col.body.get(sid, b"")}
    return out


def ws_frame(payload):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + mask + masked


def websocket(a):
    s, conn = connect(a)
    col = Collector()
    pump(s, conn, col, lambda: 8 in col.settings, 5)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, base_headers(a, "CONNECT", "/ws", [(":protocol", "websocket"),
                                                             ("sec-websocket-version", "13")]))
    s.sendall(conn.data_to_send())
    pump(s, conn, col, lambda: sid in col.status or sid in col.reset)
    status = col.status.get(sid)
    if status != 200:
        return {"status": status, "reset": col.reset.get(sid)}
    conn.send_data(sid, ws_frame(b"hello over h2"))
    s.sendall(conn.data_to_send())
    pump(s, conn, col, lambda: len(col.body.get(sid, b"")) >= 2 + 13)
    frame = col.body.get(sid, b"")
    return {"status": status, "echo": frame[2:].decode("utf-8", "replace"), "headers": col.headers.get(sid)}


def still_serving(a):
    return request(a, "/after")["status"]


def rapid_reset(a):
    s, conn = connect(a)
    col = Collector()
    sent = 0
    for i in range(2000):
        try:
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, base_headers(a, "GET", "/stall"), end_stream=True)
            conn.reset_stream(sid)
            s.sendall(conn.data_to_send())
            sent += 1
        except Exception:
            break
    pump(s, conn, col, lambda: col.goaway is not None, 10)
    return {"sent": sent, "goaway": col.goaway, "after": still_serving(a)}


def frame(ftype, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def raw_connection(a):
    s, conn = connect(a)
    col = Collector()
    pump(s, conn, col, lambda: 3 in col.settings, 5)
    return s, conn, col


def continuation_flood(a):
    s, conn, col = raw_connection(a)
    enc = conn.encoder
    block = enc.encode(base_headers(a, "GET", "/flood"))
    sent = 0
    try:
        s.sendall(frame(0x1, 0x1, 1, block))  # HEADERS, END_STREAM, no END_HEADERS
        filler = enc.encode([("x-filler", "y" * 100)])
        for i in range(10000):
            s.sendall(frame(0x9, 0x0, 1, filler))
            sent += 1
    except OSError:
        pass
    closed = not pump(s, conn, col, lambda: False, 3) and True
    return {"sent": sent, "goaway": col.goaway, "closed": closed, "after": still_serving(a)}


def hpack_bomb(a):
    """A 4 KB field indexed once and then referenced by one byte, 2,000 times:
    a 6 KB block that decodes to 8 MB."""
    s, conn, col = raw_connection(a)
    block = conn.encoder.encode(base_headers(a, "GET", "/bomb") + [("x-bomb", "a" * 4000)] * 2000)
    s.sendall(frame(0x1, 0x5, 1, block))  # HEADERS, END_STREAM | END_HEADERS
    ends = (hyperframe.frame.RstStreamFrame, hyperframe.frame.GoAwayFrame, hyperframe.frame.HeadersFrame)
    seen = [f for f in raw_frames(s, lambda f: isinstance(f, ends), 5) if isinstance(f, ends)]
    last = seen[-1] if seen else None
    return {"block": len(block), "answer": type(last).__name__ if last else None,
            "code": getattr(last, "error_code", None), "after": still_serving(a)}


def control_flood(a, one_frame):
    """The same control frame, 20,000 times, as fast as the socket takes it."""
    s, conn, col = raw_connection(a)
    sent = 0
    try:
        for i in range(20000):
            s.sendall(one_frame)
            sent += 1
    except OSError:
        pass
    pump(s, conn, col, lambda: col.goaway is not None, 5)
    return {"sent": sent, "goaway": col.goaway, "after": still_serving(a)}


def settings_flood(a):
    return control_flood(a, frame(0x4, 0x0, 0, struct.pack(">HI", 0x3, 100)))


def ping_flood(a):
    return control_flood(a, frame(0x6, 0x0, 0, b"12345678"))


def big_headers(a):
    s, conn = connect(a)
    col = Collector()
    pump(s, conn, col, lambda: 6 in col.settings, 5)
    big = [("x-big-%d" % i, "v" * 1000) for i in range(70)]
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, base_headers(a, "GET", "/big", big), end_stream=True)
    s.sendall(conn.data_to_send())
    pump(s, conn, col, lambda: sid in col.ended or sid in col.reset or col.goaway is not None)
    # The same connection still serves a normal request.
    sid2 = conn.get_next_available_stream_id()
    conn.send_headers(sid2, base_headers(a, "GET", "/small"), end_stream=True)
    s.sendall(conn.data_to_send())
    pump(s, conn, col, lambda: sid2 in col.ended or col.goaway is not None)
    return {"status": col.status.get(sid), "reset": col.reset.get(sid), "max_list": col.settings.get(6),
            "next": col.status.get(sid2), "goaway": col.goaway}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario")
    p.add_argument("--ip", required=True)
    p.add_argument("--dns", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--source")
    p.add_argument("--path", default="/x?y=1")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--streams", type=int, default=100)
    a = p.parse_args()
    extra = [tuple(h.split(":", 1)) for h in a.header]
    if a.scenario == "get":
        out = request(a, a.path, extra=[(k.strip().lower(), v.strip()) for k, v in extra], source=a.source)
    elif a.scenario == "concurrent":
        out = concurrent(a, a.streams)
    else:
        out = {"upload": upload, "sse": sse, "cancel": cancel, "drain": drain, "deadlines": deadlines, "websocket": websocket, "rapid-reset": rapid_reset,
               "continuation-flood": continuation_flood, "settings-flood": settings_flood,
               "ping-flood": ping_flood, "hpack-bomb": hpack_bomb, "big-headers": big_headers}[a.scenario](a)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
