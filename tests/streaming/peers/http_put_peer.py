"""HTTP peer for the streaming tests: records every request and answers as told.

Prints "port N" once it listens on 127.0.0.1. Each request becomes one JSON line in the record
file: method, path, headers, body length, and the body itself (inline as text when small, else
saved to a file beside the record). Commands on standard input, one per line:
  status CODE      answer later requests with CODE (201 at start)
  stall SECONDS    wait this long before reading a body and answering (0: no stall)
  trickle SECONDS  read the body, then answer one byte every SECONDS, never ending (0: off)
  quit
With --cert/--key it speaks TLS.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--record", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

lock = threading.Lock()
settings = {"status": 201, "stall": 0.0, "trickle": 0.0}
counter = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _handle(self):
        with lock:
            status, stall, trickle = settings["status"], settings["stall"], settings["trickle"]
        if stall:
            time.sleep(stall)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path, "headers": {k: v for k, v in self.headers.items()},
                 "length": len(body), "status": status, "time": time.monotonic()}
        with lock:
            counter[0] += 1
            n = counter[0]
        if len(body) <= 4096:
            entry["text"] = body.decode("utf-8", "replace")
        body_file = args.record + ".body%d" % n
        with open(body_file, "wb") as f:
            f.write(body)
        entry["bodyFile"] = body_file
        with lock:
            with open(args.record, "a") as f:
                f.write(json.dumps(entry) + "\n")
        if trickle:
            # A response that always moves and never ends: the status line, then header bytes.
            data = b"HTTP/1.1 %d OK\r\n" % status
            i = 0
            try:
                while True:
                    self.wfile.write(data[i:i + 1] if i < len(data) else b"x")
                    self.wfile.flush()
                    i += 1
                    time.sleep(trickle)
            except OSError:
                return
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_PUT = _handle
    do_POST = _handle
    do_GET = _handle


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
open(args.record, "a").close()
threading.Thread(target=server.serve_forever, daemon=True).start()
print("port %d" % server.server_address[1], flush=True)

for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    with lock:
        if parts[0] == "status":
            settings["status"] = int(parts[1])
        elif parts[0] == "stall":
            settings["stall"] = float(parts[1])
        elif parts[0] == "trickle":
            settings["trickle"] = float(parts[1])
    if parts[0] == "quit":
        break
    print("ok", flush=True)
server.shutdown()
