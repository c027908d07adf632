#!/usr/bin/env python3
"""Soak: the engine (`ostrel-service serve`) under mixed load for a long while.

With 5,001 loopback sockets held open by this script, it starts the engine in a temp
working folder (so the baseline file lands there) and, for --seconds, keeps up at once:

  - 20 /events streams: 15 that read everything and 5 that connect and never read;
  - wrk on /snapshot and on /api/nai, one connection set each, in slices of --sample-every;
  - every second a firewall preview (block-port, dryRun) and a kill-process dry run for
    this script's own listener, with the action token, plus one request that the guard
    must refuse (a wrong token);
  - a baseline saved once a second;
  - a short-lived connection opened every second and reset at both ends two seconds
    later, so the sampler has changes to publish.

Every answer is counted by status and checked; anything but the expected answer counts
as a failed request. Each sample (every --sample-every) records the engine's VmRSS and
CPU and how many events each reading stream received since the last one. At the end
the engine must still answer and must stop on SIGINT with exit status 0.

--through-proxy puts build/bin/ostrel-page-harness (the desktop program's engine proxy
behind a loopback listener) in front: the same load goes to its /service/... routes,
which carry no token (the proxy adds the engine's credentials); the refusal probe there
is a request from a foreign origin. The harness's RSS and CPU are recorded too.

RSS is called flat when, after the warm-up (30 s; 75 s through the proxy, whose
answers leave TIME_WAIT rows for 60 s and so grow the machine's socket count until
then), the median of the later half of the samples is no more than --rss-tolerance-kib
above the median of the earlier half: single samples swing with the answers in flight.
With fewer than 4 samples after the warm-up it is not judged (a 90 s run through the
proxy at 15 s samples has 2). A run waits first for the TIME_WAIT rows of an earlier proxied run to expire.

The exit status is 1 when any verdict fails. No verdict is about speed: the rps and
latency figures are reported, and only compared with the run's own first slice.
"""

import argparse
import collections
import dataclasses
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from benchkit import HeldSockets, cpu_seconds, fail, free_port, loadavg, median, parse_wrk, start_engine, vmrss_kib

WRONG_TOKEN = "0" * 32
BLOCK_BODY = {"protocol": "tcp", "port": 8080, "direction": "inbound", "dryRun": True}
REQUEST_TIMEOUT = 30.0
MIN_RSS_SAMPLES = 4


# --- where the load goes -----------------------------------------------------------

class Front:
    """The routes of one way in: the engine itself, or the proxy in front of it."""

    def __init__(self, name, port, paths, guarded_headers, probe, close_delimited):
        self.name = name
        # The harness ends every answer by closing the connection, so the framing cannot
        # show a cut body; those bodies are checked one by one instead.
        self.close_delimited = close_delimited
        self.port = port
        self.host = "127.0.0.1:%d" % port
        self.paths = paths
        self.guarded_headers = guarded_headers
        self.probe = probe  # (label, path, headers, expected status, check of the body)


def engine_front(port, token):
    host = "127.0.0.1:%d" % port
    guarded = {"Host": host, "Origin": "http://" + host, "X-Ostrel-Token": token,
               "Content-Type": "application/json"}
    paths = {"snapshot": "/snapshot", "nai": "/api/nai", "events": "/events",
             "block": "/api/actions/block-port", "kill": "/api/actions/kill-process",
             "baseline": "/api/baseline"}
    probe_headers = dict(guarded, **{"X-Ostrel-Token": WRONG_TOKEN})

    def probe_check(body):
        return expect_json(body, {"error": "missing or invalid action token"})

    return Front("engine", port, paths, guarded,
                 ("block-port, wrong token", paths["block"], probe_headers, 401, probe_check), False)


def proxy_front(port):
    host = "127.0.0.1:%d" % port
    # What the page in the window sends: its own origin, no token.
    guarded = {"Host": host, "Origin": "http://" + host, "Content-Type": "application/json"}
    paths = {"snapshot": "/service/raw-snapshot", "nai": "/service/nai", "events": "/service/events",
             "block": "/service/actions/block-port", "kill": "/service/actions/kill-process",
             "baseline": "/service/baseline"}
    probe_headers = dict(guarded, Origin="http://127.0.0.1:1")

    def probe_check(body):
        return None if body.startswith(b"foreign origin") else "body %r" % body[:80]

    return Front("proxy", port, paths, guarded,
                 ("block-port, foreign origin", paths["block"], probe_headers, 403, probe_check), True)


def expect_json(body, fields):
    """None when body is a JSON object holding all of fields, else what differs."""
    try:
        value = json.loads(body)
    except ValueError:
        return "not JSON: %r" % body[:120]
    if not isinstance(value, dict):
        return "not an object: %r" % body[:120]
    wrong = {k: value.get(k) for k, v in fields.items() if value.get(k) != v}
    return None if not wrong else "unexpected %s in %r" % (wrong, body[:200])


