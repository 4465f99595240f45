#!/usr/bin/env python3
"""A stand-in for a registry's security-advisory endpoint, for the audit tests.

Answers POST /-/npm/v1/security/advisories/bulk (gzip or plain JSON body,
{"<package>": ["<version>", ...]}) from the file MODE_FILE, read afresh on each
request: "none" answers {}, "500" answers HTTP 500, and any other text is a
JSON file name whose content is returned for the packages that were asked
about. Each request body is appended to BODIES_FILE, one JSON line per call.
Every other request gets 404.

usage: advisory_server.py PORT MODE_FILE BODIES_FILE
"""
import gzip
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, MODE_FILE, BODIES_FILE = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply(404, '{"error":"not found"}')

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.split("?")[0] != "/-/npm/v1/security/advisories/bulk":
            self.reply(404, '{"error":"not found"}')
            return
        if raw[:2] == b"\x1f\x8b":
            raw = gzip.decompress(raw)
        asked = json.loads(raw or b"{}")
        with open(BODIES_FILE, "a") as f:
            f.write(json.dumps(asked, sort_keys=True) + "\n")
        mode = open(MODE_FILE).read().strip()
        if mode == "500":
            self.reply(500, '{"error":"internal server error"}')
            return
        advisories = {} if mode == "none" else json.load(open(mode))
        self.reply(200, json.dumps({k: v for k, v in advisories.items() if k in asked}))


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
