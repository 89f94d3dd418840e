#!/usr/bin/python3
"""A Bitcoin Core JSON-RPC node for the Job Declaration connection test.

Usage: fake_bitcoind.py PORT AUTH_LOG

Answers getblockchaininfo (synced, 5 blocks) and getblocktemplate (height 6,
two transactions) on 127.0.0.1:PORT; every other method gets -32601. Each
request's Authorization header (or "-") is appended to AUTH_LOG as a line.
"""
import http.server
import json
import sys

PORT = int(sys.argv[1])
AUTH_LOG = sys.argv[2]

RESULTS = {
    "getblockchaininfo": {"chain": "main", "blocks": 5, "headers": 5, "initialblockdownload": False, "size_on_disk": 9},
    "getblocktemplate": {"height": 6, "previousblockhash": "00ab", "transactions": [{}, {}]},
}


class Node(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            request = {}
        with open(AUTH_LOG, "a", encoding="utf-8") as log:
            log.write((self.headers.get("Authorization") or "-") + "\n")
        method = request.get("method")
        if method in RESULTS:
            reply = {"result": RESULTS[method], "error": None, "id": request.get("id")}
        else:
            reply = {"result": None, "error": {"code": -32601, "message": "Method not found"}, "id": request.get("id")}
        body = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.send_response(405)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Node).serve_forever()