def read_token(engine_port):
    """The action token, from the cookie that GET / hands out."""
    conn = http.client.HTTPConnection("127.0.0.1", engine_port, timeout=10)
    try:
        conn.request("GET", "/", headers={"Host": "127.0.0.1:%d" % engine_port})
        resp = conn.getresponse()
        resp.read()
        for part in (resp.getheader("Set-Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == "ostrel_action" and value:
                return value
    finally:
        conn.close()
    fail("GET / gave no ostrel_action cookie")


# --- counting answers --------------------------------------------------------------

class Tally:
    """Answers by route and status, their latencies, and the failed ones."""

    def __init__(self):
        self.lock = threading.Lock()
        self.statuses = collections.defaultdict(collections.Counter)
        self.latency = collections.defaultdict(list)
        self.failures = collections.Counter()
        self.first_failures = []

    def record(self, route, status, seconds, problem, at):
        with self.lock:
            self.statuses[route][status] += 1
            self.latency[route].append(seconds)
            if problem:
                self.failures[route] += 1
                if len(self.first_failures) < 20:
                    self.first_failures.append("t=%.1f s %s: %s %s" % (at, route, status, problem))

    def failed(self):
        with self.lock:
            return sum(self.failures.values())


class Client:
    """One kept-alive connection; a new one after a close or a transport error."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def send(self, method, path, headers, body):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        try:
            self.conn.request(method, path, body=body, headers=headers)
            resp = self.conn.getresponse()
            data = resp.read()
            if resp.will_close:
                self.close()
            return resp.status, data
        except (OSError, http.client.HTTPException):
            self.close()
            raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class Check:
    """One request of a loop: what to send, the status it must get, a check of its body."""

    def __init__(self, route, method, path, headers, body, status, check):
        self.route, self.method, self.path, self.headers = route, method, path, headers
        self.body = json.dumps(body).encode() if body is not None else None
        self.status, self.check = status, check


class RequestLoop(threading.Thread):
    """Sends its checks one after another every `period` seconds until stopped."""

    def __init__(self, port, checks, period, tally, start):
        super().__init__(daemon=True)
        self.client = Client(port)
        self.checks, self.period, self.tally, self.start_at = checks, period, tally, start
        self.stop = threading.Event()
        self.rounds = 0

    def run(self):
        next_at = time.monotonic()
        while not self.stop.is_set():
            self.rounds += 1
            for c in self.checks:
                t0 = time.monotonic()
                try:
                    status, body = self.client.send(c.method, c.path, c.headers, c.body)
                    problem = None if status == c.status else "expected %d: %r" % (c.status, body[:200])
                    if problem is None:
                        problem = c.check(body)
                except (OSError, http.client.HTTPException) as e:
                    status, problem = "error", "%s: %s" % (type(e).__name__, e)
                self.tally.record(c.route, status, time.monotonic() - t0, problem, t0 - self.start_at)
            # A fixed rate, but no burst to catch up after a slow round.
            next_at = max(next_at + self.period, time.monotonic())
            self.stop.wait(next_at - time.monotonic())
        self.client.close()


# --- event streams -----------------------------------------------------------------

class EventReader(threading.Thread):
    """An /events stream read to the end; counts the events as they arrive."""

    def __init__(self, front):
        super().__init__(daemon=True)
        self.front = front
        self.events = 0
        self.types = collections.Counter()
        self.connected = threading.Event()
        self.stopping = False
        self.problem = None
        self.conn = None

    def run(self):
        try:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.front.port, timeout=None)
            self.conn.request("GET", self.front.paths["events"],
                              headers={"Host": self.front.host, "Accept": "text/event-stream"})
            resp = self.conn.getresponse()
            ctype = resp.getheader("Content-Type") or ""
            if resp.status != 200 or not ctype.startswith("text/event-stream"):
                self.problem = "answered %d %s: %r" % (resp.status, ctype, resp.read(200))
                return
            first = resp.readline()
            if first != b": connected\n":
                self.problem = "first line %r" % first
                return
            self.connected.set()
            while True:
                line = resp.readline()
                if not line:
                    break
                if line.startswith(b"event: "):
                    self.events += 1
                    self.types[line[7:].strip().decode(errors="replace")] += 1
            if not self.stopping:
                self.problem = "the stream ended after %d events" % self.events
        except (OSError, http.client.HTTPException) as e:
            if not self.stopping:
                self.problem = "%s: %s" % (type(e).__name__, e)
        finally:
            self.connected.set()

    def close(self):
        self.stopping = True
        if self.conn is not None and self.conn.sock is not None:
            try:
                self.conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class StalledStream:
    """An /events stream that never reads a byte; its buffers fill and stay full."""

    def __init__(self, front):
        self.sock = socket.socket()
        # A small buffer, so the engine's side meets a full socket soon.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", front.port))
        self.sock.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\nAccept: text/event-stream\r\n\r\n"
                          % (front.paths["events"].encode(), front.host.encode()))

    def peek(self):
        """What lies unread (up to 64 KiB), without blocking; None when the peer closed."""
        try:
            data = self.sock.recv(65536, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            return data if data else None
        except BlockingIOError:
            return b""
        except OSError:
            return None

    def close(self):
        self.sock.close()


# --- other load ----------------------------------------------------------------------

class ShortLivedConnections(threading.Thread):
    """One connection a second, held for two seconds, then reset at both ends.

    Reset rather than closed, so no TIME_WAIT rows pile up: the number of sockets on
    the machine stays level and cannot pass for growth of the engine's memory.
    """

    def __init__(self, period=1.0, hold=2):
        super().__init__(daemon=True)
        self.period, self.hold = period, hold
        self.stop = threading.Event()
        self.opened = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)

    def run(self):
        live = collections.deque()
        linger = b"\x01\x00\x00\x00\x00\x00\x00\x00"  # l_onoff 1, l_linger 0: reset on close
        while not self.stop.wait(self.period):
            c = socket.create_connection(self.listener.getsockname())
            a, _ = self.listener.accept()
            for s in (c, a):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            live.append((c, a))
            self.opened += 1
            while len(live) > self.hold:
                for s in live.popleft():
                    s.close()
        for pair in live:
            for s in pair:
                s.close()
        self.listener.close()


# Every JSON answer of the engine ends with "}\n"; a body cut short by an early close
# does not. Only used for close-delimited answers: copying each body into Lua costs wrk
# CPU that the machine's two cores would otherwise give the programs under test.
BODY_CHECK_LUA = """
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) complete = 0; incomplete = 0 end
function response(status, headers, body)
  if body:sub(-2) == "}\\n" then complete = complete + 1 else incomplete = incomplete + 1 end
end
function done(summary, latency, requests)
  local c, i = 0, 0
  for _, t in ipairs(threads) do c = c + t:get("complete"); i = i + t:get("incomplete") end
  io.write(string.format("soak-bodies: complete %d incomplete %d\\n", c, i))
end
"""


class WrkSlices(threading.Thread):
    """wrk on one path, slice after slice, until the end time."""

    def __init__(self, front, path, end_at, slice_seconds, connections, start, lua_path=None):
        super().__init__(daemon=True)
        self.url = "http://127.0.0.1:%d%s" % (front.port, path)
        self.lua = ["-s", lua_path] if lua_path else []
        self.path = path
        self.end_at, self.slice, self.connections, self.start_at = end_at, slice_seconds, connections, start
        self.slices = []  # (start offset in s, seconds, parsed report)
        self.problem = None
        self.proc = None
        self.cancelled = False

    def run(self):
        while not self.cancelled:
            left = int(self.end_at - time.monotonic())
            if left < 1:
                return
            seconds = min(self.slice, left)
            t0 = time.monotonic() - self.start_at
            self.proc = subprocess.Popen(["wrk", "-t1", "-c%d" % self.connections, "-d%ds" % seconds,
                                          "--timeout", "10s", "--latency", *self.lua, self.url],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            out, _ = self.proc.communicate()
            if self.cancelled:
                return
            if self.proc.returncode != 0:
                self.problem = "wrk exited %d: %s" % (self.proc.returncode, out.strip()[-300:])
                return
            report = parse_wrk(out)
            for line in out.splitlines():
                if line.startswith("soak-bodies:"):
                    words = line.split()
                    report["complete"], report["incomplete"] = int(words[2]), int(words[4])
            self.slices.append((t0, seconds, report))

    def cancel(self):
        self.cancelled = True
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()


# --- processes -----------------------------------------------------------------------

def start_harness(binary, engine_port, log_path):
    log = open(log_path, "wb")
    proc = subprocess.Popen([binary, "-addr", "127.0.0.1:0", "-engine", "http://127.0.0.1:%d" % engine_port],
                            stdout=subprocess.PIPE, stderr=log, text=True)
    log.close()
    url = proc.stdout.readline().strip()
    if not url.startswith("http://127.0.0.1:"):
        proc.kill()
        fail("the harness printed %r instead of its URL" % url)
    # Whatever else it prints must not fill a pipe and hold it up.
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    return proc, int(url.rstrip("/").rsplit(":", 1)[1])


def own_listener_fingerprint(front, listen_port):
    """The fingerprint of this script's held listener in the engine's snapshot."""
    client = Client(front.port)
    try:
        status, body = client.send("GET", front.paths["snapshot"], {"Host": front.host}, None)
    finally:
        client.close()
    if status != 200:
        fail("%s answered %d" % (front.paths["snapshot"], status))
    for s in json.loads(body)["sockets"]:
        if s["pid"] == os.getpid() and s["local_port"] == listen_port and s["state"] == "LISTENING":
            return "%s|%s|%d|%s|%d|%d" % (s["protocol"], s["local_addr"], s["local_port"],
                                          s.get("remote_addr", ""), s.get("remote_port", 0), s["pid"])
    fail("the snapshot does not hold this script's listener on port %d" % listen_port)


def engine_socket_count(client, host):
    """socket_count of the engine's last capture, by a direct request; -1 when it fails."""
    try:
        status, body = client.send("GET", "/api/health", {"Host": host}, None)
        if status == 200:
            return json.loads(body)["lastSnapshotMetrics"]["socket_count"]
    except (OSError, http.client.HTTPException, ValueError, KeyError, TypeError):
        pass
    return -1


def time_wait_rows(ports):
    """TIME_WAIT rows of the machine: all of them, then those on each of `ports`."""
    total, mine = 0, [0] * len(ports)
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] != "06":
                        continue
                    total += 1
                    local, remote = int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16)
                    for i, port in enumerate(ports):
                        if port in (local, remote):
                            mine[i] += 1
        except OSError:
            pass
    return (total, *mine)


