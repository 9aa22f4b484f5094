#!/usr/bin/env python3
"""A scripted HTTP(S) endpoint on loopback for flowpost's tests.

Each POST is recorded as one JSON line (path, some headers, body, how many requests were being
handled at once, this one included, and the client's port, which names its connection) in --log, then answered by the next line of --script: a
status code ("200"), "redirect CODE URL", "hang" (never answers), "reset" (closes the
connection), "long-header BYTES" (a 200 with a header line that long) or "two-lengths CODE" (that
status with two different Content-Length headers); "delay SECONDS" before any of them answers that much later, and "retry-after VALUE"
after a status code adds that header. The last line repeats once the script is used up. Prints
"PORT <n>" when ready.
"""
import argparse
import http.server
import json
import socket
import ssl
import struct
import sys
import threading
import time


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    script = [line.strip() for line in open(args.script) if line.strip()]
    lock = threading.Lock()
    served = [0]
    handling = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def setup(self):
            super().setup()
            # Headers and body go out as separate writes; without this each answer would wait
            # for the client's delayed acknowledgement.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with lock:
                handling[0] += 1
                step = script[min(served[0], len(script) - 1)]
                served[0] += 1
                with open(args.log, "a") as log:
                    log.write(json.dumps({"path": self.path, "expect": self.headers.get("Expect"),
                                          "content_type": self.headers.get("Content-Type"),
                                          "content_encoding": self.headers.get("Content-Encoding"),
                                          "idempotency_key": self.headers.get("Idempotency-Key"),
                                          "at_once": handling[0],
                                          "connection": self.client_address[1],
                                          "body": body.decode("latin-1")}) + "\n")
            try:
                self.answer(step.split())
            finally:
                with lock:
                    handling[0] -= 1

        def answer(self, words):
            if words[0] == "delay":
                time.sleep(float(words[1]))
                words = words[2:]
            if words[0] == "hang":
                time.sleep(3600)
            elif words[0] == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                self.connection.close()
            elif words[0] == "long-header":  # a 200 with a header line of that many bytes
                self.send_response(200)
                self.send_header("X-Pad", "x" * int(words[1]))
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")
            elif words[0] == "two-lengths":  # that status, with two Content-Length headers
                self.send_response(int(words[1]))
                self.send_header("Content-Length", "5")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")
            elif words[0] == "redirect":
                self.send_response(int(words[1]))
                self.send_header("Location", words[2])
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_response(int(words[0]))
                if len(words) >= 3 and words[1] == "retry-after":
                    self.send_header("Retry-After", " ".join(words[2:]))
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
