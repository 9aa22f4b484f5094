#!/usr/bin/env python3
"""An HTTP/1.1 endpoint on loopback of small capacity, as small services and rate-limited
gateways are: a listen backlog of BACKLOG (Python's servers keep 5), and at most CAPACITY requests
served at a time, each taking SERVICE seconds; beyond that it answers 503 at once (CAPACITY 0: no
limit). Keep-alive, a thread per connection. Prints "PORT <n>" when ready; on SIGTERM writes to
COUNT_FILE the requests, statuses, and distinct Idempotency-Key values of accepted requests.
   capacity_endpoint.py BACKLOG CAPACITY SERVICE COUNT_FILE
"""
import json
import signal
import socketserver
import sys
import threading
import time

backlog, capacity, service, count_file = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
lock = threading.Lock()
slots = threading.BoundedSemaphore(capacity) if capacity > 0 else None
counts = {"requests": 0, "200": 0, "503": 0, "accepted_keys": set(), "duplicates": 0}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            line = self.rfile.readline()
            if not line:
                return
            length, key = 0, ""
            while True:
                h = self.rfile.readline()
                if h in (b"\r\n", b"\n", b""):
                    break
                name, _, value = h.decode("latin-1").partition(":")
                if name.lower() == "content-length":
                    length = int(value.strip())
                elif name.lower() == "idempotency-key":
                    key = value.strip()
            self.rfile.read(length)
            status = 200
            if slots is not None and not slots.acquire(blocking=False):
                status = 503
            else:
                if service > 0:
                    time.sleep(service)
                if slots is not None:
                    slots.release()
            with lock:
                counts["requests"] += 1
                counts[str(status)] += 1
                if status == 200:
                    if key in counts["accepted_keys"]:
                        counts["duplicates"] += 1
                    counts["accepted_keys"].add(key)
            reason = b"OK" if status == 200 else b"Service Unavailable"
            self.wfile.write(b"HTTP/1.1 %d %s\r\nContent-Length: 0\r\n\r\n" % (status, reason))
            self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = backlog


def finish(*_):
    with lock:
        out = dict(counts)
        out["accepted_keys"] = len(counts["accepted_keys"])
    with open(count_file, "w") as f:
        json.dump(out, f)
    sys.exit(0)


signal.signal(signal.SIGTERM, finish)
server = Server(("127.0.0.1", 0), Handler)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
