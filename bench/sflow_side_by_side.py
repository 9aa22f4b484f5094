#!/usr/bin/env python3
"""Flowtaps store a backlog of the same number of flows at the same time: one of sFlow datagrams
of 6 flow samples (each an extended switch record and a 128-byte header: Ethernet, an 802.1Q
tag, IPv4, TCP), one of NetFlow v9 datagrams of 6 flows (the load generator's), and one of the
sFlow flows sent as IPFIX messages of 6 records with the columns and the elements that the
sFlow rows get (the same rows: what sFlow costs beyond it is sFlow's own, what NetFlow v9 saves
against it is the values it does not store), so that all run in the same state of this machine.
BEFORE=PATH adds a fourth, another build's flowtap storing the sFlow datagrams.

Each round starts all on fresh stores and holds each store's write lock while its backlog of
DATAGRAMS arrives; then the locks are let go at once. For each flowtap the round prints the
time to store all and, per flow, the CPU of its storing thread (its main thread) from the
release on and of its decoding thread from the first datagram on. The sides take turns at
starting first. At the end: the medians of the per-round ratios.
  bench/sflow_side_by_side.py [ROUNDS] [DATAGRAMS]   (defaults 6 and 15000)
EXTRA_FIELDS=yes runs all with ExtraFields = yes (the NetFlow flows then carry softflowd's three
elements without a column; the sFlow ones, and the IPFIX ones, their agent, header bytes and
sample fields).
Needs build/collector/flowtap and build/nf9gen (bench/collector_rate.sh builds both).
"""
import os
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import time

import flowtap_backlog
from flowtap_backlog import Backlog, stored

rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 6
datagrams = int(sys.argv[2]) if len(sys.argv) > 2 else 15000
extra = os.environ.get("EXTRA_FIELDS", "no")
hz = os.sysconf("SC_CLK_TCK")
FLOWS = 6


def words(*vs):
    return struct.pack(">%dI" % len(vs), *vs)


def tagged(fmt, body):
    return words(fmt, len(body)) + body


def sflow_header(sequence):
    header = (b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01" + struct.pack(">HHH", 0x8100, 100, 0x0800)
              + bytes([0x45, 0x28]) + struct.pack(">HHHBBH", 1500, sequence & 0xFFFF, 0, 61, 6, 0)
              + bytes([10, 0, 0, 1, 10, 0, 0, 2])
              + struct.pack(">HHIIBBHHH", 1234, 80, 0, 0, 0x50, 0x18, 0, 0, 0))
    return header.ljust(128, b"\0")


def sflow_datagram(sequence):
    header = sflow_header(sequence)
    samples = b""
    for i in range(FLOWS):
        records = (tagged(1001, words(100, 0, 200, 0))
                   + tagged(1, words(1, 1518, 4, len(header)) + header))
        body = words(sequence * FLOWS + i, 1, 100, 1000 * (sequence * FLOWS + i), 0, 1, 2, 2)
        samples += tagged(1, body + records)
    return (words(5, 1, 0xC0000214, 1, sequence, 1000 + sequence, FLOWS) + samples)


# The columns of the sFlow rows above, as IPFIX elements (ID, length) in the order sFlow's rows
# name them, then the elements without a column that the sFlow rows carry with ExtraFields:
# the agent (130), InMon's sub-agent, source ID, sequence and pool and drops (4300.1-6), the
# header protocol and the stripped bytes (4300.12 and 11), the header (315) and the frame length
# (312). Sent as IPFIX, the same flows become the same rows.
IPFIX_COLUMNS = [(2, 4), (34, 4), (35, 1), (22, 4), (21, 4), (10, 4), (14, 4), (58, 2), (59, 2),
                 (1, 4), (56, 6), (80, 6), (60, 1), (8, 4), (12, 4), (54, 2), (5, 1), (52, 1),
                 (53, 1), (88, 2), (4, 1), (7, 2), (11, 2), (6, 1)]
IPFIX_EXTRA = [(130, 4, 0)] + [(n, 4, 4300) for n in (1, 2, 3, 4, 5, 6, 12, 11)] + [
    (315, 128, 0), (312, 4, 0)]


def ipfix_message(sequence):
    fields = IPFIX_COLUMNS + (IPFIX_EXTRA if extra == "yes" else [])
    specs = b""
    for element in fields:
        eid, length, pen = element if len(element) == 3 else element + (0,)
        specs += struct.pack(">HH", eid | (0x8000 if pen else 0), length)
        specs += struct.pack(">I", pen) if pen else b""
    template = struct.pack(">HH", 256, len(fields)) + specs
    header = sflow_header(sequence)
    records = b""
    for i in range(FLOWS):
        n = sequence * FLOWS + i
        uptime = 1000 + sequence
        records += struct.pack(">IIBIIIIHHI", 1, 100, 2, uptime, uptime, 1, 2, 100, 200, 1518)
        records += header[6:12] + header[0:6] + bytes([4]) + header[30:38]
        records += struct.pack(">HBBBHBHHB", sequence & 0xFFFF, 0x28, 61, 61, 0, 6, 1234, 80, 0x18)
        if extra == "yes":
            records += words(0xC0000214, 1, 0, 1, n, 1000 * n, 0, 1, 4) + header + words(1518)
    sets = (struct.pack(">HH", 2, 4 + len(template)) + template
            + struct.pack(">HH", 256, 4 + len(records)) + records)
    return struct.pack(">HHIII", 10, 16 + len(sets), 1700000000, sequence * FLOWS, 1) + sets


