#!/usr/bin/env python3
"""Fault runs of the real flowtap and flowpost on loopback: a sender at a steady rate, flowpost
forwarding to a local endpoint, and faults at random moments. Each run checks that every flow
sent is stored or delivered exactly once (reposts allowed only where a kill of flowpost can
cause them), that the database stays whole, and prints its figures: kill9-flowtap the input a
kill loses (lost_per_kill_ms); the store-* runs that every flow sent from a second after the
store's file was deleted, replaced or truncated (or after it was found damaged at a start) is in
the store at the path or delivered.

  fault_suite.py BUILD_DIR [--long] [--only NAME ...] [--seed N]

Brief by default (for CI); --long runs the counts a release wants (20 stops, 20 kills each,
a 20-second lock). The full file system needs to mount a tmpfs and is skipped where it cannot.
"""
import argparse
import gc
import json
import os
import random
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import http.server

FLOWS_PER_DATAGRAM = 30
SENDER_RATE = 300  # datagrams a second in the runs of stops and kills


def v5_datagram(first_flow):
    """A version 5 datagram of 30 flows; flow n has source address 10.x.y.z = n."""
    header = struct.pack("!HHIIIIBBH", 5, FLOWS_PER_DATAGRAM, 1000, int(time.time()), 0, first_flow, 0, 0, 0)
    records = b"".join(
        struct.pack("!IIIHHIIIIHHBBBBHHBBH", first_flow + i, 0x0A000001, 0, 1, 2, 1, 100, 0, 0, 1234, 80, 0, 0, 6, 0, 0, 0,
                    0, 0, 0)
        for i in range(FLOWS_PER_DATAGRAM))
    return header + records


def ip_to_int(text):
    return struct.unpack("!I", socket.inet_aton(text))[0]


class Endpoint:
    """Records the flows of every accepted POST (by source address) with the POST's
    Idempotency-Key, and answers 200; 400 without recording for a POST holding a flow of
    `rejected`, and nothing while `silent` is set (it answers once it is cleared)."""

    def __init__(self, rejected=()):
        self.delivered = []  # flow numbers, one entry per delivery
        self.keys = []  # the Idempotency-Key of each delivery in `delivered`
        self.lock = threading.Lock()
        self.src_index = None
        self.rejected = set(rejected)
        self.silent = threading.Event()
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.headers.get("Content-Encoding") == "gzip":
                    import gzip
                    body = gzip.decompress(body)
                doc = json.loads(body)
                key = self.headers.get("Idempotency-Key", "")
                while endpoint.silent.is_set():
                    time.sleep(0.05)
                flows = [ip_to_int(row[endpoint.src_index]) for row in doc["detail"]]
                if endpoint.rejected.intersection(flows):
                    self.send_response(400)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with endpoint.lock:
                    for flow in flows:
                        endpoint.delivered.append(flow)
                        endpoint.keys.append(key)
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

        class Server(http.server.ThreadingHTTPServer):
            # flowpost opens up to 64 connections at once. With the default listen backlog of 5
            # the kernel drops handshakes, and a connection then waits out TCP's doubling
            # retransmissions, at times past flowpost's 60-second request timeout: the endpoint
            # has taken the POST, flowpost counts it failed and posts it again.
            request_queue_size = 1024
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        # A connection flowpost drops (killed, stopped) is expected here; no traceback for it.
        self.server.handle_error = lambda request, address: None
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port = self.server.server_address[1]


class Sender:
    """Sends datagrams at a steady rate; counts flows sent. Once pause() has returned nothing is
    sent until resume(); while paused it sleeps, and after it keeps the rate from the moment it
    resumed: no burst makes up for the pause."""

    def __init__(self, port, rate):
        self.port, self.rate = port, rate
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.next_flow = 1
        self.sent = []  # (first_flow) per datagram
        self.running = True
        self.lock = threading.Lock()  # held while a datagram is sent
        self.paused = False
        self.resumed = threading.Event()
        self.resumed.set()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def pause(self):
        with self.lock:
            self.paused = True
            self.resumed.clear()

    def resume(self):
        with self.lock:
            self.paused = False
            self.resumed.set()

    def run(self):
        start, n = time.monotonic(), 0
        while self.running:
            due = start + n / self.rate
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            with self.lock:
                if not self.paused:
                    self.sock.sendto(v5_datagram(self.next_flow), ("127.0.0.1", self.port))
                    self.sent.append(self.next_flow)
                    self.next_flow += FLOWS_PER_DATAGRAM
                    n += 1
                    continue
            self.resumed.wait(0.1)
            start, n = time.monotonic(), 0

    def stop(self):
        self.running = False
        self.resume()
        self.thread.join()


LEFT_BEHIND = re.compile(r"Stopped before everything received was stored: (\d+) decoded exports, (\d+) "
                         r"datagrams not yet decoded and (\d+) parked datagrams")