def wait_for_time_wait_to_drain(limit=1000, patience=70):
    """Waits while the machine holds many TIME_WAIT rows, as right after a proxied run.

    They expire within 60 s; a run that started among them would begin with captures
    of a machine that has thousands of sockets more, and keep that memory in its RSS.
    """
    deadline = time.monotonic() + patience
    rows = time_wait_rows([])[0]
    if rows > limit:
        print("waiting for %d TIME_WAIT rows of an earlier run to expire" % rows, flush=True)
    while rows > limit and time.monotonic() < deadline:
        time.sleep(2)
        rows = time_wait_rows([])[0]
    return rows


def stop_with_sigint(proc, wait_seconds=30):
    """Sends SIGINT; returns (exit status or None when it had to be killed, seconds taken)."""
    t0 = time.monotonic()
    proc.send_signal(signal.SIGINT)
    try:
        code = proc.wait(timeout=wait_seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        code = None
    return code, time.monotonic() - t0


# --- the run -------------------------------------------------------------------------

def build_checks(front, pid, fingerprint, baseline_path, min_endpoints):
    def block_ok(body):
        return expect_json(body, {"action": "block-port", "status": "preview", "dryRun": True,
                                  "ruleName": "Ostrel-Block-Inbound-8080-TCP"})

    def kill_ok(body):
        return expect_json(body, {"action": "kill-process", "status": "ready", "dryRun": True,
                                  "pid": pid, "fingerprint": fingerprint})

    def baseline_ok(body):
        problem = expect_json(body, {"status": "saved", "path": baseline_path})
        if problem:
            return problem
        count = json.loads(body).get("endpointCount", -1)
        return None if count >= min_endpoints else "endpointCount %d below %d" % (count, min_endpoints)

    label, probe_path, probe_headers, probe_status, probe_check = front.probe
    actions = [
        Check("block-port preview", "POST", front.paths["block"], front.guarded_headers, BLOCK_BODY, 200, block_ok),
        Check("kill-process dry run", "POST", front.paths["kill"], front.guarded_headers,
              {"pid": pid, "fingerprint": fingerprint, "dryRun": True}, 200, kill_ok),
        Check(label + " (refusal)", "POST", probe_path, probe_headers, BLOCK_BODY, probe_status, probe_check),
    ]
    baseline = [Check("baseline save", "POST", front.paths["baseline"], front.guarded_headers, {}, 200,
                      baseline_ok)]
    return actions, baseline


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--service", default=os.path.join(here, "..", "build", "bin", "ostrel-service"))
    ap.add_argument("--harness", default=os.path.join(here, "..", "build", "bin", "ostrel-page-harness"))
    ap.add_argument("--through-proxy", action="store_true", help="send the load through ostrel-page-harness")
    ap.add_argument("--pairs", type=int, default=2500, help="connected pairs held open (plus one listener)")
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--sample-every", type=float, default=30, help="seconds between RSS samples and wrk slices")
    ap.add_argument("--warmup", type=float, default=None,
                    help="seconds before the RSS growth is measured (default 30, through the proxy 75)")
    ap.add_argument("--rss-tolerance-kib", type=int, default=2048,
                    help="growth after warm-up still called flat")
    ap.add_argument("--readers", type=int, default=15, help="event streams that read everything")
    ap.add_argument("--stalled", type=int, default=5, help="event streams that never read")
    ap.add_argument("--wrk-connections", type=int, default=8)
    ap.add_argument("--action-every", type=float, default=1.0)
    ap.add_argument("--baseline-every", type=float, default=1.0)
    args = ap.parse_args()
    if args.warmup is None:
        # Through the proxy every answer leaves TIME_WAIT rows for 60 s (see the report),
        # so the machine's socket count, and each capture with it, only levels off then.
        args.warmup = 75 if args.through_proxy else 30
    if shutil.which("wrk") is None:
        fail("needs wrk on the PATH (Debian's package wrk)")
    for binary in [args.service] + ([args.harness] if args.through_proxy else []):
        if not os.access(binary, os.X_OK):
            fail("no program at " + binary)

    time_wait_at_start = wait_for_time_wait_to_drain()
    held = HeldSockets(args.pairs, spare=args.readers + args.stalled + 400)
    workdir = os.path.realpath(tempfile.mkdtemp(prefix="ostrel-soak-"))
    engine_port = free_port()
    engine = start_engine(os.path.abspath(args.service), engine_port, cwd=workdir,
                          log_path=os.path.join(workdir, "engine.log"))
    harness = None
    stoppers = []
    try:
        token = read_token(engine_port)
        if args.through_proxy:
            harness, harness_port = start_harness(os.path.abspath(args.harness), engine_port,
                                                  os.path.join(workdir, "harness.log"))
            front = proxy_front(harness_port)
        else:
            front = engine_front(engine_port, token)
        print("%d TIME_WAIT rows on the machine at the start" % time_wait_at_start)
        soak(args, held, workdir, engine, engine_port, harness, front, stoppers)
    finally:
        for stop in stoppers:
            stop()
        for proc in (harness, engine):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)


