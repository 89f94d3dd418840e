#!/usr/bin/python3
"""WebSocket clients against the daemon's "/ws" on a loopback port.

Usage: ws_client.py PORT PROXY_VALUE
       ws_client.py PORT --ticket TICKET

Every request carries the development dashboard-proxy header, which the
daemon trusts from a loopback peer. Checks, in order: ten sessions are
admitted and the eleventh completes the handshake and is closed with 1013;
the handshake with RFC 6455's sample key gets its accept value and no
subprotocol; the text "ping" gets "pong"; a ping frame gets a pong frame with
its payload.

With --ticket: a session opened with "?ticket=TICKET" answers "ping", and a
second handshake with the same ticket is refused with 401.

Prints "OK" and exits 0 when all hold.
"""

import asyncio
import base64
import hashlib
import socket
import sys

import websockets

PORT = int(sys.argv[1])
PROXY = sys.argv[2]
URI = "ws://127.0.0.1:%d/ws" % PORT
HEADERS = {"x-brovaos-dashboard-proxy": PROXY}
SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CAP_REASON = "brovand: WebSocket connection cap reached"
TIMEOUT = 10


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def raw_handshake():
    """The sample handshake of RFC 6455 section 1.3, offering a subprotocol."""
    expected = base64.b64encode(hashlib.sha1((SAMPLE_KEY + GUID).encode()).digest()).decode()
    check(expected == SAMPLE_ACCEPT, "accept value of the sample key")
    request = (
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: chat\r\n"
        "x-brovaos-dashboard-proxy: %s\r\n\r\n" % (PORT, SAMPLE_KEY, PROXY)
    )
    with socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT) as s:
        s.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
    lines = head.split(b"\r\n\r\n")[0].decode().split("\r\n")
    check(lines[0] == "HTTP/1.1 101 Switching Protocols", "handshake status: %r" % lines[0])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    check(headers.get("sec-websocket-accept") == SAMPLE_ACCEPT, "accept header: %r" % headers)
    check(headers.get("upgrade") == "websocket", "upgrade header: %r" % headers)
    check(headers.get("connection") == "upgrade", "connection header: %r" % headers)
    check("sec-websocket-protocol" not in headers, "no subprotocol: %r" % headers)


async def admitted():
    """A session that answers "ping"; places given back by closed sessions
    may take a moment, so a 1013 refusal is retried."""
    for _ in range(100):
        ws = await websockets.connect(URI, extra_headers=HEADERS, open_timeout=TIMEOUT)
        await ws.send("ping")
        try:
            reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
        except websockets.ConnectionClosed:
            check(ws.close_code == 1013, "closed with %r" % ws.close_code)
            await asyncio.sleep(0.05)
            continue
        check(reply == "pong", "ping answered %r" % reply)
        return ws
    fail("never admitted")


async def main():
    clients = [await admitted() for _ in range(10)]
    eleventh = await websockets.connect(URI, extra_headers=HEADERS, open_timeout=TIMEOUT)
    try:
        message = await asyncio.wait_for(eleventh.recv(), TIMEOUT)
        fail("the eleventh client got %r" % message)
    except websockets.ConnectionClosed:
        pass
    check(eleventh.close_code == 1013, "eleventh close code %r" % eleventh.close_code)
    check(eleventh.close_reason == CAP_REASON, "eleventh close reason %r" % eleventh.close_reason)
    for ws in clients:
        await ws.close()

    raw_handshake()

    ws = await admitted()
    for text in ("PING", "ping "):
        await ws.send(text)
    await ws.send("ping")
    reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
    check(reply == "pong", "only the exact ping is answered, got %r" % reply)
    # Resolves only on a pong frame carrying the same payload.
    pong = await ws.ping(b"\x01\x02\x03")
    await asyncio.wait_for(pong, TIMEOUT)
    await ws.close()
    print("OK")


async def ticket_once(ticket):
    uri = URI + "?ticket=" + ticket
    ws = await websockets.connect(uri, open_timeout=TIMEOUT)
    await ws.send("ping")
    reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
    check(reply == "pong", "ticket session answered %r" % reply)
    await ws.close()
    try:
        again = await websockets.connect(uri, open_timeout=TIMEOUT)
        await again.close()
        fail("a used ticket opened a second session")
    except websockets.InvalidStatusCode as refused:
        check(refused.status_code == 401, "reused ticket answered %r" % refused.status_code)
    print("OK")


if PROXY == "--ticket":
    asyncio.run(ticket_once(sys.argv[3]))
else:
    asyncio.run(main())
