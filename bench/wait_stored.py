#!/usr/bin/env python3
"""Waits until flowtap has stored COUNT exports into a fresh store, or has stored nothing more for
2 s (the rest is lost); prints the exports stored by then.

One process with one connection polls every 20 ms for the highest export id (a fresh store
numbers its exports from 1 without gaps), which costs microseconds: a sqlite3 shell started for
each poll, counting the rows, took CPU from the flowtap it was waiting for.
  wait_stored.py DB COUNT
"""
import sqlite3
import sys
import time

from flowtap_backlog import stored as exports_stored

db, count = sys.argv[1], int(sys.argv[2])
conn = sqlite3.connect(db, timeout=5, isolation_level=None)
stored, changed = -1, time.monotonic()
while True:
    try:
        now = exports_stored(conn)
    except sqlite3.Error:
        now = stored  # not made yet, or busy past the timeout: no progress seen
    if now != stored:
        stored, changed = now, time.monotonic()
    if stored >= count or time.monotonic() - changed >= 2.0:
        break
    time.sleep(0.02)
print(max(stored, 0))