class IpfixBacklog(Backlog):
    def send(self, count, rate=10000.0):
        s = socket.socket(type=socket.SOCK_DGRAM)
        start = time.monotonic()
        for n in range(count):
            s.sendto(ipfix_message(n + 1), ("127.0.0.1", self.port))
            ahead = start + (n + 1) / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        s.close()


class SflowBacklog(Backlog):
    def send(self, count, rate=10000.0):
        s = socket.socket(type=socket.SOCK_DGRAM)
        start = time.monotonic()
        for n in range(count):
            s.sendto(sflow_datagram(n + 1), ("127.0.0.1", self.port))
            ahead = start + (n + 1) / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        s.close()


class NetflowBacklog(Backlog):
    def send(self, count, rate="10000"):
        args = [flowtap_backlog.nf9gen, "-p", str(self.port), "-n", str(count), "-r", rate,
                "-R", str(FLOWS)] + (["-x"] if extra == "yes" else [])
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def thread_cpu(pid, name=None):
    """User plus system seconds of flowtap's main thread, or of its thread called `name`."""
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            stat = f.read()
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        if (name is None and int(tid) == pid) or (name is not None and comm == name):
            fields = stat.rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / hz
    return 0.0


class Side:
    def __init__(self, label, backlog_class, program):
        self.label = label
        self.backlog = backlog_class(program, extra)
        self.backlog.start()
        self.pid = self.backlog.proc.pid
        self.decoding0 = thread_cpu(self.pid, "flowtap-process")
        self.backlog.send(datagrams)
        self.watch = sqlite3.connect(self.backlog.db, isolation_level=None, timeout=5)
        self.last, self.done = 0, None

    def release(self, now):
        self.storing0 = thread_cpu(self.pid)
        self.backlog.release()
        self.changed = now

    def poll(self, start):
        now = time.monotonic()
        count = stored(self.watch)
        if count != self.last:
            self.last, self.changed = count, now
        if count < datagrams and now - self.changed < 3:
            return False
        flows = max(count, 1) * FLOWS
        self.done = {"stored": count, "seconds": self.changed - start,
                     "storing": 1e6 * (thread_cpu(self.pid) - self.storing0) / flows,
                     "decoding": 1e6 * (thread_cpu(self.pid, "flowtap-process") - self.decoding0)
                     / flows}
        return True

    def close(self):
        self.watch.close()
        self.backlog.close()


def main():
    with open("/proc/loadavg") as f:
        print("load before: " + f.read().strip() + "; ExtraFields = " + extra)
    variants = [("NetFlow v9", NetflowBacklog, flowtap_backlog.flowtap),
                ("sFlow", SflowBacklog, flowtap_backlog.flowtap),
                ("IPFIX as sFlow", IpfixBacklog, flowtap_backlog.flowtap)]
    # Each ratio: its first side over its second.
    pairs = [("sFlow", "NetFlow v9"), ("IPFIX as sFlow", "NetFlow v9"), ("sFlow", "IPFIX as sFlow")]
    if os.environ.get("BEFORE"):
        variants.append(("sFlow before", SflowBacklog, os.path.abspath(os.environ["BEFORE"])))
        pairs.append(("sFlow", "sFlow before"))
    keys = ("storing", "decoding", "seconds")
    ratios = {(pair, k): [] for pair in pairs for k in keys}
    for r in range(rounds):
        order = variants[r % len(variants):] + variants[:r % len(variants)]
        sides = [Side(*v) for v in order]
        try:
            time.sleep(1.0)  # the last datagrams decoded
            start = time.monotonic()
            for side in sides:
                side.release(start)
            pending = list(sides)
            while pending:
                time.sleep(0.02)
                pending = [side for side in pending if not side.poll(start)]
        finally:
            for side in sides:
                side.close()
        for side in sides:
            d = side.done
            print("%-14s: %6d exports (%d flows) stored in %5.2f s, %6.0f flows/s; per flow: "
                  "storing thread %5.2f us, decoding thread %5.2f us%s"
                  % (side.label, d["stored"], d["stored"] * FLOWS, d["seconds"],
                     d["stored"] * FLOWS / max(d["seconds"], 1e-9), d["storing"], d["decoding"],
                     "" if d["stored"] == datagrams else
                     "; %d never stored" % (datagrams - d["stored"])), flush=True)
        done = {side.label: side.done for side in sides}
        for pair in pairs:
            first, second = done[pair[0]], done[pair[1]]
            for k in keys:
                ratios[(pair, k)].append(first[k] / second[k] if second[k] else float("nan"))
    with open("/proc/loadavg") as f:
        print("load after: " + f.read().strip())
    for pair in pairs:
        print("median of the rounds' ratios, %s / %s: storing thread CPU per flow %.3f, "
              "decoding thread CPU per flow %.3f, time to store all %.3f"
              % ((pair[0], pair[1]) + tuple(statistics.median(ratios[(pair, k)]) for k in keys)))


main()
