#!/usr/bin/env python3
"""Sends NetFlow v9 to a local collector for the flood check.

  flood_sender.py hostile PORT SECONDS SENDERS   junk, template churn, 1-byte records, exports past
                                                  the record limit, datagrams that park for good and
                                                  oversized datagrams, from SENDERS addresses
                                                  (127.0.0.10 on), as fast as it can; prints the
                                                  number of datagrams sent
  flood_sender.py memory PORT SECONDS SENDERS    the same with the memory-heaviest input only
  flood_sender.py real PORT SECONDS RATE [SOURCE] a steady exporter on SOURCE (127.0.0.3, or ::1
                                                  to send over IPv6): RATE datagrams a second, 10
                                                  flows each; prints the number of flows sent
"""
import random
import socket
import struct
import sys
import time


def v9(flowsets, source_id=0, count=1, sequence=0):
    return struct.pack(">HHIIII", 9, count, 0, int(time.time()), sequence, source_id) + b"".join(flowsets)


def flowset(fid, body):
    pad = (-len(body)) % 4
    return struct.pack(">HH", fid, 4 + len(body) + pad) + body + b"\0" * pad


def template(tid, fields):
    body = struct.pack(">HH", tid, len(fields)) + b"".join(struct.pack(">HH", t, n) for t, n in fields)
    return flowset(0, body)


def hostile_datagrams(rng):
    """One round of the flood: every kind of bad input, each of which fills a different bound."""
    grams = []
    for _ in range(50):  # junk of every size up to the largest taken, and unsupported versions
        grams.append(bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 8192))))
        grams.append(struct.pack(">HH", rng.choice([7, 8, 11]), 0) + b"\0" * 20)
    for i in range(200):  # template churn: new IDs, large templates, one ID flipping layout
        fields = [(rng.randrange(1, 100), rng.choice([1, 2, 4])) for _ in range(rng.choice([3, 500, 2000]))]
        grams.append(v9([template(256 + i, fields)], source_id=i % 7))
        grams.append(v9([template(300, [(1, 4)] if i % 2 else [(2, 4), (1, 4)])]))
    one_byte = v9([template(400, [(4, 1)]), flowset(400, b"\x06" * 8000)])  # records under 4 bytes
    most = v9([template(401, [(1, 4)]), flowset(401, b"\0\0\0\x01" * 2000)])  # the most records taken
    too_many = v9([template(402, [(1, 4)]), flowset(402, b"\0\0\0\x01" * 2030)])  # past the limit
    oversized = v9([flowset(403, b"\0" * 9000)])
    grams += [one_byte, too_many, oversized, most] * 20
    for i in range(40):  # large datagrams that wait for a template that never comes
        grams.append(v9([flowset(999, b"\0" * 8000)], source_id=5, sequence=i))
    rng.shuffle(grams)
    return grams


def memory_datagrams(rng):
    """One round of the memory-heaviest input only: exports of the most records taken (for a
    stalled store's queues), large datagrams that park for good and large templates."""
    grams = [v9([template(401, [(1, 4)]), flowset(401, b"\0\0\0\x01" * 2000)])] * 100
    grams += [v9([flowset(999, b"\0" * 8000)], source_id=i) for i in range(100)]
    for i in range(100):
        fields = [(rng.randrange(1, 100), 4) for _ in range(2000)]
        grams.append(v9([template(1000 + i, fields)], source_id=i % 3))
    rng.shuffle(grams)
    return grams


def hostile(port, seconds, senders, memory=False):
    socks = []
    for i in range(senders):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        sock.bind((f"127.0.0.{10 + i}", 0))
        socks.append(sock)
    grams = memory_datagrams(random.Random(7)) if memory else hostile_datagrams(random.Random(7))
    end = time.monotonic() + seconds
    sent = 0
    while time.monotonic() < end:
        for n, g in enumerate(grams):
            try:
                socks[n % senders].sendto(g, ("127.0.0.1", port))
            except OSError:
                pass  # a full send buffer or an oversized datagram: go on
        sent += len(grams)
    print(sent)


def real(port, seconds, rate, source):
    ipv6 = ":" in source
    sock = socket.socket(socket.AF_INET6 if ipv6 else socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((source, 0))
    collector = ("::1" if ipv6 else "127.0.0.1", port)
    fields = [(8, 4), (12, 4), (7, 2), (11, 2), (4, 1), (1, 4), (2, 4)]
    tmpl = template(256, fields)
    flows, seq = 0, 0
    end = time.monotonic() + seconds
    next_send = time.monotonic()
    while time.monotonic() < end:
        records = b"".join(struct.pack(">4s4sHHBII", b"\xc0\0\x02\x01", b"\xc6\x33\x64\x02", 1000 + i, 80, 6,
                                       seq * 10 + i, 1) for i in range(10))
        sock.sendto(v9([tmpl, flowset(256, records)], count=11, sequence=seq), collector)
        flows += 10
        seq += 1
        next_send += 1.0 / rate
        time.sleep(max(0.0, next_send - time.monotonic()))
    print(flows)


def main():
    role, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    if role in ("hostile", "memory"):
        hostile(port, seconds, int(sys.argv[4]), memory=role == "memory")
    else:
        real(port, seconds, float(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else "127.0.0.3")


if __name__ == "__main__":
    main()
