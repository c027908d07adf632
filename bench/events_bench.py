#!/usr/bin/env python3
"""The engine with the kernel's socket events, against its peers in one run.

  idle   5,001 loopback sockets held open by this script; the engine in event mode at
         each --reconcile interval, next to the floor program (ostrel-bench-dump-floor,
         the kernel's four socket dumps every 500 ms and nothing else) and to the
         polling engine at 500 ms: CPU per second of each, in windows of their own;
  rate   --rate new connections a second for --rate-seconds against the event engine,
         one /events stream reading all of it: the engine's CPU, changes lost (the
         kernel's ring, the stream's queue, connections never told) and the time from
         the kernel's change (the event's "at") to its arrival on the stream;
  seen   connections living 1, 10, 100 and 1,000 ms, told on the stream of the polling
         engine (500 ms), on that of the event engine, and on that of an engine as nobody
         (no BPF: polling at 500 ms with the kernel's notices of destroyed sockets), all
         running at once;
  notices --rate new connections a second for --rate-seconds, each reset at once, against
         two engines as nobody polling at 500 ms, one reading the kernel's notices of
         destroyed sockets and one without: the CPU of each, and the connections each told.

Run as root (the kernel's events need it). Ratios are what to read: the machine is
shared, so absolute figures drift with load.
"""

import argparse
import calendar
import heapq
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

from benchkit import HeldSockets, fail, fetch, free_port, loadavg, median, start_engine, thread_cpu


class Engine:
    """`serve` on a free port in a folder of its own, without history."""

    def __init__(self, service, args, prefix=()):
        self.dir = tempfile.mkdtemp(prefix="ostrel-events-bench-")
        os.chmod(self.dir, 0o755)  # an engine run as another account starts there too
        self.port = free_port()
        self.proc = start_engine(service, self.port, cwd=self.dir, log_path=self.dir + "/engine.log",
                                 extra_args=["-history", "off", *args], prefix=prefix)
        self.pid = self.proc.pid

    def health(self):
        return json.loads(fetch(self.port, "/api/health")[0])

    def cpu(self):
        return sum(thread_cpu(self.pid).values())

    def stop(self):
        self.proc.send_signal(signal.SIGCONT)
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def event_engine(service, reconcile=None):
    engine = Engine(service, ["-kernel-events"] + (["-reconcile-interval", reconcile] if reconcile else []))
    deadline = time.time() + 20
    health = engine.health()
    while health.get("collector_mode") != "events" and time.time() < deadline:
        time.sleep(0.2)  # the sampler says its mode once it has started
        health = engine.health()
    if health.get("collector_mode") != "events":
        engine.stop()
        fail("the engine polls: %s (run as root on a kernel with BTF)" % health.get("collector_reason"))
    return engine


def polling_engine(service):
    return Engine(service, ["-kernel-events=false", "-interval", "500ms"])


AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def notices_engine(service):
    """Polling at 500 ms as nobody, where the BPF program cannot load and the kernel's
    notices of destroyed sockets are read."""
    engine = Engine(service, ["-kernel-events", "-interval", "500ms"], prefix=AS_NOBODY)
    deadline = time.time() + 20
    health = engine.health()
    while health.get("collector_reason") == "the sampler has not started" and time.time() < deadline:
        time.sleep(0.2)
        health = engine.health()
    if health.get("collector_destroy_notices") is not True:
        engine.stop()
        fail("the engine as nobody reads no notices of destroyed sockets: %s" % health.get("collector_destroy_reason"))
    return engine


RFC3339 = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)")


def unix_seconds(text):
    """An RFC 3339 time as seconds since 1970, to the nanosecond the engine writes."""
    m = RFC3339.fullmatch(text)
    if not m:
        fail("cannot read the time %r" % text)
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    t = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) + (int(m.group(7)) / 10 ** len(m.group(7)) if m.group(7) else 0)
    zone = m.group(8)
    if zone != "Z":
        sign = 1 if zone[0] == "+" else -1
        t -= sign * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    return t


