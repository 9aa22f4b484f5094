#!/usr/bin/env python3
"""Fills a flow store (tables already made by flowpost's schema step) with EXPORTS exports of
FLOWS flows (24 unless given: about the size of one NetFlow v9 datagram of nf9gen) of 20 fields;
with FIRST_FLOWS the first export has that many instead.
   flowpost_fill.py DB_FILE EXPORTS [FLOWS [FIRST_FLOWS]]
"""
import sqlite3
import sys

path, n = sys.argv[1], int(sys.argv[2])
flows = int(sys.argv[3]) if len(sys.argv) > 3 else 24
first_flows = int(sys.argv[4]) if len(sys.argv) > 4 else flows
db = sqlite3.connect(path)
cols = ["IPV4_SRC_ADDR", "IPV4_DST_ADDR", "IN_BYTES", "IN_PKTS", "FIRST_SWITCHED", "LAST_SWITCHED",
        "INPUT_SNMP", "OUTPUT_SNMP", "L4_SRC_PORT", "L4_DST_PORT", "PROTOCOL", "TCP_FLAGS", "SRC_TOS",
        "SRC_MASK", "DST_MASK", "SRC_AS", "DST_AS", "IPV4_NEXT_HOP", "DIRECTION", "IP_PROTOCOL_VERSION"]
insert = "insert into netflow_detail(master_id, %s) values (?%s)" % (", ".join(cols), ", ?" * len(cols))
db.execute("begin")
for m in range(1, n + 1):
    db.execute("insert into netflow_master values (?, 42, '192.0.2.1', '2055', ?)", (m, "1700000000.%d" % m))
    db.executemany(insert, ([m, "10.0.%d.%d" % (m % 256, f), "192.0.2.9"] + [str(1000 + f)] * 15 + ["0.0.0.0", "1", "4"]
                            for f in range(first_flows if m == 1 else flows)))
db.commit()
