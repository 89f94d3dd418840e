#!/usr/bin/python3
"""Hostile HTTP clients against the API listener on 127.0.0.1:PORT.

Each case expects the server's refusal and the connection closed after it;
at the end, with every abusive connection gone, a plain GET must still be
answered. Prints one line per failed expectation; exits 1 if any failed.
"""

import socket
import sys

HOST = "127.0.0.1"
TIMEOUT = 10.0
failures = []


def connect(port, source="127.0.0.1"):
    """A connection from `source`, a loopback address standing for a client."""
    s = socket.create_connection((HOST, port), timeout=TIMEOUT, source_address=(source, 0))
    s.settimeout(TIMEOUT)
    return s


def read_all(s):
    """Everything the server sends until it closes; None if it never does."""
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except ConnectionResetError:
        return data
    except socket.timeout:
        return None


def expect_status_then_close(port, name, payload, status):
    s = connect(port)
    try:
        s.sendall(payload)
    except (BrokenPipeError, ConnectionResetError):
        pass
    answer = read_all(s)
    s.close()
    if answer is None:
        failures.append(f"{name}: connection not closed")
        return
    line = answer.split(b"\r\n", 1)[0].decode("latin-1")
    if not line.startswith(f"HTTP/1.1 {status} "):
        failures.append(f"{name}: expected {status}, got {line!r}")
    head, _, body = answer.partition(b"\r\n\r\n")
    if body:
        failures.append(f"{name}: expected an empty body, got {len(body)} bytes")


def plain_get(port, source="127.0.0.1"):
    """Status line of GET / on a fresh connection, or None when refused."""
    s = connect(port, source)
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    answer = read_all(s)
    s.close()
    if not answer:
        return None
    return answer.split(b"\r\n", 1)[0].decode("latin-1")


def hold(port, source, count, held):
    """Opens `count` connections from `source`, each served once (an answer
    proves it was accepted and counted) and left open; False on the first
    one not served."""
    for i in range(count):
        s = connect(port, source)
        held.append(s)
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = s.recv(65536)
        if not data.startswith(b"HTTP/1.1 404 "):
            failures.append(f"{source} connection {i + 1}: not served ({data[:40]!r})")
            return False
    return True


def expect_closed_at_once(port, source, name):
    extra = connect(port, source)
    answer = read_all(extra)
    extra.close()
    if answer is None or answer:
        failures.append(f"{name}: expected an immediate close, got {answer!r}")


def too_many_connections(port):
    held = []
    # One address holds sixteen; its seventeenth is closed at once while
    # another address is still served.
    if hold(port, "127.0.0.2", 16, held):
        expect_closed_at_once(port, "127.0.0.2", "17th connection from one address")
        line = plain_get(port, "127.0.0.20")
        if line is None or not line.startswith("HTTP/1.1 404 "):
            failures.append(f"GET from another address while one holds its cap: got {line!r}")
    # A hundred in all, from several addresses, each idle since its answer:
    # the next takes the place of the one that has waited longest for a
    # request (the first held), which the server closes.
    for source, count in [("127.0.0.3", 16), ("127.0.0.4", 16), ("127.0.0.5", 16), ("127.0.0.6", 16),
                          ("127.0.0.7", 16), ("127.0.0.8", 4)]:
        if not hold(port, source, count, held):
            break
    else:
        line = plain_get(port, "127.0.0.9")
        if line is None or not line.startswith("HTTP/1.1 404 "):
            failures.append(f"connection 101: expected it served in the place of the oldest idle one, got {line!r}")
        if read_all(held[0]) != b"":
            failures.append("connection 101: the connection idle the longest was not closed")
    for s in held:
        s.close()
    # The held connections free their places once the server sees them go.
    for _ in range(200):
        line = plain_get(port)
        if line is not None:
            if not line.startswith("HTTP/1.1 404 "):
                failures.append(f"GET after abuse: got {line!r}")
            return
    failures.append("GET after abuse: never answered")


def main():
    port = int(sys.argv[1])
    expect_status_then_close(port, "garbage", b"\x16\x03\x01\x02\x00 not http at all\r\n\r\n", 400)
    expect_status_then_close(port, "9000-byte header",
                             b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 9000 + b"\r\n\r\n", 431)
    expect_status_then_close(port, "3 MiB Content-Length",
                             b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 3145728\r\n\r\n", 413)
    too_many_connections(port)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
