#!/usr/bin/env python3
"""What the history store costs the running engine, against the same engine without it.

Two engines run side by side on the same machine and the same sockets (held in child
processes of this script, 5,001 by default): one with `-history PATH` in a folder of
its own, one with `-history off`. Only one of them runs at a time; the other is
stopped with SIGSTOP, so that neither pays for the other's use of the caches. Phases
(`--phases=cpu,events`):

  cpu     round by round (--cpu-rounds), a window of --cpu-seconds for each engine,
          alternating which goes first, while the sockets stay as they are: each
          engine's CPU per tick (the sum of its threads' schedstat), the ratio
          history on / off, and the history writer's own thread (named
          ostrel-history) within the engine's CPU.
  events  child processes open loopback connections at --event-rate socket events a
          second (each connection is two sockets that open, and close with a reset
          --hold seconds later: four events) for --event-seconds, first against the
          engine with history, then, the same again, against the one without. Every
          5 s it reads how old the newest entry in the store is (a queue that grows
          makes it older and older) and health's history.notStored; at the end, how
          long after the churn its last event was stored, whether every id of the
          run is in the store (records and events share one sequence), and the
          writer's CPU against the whole engine's.

Ratios are what to read: the machine is shared, so absolute figures drift with load.
"""

import argparse
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from benchkit import Holders, fail, fetch, free_port, loadavg, median, start_engine, thread_cpu

WRITER_THREAD = "ostrel-history"

CHURN = r"""
import collections, socket, struct, sys, time
rate, hold, seconds = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
reset = struct.pack("ii", 1, 0)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4096)
print(listener.getsockname()[1], flush=True)
sys.stdin.readline()  # the go
live = collections.deque()
opened = 0
start = time.monotonic()
next_report = start
def close(pair):
    for s in pair:
        # A reset, so that no TIME_WAIT row outlives the connection.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
        s.close()
while True:
    now = time.monotonic()
    if now - start >= seconds:
        break
    while opened < rate * (now - start):
        c = socket.create_connection(listener.getsockname())
        a, _ = listener.accept()
        live.append((now, (c, a)))
        opened += 1
    while live and live[0][0] + hold <= now:
        close(live.popleft()[1])
    if now >= next_report:
        print(opened, opened - len(live), flush=True)
        next_report += 0.5
    time.sleep(0.002)
while live:
    close(live.popleft()[1])
print(opened, opened, flush=True)
print("done", flush=True)
"""


class Churn:
    """Child processes that open and close loopback connections; each reports how many
    it has opened and closed so far."""

    def __init__(self, events_per_second, hold, seconds, children=2):
        # Four events per connection: both ends open, both ends close.
        rate = events_per_second / 4 / children
        self.children = [subprocess.Popen([sys.executable, "-c", CHURN, str(rate), str(hold), str(seconds)],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                         for _ in range(children)]
        self.ports = [int(c.stdout.readline()) for c in self.children]
        self.counts = [(0, 0)] * children
        self.readers = []

    def start(self):
        for i, child in enumerate(self.children):
            child.stdin.write("go\n")
            child.stdin.flush()
            t = threading.Thread(target=self._read, args=(i, child), daemon=True)
            t.start()
            self.readers.append(t)

    def _read(self, i, child):
        for line in child.stdout:
            if line.strip() == "done":
                return
            opened, closed = map(int, line.split())
            self.counts[i] = (opened, closed)

    def events_made(self):
        return sum(2 * o + 2 * c for o, c in self.counts)

    def wait(self):
        for t in self.readers:
            t.join(timeout=60)
        for child in self.children:
            child.wait(timeout=60)
        self.ended = time.monotonic()


def writer_tid(pid):
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == WRITER_THREAD:
                    return int(tid)
        except OSError:
            pass
    fail("the engine %d has no thread named %s (is its history on?)" % (pid, WRITER_THREAD))


def query_store(db_path, sql, params=()):
    with sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=10) as db:
        return db.execute(sql, params).fetchall()


def churn_filter(ports):
    """The WHERE clause of the churn's connections' events (its listeners left out)."""
    marks = ",".join("?" * len(ports))
    return ("kind = 1 AND state NOT IN ('LISTEN', 'LISTENING') AND (local_port IN (%s) OR remote_port IN (%s))"
            % (marks, marks), list(ports) * 2)


def stored_events(db_path, ports):
    where, params = churn_filter(ports)
    return query_store(db_path, "SELECT count(*) FROM entries WHERE " + where, params)[0][0]


def history_health(port):
    return json.loads(fetch(port, "/api/health")[0])["history"]


