#!/usr/bin/env python3
"""flowtap's storing rate alone, with ExtraFields = no and yes alternated.

Each trial starts flowtap (--quiet) on a fresh store and holds the store's write lock while the
load generator sends EXPORTS NetFlow v9 datagrams of 24 flows (each flow with three elements
that have no column, as softflowd sends them): they wait in flowtap's input queue (made large
enough to hold them all) and none can be stored. Then the lock is let go and the trial times how
fast flowtap decodes and stores the backlog, in full batches, with no sender competing for this
2-core machine's CPU: from its first stored export to its last. The storing thread's CPU seconds
in that time are reported too. The two settings take turns, first one then the other, so that
the machine's drift falls on both alike. Prints a line per trial, then the median rate of each
setting and the median of the ratios of neighbouring trials.
  bench/storing_burst.py [TRIALS] [EXPORTS]   (defaults 5 pairs and 30000)
BEFORE=PATH compares another flowtap build (PATH) with this one instead, both with the
ExtraFields that EXTRA_FIELDS gives (default no).
PERF_OUT=FILE also records the storing thread with perf into FILE.no and FILE.yes;
FLOWTAP_WRAPPER="valgrind --tool=callgrind ..." runs flowtap under that command.
Needs build/collector/flowtap and build/nf9gen (bench/collector_rate.sh builds both).
"""
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import time

import flowtap_backlog
from flowtap_backlog import Backlog, stored

trials = int(sys.argv[1]) if len(sys.argv) > 1 else 5
exports = int(sys.argv[2]) if len(sys.argv) > 2 else 30000
hz = os.sysconf("SC_CLK_TCK")


def storing_thread_ticks(pid):
    """CPU ticks of flowtap's main thread, the one that stores (its threads that decode have names)."""
    with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def trial(label, program, extra):
    backlog = Backlog(program, extra, os.environ.get("FLOWTAP_WRAPPER", "").split())
    try:
        backlog.start()
        backlog.send(exports, os.environ.get("SEND_RATE", "10000"))
        proc = backlog.proc
        time.sleep(1.0)  # the last datagrams decoded
        watch = sqlite3.connect(backlog.db, isolation_level=None, timeout=5)
        perf = None
        if os.environ.get("PERF_OUT"):
            perf = subprocess.Popen(["perf", "record", "-F", "999", "-t", str(proc.pid), "-o",
                                     os.environ["PERF_OUT"] + "." + label],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        backlog.release()
        while stored(watch) == 0:
            if proc.poll() is not None:
                raise RuntimeError("flowtap ended")
            time.sleep(0.002)
        begin, first, ticks = time.monotonic(), stored(watch), storing_thread_ticks(proc.pid)
        last, still_since = first, time.monotonic()
        while last < exports and time.monotonic() - still_since < 3:
            time.sleep(0.02)
            now = stored(watch)
            if now != last:
                last, still_since = now, time.monotonic()
        end, cpu = still_since, (storing_thread_ticks(proc.pid) - ticks) / hz
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        watch.close()
        if last != exports:
            sys.stdout.write(backlog.first_errors())
        rate = (last - first) / (end - begin)
        print("%-16s: %6d exports stored in %5.2f s: %6.0f exports/s; storing thread "
              "CPU %5.2f s (%.0f us an export)%s" %
              (label, last - first, end - begin, rate, cpu, 1e6 * cpu / max(last - first, 1),
               "" if last == exports else "; %d of %d never stored" % (exports - last, exports)),
              flush=True)
        return rate
    finally:
        backlog.close()


def main():
    with open("/proc/loadavg") as f:
        print("load before: " + f.read().strip())
    variants = flowtap_backlog.variants()
    rates = {label: [] for label, _, _ in variants}
    for i in range(trials):
        for label, program, extra in (variants if i % 2 == 0 else variants[::-1]):
            rates[label].append(trial(label, program, extra))
    with open("/proc/loadavg") as f:
        print("load after: " + f.read().strip())
    (a, _, _), (b, _, _) = variants
    ma, mb = statistics.median(rates[a]), statistics.median(rates[b])
    pairs = statistics.median(y / x for x, y in zip(rates[a], rates[b]))
    print("median: %s %.0f exports/s, %s %.0f exports/s (%.3f); median of the pairs' ratio %.3f"
          % (a, ma, b, mb, mb / ma, pairs))

main()
