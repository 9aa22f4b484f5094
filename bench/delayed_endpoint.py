#!/usr/bin/env python3
"""An HTTP/1.1 endpoint that answers every POST with 200 after a fixed delay, like a web service
one WAN round trip away. Keep-alive, any number of connections. Prints "PORT <n>" when ready.
With --count FILE it writes, on SIGTERM or SIGINT, the requests, the flows (items of "detail") and
the distinct Idempotency-Key values it received, and the most requests it held at once.
   delayed_endpoint.py [--delay SECONDS] [--count FILE]
"""
import argparse
import asyncio
import json
import signal
import sys

RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


class Stats:
    requests = 0
    flows = 0
    keys = set()
    held = 0
    most_held = 0
    count_bodies = False


class Endpoint(asyncio.Protocol):
    def __init__(self, delay):
        self.delay = delay
        self.buffer = bytearray()

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(self.buffer[:end]).decode("latin-1").split("\r\n")
            headers = {}
            for line in head[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            if len(self.buffer) < end + 4 + length:
                return
            body = bytes(self.buffer[end + 4:end + 4 + length])
            del self.buffer[:end + 4 + length]
            Stats.requests += 1
            if Stats.count_bodies:
                # Rows of "detail" are separated by "], [" (flow values hold no brackets).
                if b'"detail": [[' in body:
                    Stats.flows += body.count(b"], [") + 1
                Stats.keys.add(headers.get("idempotency-key", str(Stats.requests)))
            Stats.held += 1
            Stats.most_held = max(Stats.most_held, Stats.held)
            asyncio.get_running_loop().call_later(self.delay, self.answer)

    def answer(self):
        Stats.held -= 1
        if not self.transport.is_closing():
            self.transport.write(RESPONSE)


async def serve(args):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Endpoint(args.delay), "127.0.0.1", 0, backlog=1024)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    done = asyncio.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, done.set)
    await done.wait()
    if args.count:
        with open(args.count, "w") as out:
            json.dump({"requests": Stats.requests, "flows": Stats.flows, "distinct_keys": len(Stats.keys),
                       "most_held": Stats.most_held}, out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay", type=float, default=0.02)
    parser.add_argument("--count")
    args = parser.parse_args()
    Stats.count_bodies = bool(args.count)
    asyncio.run(serve(args))


if __name__ == "__main__":
    sys.exit(main())