class Engines:
    """The engine with history and the one without; one runs while the other is stopped."""

    def __init__(self, service, workdir):
        self.db_path = os.path.join(workdir, "on", "history.db")
        self.ports, self.procs = {}, {}
        for name, history in (("on", self.db_path), ("off", "off")):
            folder = os.path.join(workdir, name)
            os.makedirs(folder, mode=0o700)
            self.ports[name] = free_port()
            self.procs[name] = start_engine(service, self.ports[name], cwd=folder,
                                            log_path=os.path.join(workdir, name + ".log"),
                                            extra_args=("-history", history))
        self.writer = writer_tid(self.procs["on"].pid)

    def run_only(self, name):
        for other, proc in self.procs.items():
            os.kill(proc.pid, signal.SIGCONT if other == name else signal.SIGSTOP)

    def cpu(self, name):
        """The engine's CPU seconds (all threads) and its writer's, when it has one."""
        threads = thread_cpu(self.procs[name].pid)
        return sum(threads.values()), threads.get(self.writer, 0.0) if name == "on" else 0.0

    def stop(self):
        for proc in self.procs.values():
            os.kill(proc.pid, signal.SIGCONT)
            proc.terminate()
        for proc in self.procs.values():
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()


def window(engines, name, seconds, during=None):
    """Runs one engine alone for `seconds` after a second to settle; its CPU per tick in
    ms, its writer's, and the wall time."""
    engines.run_only(name)
    time.sleep(1.0)
    cpu0, writer0 = engines.cpu(name)
    start = time.monotonic()
    if during:
        during(start)
    else:
        time.sleep(seconds)
    wall = time.monotonic() - start
    cpu1, writer1 = engines.cpu(name)
    ticks = wall / 0.5
    return 1000 * (cpu1 - cpu0) / ticks, 1000 * (writer1 - writer0) / ticks, wall


def phase_cpu(args, engines):
    print("  load average at start: " + loadavg())
    on_ms, off_ms, writer_ms = [], [], []
    for r in range(args.cpu_rounds):
        order = ("on", "off") if r % 2 == 0 else ("off", "on")
        got = {}
        for name in order:
            got[name] = window(engines, name, args.cpu_seconds)
        on_ms.append(got["on"][0])
        writer_ms.append(got["on"][1])
        off_ms.append(got["off"][0])
        print("  round %d (%s first): CPU per tick, history on %.3f ms (writer %.4f ms), off %.3f ms;"
              " on / off %.3f; load %s"
              % (r + 1, order[0], on_ms[-1], writer_ms[-1], off_ms[-1], on_ms[-1] / off_ms[-1], loadavg()),
              flush=True)
    print("  load average at end: " + loadavg())
    on, off, writer = median(on_ms), median(off_ms), median(writer_ms)
    ratios = [a / b for a, b in zip(on_ms, off_ms)]
    print("  medians of %d rounds of %.0f s: history on %.3f ms per tick (%.2f %% of one core), off %.3f ms (%.2f %%);"
          " on / off %.3f (median of the rounds' ratios %.3f); writer %.4f ms per tick, %.2f %% of the engine's CPU"
          % (args.cpu_rounds, args.cpu_seconds, on, on / 5, off, off / 5, on / off, median(ratios), writer,
             100 * writer / on))


def drain_seconds(db_path, ports, since):
    """How long after `since` the store's count of the churn's events last changed: what
    was still queued when the churn ended."""
    last, changed = stored_events(db_path, ports), time.monotonic()
    while time.monotonic() - changed < 3.0:
        time.sleep(0.25)
        now = stored_events(db_path, ports)
        if now != last:
            last, changed = now, time.monotonic()
    return last, max(0.0, changed - since)