def soak(args, held, workdir, engine, engine_port, harness, front, stoppers):
    listen_port = held.listener.getsockname()[1]
    fingerprint = own_listener_fingerprint(front, listen_port)
    baseline_path = os.path.join(workdir, "ostrel-baseline.json")
    actions, baseline = build_checks(front, os.getpid(), fingerprint, baseline_path, held.count())
    probe = Client(engine_port)
    snapshot_bytes = len(probe.send("GET", "/snapshot", {"Host": "127.0.0.1:%d" % engine_port}, None)[1])
    probe.close()

    print("soak through the %s: engine %s pid %d on 127.0.0.1:%d%s; %d sockets held by this script, %d cores"
          % (front.name, args.service, engine.pid, engine_port,
             ", harness pid %d on %s" % (harness.pid, front.host) if harness else "",
             held.count(), os.cpu_count()))
    print("  %d s, samples every %.0f s; /snapshot is %d bytes; kill dry run for %s"
          % (args.seconds, args.sample_every, snapshot_bytes, fingerprint))
    print("  load average at start: " + loadavg(), flush=True)

    readers = [EventReader(front) for _ in range(args.readers)]
    for r in readers:
        r.start()
        stoppers.append(r.close)
    for r in readers:
        r.connected.wait(30)
    broken = [r.problem for r in readers if r.problem or not r.connected.is_set()]
    if broken:
        fail("event streams did not open: %s" % broken)
    stalled = [StalledStream(front) for _ in range(args.stalled)]
    stoppers.extend(s.close for s in stalled)

    tally = Tally()
    start = time.monotonic()
    end_at = start + args.seconds
    slice_seconds = max(1, int(round(args.sample_every)))
    lua_path = None
    if front.close_delimited:
        lua_path = os.path.join(workdir, "body_check.lua")
        with open(lua_path, "w") as f:
            f.write(BODY_CHECK_LUA)
    wrks = [WrkSlices(front, front.paths[p], end_at, slice_seconds, args.wrk_connections, start, lua_path)
            for p in ("snapshot", "nai")]
    loops = [RequestLoop(front.port, actions, args.action_every, tally, start),
             RequestLoop(front.port, baseline, args.baseline_every, tally, start)]
    churn = ShortLivedConnections()
    for worker in wrks + loops + [churn]:
        worker.start()
    stoppers.extend(w.cancel for w in wrks)
    stoppers.extend(w.stop.set for w in loops + [churn])

    monitor = Client(engine_port)
    engine_host = "127.0.0.1:%d" % engine_port
    procs = [("engine", engine)] + ([("harness", harness)] if harness else [])
    cpu0 = {name: cpu_seconds(p.pid) for name, p in procs}
    samples = []  # dicts: t, rss_<name>, cpu_<name> (s since start), sockets, events per reader
    # The engine's port, then the harness's when there is one.
    tw_ports = [engine_port] + ([front.port] if harness else [])
    print("  %6s  %12s%s  %8s  %15s  %12s  %s" % ("t (s)", "engine KiB", "  harness KiB" if harness else "",
                                                  "sockets", "TIME_WAIT", "engine CPU",
                                                  "events since last sample, min-max per reader"))
    while True:
        t = time.monotonic() - start
        row = {"t": t, "sockets": engine_socket_count(monitor, engine_host),
               "time_wait": time_wait_rows(tw_ports), "events": [r.events for r in readers]}
        for name, p in procs:
            row["rss_" + name] = vmrss_kib(p.pid) if p.poll() is None else -1
            row["cpu_" + name] = cpu_seconds(p.pid) - cpu0[name] if p.poll() is None else float("nan")
        prev = samples[-1] if samples else None
        samples.append(row)
        cpu_share = (100 * (row["cpu_engine"] - prev["cpu_engine"]) / (t - prev["t"])) if prev else float("nan")
        got = [a - b for a, b in zip(row["events"], prev["events"])] if prev else row["events"]
        print("  %6.0f  %12d%s  %8d  %15s  %10.1f %%  %d-%d"
              % (t, row["rss_engine"], "  %11d" % row["rss_harness"] if harness else "", row["sockets"],
                 "/".join(map(str, row["time_wait"])), cpu_share, min(got), max(got)), flush=True)
        if any(p.poll() is not None for _, p in procs):
            print("  a process has ended: " + ", ".join("%s %s" % (n, p.poll()) for n, p in procs))
            break
        if t + args.sample_every > args.seconds + 1:
            break
        time.sleep(max(0.0, start + len(samples) * args.sample_every - time.monotonic()))

    for loop in loops:
        loop.stop.set()
    churn.stop.set()
    for w in wrks:
        w.join(timeout=args.sample_every + 30)
        if w.is_alive():
            w.cancel()
    for loop in loops:
        loop.join(timeout=REQUEST_TIMEOUT + 5)
    churn.join()
    window = time.monotonic() - start
    cpu = {name: cpu_seconds(p.pid) - cpu0[name] for name, p in procs if p.poll() is None}
    print("  load average at end: " + loadavg())

    # Alive at the end: running, and answering its health route directly.
    alive = {name: p.poll() is None for name, p in procs}
    health_status = None
    try:
        health_status = monitor.send("GET", "/api/health", {"Host": engine_host}, None)[0]
    except (OSError, http.client.HTTPException) as e:
        health_status = type(e).__name__
    monitor.close()
    stalled_state = [s.peek() for s in stalled]
    readers_at_end = [(r.is_alive() and r.problem is None) for r in readers]
    leftovers = [n for n in os.listdir(workdir) if n.startswith(".ostrel-baseline-")]
    baseline_saved = os.path.isfile(baseline_path)

    # From here on a stream that ends is one we ended. The harness goes first, so the
    # engine stops with the streams it serves itself.
    for r in readers:
        r.stopping = True
    harness_code = None
    if harness is not None and harness.poll() is None:
        harness.terminate()
        try:
            harness_code = harness.wait(timeout=10)
        except subprocess.TimeoutExpired:
            harness.kill()
            harness_code = harness.wait()
    engine_code, stop_seconds = (stop_with_sigint(engine) if engine.poll() is None else (engine.poll(), 0.0))
    for r in readers:
        r.close()
        r.join(timeout=5)
    with open(os.path.join(workdir, "engine.log"), errors="replace") as f:
        engine_log = f.read().splitlines()

    run = SoakRun(
        front=front, window=window, samples=samples, procs=procs, cpu=cpu,
        tally=tally, wrks=wrks,
        rounds={"actions": (loops[0].rounds, args.action_every), "baseline": (loops[1].rounds, args.baseline_every)},
        readers=readers, readers_at_end=readers_at_end, stalled_state=stalled_state,
        alive=alive, health_status=health_status, harness_code=harness_code,
        engine_code=engine_code, stop_seconds=stop_seconds, engine_log=engine_log,
        baseline_saved=baseline_saved, leftovers=leftovers)
    raise SystemExit(0 if report(args, run) else 1)


