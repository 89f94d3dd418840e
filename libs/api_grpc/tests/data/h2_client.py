#!/usr/bin/python3
"""Raw HTTP/2 requests (Debian's python3-h2) for what a gRPC client will not
send: bad paths, extra or cut messages, compression headers, oversized
frames, HTTP/1.1, streams opened and reset in a loop.

    h2_client.py PORT all|rapid_reset|shut_window

Prints one JSON object. all: per case the response headers, whether the
status came trailers-only, the reply body in hex and the trailers.
rapid_reset: how the server ended the flooding connection, and another
client's answer. shut_window: how and when the server ended a call whose
reply the client's flow-control window keeps from leaving.
"""
import json
import socket
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import hpack

PORT = int(sys.argv[1])


def frame(message, flag=0):
    return struct.pack(">BI", flag, len(message)) + message


def connect():
    deadline = time.monotonic() + 10
    while True:
        try:
            return socket.create_connection(("127.0.0.1", PORT), timeout=10)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def request(path, body=b"", extra=(), method="POST"):
    sock = connect()
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    headers = [(":method", method), (":scheme", "http"), (":path", path), (":authority", "127.0.0.1"),
               ("content-type", "application/grpc"), ("te", "trailers")] + list(extra)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, headers, end_stream=not body)
    sock.sendall(conn.data_to_send())
    out = {"headers": {}, "trailers_only": False, "body": "", "trailers": {}}
    blocks = []
    done = False
    sent = 0

    pending = b""

    def handle(data):
        nonlocal done, pending
        # Fed one frame at a time and no further than the stream's end: grpc
        # may follow a deadline's status with another header block, which
        # h2 refuses on a closed stream.
        pending += data
        while len(pending) >= 9 and not done:
            size = 9 + int.from_bytes(pending[:3], "big")
            if len(pending) < size:
                break
            one, pending = pending[:size], pending[size:]
            dispatch(conn.receive_data(one))
        sock.sendall(conn.data_to_send())

    def dispatch(events):
        nonlocal done
        for event in events:
            if isinstance(event, h2.events.ResponseReceived):
                blocks.append(dict(event.headers))
                out["headers"] = dict(event.headers)
            elif isinstance(event, h2.events.TrailersReceived):
                out["trailers"] = dict(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                out["body"] += event.data.hex()
                conn.acknowledge_received_data(event.flow_controlled_length, sid)
            elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                done = True
            elif isinstance(event, h2.events.StreamReset) and event.stream_id == sid:
                out["reset"] = event.error_code
                done = True
            elif isinstance(event, h2.events.ConnectionTerminated):
                done = True

    while sent < len(body) and not done:
        window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
        if window <= 0:
            handle(sock.recv(65536))
            continue
        chunk = body[sent:sent + window]
        sent += len(chunk)
        conn.send_data(sid, chunk, end_stream=sent == len(body))
        sock.sendall(conn.data_to_send())
    while not done:
        data = sock.recv(65536)
        if not data:
            break
        handle(data)
    sock.close()
    out["trailers_only"] = len(blocks) == 1 and not out["trailers"] and "grpc-status" in out["headers"]
    for block in (out["headers"], out["trailers"]):
        block.pop("date", None)
    return out


def http11():
    sock = connect()
    sock.sendall(b"POST /brova.v1.MinerService/GetStatus HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Type: application/grpc\r\nContent-Length: 5\r\n\r\n\x00\x00\x00\x00\x00")
    got = b""
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            got += data
    except OSError:
        pass
    sock.close()
    return got.startswith(b"HTTP/1.1 200")


def empty_of(size):
    """An Empty message of exactly `size` bytes: one unknown field."""
    payload = size - 1 - 4
    length = bytes([(payload & 0x7F) | 0x80, ((payload >> 7) & 0x7F) | 0x80, ((payload >> 14) & 0x7F) | 0x80,
                    payload >> 21])
    return b"\x0a" + length + b"\x00" * payload


def raw_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def read_frames(sock, buffered, until):
    """The frames that come until `until` returns true for one of them, the
    connection ends (closed) or nothing comes for the socket's timeout:
    (frames, closed)."""
    frames = []
    while True:
        while len(buffered) >= 9 and len(buffered) >= 9 + int.from_bytes(buffered[:3], "big"):
            size = int.from_bytes(buffered[:3], "big")
            frames.append((buffered[3], buffered[9:9 + size]))
            buffered = buffered[9 + size:]
            if until(frames[-1]):
                return frames, False
        try:
            data = sock.recv(65536)
        except TimeoutError:
            return frames, False
        except OSError:
            return frames, True
        if not data:
            return frames, True
        buffered += data


def rapid_reset(streams=2000):
    """HEADERS that end the stream then RST_STREAM CANCEL, `streams` times
    over on one connection, as fast as it takes them; then another client
    asks for the status, and the flooding connection is read to its end."""
    sock = connect()
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + raw_frame(4, 0, 0))
    read_frames(sock, b"", lambda f: f[0] == 4)
    sock.sendall(raw_frame(4, 1, 0))
    encoder = hpack.Encoder()
    headers = [(":method", "POST"), (":scheme", "http"), (":path", "/brova.v1.MinerService/GetStatus"),
               (":authority", "127.0.0.1"), ("content-type", "application/grpc"), ("te", "trailers")]
    sent = 0
    stream = 1
    try:
        while sent < streams:
            batch = b""
            for _ in range(100):
                batch += raw_frame(1, 0x5, stream, encoder.encode(headers)) + raw_frame(3, 0, stream, b"\0\0\0\x08")
                stream += 2
            sock.sendall(batch)
            sent += 100
    except OSError:
        pass
    try:
        other = request("/brova.v1.MinerService/GetStatus", frame(b""))
        other_status = other["trailers"].get("grpc-status", other["headers"].get("grpc-status"))
    except OSError as error:
        other_status = type(error).__name__
    frames, closed = read_frames(sock, b"", lambda f: False)
    goaways = [f[1] for f in frames if f[0] == 7]
    sock.close()
    out = {"closed": closed, "goaway": None, "last_stream": None, "other_status": other_status}
    if goaways:
        out["last_stream"], out["goaway"] = struct.unpack(">II", goaways[0][:8])
    return out


