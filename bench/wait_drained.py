"""Waits until flowpost has drained its store; prints the exports left (0 when drained).

One process with one connection polls every 20 ms: a poll costs microseconds, where starting the
sqlite3 shell for each took some 15 ms of CPU, a tenth of a core taken from the program measured.
  wait_drained.py DB PID [SECONDS]   (SECONDS: stop waiting after that long; 0 or none: never)
Exit status 1, with the exports left, when process PID ended first.
"""
import os
import sqlite3
import sys
import time

db, pid = sys.argv[1], int(sys.argv[2])
limit = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
begin = time.monotonic()
# Autocommit: each poll is a read of its own, so no checkpoint waits for this connection.
conn = sqlite3.connect(db, timeout=5, isolation_level=None)


def left():
    return conn.execute("select count(*) from netflow_master").fetchone()[0]


while conn.execute("select exists (select 1 from netflow_master)").fetchone()[0]:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        print(left())
        sys.exit(1)
    if limit > 0 and time.monotonic() - begin > limit:
        break
    time.sleep(0.02)
print(left())
