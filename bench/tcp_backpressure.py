#!/usr/bin/env python3
"""IPFIX over TCP against UDP when the exporter sends faster than flowtap stores.

One flowtap on a fresh store (statement lines off, default queues) takes MESSAGES IPFIX messages
of 24 flows each, sent as fast as Python can, first over one TCP connection, then as UDP
datagrams to a second flowtap. Over TCP nothing may be lost: the sender is slowed to the storing
rate, which shows as the time sendall() takes. Over UDP what flowtap could not queue is lost.
Prints, for each: messages sent, exports stored, flows stored, the sending time and the storing
rate. Needs build/collector/flowtap.

    bench/tcp_backpressure.py [MESSAGES]     (default 60000)
"""
import os
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
flowtap = os.path.join(root, "build", "collector", "flowtap")
FLOWS = 24


def message(sets, sequence):
    body = b"".join(sets)
    return struct.pack("!HHIII", 10, 16 + len(body), int(time.time()), sequence, 0) + body


def ipfix_set(set_id, body):
    return struct.pack("!HH", set_id, 4 + len(body)) + body


# Template 256: source and destination IPv4 address, ports, protocol, octets, packets.
FIELDS = [(8, 4), (12, 4), (7, 2), (11, 2), (4, 1), (1, 4), (2, 4)]
TEMPLATE = ipfix_set(2, struct.pack("!HH", 256, len(FIELDS)) +
                     b"".join(struct.pack("!HH", t, n) for t, n in FIELDS))


def data(i):
    records = b"".join(struct.pack("!4s4sHHBII", bytes([192, 0, 2, r]), bytes([198, 51, 100, 1]),
                                   1024 + r, 443, 6, 1000 + i, 10) for r in range(FLOWS))
    return ipfix_set(256, records)


class Flowtap:
    def __init__(self):
        self.work = tempfile.mkdtemp()
        os.mkdir(os.path.join(self.work, "db"))
        with open(os.path.join(self.work, "config.ini"), "w") as f:
            f.write("[DEFAULT]\nOrganizationId = 42\nPort = 0\nEchoStatements = no\n"
                    "IpfixTcpPort = 0\nStatsSeconds = 0\n")
        self.out = open(os.path.join(self.work, "out.txt"), "w+")
        self.proc = subprocess.Popen([flowtap, "--host", "127.0.0.1", "--drain-seconds", "120"],
                                     cwd=self.work, stdout=self.out, stderr=subprocess.STDOUT)
        self.udp = self.tcp = None
        deadline = time.time() + 30
        while time.time() < deadline and not (self.udp and self.tcp):
            time.sleep(0.05)
            self.out.seek(0)
            text = self.out.read()
            m = re.search(r"Listening for IPFIX over TCP on 127\.0\.0\.1:(\d+)", text)
            self.tcp = int(m.group(1)) if m else None
            self.udp = self.udp_port()
        self.db = sqlite3.connect(os.path.join(self.work, "db", "pythonsqlite.db"))

    def udp_port(self):
        # The UDP socket bound by flowtap (Port = 0): from /proc/net/udp, by its inode.
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        for table in ("/proc/net/udp", "/proc/net/udp6"):
            for line in open(table).read().splitlines()[1:]:
                f = line.split()
                if f[9] in inodes:
                    return int(f[1].split(":")[1], 16)
        return None

    def stored(self):
        row = self.db.execute("select count(*), (select count(*) from netflow_detail) "
                              "from netflow_master").fetchone()
        return row

    def wait_settled(self, target, quiet=3.0):
        """Until `target` exports are stored, or nothing more is stored for `quiet` seconds;
        returns the exports and flows stored and when the last of them was."""
        last, since = None, time.time()
        while True:
            n = self.stored()
            if n[0] >= target:
                return n, time.time()
            if n != last:
                last, since = n, time.time()
            elif time.time() - since > quiet:
                return n, since
            time.sleep(0.05)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(150)
        self.out.seek(0)
        return self.out.read()


def run(transport, messages):
    ft = Flowtap()
    payloads = [message([TEMPLATE], 0)] + [message([data(i)], i * FLOWS) for i in range(messages)]
    begun = time.time()
    if transport == "tcp":
        s = socket.create_connection(("127.0.0.1", ft.tcp))
        s.sendall(b"".join(payloads))
        sent = time.time() - begun
        s.close()
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for p in payloads:
            s.sendto(p, ("127.0.0.1", ft.udp))
        sent = time.time() - begun
    (exports, flows), last = ft.wait_settled(messages + 1)
    took = last - begun
    log = ft.close()
    dropped = re.findall(r"Dropped (\d+) datagrams since the last report: the queue", log)
    print("%s: %d messages sent in %.2f s; %d exports (the template's and %d of data) and %d flows "
          "stored, %d lost; stored within %.2f s: %.0f exports/s; the input queue dropped %d" %
          (transport.upper(), messages, sent, exports, exports - 1, flows, messages + 1 - exports,
           took, exports / took, sum(int(d) for d in dropped)))
    return exports


def main():
    messages = int(sys.argv[1]) if len(sys.argv) > 1 else 60000
    print("%d IPFIX messages of %d flows each, as fast as one Python sender goes" % (messages, FLOWS))
    run("tcp", messages)
    run("udp", messages)


if __name__ == "__main__":
    main()