def reported_loss(output):
    """Datagrams that flowtap's output says a stop left unstored (each export is one datagram)."""
    return sum(sum(int(n) for n in m.groups()) for m in LEFT_BEHIND.finditer(output))


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def unread_bytes(port):
    """The bytes waiting in the receive queue of the UDP socket bound to `port`, or None."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port):
                return int(fields[4].split(":")[1], 16)
    return None


def wait_until_read(port, seconds=30):
    """Waits until flowtap has read every datagram the kernel holds for it: what is still in the
    socket when a stop closes it was never received, and no one's loss to account for."""
    deadline = time.time() + seconds
    while unread_bytes(port) and time.time() < deadline:
        time.sleep(0.02)


def kernel_drops(port):
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port):
                return int(fields[-1])
    return 0


class Agent:
    """flowtap and flowpost in one working folder."""

    def __init__(self, build, work, endpoint_port, db_dir=None, settings=""):
        self.build, self.work = build, work
        self.port = free_udp_port()
        os.makedirs(os.path.join(work, "db"), exist_ok=True)
        with open(os.path.join(work, "config.ini"), "w") as f:
            f.write("[DEFAULT]\nOrganizationId = 42\nPort = %d\nEndPoint = http://127.0.0.1:%d/\nAuthToken = t\n"
                    % (self.port, endpoint_port) + settings)
        self.flowtap = None
        self.flowpost = None
        self.kernel_dropped = 0
        self.reported_lost = 0  # datagrams flowtap said it stopped without storing
        self.runs = 0
        self.posts = 0

    def db(self):
        return os.path.join(self.work, "db", "pythonsqlite.db")

    def start_flowtap(self, stdout=None):
        self.runs += 1
        out = stdout if stdout is not None else open(os.path.join(self.work, "flowtap%d.out" % self.runs), "wb")
        self.flowtap = subprocess.Popen([os.path.join(self.build, "collector", "flowtap"), "--host", "127.0.0.1"],
                                        cwd=self.work, stdout=out, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline and not any(
                l.split()[1].endswith(":%04X" % self.port) for l in open("/proc/net/udp").readlines()[1:]):
            time.sleep(0.02)
        # The socket is bound before the store is made ready: its tables come right after.
        while time.time() < deadline and not self.has_tables():
            time.sleep(0.02)

    def has_tables(self):
        try:
            with sqlite3.connect("file:%s?mode=ro" % self.db(), uri=True, timeout=10) as c:
                return c.execute("select count(*) from sqlite_master where name = 'netflow_detail'").fetchone()[0] == 1
        except sqlite3.Error:
            return False

    def stop_flowtap(self, sig=signal.SIGTERM, timeout=30):
        wait_until_read(self.port)
        drops = kernel_drops(self.port)
        self.flowtap.send_signal(sig)
        status = self.flowtap.wait(timeout)
        self.kernel_dropped += drops
        path = os.path.join(self.work, "flowtap%d.out" % self.runs)
        if os.path.exists(path):
            self.reported_lost += reported_loss(open(path, "rb").read().decode("utf-8", "replace"))
        return status

    def start_flowpost(self):
        # Its failure lines (a request without a response, a deletion that failed) are kept.
        self.posts += 1
        err = open(os.path.join(self.work, "flowpost%d.err" % self.posts), "wb")
        self.flowpost = subprocess.Popen([os.path.join(self.build, "uploader", "flowpost")], cwd=self.work,
                                         stdout=subprocess.DEVNULL, stderr=err)

    def stop_flowpost(self, sig=signal.SIGTERM):
        self.flowpost.send_signal(sig)
        return self.flowpost.wait(30)

    def wait_until_delivered(self, seconds):
        """Waits until the store is empty, at most `seconds`; returns the exports left."""
        deadline = time.time() + seconds
        while True:
            with sqlite3.connect(self.db(), timeout=10) as c:
                left = c.execute("select count(*) from netflow_master").fetchone()[0]
            if left == 0 or time.time() >= deadline:
                return left
            time.sleep(0.5)

    def stored_flows(self):
        with sqlite3.connect(self.db(), timeout=10) as c:
            return [ip_to_int(r[0]) for r in c.execute("select IPV4_SRC_ADDR from netflow_detail")]

    def check_db(self):
        with sqlite3.connect(self.db(), timeout=10) as c:
            ok = c.execute("pragma integrity_check").fetchone()[0]
            partial = c.execute("select count(*) from (select master_id, count(*) n from netflow_detail "
                                "group by master_id having n != %d)" % FLOWS_PER_DATAGRAM).fetchone()[0]
        return ok, partial


def src_index(agent):
    with sqlite3.connect(agent.db(), timeout=10) as c:
        names = [r[1] for r in c.execute("pragma table_info(netflow_detail)")]
    return names.index("IPV4_SRC_ADDR")


def account(agent, sender, endpoint, reposts_allowed):
    """Every flow sent: stored or delivered exactly once, or dropped by the kernel or left behind
    by a stop that ran out of time, both reported (never silently lost).
    A flow seen more than once is told apart by the Idempotency-Keys of its deliveries: the same
    key posted again is a repost by flowpost; different keys, or two stored copies, mean flowtap
    stored it twice; a stored copy of a delivered flow is either (an acceptance not deleted yet)."""
    stored = agent.stored_flows()
    with endpoint.lock:
        delivered = list(zip(endpoint.delivered, endpoint.keys))
    sent = set()
    for first in sender.sent:
        sent.update(range(first, first + FLOWS_PER_DATAGRAM))
    copies = {}
    for f in stored:
        copies[f] = copies.get(f, 0) + 1
    keys = {}
    for f, key in delivered:
        keys.setdefault(f, []).append(key)
    seen = set(copies) | set(keys)
    missing = len(sent - seen)
    reposted = sum(1 for k in keys.values() if len(k) > 1 and len(set(k)) == 1)
    stored_twice = sum(1 for f in seen if copies.get(f, 0) > 1 or len(set(keys.get(f, []))) > 1)
    stored_and_delivered = sum(1 for f in keys if f in copies)
    twice = sum(1 for f in seen if copies.get(f, 0) + len(keys.get(f, [])) > 1)
    return {"sent_flows": len(sent), "stored": len(stored), "delivered": len(delivered), "missing": missing,
            "kernel_dropped_flows": agent.kernel_dropped * FLOWS_PER_DATAGRAM,
            "reported_lost_flows": agent.reported_lost * FLOWS_PER_DATAGRAM, "more_than_once": twice,
            "reposted": reposted, "stored_twice": stored_twice, "stored_and_delivered": stored_and_delivered,
            "ok": missing <= (agent.kernel_dropped + agent.reported_lost) * FLOWS_PER_DATAGRAM and stored_twice == 0
            and (reposts_allowed or twice == 0)}


def run_stops(build, count, kill, target):
    """SIGTERM (or kill -9) of flowtap or flowpost at random moments, restarting each time."""
    work = tempfile.mkdtemp(prefix="faults-")
    endpoint = Endpoint()
    agent = Agent(build, work, endpoint.port)
    agent.start_flowtap()
    endpoint.src_index = src_index(agent)
    agent.start_flowpost()
    sender = Sender(agent.port, SENDER_RATE)
    sig = signal.SIGKILL if kill else signal.SIGTERM
    statuses = []
    for _ in range(count):
        time.sleep(random.uniform(0.2, 1.0))
        if target == "flowtap":
            # Nothing is sent while no flowtap listens: what is sent to a closed port is no one's loss.
            sender.pause()
            statuses.append(agent.stop_flowtap(sig))
            agent.start_flowtap()
            sender.resume()
        else:
            statuses.append(agent.stop_flowpost(sig))
            agent.start_flowpost()
    time.sleep(1)
    sender.stop()
    time.sleep(1)
    agent.stop_flowtap()
    # flowpost delivers the rest. Stopping it earlier abandons its requests in flight, which the
    # endpoint may have taken already: a repost later, not a fault of the stops under test.
    left = agent.wait_until_delivered(120)
    agent.stop_flowpost()
    result = account(agent, sender, endpoint, reposts_allowed=kill and target == "flowpost")
    result["left_in_store"] = left
    integrity, partial = agent.check_db()
    expected_status = -9 if kill else 0
    result.update({"stops": count, "statuses_ok": all(s == expected_status for s in statuses),
                   "integrity": integrity, "partial_exports": partial})
    if kill and target == "flowtap":
        # A kill loses what was received and not yet committed; what was committed stays whole.
        result["ok"] = result["more_than_once"] == 0
        # The window a kill loses, in milliseconds of input at the sender's rate (the README's
        # figure): the batch being gathered and committed, and what waited in the queues.
        result["lost_per_kill_ms"] = round(
            result["missing"] / FLOWS_PER_DATAGRAM / count / SENDER_RATE * 1000, 1)
    result["ok"] = result["ok"] and result["statuses_ok"] and integrity == "ok" and partial == 0
    if not result["ok"]:
        result["work"] = work  # the programs' output is there
    return result


def damage(path):
    """Random bytes over the root page of netflow_detail and over every seventh page."""
    with sqlite3.connect(path) as c:
        root = c.execute("select rootpage from sqlite_master where name = 'netflow_detail'").fetchone()[0]
    size = os.path.getsize(path)
    rng = random.Random(7)
    with open(path, "r+b") as f:
        for offset in [(root - 1) * 4096] + list(range(3 * 4096 + 100, size, 7 * 4096)):
            f.seek(offset)
            f.write(bytes(rng.randrange(256) for _ in range(200)))


def replace_with_fresh(path):
    fresh = path + ".fresh"
    with sqlite3.connect(fresh) as c:
        c.execute("create table kept_by_hand(x)")
    os.rename(fresh, path)


STORE_FAULTS = {
    # A deleted file may be found replaced already: by the store flowpost's next pass created.
    "deleted": (os.remove, r"db/pythonsqlite\.db was (deleted|replaced by another file) while flowtap"),
    "replaced": (replace_with_fresh, r"db/pythonsqlite\.db was replaced by another file while flowtap"),
    "truncated": (lambda path: os.truncate(path, 0), r"db/pythonsqlite\.db was truncated from "),
}


def seen_after(agent, sender, endpoint, first_datagram):
    """Flows sent from the `first_datagram`th datagram on that are neither stored nor delivered."""
    seen = set(agent.stored_flows())
    with endpoint.lock:
        seen.update(endpoint.delivered)
    sent = set()
    for first in sender.sent[first_datagram:]:
        sent.update(range(first, first + FLOWS_PER_DATAGRAM))
    return len(sent), len(sent - seen)


def run_store_fault(build, kind):
    """The store's file deleted, renamed over or truncated while flowtap receives 200 datagrams a
    second and flowpost forwards: every flow sent from a second after the fault is stored in the
    file at the path or delivered. What the old file held and flowpost had not sent yet goes with
    it (the fault's own loss), as does a copy delivered from it that flowtap stored again."""
    fault, line = STORE_FAULTS[kind]
    work = tempfile.mkdtemp(prefix="faults-")
    endpoint = Endpoint()
    agent = Agent(build, work, endpoint.port)
    agent.start_flowtap()
    endpoint.src_index = src_index(agent)
    agent.start_flowpost()
    sender = Sender(agent.port, 200)
    time.sleep(2)
    fault(agent.db())
    time.sleep(1)
    first_after = len(sender.sent)
    time.sleep(3)
    sender.stop()
    time.sleep(1)
    status = agent.stop_flowtap()
    left = agent.wait_until_delivered(120)
    agent.stop_flowpost()
    sent_after, missing_after = seen_after(agent, sender, endpoint, first_after)
    integrity, partial = agent.check_db()
    output = open(os.path.join(work, "flowtap1.out"), "rb").read().decode("utf-8", "replace")
    said = re.search(line, output) is not None
    result = {"fault": kind, "sent_flows_from_1s_after": sent_after, "missing_from_1s_after": missing_after,
              "said_so": said, "status": status, "left_in_store": left, "integrity": integrity,
              "partial_exports": partial}
    result["ok"] = missing_after == 0 and said and status == 0 and integrity == "ok" and partial == 0
    if not result["ok"]:
        result["work"] = work
    return result


def run_damaged_store(build):
    """The store damaged while flowtap is stopped: set aside at the next start, and a fresh store
    takes (and flowpost delivers) every flow sent after it."""
    work = tempfile.mkdtemp(prefix="faults-")
    endpoint = Endpoint()
    agent = Agent(build, work, endpoint.port)
    agent.start_flowtap()
    endpoint.src_index = src_index(agent)
    sender = Sender(agent.port, 300)
    time.sleep(2)
    sender.pause()
    agent.stop_flowtap()
    damage(agent.db())
    first_after = len(sender.sent)
    agent.start_flowtap()
    agent.start_flowpost()
    sender.resume()
    time.sleep(3)
    sender.stop()
    time.sleep(1)
    status = agent.stop_flowtap()
    left = agent.wait_until_delivered(120)
    agent.stop_flowpost()
    sent_after, missing_after = seen_after(agent, sender, endpoint, first_after)
    out = open(os.path.join(work, "flowtap2.out"), "rb").read().decode("utf-8", "replace")
    aside = [n for n in os.listdir(os.path.join(work, "db")) if re.match(r"pythonsqlite\.db\.damaged-[0-9TZ]+$", n)]
    integrity, partial = agent.check_db()
    result = {"sent_flows_after": sent_after, "missing_after": missing_after,
              "said_so": "db/pythonsqlite.db is damaged (quick_check: " in out, "set_aside": aside,
              "status": status, "left_in_store": left, "integrity": integrity}
    result["ok"] = (missing_after == 0 and result["said_so"] and len(aside) == 1 and status == 0
                    and integrity == "ok" and partial == 0)
    if not result["ok"]:
        result["work"] = work
    return result


def run_lock(build, seconds):
    """The database locked by another connection for `seconds`: nothing lost."""
    work = tempfile.mkdtemp(prefix="faults-")
    endpoint = Endpoint()
    agent = Agent(build, work, endpoint.port)
    agent.start_flowtap()
    sender = Sender(agent.port, 200)
    time.sleep(0.5)
    holder = sqlite3.connect(agent.db(), timeout=10, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    time.sleep(seconds)
    holder.execute("ROLLBACK")
    holder.close()
    time.sleep(1)
    sender.stop()
    time.sleep(1)
    status = agent.stop_flowtap()
    endpoint.src_index = src_index(agent)
    result = account(agent, sender, endpoint, False)
    result.update({"lock_seconds": seconds, "status": status})
    result["ok"] = result["ok"] and status == 0
    return result


def run_output(build, stalled):
    """Standard output closed (| head -c 100) or stalled (a reader that stops reading)."""
    work = tempfile.mkdtemp(prefix="faults-")
    endpoint = Endpoint()
    agent = Agent(build, work, endpoint.port)
    read_end, write_end = os.pipe()
    agent.start_flowtap(stdout=write_end)
    os.close(write_end)
    if stalled:
        reader = None  # nobody reads: the pipe fills and stays full
    else:
        reader = subprocess.Popen(["head", "-c", "100"], stdin=read_end, stdout=subprocess.DEVNULL)
        os.close(read_end)
    sender = Sender(agent.port, 300)
    time.sleep(3)
    sender.stop()
    wait_until_read(agent.port)
    begun = time.monotonic()
    agent.flowtap.send_signal(signal.SIGTERM)
    try:
        status = agent.flowtap.wait(30)
    except subprocess.TimeoutExpired:
        agent.flowtap.kill()
        status = "did not end"
    took = time.monotonic() - begun
    if reader:
        reader.wait()
    else:
        os.close(read_end)
    agent.kernel_dropped += kernel_drops(agent.port)
    endpoint.src_index = src_index(agent)
    result = account(agent, sender, endpoint, False)
    result.update({"output": "stalled" if stalled else "closed", "status": status, "stop_seconds": round(took, 2)})
    # A stalled reader holds the stop until the 10-second drain deadline and no longer; the bound
    # leaves a busy machine room.
    result["ok"] = result["ok"] and status == 0 and took < 15
    return result


def run_full(build):
    """db/ on a small tmpfs: flowtap keeps running while it is full and stores again by itself
    once flowpost has freed space. flowtap stops growing the database 8 MiB before the file
    system is full (room for flowpost's deletes), so the tmpfs is a few times that."""
    work = tempfile.mkdtemp(prefix="faults-")
    db_dir = os.path.join(work, "db")
    os.makedirs(db_dir)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", db_dir],
                      stderr=subprocess.DEVNULL).returncode != 0:
        return {"skipped": "mounting a tmpfs is not permitted here", "ok": True}
    try:
        endpoint = Endpoint()
        agent = Agent(build, work, endpoint.port)
        agent.start_flowtap()
        endpoint.src_index = src_index(agent)
        sender = Sender(agent.port, 400)
        full_seen = False
        for _ in range(300):
            time.sleep(0.1)
            text = open(os.path.join(work, "flowtap1.out"), "rb").read()
            if b"database or disk is full" in text:
                full_seen = True
                break
        sender.stop()
        running = agent.flowtap.poll() is None
        agent.start_flowpost()  # frees space by delivering
        resumed = False
        for _ in range(300):
            time.sleep(0.1)
            if b"Storing resumed" in open(os.path.join(work, "flowtap1.out"), "rb").read():
                resumed = True
                break
        time.sleep(3)
        status = agent.stop_flowtap()
        # flowpost delivers the rest. Stopping it earlier abandons its requests in flight, which
        # the endpoint may have taken already: a repost later, not a fault of the full disk.
        left = agent.wait_until_delivered(120)
        agent.stop_flowpost()
        result = account(agent, sender, endpoint, False)
        result.update({"full_seen": full_seen, "kept_running": running, "resumed": resumed, "status": status,
                       "left_in_store": left})
        result["ok"] = result["ok"] and full_seen and running and resumed and status == 0
        return result
    finally:
        subprocess.run(["umount", "-l", db_dir])


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def readyz(port, reasons=None):
    """flowpost's /readyz status, or None while it does not answer; a 503's reason is added to
    `reasons`."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/readyz" % port, timeout=5) as answer:
            return answer.status
    except urllib.error.HTTPError as e:
        if reasons is not None:
            reasons.add(e.read().decode("utf-8", "replace").strip())
        return e.code
    except (urllib.error.URLError, OSError):
        return None


def held_back(agent):
    """Exports in the store that are neither set aside nor on their way: what a pass skips."""
    with sqlite3.connect(agent.db(), timeout=10) as c:
        columns = [r[1] for r in c.execute("pragma table_info(netflow_rejected)")]
        # A store of a flowpost that named a set-aside export by its id alone.
        same = "r.export_id = m.id" + (" and r.epoc is m.epoc" if "epoc" in columns else "")
        return c.execute("select count(*) from netflow_master m where not exists (select 1 from "
                         "netflow_rejected r where %s)" % same).fetchone()[0]


def run_hand_deletion(build):
    """An export set aside (its endpoint rejects it while taking the others) is deleted by hand,
    its master row only, once it is the newest: the next export stored gets its id. flowpost is
    restarted; every flow sent afterwards is delivered once, none of the deleted export's flows
    left behind rides along with the new export, and nothing is held back."""
    work = tempfile.mkdtemp(prefix="faults-")
    endpoint = Endpoint(rejected=range(1, FLOWS_PER_DATAGRAM + 1))  # the first datagram's export
    agent = Agent(build, work, endpoint.port, settings="MaxRejections = 2\n")
    agent.start_flowtap()
    endpoint.src_index = src_index(agent)
    agent.start_flowpost()
    sender = Sender(agent.port, 100)
    set_aside = None
    deadline = time.time() + 60
    while set_aside is None and time.time() < deadline:
        time.sleep(0.2)
        with sqlite3.connect(agent.db(), timeout=10) as c:
            row = c.execute("select export_id from netflow_rejected").fetchone()
        set_aside = row[0] if row else None
    sender.pause()
    # The others delivered: the export set aside is the newest, and its id is given again.
    newest = False
    deadline = time.time() + 60
    while set_aside is not None and not newest and time.time() < deadline:
        time.sleep(0.2)
        with sqlite3.connect(agent.db(), timeout=10) as c:
            newest = c.execute("select count(*), max(id) from netflow_master").fetchone() == (1, set_aside)
    with sqlite3.connect(agent.db(), timeout=10) as c:
        c.execute("delete from netflow_master where id = ?", (set_aside,))  # its flow rows stay
    agent.stop_flowpost()
    first_after = len(sender.sent)
    sender.resume()
    time.sleep(1)
    agent.start_flowpost()
    time.sleep(2)
    sender.stop()
    time.sleep(1)
    status = agent.stop_flowtap()
    left = agent.wait_until_delivered(60)
    kept = held_back(agent)
    agent.stop_flowpost()
    with sqlite3.connect(agent.db(), timeout=10) as c:
        reused = c.execute("select count(*) from netflow_rejected").fetchone()[0]
    sent_after, missing_after = seen_after(agent, sender, endpoint, first_after)
    with endpoint.lock:
        deleted_delivered = sum(1 for f in endpoint.delivered if f in endpoint.rejected)
        copies = {}
        for f in endpoint.delivered:
            copies[f] = copies.get(f, 0) + 1
    twice = sum(1 for n in copies.values() if n > 1)
    result = {"set_aside_id": set_aside, "was_newest": newest, "sent_flows_after": sent_after,
              "stored": len(agent.stored_flows()), "missing_after": missing_after, "twice": twice,
              "held_back": kept, "left_in_store": left, "deleted_export_flows_delivered": deleted_delivered,
              "rows_naming_the_new_export": reused, "status": status}
    result["ok"] = (set_aside is not None and newest and missing_after == 0 and twice == 0 and kept == 0
                    and left == 0 and deleted_delivered == 0 and status == 0)
    if not result["ok"]:
        result["work"] = work
    return result


def fill_store(agent, exports, flows, first_flows):
    """Exports written straight into the store (flowtap's schema, made by a start of flowtap)."""
    with sqlite3.connect(agent.db(), timeout=10) as c:
        c.execute("begin")
        for m in range(1, exports + 1):
            c.execute("insert into netflow_master values (?, 42, '192.0.2.1', '2055', ?)", (m, "1700000000.%d" % m))
            n = first_flows if m == 1 else flows
            c.executemany("insert into netflow_detail(master_id, IPV4_SRC_ADDR, IN_BYTES, IN_PKTS) values (?, ?, ?, ?)",
                          ((m, socket.inet_ntoa(struct.pack("!I", m * 100000 + f)), "1000", "1") for f in range(n)))
        c.commit()


def peak_rss_mib(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


def run_budget_mix(build):
    """A backlog of one small export and then 64 of 2000 flows, forwarded with UploadBufferMiB =
    1: every flow delivered once, nothing held back, and flowpost's peak resident memory stays
    near the budget (an export larger than it is sent alone), not the 139 MiB of a reader that
    read a whole chunk before counting it."""
    work = tempfile.mkdtemp(prefix="faults-")
    endpoint = Endpoint()
    agent = Agent(build, work, endpoint.port, settings="UploadBufferMiB = 1\nEchoPayloads = no\n")
    agent.start_flowtap()
    agent.stop_flowtap()
    fill_store(agent, 65, 2000, 1)
    endpoint.src_index = src_index(agent)
    sent = 1 + 64 * 2000
    agent.start_flowpost()
    peak = 0
    deadline = time.time() + 120
    while time.time() < deadline:
        peak = max(peak, peak_rss_mib(agent.flowpost.pid))
        with sqlite3.connect(agent.db(), timeout=10) as c:
            if c.execute("select count(*) from netflow_master").fetchone()[0] == 0:
                break
        time.sleep(0.2)
    peak = max(peak, peak_rss_mib(agent.flowpost.pid))
    kept = held_back(agent)
    agent.stop_flowpost()
    with endpoint.lock:
        copies = {}
        for f in endpoint.delivered:
            copies[f] = copies.get(f, 0) + 1
    result = {"sent_flows": sent, "stored": len(agent.stored_flows()), "delivered": len(copies),
              "missing": sent - len(copies), "twice": sum(1 for n in copies.values() if n > 1), "held_back": kept,
              "peak_rss_mib": round(peak, 1)}
    # Under AddressSanitizer (its shadow memory and quarantine) the resident size says nothing of
    # what flowpost holds: the bound is checked on the other builds.
    sanitized = "FLOWTAP_SANITIZE:BOOL=ON" in open(os.path.join(build, "CMakeCache.txt")).read()
    result["peak_checked"] = not sanitized
    result["ok"] = (result["missing"] == 0 and result["twice"] == 0 and kept == 0
                    and (sanitized or 0 < peak < 48))
    if not result["ok"]:
        result["work"] = work
    return result


def run_readiness_read_only(build):
    """A backlog on a tmpfs made read-only (a file system cannot become read-only under open
    writers, so the programs are stopped for it): flowpost, started on it, turns /readyz 503
    (its deletes, or its passes, fail) and keeps every export; once the file system is writable
    again a new flowpost is ready and delivers every flow (reposts of what was accepted but could
    not be deleted carry the same key)."""
    work = tempfile.mkdtemp(prefix="faults-")
    db_dir = os.path.join(work, "db")
    os.makedirs(db_dir)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", db_dir],
                      stderr=subprocess.DEVNULL).returncode != 0:
        return {"skipped": "mounting a tmpfs is not permitted here", "ok": True}
    try:
        endpoint = Endpoint()
        metrics = free_tcp_port()
        agent = Agent(build, work, endpoint.port, settings="UploaderMetricsPort = %d\n" % metrics)
        agent.start_flowtap()
        endpoint.src_index = src_index(agent)
        sender = Sender(agent.port, 100)
        time.sleep(2)
        sender.pause()
        status = agent.stop_flowtap()
        stored_before = len(agent.stored_flows())
        gc.collect()  # a sqlite3 connection left to the collector keeps its file open for writing
        subprocess.run(["mount", "-o", "remount,ro", db_dir], check=True)
        agent.start_flowpost()
        not_ready = None
        reasons = set()
        begun = time.monotonic()
        while time.monotonic() - begun < 30 and not_ready is None:
            if readyz(metrics, reasons) == 503:
                not_ready = round(time.monotonic() - begun, 1)
            time.sleep(0.2)
        agent.stop_flowpost()
        subprocess.run(["mount", "-o", "remount,rw", db_dir], check=True)
        kept_while_read_only = len(agent.stored_flows())
        agent.start_flowpost()
        ready_again = None
        begun = time.monotonic()
        while time.monotonic() - begun < 30 and ready_again is None:
            if readyz(metrics) == 200:
                ready_again = round(time.monotonic() - begun, 1)
            time.sleep(0.2)
        left = agent.wait_until_delivered(90)
        kept = held_back(agent)
        agent.stop_flowpost()
        sender.stop()
        result = account(agent, sender, endpoint, True)
        result.update({"not_ready_after_s": not_ready, "why": sorted(reasons),
                       "kept_while_read_only": kept_while_read_only == stored_before,
                       "ready_again_after_s": ready_again, "held_back": kept, "left_in_store": left,
                       "status": status})
        result["ok"] = (result["ok"] and not_ready is not None and result["kept_while_read_only"]
                        and ready_again is not None and kept == 0 and left == 0 and status == 0)
        if not result["ok"]:
            result["work"] = work
        return result
    finally:
        subprocess.run(["umount", "-l", db_dir])


def run_readiness_silent_endpoint(build):
    """An endpoint that takes the connections and answers nothing for 62 s: flowpost ready for
    the first minute, 503 from 60 s until the endpoint answers again, then 200; every flow
    delivered (the POSTs that timed out again with their keys), none held back."""
    work = tempfile.mkdtemp(prefix="faults-")
    endpoint = Endpoint()
    metrics = free_tcp_port()
    agent = Agent(build, work, endpoint.port,
                  settings="UploaderMetricsPort = %d\nRequestTimeoutSeconds = 5\n" % metrics)
    agent.start_flowtap()
    endpoint.src_index = src_index(agent)
    agent.start_flowpost()
    sender = Sender(agent.port, 50)
    time.sleep(2)
    endpoint.silent.set()
    begun = time.monotonic()
    early, late = [], []
    while time.monotonic() - begun < 62:
        at = time.monotonic() - begun
        status = readyz(metrics)
        if at < 55:
            early.append(status)
        elif at > 61:
            late.append(status)
        time.sleep(0.5)
    endpoint.silent.clear()
    ready_again = None
    while time.monotonic() - begun < 150 and ready_again is None:
        if readyz(metrics) == 200:
            ready_again = round(time.monotonic() - begun, 1)
        time.sleep(0.5)
    sender.stop()
    time.sleep(1)
    status = agent.stop_flowtap()
    left = agent.wait_until_delivered(120)
    kept = held_back(agent)
    agent.stop_flowpost()
    # A POST that timed out on flowpost's side is still taken by the endpoint once it answers
    # again: posted again with the same key, as at-least-once allows.
    result = account(agent, sender, endpoint, True)
    result.update({"ready_in_first_55_s": all(s == 200 for s in early), "not_ready_past_61_s": all(
        s == 503 for s in late) and bool(late), "ready_again_at_s": ready_again, "held_back": kept,
                   "left_in_store": left, "status": status})
    result["ok"] = (result["ok"] and result["ready_in_first_55_s"] and result["not_ready_past_61_s"]
                    and ready_again is not None and kept == 0 and left == 0 and status == 0)
    if not result["ok"]:
        result["work"] = work
    return result


def run_kafka_queue(build):
    """A backlog of 200 exports of 1000 flows (over 100 MB of messages, more than librdkafka's
    former fixed 64 MiB queue; each under Kafka's 1 MB a message) forwarded to a Kafka cluster (librdkafka's mock brokers) with
    UploadBufferMiB = 256: every export written once, none counted failed for a full queue, none
    held back."""
    cluster_program = os.path.join(build, "tests", "kafka_mock_cluster")
    if not os.path.exists(cluster_program):
        return {"skipped": "no kafka_mock_cluster in this build", "ok": True}
    work = tempfile.mkdtemp(prefix="faults-")
    cluster_out = open(os.path.join(work, "cluster.out"), "w+b")
    # The brokers keep about 5 MB a partition: what each partition was ever written is counted at
    # the end (--at-end), each offset one message.
    cluster = subprocess.Popen([cluster_program, "flows", "--no-values", "--at-end"], cwd=work,
                               stdout=cluster_out, stderr=subprocess.DEVNULL)
    try:
        bootstrap = None
        deadline = time.time() + 10
        while bootstrap is None and time.time() < deadline:
            time.sleep(0.1)
            first = open(cluster_out.name, "rb").readline().decode()
            if first.startswith("bootstrap ") and first.endswith("\n"):
                bootstrap = first.split()[1]
        endpoint = Endpoint()  # unused: flowpost posts to Kafka
        agent = Agent(build, work, endpoint.port, settings="UploadBufferMiB = 256\nEchoPayloads = no\n")
        with open(os.path.join(work, "config.ini")) as f:
            config = f.read().replace("EndPoint = http://127.0.0.1:%d/" % endpoint.port,
                                      "EndPoint = kafka://%s/flows" % bootstrap)
        with open(os.path.join(work, "config.ini"), "w") as f:
            f.write(config)
        agent.start_flowtap()
        agent.stop_flowtap()
        exports = 200
        fill_store(agent, exports, 1000, 1000)
        begun = time.monotonic()
        agent.start_flowpost()
        left = agent.wait_until_delivered(60)
        took = round(time.monotonic() - begun, 1)
        kept = held_back(agent)
        agent.stop_flowpost()
        cluster.send_signal(signal.SIGTERM)
        cluster.wait(60)
        lines = open(cluster_out.name, "rb").read().decode("utf-8", "replace").splitlines()
        written = sum(json.loads(line[8:])["high"] for line in lines if line.startswith("written "))
        kept_keys = [json.loads(line[8:])["headers"].get("idempotency-key") for line in lines
                     if line.startswith("message ")]
        err = open(os.path.join(work, "flowpost1.err"), "rb").read().decode("utf-8", "replace")
        result = {"exports": exports, "written": written, "twice": max(0, written - exports) + len(kept_keys) - len(set(kept_keys)),
                  "left_in_store": left, "held_back": kept, "queue_full_lines": err.count("Queue full"),
                  "drain_seconds": took}
        result["ok"] = (result["written"] == exports and result["twice"] == 0 and left == 0 and kept == 0
                        and result["queue_full_lines"] == 0)
        if not result["ok"]:
            result["work"] = work
        return result
    finally:
        if cluster.poll() is None:
            cluster.send_signal(signal.SIGTERM)
            cluster.wait(60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--long", action="store_true")
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--seed", type=int, help="seed of the random moments (default: a new one, printed)")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    print("fault_suite: seed %d (rerun the same moments with --seed %d)" % (seed, seed), flush=True)
    random.seed(seed)
    build = os.path.abspath(args.build)
    n = 20 if args.long else 3
    runs = {
        "sigterm-flowtap": lambda: run_stops(build, n, False, "flowtap"),
        "kill9-flowtap": lambda: run_stops(build, n, True, "flowtap"),
        "kill9-flowpost": lambda: run_stops(build, n, True, "flowpost"),
        "lock": lambda: run_lock(build, 20 if args.long else 6),
        "stdout-closed": lambda: run_output(build, False),
        "stdout-stalled": lambda: run_output(build, True),
    }
    for kind in STORE_FAULTS:
        runs["store-" + kind] = lambda kind=kind: run_store_fault(build, kind)
    runs["store-damaged"] = lambda: run_damaged_store(build)
    runs["full-disk"] = lambda: run_full(build)
    runs["hand-deletion"] = lambda: run_hand_deletion(build)
    runs["budget-mix"] = lambda: run_budget_mix(build)
    runs["readiness-read-only"] = lambda: run_readiness_read_only(build)
    runs["readiness-silent-endpoint"] = lambda: run_readiness_silent_endpoint(build)
    runs["kafka-queue"] = lambda: run_kafka_queue(build)
    failed = 0
    for name, run in runs.items():
        if args.only and name not in args.only:
            continue
        result = run()
        print(name, json.dumps(result), flush=True)
        failed += not result["ok"]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