def report_store(engines, churn, samples, first_id, ms, writer, wall):
    made = churn.events_made()
    stored, drain = drain_seconds(engines.db_path, churn.ports, churn.ended)
    health = history_health(engines.ports["on"])
    # Records and events share one sequence of ids, so an id missing from the store is
    # something the writer never stored.
    span, count = query_store(engines.db_path, "SELECT max(id) - ? + 1, count(*) FROM entries WHERE id >= ?",
                              (first_id, first_id))[0]
    where, params = churn_filter(churn.ports)
    kinds = query_store(engines.db_path, "SELECT type, pid = 0, count(*) FROM entries WHERE " + where +
                        " GROUP BY 1, 2 ORDER BY 1, 2", params)
    lags = [lag for _, _, _, lag in samples]
    half = len(lags) // 2
    print("  history on: sockets made %d events, store holds %d of them (%.3f), health notStored %d;"
          " ids %d..%d: %d of %d stored; the last was stored %.2f s after the churn ended"
          % (made, stored, stored / made, health["notStored"], first_id, first_id + span - 1, count, span, drain))
    print("  the store's events of the churn by type, and whether they had no owner: " +
          ", ".join("%s%s %d" % (t, " (no owner)" if z else "", n) for t, z, n in kinds))
    print("  age of the newest stored entry every 5 s: " + " ".join("%.2f" % x for x in lags) +
          " s; median of the first half %.2f s, of the second %.2f s"
          % (median(lags[:half] or [0]), median(lags[half:])))
    print("  CPU per tick: engine %.3f ms (%.2f %% of one core), writer %.3f ms (%.2f %% of one core),"
          " writer / engine %.3f; writer %.1f us per stored entry; store %.1f MiB"
          % (ms, ms / 5, writer, writer / 5, writer / ms, 1000 * writer * (wall / 0.5) / max(count, 1),
             health["sizeBytes"] / 1048576))


def phase_events(args, engines):
    print("  load average at start: " + loadavg())
    results = {}
    for name in ("on", "off"):
        churn = Churn(args.event_rate, args.hold, args.event_seconds)
        first_id = query_store(engines.db_path, "SELECT coalesce(max(id), 0) + 1 FROM entries")[0][0]
        samples = []

        def drive(start):
            churn.start()
            while time.monotonic() - start < args.event_seconds:
                time.sleep(max(0.0, start + (len(samples) + 1) * 5 - time.monotonic()))
                if name != "on":
                    samples.append(None)
                    continue
                made, stored = churn.events_made(), stored_events(engines.db_path, churn.ports)
                newest = query_store(engines.db_path, "SELECT max(at) FROM entries")[0][0]
                # How old the newest stored entry is: a queue that grows makes it older and older.
                lag = time.time() - newest / 1e9
                not_stored = history_health(engines.ports["on"])["notStored"]
                samples.append((time.monotonic() - start, made, stored, lag))
                print("    t=%3.0f s  sockets made %7d events, store holds %7d; newest stored entry %.2f s old;"
                      " notStored %d; load %s"
                      % (samples[-1][0], made, stored, lag, not_stored, loadavg()), flush=True)
            churn.wait()

        ms, writer, wall = window(engines, name, args.event_seconds, during=drive)
        results[name] = ms
        if name == "on":
            report_store(engines, churn, samples, first_id, ms, writer, wall)
        else:
            print("  history off: sockets made %d events; CPU per tick %.3f ms (%.2f %% of one core)"
                  % (churn.events_made(), ms, ms / 5))
    print("  load average at end: " + loadavg())
    print("  engine CPU under %d events a second, history on / off: %.3f"
          % (args.event_rate, results["on"] / results["off"]))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--service", default=os.path.join(here, "..", "build", "bin", "ostrel-service"))
    ap.add_argument("--pairs", type=int, default=2500, help="steady connections held, both ends")
    ap.add_argument("--phases", default="cpu,events")
    ap.add_argument("--cpu-seconds", type=float, default=20, help="length of one window of the cpu phase")
    ap.add_argument("--cpu-rounds", type=int, default=5)
    ap.add_argument("--event-rate", type=int, default=2000, help="socket events a second in the events phase")
    ap.add_argument("--event-seconds", type=float, default=60)
    ap.add_argument("--hold", type=float, default=1.5, help="seconds each churned connection stays open")
    args = ap.parse_args()
    # The engines run in folders of their own.
    args.service = os.path.abspath(args.service)
    if not os.access(args.service, os.X_OK):
        fail("no engine at " + args.service)

    held = Holders(args.pairs)
    workdir = tempfile.mkdtemp(prefix="ostrel-history-bench-")
    engines = None
    try:
        engines = Engines(args.service, workdir)
        print("engines %s: history on pid %d (writer thread %d, store %s), off pid %d; %d sockets held, %d cores,"
              " load average %s" % (args.service, engines.procs["on"].pid, engines.writer, engines.db_path,
                                    engines.procs["off"].pid, held.count, os.cpu_count(), loadavg()), flush=True)
        phases = args.phases.split(",")
        if "cpu" in phases:
            print("cpu: each engine alone at its 500 ms interval, %d rounds of %.0f s windows"
                  % (args.cpu_rounds, args.cpu_seconds))
            phase_cpu(args, engines)
        if "events" in phases:
            print("events: %d socket events a second for %.0f s, each connection held %.1f s"
                  % (args.event_rate, args.event_seconds, args.hold))
            phase_events(args, engines)
    finally:
        if engines:
            engines.stop()
        held.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