class Stream(threading.Thread):
    """An /events stream read as fast as it comes: each event with its arrival time."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: text/event-stream\r\n\r\n" % port)
        self.events = []  # (arrival, data)
        self.dropped = 0
        self.lock = threading.Lock()
        self.start()

    def run(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            now = time.time()
            buf += data
            while b"\n\n" in buf:
                frame, buf = buf.split(b"\n\n", 1)
                for line in frame.split(b"\n"):
                    if not line.startswith(b"data: "):
                        continue
                    try:
                        event = json.loads(line[6:])
                    except ValueError:
                        continue
                    with self.lock:
                        if event.get("type") == "events_dropped":
                            self.dropped += event.get("count", 0)
                        else:
                            self.events.append((now, event))

    def taken(self):
        with self.lock:
            return list(self.events), self.dropped

    def close(self):
        self.sock.close()


def reset(s):
    # A reset, so that no TIME_WAIT row outlives the connection.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


class Acceptor(threading.Thread):
    """A listener that accepts and holds whatever connects, until told to let go."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.address = self.listener.getsockname()
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.close()  # the far end resets; this end then goes without a TIME_WAIT row

    def close(self):
        self.listener.close()


# --- idle --------------------------------------------------------------------------

def paced_connections(acceptor, rate, total, ports):
    """Makes `total` connections to the acceptor, `rate` a second, each reset at once;
    adds each client port to `ports` and gives the wall time they took."""
    start = time.monotonic()
    for i in range(total):
        pause = start + i / rate - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        c = socket.create_connection(acceptor.address)
        ports.add(c.getsockname()[1])
        reset(c)
    return time.monotonic() - start