# --- the summary ---------------------------------------------------------------------

@dataclasses.dataclass
class SoakRun:
    """What one run gathered, for the summary."""

    front: Front
    window: float  # seconds from the start of the load to its end
    samples: list  # the sampling loop's rows: t, rss_<name>, cpu_<name>, sockets, time_wait, events
    procs: list  # (name, Popen): the engine, then the harness when there is one
    cpu: dict  # name -> CPU seconds over the window, for the processes still running
    # requests
    tally: Tally
    wrks: list  # WrkSlices, one per wrk route
    rounds: dict  # loop name -> (rounds done, seconds asked between rounds)
    # event streams
    readers: list  # EventReader
    readers_at_end: list  # per reader: still open and without a problem at the end
    stalled_state: list  # per never-reading stream: its unread bytes, or None once closed by the peer
    # the end
    alive: dict  # name -> still running at the end
    health_status: object  # the status of the last /api/health, or the exception's name
    harness_code: object  # the harness's exit status after SIGTERM, None without a harness
    engine_code: object  # the engine's exit status after SIGINT
    stop_seconds: float  # how long the engine took to stop
    engine_log: list  # its lines
    baseline_saved: bool
    leftovers: list  # temporary baseline files left in the working folder


def report(args, run):
    verdicts = []
    verdicts.append(report_requests(args, run.front, run.tally, run.wrks, run.rounds, run.window))
    verdicts.append(report_streams(run.samples, run.readers, run.readers_at_end, run.stalled_state))
    verdicts.extend(report_memory(args, run.samples, run.procs, run.cpu, run.window))

    print("\nend of the run:")
    print("  alive at the end: %s; engine's /api/health answered %s" %
          (", ".join("%s %s" % (n, "yes" if a else "NO") for n, a in run.alive.items()), run.health_status))
    up = all(run.alive.values()) and run.health_status == 200
    verdicts.append((up, "alive at the end" if up else "NOT ALIVE at the end"))
    if run.harness_code is not None:
        print("  harness stopped with SIGTERM, status %d (it has no handler of its own)" % run.harness_code)
    print("  engine stopped by SIGINT in %.2f s with exit status %s, event streams still open"
          % (run.stop_seconds, run.engine_code))
    verdicts.append((run.engine_code == 0, "SIGINT stop with exit status 0" if run.engine_code == 0 else
                     "SIGINT stop gave exit status %s" % run.engine_code))
    tidy = run.baseline_saved and not run.leftovers
    verdicts.append((tidy, "baseline file in place, no temporary file left" if tidy else
                     "baseline file: saved %s, temporary files left %s" % (run.baseline_saved, run.leftovers)))
    print("  engine log: %d lines%s" % (len(run.engine_log), "" if len(run.engine_log) <= 1 else ", the first of them:"))
    for line in run.engine_log[1:11]:
        print("    " + line)

    print("\nverdicts:")
    for good, text in verdicts:
        print("  %s %s" % ({True: "ok  ", False: "FAIL", None: "----"}[good], text))
    return all(good is not False for good, _ in verdicts)


