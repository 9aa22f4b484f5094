#!/usr/bin/env python3
"""Two flowtaps store the same backlog at the same time: ExtraFields = no beside yes (or another
build beside this one), so that both run in the same state of this machine, whose speed jumps
between two levels from minute to minute and makes trials taken one after the other hard to
compare.

Each round starts both on fresh stores and holds each store's write lock while the load generator
sends it EXPORTS NetFlow v9 datagrams of 24 flows (each flow with three elements that have no
column, as softflowd sends them); then both locks are let go at once. For each flowtap the round
prints, per stored export, the CPU of its storing thread (its main thread: user and system
time) from the release on, and of its decoding thread from the first datagram on, and when it
had stored all. The two share the machine's two
cores while both run, so the CPU per export is the figure to compare; the one that needs more
also ends later. The sides swap their start order each round. At the end: the medians of the
per-round ratios (second side over first).
  bench/storing_side_by_side.py [ROUNDS] [EXPORTS]   (defaults 6 and 15000)
BEFORE=PATH compares another flowtap build (PATH, first) with this one, both with the ExtraFields
that EXTRA_FIELDS gives (default no).
Needs build/collector/flowtap and build/nf9gen (bench/collector_rate.sh builds both).
"""
import os
import sqlite3
import statistics
import sys
import time

import flowtap_backlog
from flowtap_backlog import Backlog, stored

rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 6
exports = int(sys.argv[2]) if len(sys.argv) > 2 else 15000
hz = os.sysconf("SC_CLK_TCK")


def thread_cpu(pid, name=None):
    """(user, system) seconds of flowtap's main thread, or of its thread called `name`."""
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            stat = f.read()
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        if (name is None and int(tid) == pid) or (name is not None and comm == name):
            fields = stat.rsplit(")", 1)[1].split()
            return int(fields[11]) / hz, int(fields[12]) / hz
    return 0.0, 0.0


class Side:
    """One flowtap with its backlog received and its store locked."""

    def __init__(self, label, program, extra):
        self.label = label
        self.backlog = Backlog(program, extra)
        self.backlog.start()
        self.proc = self.backlog.proc
        self.decoding0 = sum(thread_cpu(self.proc.pid, "flowtap-process"))
        self.backlog.send(exports)
        self.watch = sqlite3.connect(self.backlog.db, isolation_level=None, timeout=5)
        self.last, self.done = 0, None

    def release(self, now):
        self.storing0 = thread_cpu(self.proc.pid)
        self.backlog.release()
        self.changed = now

    def poll(self, start):
        """True once all are stored or nothing more came for 3 s."""
        now = time.monotonic()
        count = stored(self.watch)
        if count != self.last:
            self.last, self.changed = count, now
        if count < exports and now - self.changed < 3:
            return False
        user, system = (b - a for a, b in zip(self.storing0, thread_cpu(self.proc.pid)))
        decoding = sum(thread_cpu(self.proc.pid, "flowtap-process")) - self.decoding0
        n = max(count, 1)
        self.done = {"stored": count, "seconds": self.changed - start, "storing": 1e6 * (user + system) / n,
                     "user": 1e6 * user / n, "system": 1e6 * system / n, "decoding": 1e6 * decoding / n}
        return True

    def close(self):
        self.watch.close()
        self.backlog.close()


def main():
    with open("/proc/loadavg") as f:
        print("load before: " + f.read().strip())
    variants = flowtap_backlog.variants()
    keys = ("storing", "user", "system", "decoding", "seconds")
    ratios = {k: [] for k in keys}
    for r in range(rounds):
        order = variants if r % 2 == 0 else variants[::-1]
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
            print("%-18s: %6d stored in %5.2f s; per export: storing thread %4.0f us (user %3.0f, "
                  "system %3.0f), decoding thread %3.0f us%s"
                  % (side.label, d["stored"], d["seconds"], d["storing"], d["user"], d["system"],
                     d["decoding"], "" if d["stored"] == exports else
                     "; %d never stored" % (exports - d["stored"])), flush=True)
        first, second = (next(s.done for s in sides if s.label == v[0]) for v in variants)
        for k in keys:
            ratios[k].append(second[k] / first[k] if first[k] else float("nan"))
    with open("/proc/loadavg") as f:
        print("load after: " + f.read().strip())
    print("median of the rounds' ratios, %s / %s: storing thread CPU %.3f (user %.3f, system "
          "%.3f), decoding thread CPU %.3f, time to store all %.3f"
          % (variants[1][0], variants[0][0], *(statistics.median(ratios[k]) for k in keys)))


main()
