#!/usr/bin/env python3
"""flowtap started on a large store while an exporter already sends: how soon the socket is bound,
and how many of the datagrams sent from the start are stored. The exporter sends a v5 datagram of
one flow every millisecond from just before flowtap is started until SECONDS after; what is sent
before the socket is bound is refused by the kernel, so every datagram sent after the bind must
be stored, and the bind must come early whatever the size of the store.

  bench/start_on_large_store.py [ROWS] [ROUNDS] [SECONDS]   (defaults 5000000, 3, 3)

BEFORE=PATH runs another flowtap build (PATH) alternately with this one, on the same store. The
store is made once (in TMPDIR, about 200 MB per million flow rows, 24 flows to an export) and
the rows each round adds are deleted after it. The page cache holds the store after the first
round: the figures are those of a warm start (a restart), the usual case.
"""
import os
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
rows = int(sys.argv[1]) if len(sys.argv) > 1 else 5000000
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 3
MARK = 1 << 30  # flows of the exporter carry MARK + n as their byte count


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bound(port):
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                if line.split()[1].endswith(":%04X" % port):
                    return True
    return False


def datagram(n):
    header = struct.pack("!HHIIIIBBH", 5, 1, 1000, int(time.time()), 0, n, 0, 0, 0)
    record = struct.pack("!IIIHHIIIIHHBBBBHHBBH", 0x0A000001, 0x0A000002, 0, 1, 2, 1, MARK + n, 0, 0, 1234,
                         80, 0, 0, 6, 0, 0, 0, 0, 0, 0)
    return header + record


def make_store(work, flowtap):
    """The schema as flowtap makes it, then `rows` flow rows in SQL."""
    os.makedirs(os.path.join(work, "db"))
    p = subprocess.Popen([flowtap, "--host", "127.0.0.1", "-q"], cwd=work, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    for line in p.stdout:
        if "is checked and ready" in line or "unable to open" in line:
            break
    p.send_signal(signal.SIGINT)
    p.wait(30)
    db = os.path.join(work, "db", "pythonsqlite.db")
    with sqlite3.connect(db) as c:
        c.executescript("""
pragma synchronous=off; begin;
with recursive c(x) as (select 1 union all select x + 1 from c where x < %d / 24)
 insert into netflow_master(id, organization_id, ip_address, node_id, epoc)
 select x, 42, '192.0.2.1', '2055', '1700000000.5' from c;
with recursive c(x) as (select 0 union all select x + 1 from c where x < %d - 1)
 insert into netflow_detail(master_id, IN_BYTES, IN_PKTS, IPV4_SRC_ADDR, IPV4_DST_ADDR, L4_SRC_PORT,
  L4_DST_PORT, PROTOCOL, FIRST_SWITCHED, LAST_SWITCHED)
 select x / 24 + 1, 1000 + x, '10', '10.0.0.1', '10.0.0.2', '1234', '80', '6', '1700000000',
  '1700000001' from c;
commit;""" % (rows, rows))
    return db


def one_round(work, db, flowtap, port):
    sent = []
    stop = threading.Event()

    def send():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        start, n = time.monotonic(), 0
        while not stop.is_set():
            due = start + n / 1000
            if due > time.monotonic():
                time.sleep(due - time.monotonic())
            s.sendto(datagram(n), ("127.0.0.1", port))
            sent.append(time.monotonic())
            n += 1

    sender = threading.Thread(target=send)
    sender.start()
    time.sleep(0.01)
    started = time.monotonic()
    out = open(os.path.join(work, "out.txt"), "w")
    p = subprocess.Popen([flowtap, "--host", "127.0.0.1", "-q"], cwd=work, stdout=out, stderr=subprocess.STDOUT)
    while not bound(port) and time.monotonic() - started < 30:
        time.sleep(0.0002)
    bound_after = time.monotonic() - started
    time.sleep(seconds)
    stop.set()
    sender.join()
    # Stored in time, or not at all: a drain of 10 s at most.
    p.send_signal(signal.SIGINT)
    p.wait(60)
    with sqlite3.connect(db) as c:
        got = {r[0] - MARK for r in c.execute("select cast(IN_BYTES as integer) from netflow_detail "
                                               "where cast(IN_BYTES as integer) >= ?", (MARK,))}
        c.execute("delete from netflow_detail where master_id > %d" % (rows // 24))
        c.execute("delete from netflow_master where id > %d" % (rows // 24))
    after_start = [n for n, t in enumerate(sent) if t >= started]
    after_bind = [n for n, t in enumerate(sent) if t >= started + bound_after]
    ready = ""
    with open(os.path.join(work, "out.txt")) as f:
        for line in f:
            if "is checked and ready" in line:
                ready = line.split("(in ")[1].split(")")[0]
    return {"bound_after_ms": round(bound_after * 1000, 1), "store_ready_in": ready,
            "sent_from_start": len(after_start), "lost_from_start": len([n for n in after_start if n not in got]),
            "sent_after_bind": len(after_bind), "lost_after_bind": len([n for n in after_bind if n not in got])}


def main():
    this = os.path.join(ROOT, "build", "collector", "flowtap")
    builds = [("before", os.environ["BEFORE"]), ("this", this)] if os.environ.get("BEFORE") else [("this", this)]
    work = tempfile.mkdtemp(prefix="large-store-")
    port = free_port(socket.SOCK_DGRAM)
    with open(os.path.join(work, "config.ini"), "w") as f:
        f.write("[DEFAULT]\nOrganizationId = 42\nPort = %d\nEchoStatements = no\n" % port)
    t = time.monotonic()
    db = make_store(work, this)
    print("store of %d flow rows (%d MB) made in %.0f s; load %s" % (
        rows, os.path.getsize(db) >> 20, time.monotonic() - t, os.getloadavg()), flush=True)
    for r in range(rounds):
        for name, flowtap in builds:
            print(name, one_round(work, db, flowtap, port), flush=True)
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