def report_requests(args, front, tally, wrks, rounds, window):
    print("\nrequests by route (each answer checked):")
    print("  %-38s %8s  %-14s %9s %9s" % ("route", "requests", "statuses", "mean ms", "max ms"))
    for route in sorted(tally.statuses):
        st = tally.statuses[route]
        lat = tally.latency[route]
        print("  %-38s %8d  %-14s %9.1f %9.1f" % (route, sum(st.values()),
                                                 " ".join("%s:%d" % (k, v) for k, v in sorted(st.items(), key=str)),
                                                 1000 * sum(lat) / len(lat), 1000 * max(lat)))
    for name, (n, every) in rounds.items():
        print("  %s loop: %d rounds in %.0f s, one every %.2f s (asked: every %.2f s)"
              % (name, n, window, window / max(n, 1), every))

    print("\nwrk -t1 -c%d --timeout 10s, slices of %d s%s:"
          % (args.wrk_connections, max(1, int(round(args.sample_every))),
             "; answers end with a close, each body checked" if front.close_delimited else ""))
    wrk_bad = 0
    for w in wrks:
        if w.problem:
            print("  %s: %s" % (w.path, w.problem))
            wrk_bad += 1
        if not w.slices:
            print("  %s: no slice finished" % w.path)
            wrk_bad += 1
            continue
        total = lambda key: sum(r.get(key, 0) for _, _, r in w.slices)
        kinds = {k: sum(r["socket_error_kinds"].get(k, 0) for _, _, r in w.slices)
                 for k in ("connect", "read", "write", "timeout")}
        reqs, non2xx = total("requests"), total("non2xx")
        bad = non2xx + kinds["connect"] + kinds["write"] + kinds["timeout"]
        if front.close_delimited:
            # wrk counts the close that ends a close-delimited answer as a read error, one
            # per answer; a connection lost before its answer would add one more. A body
            # cut short still completes, so the body check has to find it.
            bad += abs(kinds["read"] - reqs) + total("incomplete") + abs(total("complete") - reqs)
        else:
            bad += kinds["read"]
        wrk_bad += bad
        secs = sum(s[1] for s in w.slices)
        rps = [s[2]["rps"] for s in w.slices]
        print("  %-22s %d requests in %d s = %.1f rps; non-2xx %d; socket errors %s%s"
              % (w.path, reqs, secs, reqs / secs, non2xx, " ".join("%s %d" % kv for kv in kinds.items()),
                 "; bodies complete %d, incomplete %d" % (total("complete"), total("incomplete"))
                 if front.close_delimited else ""))
        print("  %-22s per slice rps %s; last / first %.2f" % ("", " ".join("%.0f" % x for x in rps),
                                                               rps[-1] / rps[0] if rps[0] else float("nan")))
        print("  %-22s latency: median of slice means %.1f ms, of slice p50 %.1f ms; worst slice p99 %.1f ms; max %.1f ms"
              % ("", median([s[2]["avg_ms"] for s in w.slices]), median([s[2]["p50_ms"] for s in w.slices]),
                 max(s[2]["p99_ms"] for s in w.slices), max(s[2]["max_ms"] for s in w.slices)))

    failed = tally.failed()
    if tally.first_failures:
        print("\nfirst failed requests:")
        for line in tally.first_failures:
            print("  " + line)
    good = failed == 0 and wrk_bad == 0
    return good, ("no failed request (refusals as designed)" if good else
                  "FAILED requests: %d checked, %d from wrk" % (failed, wrk_bad))


