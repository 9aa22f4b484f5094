#!/usr/bin/env python3
"""flowtap and flowpost watched by the real Prometheus, on loopback.

Starts both programs with their metrics ports, an endpoint that accepts every POST, and NetFlow v5
traffic from two exporters (one with a gap in its sequence numbers). Then:
  - `promtool check metrics` on each program's /metrics, after the traffic;
  - Prometheus with the shipped scrape config (targets moved to this run's ports, 1 s scrapes)
    and alert rules: every rule loads, both targets are up;
  - every expression of the shipped Grafana dashboard through Prometheus's HTTP API: each must
    parse and return series.
Usage: prometheus_check.py BUILD_DIR
"""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MONITORING = os.path.join(ROOT, "packaging", "monitoring")
DASHBOARD_VARIABLES = {"$__rate_interval": "1m", "$exporter": ".*", "${exporter}": ".*"}


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read().decode()


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("prometheus_check: timed out waiting for " + what)


def v5_datagram(sequence, flows=10):
    header = struct.pack("!HHIIIIBBH", 5, flows, 1000, int(time.time()), 0, sequence, 0, 0, 0)
    record = struct.pack("!IIIHHIIIIHHBBBBHHBBH", 0x0A000001, 0x0A000002, 0, 1, 2, 1, 100, 0, 0,
                         1234, 80, 0, 0, 6, 0, 0, 0, 0, 0, 0)
    return header + record * flows


