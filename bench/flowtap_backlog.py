"""A flowtap on a fresh store, held back while a backlog arrives: the store's write lock is taken
before the load generator sends it NetFlow v9 datagrams of 24 flows (each flow with three
elements that have no column, as softflowd sends them), so that they wait in flowtap's input
queue (made large enough to hold them all) until release(). Shared by bench/storing_burst.py and
bench/storing_side_by_side.py. Needs build/collector/flowtap and build/nf9gen
(bench/collector_rate.sh builds both).
"""
import os
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
flowtap = os.path.join(root, "build", "collector", "flowtap")
nf9gen = os.path.join(root, "build", "nf9gen")


def free_udp_port():
    s = socket.socket(type=socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stored(conn):
    """The exports stored so far: a fresh store numbers them from 1 without gaps."""
    return conn.execute("select coalesce(max(id), 0) from netflow_master").fetchone()[0]


def variants():
    """The two sides a bench compares, as (label, program, ExtraFields): another build
    (BEFORE=PATH) and this one, both with the ExtraFields that EXTRA_FIELDS gives (default no);
    or else this build with ExtraFields = no and yes."""
    if os.environ.get("BEFORE"):
        extra = os.environ.get("EXTRA_FIELDS", "no")
        return [("before", os.path.abspath(os.environ["BEFORE"]), extra), ("after", flowtap, extra)]
    return [("ExtraFields = no", flowtap, "no"), ("ExtraFields = yes", flowtap, "yes")]


class Backlog:
    """start() runs `program` (under `wrapper`, a command list) with ExtraFields = `extra` and
    takes its store's write lock; send(exports) sends the backlog; release() lets go of the lock;
    close() stops flowtap and removes its folder."""

    def __init__(self, program, extra, wrapper=()):
        self.program, self.extra, self.wrapper = program, extra, list(wrapper)
        self.work = tempfile.mkdtemp()
        self.db = os.path.join(self.work, "db", "pythonsqlite.db")
        self.port = free_udp_port()
        self.proc = self.lock = None

    def start(self):
        os.mkdir(os.path.join(self.work, "db"))
        with open(os.path.join(self.work, "config.ini"), "w") as f:
            f.write("[DEFAULT]\nOrganizationId = 42\nPort = %d\nExtraFields = %s\n"
                    "InputQueueMiB = 256\nInputQueueMiBPerExporter = 256\n" % (self.port, self.extra))
        with open(os.path.join(self.work, "err.txt"), "w") as err:
            self.proc = subprocess.Popen(
                self.wrapper + [self.program, "--host", "127.0.0.1", "--quiet"], cwd=self.work,
                stdout=subprocess.DEVNULL, stderr=err)
        for _ in range(1200):  # its store is made ready at start, after the bind: its own tables last
            if os.path.exists(self.db):
                try:
                    sqlite3.connect(self.db).execute("select 1 from flowtap_parked limit 1")
                    time.sleep(0.05)  # the kept state read in the same moment
                    break
                except sqlite3.Error:
                    pass
            time.sleep(0.05)
        time.sleep(5 if self.wrapper else 0)  # a slow start binds the socket late
        self.lock = sqlite3.connect(self.db, isolation_level=None)
        self.lock.execute("begin immediate")

    def send(self, exports, rate="10000"):
        subprocess.run([nf9gen, "-p", str(self.port), "-n", str(exports), "-r", rate, "-R", "24",
                        "-x"], check=True, stdout=subprocess.DEVNULL)

    def release(self):
        self.lock.execute("rollback")
        self.lock.close()
        self.lock = None

    def first_errors(self, lines=5):
        with open(os.path.join(self.work, "err.txt")) as f:
            return "".join(f.readlines()[:lines])

    def close(self):
        if self.proc:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait()
        subprocess.run(["rm", "-rf", self.work])