def report_streams(samples, readers, readers_at_end, stalled_state):
    print("\nevent streams: %d reading, %d never reading" % (len(readers), len(stalled_state)))
    intervals = list(zip(samples, samples[1:]))
    silent = []
    for i, r in enumerate(readers):
        per = [b["events"][i] - a["events"][i] for a, b in intervals]
        rates = ["%.0f" % (60 * n / (b["t"] - a["t"])) for n, (a, b) in zip(per, intervals)]
        print("  reader %2d: %6d events (%s); per minute, by sample interval: %s%s"
              % (i + 1, r.events, ", ".join("%s %d" % kv for kv in sorted(r.types.items())), " ".join(rates),
                 "" if readers_at_end[i] else "; ENDED: %s" % r.problem))
        if not readers_at_end[i] or any(n == 0 for n in per):
            silent.append(i + 1)
    # From the first sample on, when every reader was open: before it, the readers that
    # connected first saw events that the later ones could not.
    counts = [samples[-1]["events"][i] - samples[0]["events"][i] for i in range(len(readers))]
    print("  events from t=0 to the last sample, per reader: min %d, max %d (read at the sampling instant,"
          " so readers part-way through one burst differ by a few; a reader also misses events while 64 wait"
          " unread in its queue)" % (min(counts), max(counts)))
    for i, data in enumerate(stalled_state):
        state = "closed by the peer" if data is None else "open, %d bytes unread%s" % (
            len(data), ", starting %r" % data.split(b"\r\n", 1)[0] if data else "")
        print("  never-reading stream %d: %s" % (i + 1, state))
    return (not silent, "streams still delivered: every reader open at the end, with events in every sample interval"
            if not silent else "STREAMS STOPPED or went silent: readers %s" % silent)