class Endpoint(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


def send_traffic(port):
    """Two exporters on 127.0.0.2 and 127.0.0.3; the second skips a datagram of 10 flows in 10."""
    senders = []
    for address in ("127.0.0.2", "127.0.0.3"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        senders.append(s)
    for i in range(60):
        senders[0].sendto(v5_datagram(i * 10), ("127.0.0.1", port))
        if i % 10 != 5:
            senders[1].sendto(v5_datagram(i * 10), ("127.0.0.1", port))
        time.sleep(0.01)
    for s in senders:
        s.close()


def check_metrics(name, port, problems):
    text = get("http://127.0.0.1:%d/metrics" % port)
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                          text=True)
    if lint.returncode != 0 or lint.stdout.strip() or lint.stderr.strip():
        problems.append("promtool check metrics on %s: %s%s" % (name, lint.stdout, lint.stderr))
    return text


def prometheus_config(work, flowtap_port, flowpost_port):
    """The shipped scrape config, with this run's targets, 1 s intervals and the source's rules."""
    with open(os.path.join(MONITORING, "prometheus.yml")) as f:
        text = f.read()
    text = text.replace("127.0.0.1:9155", "127.0.0.1:%d" % flowtap_port)
    text = text.replace("127.0.0.1:9156", "127.0.0.1:%d" % flowpost_port)
    text = re.sub(r"(scrape|evaluation)_interval: 15s", r"\1_interval: 1s", text)
    text = text.replace("/usr/share/flowtap/flowtap-alerts.yml",
                        os.path.join(MONITORING, "flowtap-alerts.yml"))
    path = os.path.join(work, "prometheus.yml")
    with open(path, "w") as f:
        f.write(text)
    return path


def dashboard_expressions():
    with open(os.path.join(MONITORING, "grafana-dashboard.json")) as f:
        dashboard = json.load(f)
    for panel in dashboard["panels"]:
        for target in panel["targets"]:
            expr = target["expr"]
            for name, value in DASHBOARD_VARIABLES.items():
                expr = expr.replace(name, value)
            yield panel["title"], expr


def query(prometheus_port, expr):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (prometheus_port,
                                                  urllib.parse.urlencode({"query": expr}))
    try:
        return json.loads(get(url))
    except urllib.error.HTTPError as e:  # a query that does not parse answers 400
        return json.loads(e.read().decode())


def main():
    build = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="flowtap-prometheus-")
    processes = []
    problems = []
    try:
        os.mkdir(os.path.join(work, "db"))
        udp = free_port(socket.SOCK_DGRAM)
        tap_metrics, post_metrics, prom_port = free_port(), free_port(), free_port()
        endpoint = Endpoint()
        with open(os.path.join(work, "config.ini"), "w") as f:
            f.write("[DEFAULT]\nOrganizationId = 42\nPort = %d\nEndPoint = http://127.0.0.1:%d/in\n"
                    "AuthToken = t\nEchoStatements = no\nEchoPayloads = no\nStatsSeconds = 0\n"
                    "CollectorMetricsPort = %d\nUploaderMetricsPort = %d\n"
                    % (udp, endpoint.server_address[1], tap_metrics, post_metrics))
        log = open(os.path.join(work, "programs.log"), "w")
        for program in (["collector/flowtap", "--host", "127.0.0.1"], ["uploader/flowpost"]):
            processes.append(subprocess.Popen([os.path.join(build, program[0])] + program[1:],
                                              cwd=work, stdout=log, stderr=subprocess.STDOUT))
        wait_for("flowtap's /readyz", lambda: get("http://127.0.0.1:%d/readyz" % tap_metrics))
        send_traffic(udp)
        wait_for("the exports forwarded", lambda: "flowpost_exports_total{status=\"accepted\"} 114"
                 in get("http://127.0.0.1:%d/metrics" % post_metrics))
        tap_text = check_metrics("flowtap", tap_metrics, problems)
        check_metrics("flowpost", post_metrics, problems)
        if not re.search(r'flowtap_exporter_sequence_missing_total\{exporter="127.0.0.3"\} [1-9]',
                         tap_text):
            problems.append("no sequence loss counted for the exporter that skipped datagrams")

        storage = os.path.join(work, "tsdb")
        processes.append(subprocess.Popen(
            ["prometheus", "--config.file=" + prometheus_config(work, tap_metrics, post_metrics),
             "--storage.tsdb.path=" + storage, "--web.listen-address=127.0.0.1:%d" % prom_port],
            cwd=work, stdout=log, stderr=subprocess.STDOUT))
        wait_for("Prometheus", lambda: get("http://127.0.0.1:%d/-/ready" % prom_port))
        wait_for("both targets up", lambda: len(query(prom_port, "up == 1")["data"]["result"]) == 2)
        # Enough scrapes for a rate over them, with the exporters' series present.
        wait_for("rates", lambda: query(
            prom_port, "rate(flowtap_exporter_datagrams_received_total[1m])")["data"]["result"])
        time.sleep(3)
        groups = json.loads(get("http://127.0.0.1:%d/api/v1/rules" % prom_port))["data"]["groups"]
        rules = [r for g in groups for r in g["rules"]]
        bad = [r["name"] for r in rules if r.get("health") != "ok"]
        if not rules or bad:
            problems.append("alert rules not loaded or unhealthy: %d rules, bad: %s" % (len(rules), bad))
        for title, expr in dashboard_expressions():
            answer = query(prom_port, expr)
            if answer.get("status") != "success":
                problems.append("%s: %s: %s" % (title, expr, answer.get("error")))
            elif not answer["data"]["result"]:
                problems.append("%s: %s: no series" % (title, expr))
        for name in ("flowtap_ready", "flowpost_ready"):
            values = [s["value"][1] for s in query(prom_port, name)["data"]["result"]]
            if values != ["1"]:
                problems.append("%s is %s, not 1" % (name, values))
    finally:
        for p in reversed(processes):
            p.send_signal(signal.SIGTERM)
        for p in reversed(processes):
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                problems.append("%s did not stop within 15 s of SIGTERM" % p.args[0])
        if problems:
            with open(os.path.join(work, "programs.log")) as f:
                sys.stderr.write(f.read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    for line in problems:
        print("FAILED: " + line)
    expressions = len(list(dashboard_expressions()))
    print("prometheus_check: %d dashboard expressions, %d alert rules: %s"
          % (expressions, len(rules), "failed" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