def phase_idle(args):
    print("idle: %d loopback sockets held; CPU per second in windows of %d s, %d rounds"
          % (2 * args.pairs + 1, args.idle_seconds, args.rounds))
    print("  load average at start: " + loadavg())
    held = HeldSockets(args.pairs)
    intervals = args.reconcile.split(",") if args.reconcile else [None]
    engines = {"events at %s" % (r or "default"): event_engine(args.service, r) for r in intervals}
    engines["polling at 500 ms"] = polling_engine(args.service)
    for e in engines.values():
        os.kill(e.pid, signal.SIGSTOP)
    figures = {name: [] for name in engines}
    figures["floor at 500 ms"] = []

    def engine_window(engine):
        os.kill(engine.pid, signal.SIGCONT)
        time.sleep(2.5)  # past a reconciling capture that was due while it was stopped
        cpu, start = engine.cpu(), time.monotonic()
        time.sleep(args.idle_seconds)
        used, wall = engine.cpu() - cpu, time.monotonic() - start
        os.kill(engine.pid, signal.SIGSTOP)
        return 1000 * used / wall

    def floor_window():
        out = subprocess.run([args.floor, "--interval-ms=500", "--seconds=%d" % args.idle_seconds],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        return 2 * float(out.rsplit("per tick", 1)[1].split()[0])  # two ticks a second

    try:
        for r in range(args.rounds):
            for name, engine in engines.items():
                figures[name].append(engine_window(engine))
            figures["floor at 500 ms"].append(floor_window())
            print("  round %d: " % (r + 1) + ", ".join("%s %.2f ms/s" % (n, v[-1]) for n, v in figures.items()),
                  flush=True)
    finally:
        for e in engines.values():
            e.stop()
        for s in held.socks:
            reset(s)
        held.listener.close()
    print("  load average at end: " + loadavg())
    floor = median(figures["floor at 500 ms"])
    polling = median(figures["polling at 500 ms"])
    for name, values in figures.items():
        m = median(values)
        print("  median %-20s %7.2f ms of CPU per second (%.2f %% of a core); / floor %.2f; / polling engine %.2f"
              % (name, m, m / 10, m / floor, m / polling))


# --- rate --------------------------------------------------------------------------

def phase_rate(args):
    print("rate: %d new connections a second for %d s, each reset at once, one stream reading"
          % (args.rate, args.rate_seconds))
    print("  load average at start: " + loadavg())
    acceptor = Acceptor()
    engine = event_engine(args.service)
    stream = Stream(engine.port)
    time.sleep(1.0)
    lost_before = engine.health().get("collector_events_lost", 0)
    ports = set()
    cpu = engine.cpu()
    total = args.rate * args.rate_seconds
    wall = paced_connections(acceptor, args.rate, total, ports)
    time.sleep(1.0)  # what is in flight arrives
    used = engine.cpu() - cpu
    lost = engine.health().get("collector_events_lost", 0) - lost_before
    events, dropped = stream.taken()
    stream.close()
    engine.stop()
    acceptor.close()
    print("  load average at end: " + loadavg())

    told, latencies = set(), []
    for arrival, e in events:
        s = e.get("socket", {})
        if e.get("type") != "socket_opened" or s.get("remote_port") != acceptor.address[1]:
            continue
        port = s.get("local_port")
        if port in ports and port not in told:
            told.add(port)
            latencies.append(1000 * (arrival - unix_seconds(e["at"])))
    latencies.sort()
    print("  %d connections in %.2f s (%.0f a second); engine CPU %.2f s = %.1f %% of a core"
          % (total, wall, total / wall, used, 100 * used / wall))
    print("  lost: %d in the kernel's ring, %d dropped by the stream's queue, %d connections never told opened"
          % (lost, dropped, total - len(told)))
    if latencies:
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
        print("  kernel change to the stream: median %.2f ms, p99 %.2f ms, max %.2f ms (%d connections)"
              % (median(latencies), p(0.99), latencies[-1], len(latencies)))


def told_by_either_end(events, listen_port):
    """The client ports of the connections to listen_port whose opening was told by
    either end: a notice names no owner, and an aborted client end keeps no remote port."""
    opened = set()
    for _, e in events:
        s = e["socket"]
        if e.get("type") != "socket_opened" or s.get("protocol") != "tcp":
            continue
        if s.get("local_port") == listen_port:
            opened.add(s.get("remote_port"))
        elif s.get("remote_port") in (listen_port, None, 0):
            opened.add(s.get("local_port"))
    return opened


# --- seen --------------------------------------------------------------------------

def phase_seen(args):
    lives = [int(x) for x in args.lives.split(",")]
    print("seen: %d connections for each life (%s ms), started %d ms apart, on the polling engine (500 ms)"
          ", on the event engine and on one polling as nobody with the kernel's notices of destroyed sockets,"
          " all at once" % (args.count, args.lives, args.spacing_ms))
    print("  load average at start: " + loadavg())
    acceptor = Acceptor()
    engines = {"polling": polling_engine(args.service), "events": event_engine(args.service),
               "notices": notices_engine(args.service)}
    streams = {n: Stream(e.port) for n, e in engines.items()}
    time.sleep(1.5)
    ports = {life: [] for life in lives}
    closing = []  # (due, seq, socket)
    start = time.monotonic()
    seq = 0
    for k in range(args.count):
        for life in lives:
            due = start + seq * args.spacing_ms / 1000
            seq += 1
            while True:
                now = time.monotonic()
                while closing and closing[0][0] <= now:
                    reset(heapq.heappop(closing)[2])
                if now >= due:
                    break
                time.sleep(max(0.0, min(due, closing[0][0]) - now if closing else due - now))
            c = socket.create_connection(acceptor.address)
            ports[life].append(c.getsockname()[1])
            heapq.heappush(closing, (time.monotonic() + life / 1000, seq, c))
    while closing:
        due, _, c = heapq.heappop(closing)
        time.sleep(max(0.0, due - time.monotonic()))
        reset(c)
    time.sleep(3.0)  # past the polling engine's next capture and the event engine's reconciling one
    seen = {}
    for name, stream in streams.items():
        events, _ = stream.taken()
        if name == "notices":
            opened = told_by_either_end(events, acceptor.address[1])
        else:
            opened = {e["socket"].get("local_port") for _, e in events
                      if e.get("type") == "socket_opened" and e["socket"].get("remote_port") == acceptor.address[1]
                      and e["socket"].get("pid") == os.getpid()}
        seen[name] = opened
        stream.close()
    for e in engines.values():
        e.stop()
    acceptor.close()
    print("  load average at end: " + loadavg())
    print("  %-8s %-22s %-22s %-22s" % ("life", "seen by polling", "seen by events", "polling with notices"))
    for life in lives:
        counts = [sum(1 for x in ports[life] if x in seen[n]) for n in ("polling", "events", "notices")]
        print("  %-8s %-22s %-22s %-22s" % ("%d ms" % life, *("%d of %d (%.0f %%)" % (c, args.count, 100 * c / args.count)
                                                             for c in counts)))


# --- notices -----------------------------------------------------------------------

def phase_notices(args):
    print("notices: %d new connections a second for %d s, each reset at once, against two engines as nobody"
          " polling at 500 ms, with the kernel's notices of destroyed sockets and without, at once"
          % (args.rate, args.rate_seconds))
    print("  load average at start: " + loadavg())
    acceptor = Acceptor()
    engines = {"with notices": notices_engine(args.service),
               "without": Engine(args.service, ["-kernel-events=false", "-interval", "500ms"], prefix=AS_NOBODY)}
    streams = {n: Stream(e.port) for n, e in engines.items()}
    time.sleep(1.0)
    ports = set()
    cpu = {n: e.cpu() for n, e in engines.items()}
    total = args.rate * args.rate_seconds
    wall = paced_connections(acceptor, args.rate, total, ports)
    time.sleep(1.0)  # what is in flight arrives
    used = {n: e.cpu() - cpu[n] for n, e in engines.items()}
    told = {}
    for name, stream in streams.items():
        events, dropped = stream.taken()
        told[name] = (len(ports & told_by_either_end(events, acceptor.address[1])), dropped)
        stream.close()
    for e in engines.values():
        e.stop()
    acceptor.close()
    print("  load average at end: " + loadavg())
    print("  %d connections in %.2f s (%.0f a second)" % (total, wall, total / wall))
    for name in engines:
        print("  %-13s CPU %.2f s = %.1f %% of a core; %d connections told, %d events dropped by the stream's queue"
              % (name, used[name], 100 * used[name] / wall, told[name][0], told[name][1]))
    print("  with notices / without: %.2f" % (used["with notices"] / used["without"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--service", default="build/bin/ostrel-service")
    ap.add_argument("--floor", help="ostrel-bench-dump-floor; by default the one beside --service")
    ap.add_argument("--phases", default="idle,rate,seen")
    ap.add_argument("--pairs", type=int, default=2500)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle-seconds", type=int, default=20)
    ap.add_argument("--reconcile", default="", help="reconcile intervals to measure, comma-separated; "
                    "empty: the engine's default")
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--rate-seconds", type=int, default=10)
    ap.add_argument("--lives", default="1,10,100,1000")
    ap.add_argument("--count", type=int, default=40)
    ap.add_argument("--spacing-ms", type=int, default=37)
    args = ap.parse_args()
    args.service = os.path.abspath(args.service)  # each engine runs in a folder of its own
    if os.geteuid() != 0:
        fail("run as root: the kernel's socket events need it")
    args.floor = args.floor or os.path.join(os.path.dirname(args.service), "ostrel-bench-dump-floor")
    if not os.path.exists(args.floor):
        fail("no floor program at %s (build the target ostrel-bench-dump-floor)" % args.floor)
    if args.reconcile == "":
        args.reconcile = None
    phases = {"idle": phase_idle, "rate": phase_rate, "seen": phase_seen, "notices": phase_notices}
    for phase in args.phases.split(","):
        if phase not in phases:
            fail("no phase %r (idle, rate, seen, notices)" % phase)
    for phase in args.phases.split(","):
        phases[phase](args)


if __name__ == "__main__":
    main()