def report_memory(args, samples, procs, cpu, window):
    print("\nRSS by sample:")
    names = [n for n, _ in procs]
    print("  %6s  %s  %8s  %s" % ("t (s)", "  ".join("%12s" % (n + " KiB") for n in names), "sockets",
                                  "TIME_WAIT rows: all / on the engine's port" +
                                  (" / on the harness's port" if len(names) > 1 else "")))
    for s in samples:
        print("  %6.0f  %s  %8d  %s" % (s["t"], "  ".join("%12d" % s["rss_" + n] for n in names), s["sockets"],
                                        " / ".join(map(str, s["time_wait"]))))
    verdicts = []
    after = [s for s in samples if s["t"] >= args.warmup - 1]
    for n in names:
        values = [s["rss_" + n] for s in after]
        if min(values, default=0) <= 0:
            verdicts.append((False, "RSS of the %s: it ended before the last sample" % n))
            continue
        if len(values) < MIN_RSS_SAMPLES:
            # Two or three samples are single moments, and single moments swing by
            # megabytes with the answers in flight: no verdict rather than a coin toss.
            verdicts.append((None, "RSS of the %s not judged: %d samples after the %.0f s warm-up, %d needed "
                             "(%s KiB)" % (n, len(values), args.warmup, MIN_RSS_SAMPLES,
                                           " ".join(map(str, values)))))
            continue
        # Single samples swing with the answers in flight at that moment; the medians
        # of the earlier and the later half of the samples after warm-up do not.
        half = len(values) // 2
        early, late = median(values[:half]), median(values[-half:])
        flat = late - early <= args.rss_tolerance_kib
        verdicts.append((flat, "RSS %s (%s): first-to-last growth %d KiB after warm-up (t=%.0f s %d KiB -> t=%.0f s %d KiB);"
                         " median of the later half %.0f KiB vs the earlier half %.0f KiB = %+.0f KiB, ratio %.3f"
                         " (tolerance %d KiB); range %d-%d KiB"
                         % ("flat" if flat else "GREW", n, values[-1] - values[0], after[0]["t"], values[0],
                            after[-1]["t"], values[-1], late, early, late - early, late / early,
                            args.rss_tolerance_kib, min(values), max(values))))
    for n in names:
        if n in cpu:
            print("  CPU of the %s over %.0f s: %.2f s = %.1f %% of one core" % (n, window, cpu[n], 100 * cpu[n] / window))
    return verdicts


if __name__ == "__main__":
    main()