def shut_window():
    """A whole GetConstraints call from a client whose stream window is 0
    and stays shut: the reply cannot leave. How the server ended the stream
    (its RST_STREAM code, if any) and after how many seconds."""
    sock = connect()
    sock.settimeout(15)
    # SETTINGS_INITIAL_WINDOW_SIZE = 0
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + raw_frame(4, 0, 0, struct.pack(">HI", 4, 0)))
    read_frames(sock, b"", lambda f: f[0] == 4)
    sock.sendall(raw_frame(4, 1, 0))
    headers = [(":method", "POST"), (":scheme", "http"), (":path", CONSTRAINTS), (":authority", "127.0.0.1"),
               ("content-type", "application/grpc"), ("te", "trailers")]
    started = time.monotonic()
    sock.sendall(raw_frame(1, 0x4, 1, hpack.Encoder().encode(headers)) + raw_frame(0, 0x1, 1, frame(b"")))
    frames, closed = read_frames(sock, b"", lambda f: f[0] == 3)
    resets = [struct.unpack(">I", f[1][:4])[0] for f in frames if f[0] == 3]
    sock.close()
    return {"reset": resets[0] if resets else None, "seconds": round(time.monotonic() - started, 1),
            "data": any(f[0] == 0 for f in frames)}


CONSTRAINTS = "/brova.v1.TunerService/GetConstraints"
FAN = "/brova.v1.FanService/SetFanMode"


def all_cases():
    cases = {
        "success": request(CONSTRAINTS, frame(b"")),
        "unknown_method": request("/brova.v1.MinerService/Nope", frame(b"")),
        "lower_case": request("/brova.v1.TunerService/getConstraints", frame(b"")),
        "query": request(CONSTRAINTS + "?probe=1", frame(b"")),
        "fields_in_empty": request(CONSTRAINTS, frame(b"\x08\x01")),
        "two_messages": request(FAN, frame(b"\x10\x28") + frame(b"\x10\x14")),
        "bad_second": request(FAN, frame(b"\x10\x28") + frame(b"\x12\x00")),
        "no_message": request(CONSTRAINTS),
        "cut_body": request(CONSTRAINTS, struct.pack(">BI", 0, 10) + b"\x08"),
        "gzip": request(CONSTRAINTS, frame(b""), extra=[("grpc-encoding", "gzip")]),
        "unknown_encoding": request(CONSTRAINTS, frame(b""), extra=[("grpc-encoding", "br")]),
        "compressed_flag": request(CONSTRAINTS, frame(b"", flag=1)),
        "flag_two": request(CONSTRAINTS, frame(b"", flag=2)),
        "identity": request(CONSTRAINTS, frame(b""), extra=[("grpc-encoding", "identity")]),
        "limit": request(CONSTRAINTS, frame(empty_of(4194304))),
        "over_limit": request(CONSTRAINTS, frame(empty_of(4194305))),
        "write_then_over_limit": request(FAN, frame(b"\x10\x19") + frame(empty_of(4194305))),
        "get_method": request(CONSTRAINTS, frame(b""), method="GET"),
        "timeout": request("/brova.v1.TunerService/SetTunerMode", frame(b""), extra=[("grpc-timeout", "100m")]),
        "http11_served": http11(),
    }
    for name in ("success", "limit"):
        cases[name]["body"] = cases[name]["body"][:10]
    return cases


SCENARIOS = {"all": all_cases, "rapid_reset": rapid_reset, "shut_window": shut_window}
print(json.dumps(SCENARIOS[sys.argv[2]]()))
