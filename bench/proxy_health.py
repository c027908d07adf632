#!/usr/bin/env python3
"""The desktop proxy's health route under wrk, and the connections it leaves behind.

For each harness named by --harness LABEL=PATH (ostrel-page-harness builds, e.g. one from
before the client kept connections alive and one from after), round after round, in
the order given and then reversed: starts a fresh engine (`ostrel-service serve`) on a free loopback
port, the harness in front of it, asks /service/health once (the proxy's first request
finds the engine and fetches its cookie), then runs

    wrk -t1 -c8 -d<seconds>s --timeout 10s --latency  http://<harness>/service/health

with a Lua hook that checks every body is complete. Meanwhile, every 0.5 s, it counts
with `ss` the TCP rows in TIME-WAIT on the engine's port (either end) and the
established connections to it. Each run has an engine of its own, on a port of its own,
so the rows of an earlier run are not counted in a later one.

The harness ends every answer by closing the page's connection, so wrk counts one read
error per answer; those must equal the requests. What counts: the rps of each harness,
the ratio of each median to the first harness's, and the highest TIME-WAIT count on
the engine's port.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from benchkit import fail, free_port, loadavg, median, parse_wrk, start_engine
from soak import BODY_CHECK_LUA, start_harness


def ss_count(state, port):
    """Rows of `ss -tan` in that state with the engine's port at either end."""
    out = subprocess.run(["ss", "-Htan", "state", state, "( sport = :%d or dport = :%d )" % (port, port)],
                         capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


class RowWatch(threading.Thread):
    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop = threading.Event()
        self.time_wait = []
        self.established = []

    def run(self):
        while not self.stop.is_set():
            self.time_wait.append(ss_count("time-wait", self.port))
            self.established.append(ss_count("established", self.port))
            self.stop.wait(0.5)


def one_run(args, label, harness_path, lua_path, workdir):
    engine_port = free_port()
    engine = start_engine(args.service, engine_port, cwd=workdir, log_path=os.path.join(workdir, "engine.log"))
    harness = None
    try:
        harness, harness_port = start_harness(harness_path, engine_port, os.path.join(workdir, "harness.log"))
        url = "http://127.0.0.1:%d/service/health" % harness_port
        with urllib.request.urlopen(url, timeout=30) as first:
            if first.status != 200:
                fail("%s: the first /service/health answered %d" % (label, first.status))
            first.read()
        watch = RowWatch(engine_port)
        watch.start()
        out = subprocess.run(["wrk", "-t1", "-c%d" % args.connections, "-d%ds" % args.seconds, "--timeout", "10s",
                              "--latency", "-s", lua_path, url], capture_output=True, text=True)
        # Rows of the run's last answers are in TIME-WAIT at once; a second more sees them.
        time.sleep(1)
        watch.stop.set()
        watch.join()
        if out.returncode != 0:
            fail("%s: wrk exited %d: %s" % (label, out.returncode, out.stderr.strip()[-300:]))
        report = parse_wrk(out.stdout)
        for line in out.stdout.splitlines():
            if line.startswith("soak-bodies:"):
                words = line.split()
                report["complete"], report["incomplete"] = int(words[2]), int(words[4])
        report["time_wait_max"] = max(watch.time_wait)
        report["time_wait_end"] = watch.time_wait[-1]
        report["established_max"] = max(watch.established)
        return report
    finally:
        for proc in (harness, engine):
            if proc is None:
                continue
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--service", default=os.path.join(here, "..", "build", "bin", "ostrel-service"))
    ap.add_argument("--harness", action="append", required=True, metavar="LABEL=PATH",
                    help="an ostrel-page-harness to measure; the rps of the others are compared with the first")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=20, help="length of one wrk run")
    ap.add_argument("--connections", type=int, default=8)
    args = ap.parse_args()
    for tool in ("wrk", "ss"):
        if shutil.which(tool) is None:
            fail("needs %s on the PATH" % tool)
    harnesses = []
    for item in args.harness:
        label, _, path = item.partition("=")
        if not path or not os.access(path, os.X_OK):
            fail("no harness at %r" % item)
        harnesses.append((label, os.path.abspath(path)))
    args.service = os.path.abspath(args.service)
    if not os.access(args.service, os.X_OK):
        fail("no engine at " + args.service)

    workdir = tempfile.mkdtemp(prefix="ostrel-proxy-health-")
    lua_path = os.path.join(workdir, "bodies.lua")
    with open(lua_path, "w") as f:
        f.write(BODY_CHECK_LUA)
    results = {label: [] for label, _ in harnesses}
    try:
        print("engine %s; wrk -t1 -c%d -d%ds on /service/health; %d cores; load average %s"
              % (args.service, args.connections, args.seconds, os.cpu_count(), loadavg()), flush=True)
        for r in range(args.rounds):
            order = harnesses if r % 2 == 0 else harnesses[::-1]
            for label, path in order:
                rep = one_run(args, label, path, lua_path, workdir)
                results[label].append(rep)
                kinds = rep["socket_error_kinds"]
                print("  round %d %-8s %8.1f rps  %6d requests  read errors %d, other errors %d, non-2xx %d, "
                      "bodies complete %d incomplete %d;  engine port: TIME-WAIT max %d (at the end %d), "
                      "established max %d;  load %s"
                      % (r + 1, label, rep["rps"], rep["requests"], kinds.get("read", 0),
                         rep["socket_errors"] - kinds.get("read", 0), rep["non2xx"], rep.get("complete", -1),
                         rep.get("incomplete", -1), rep["time_wait_max"], rep["time_wait_end"],
                         rep["established_max"], loadavg()), flush=True)
        print("medians of %d rounds:" % args.rounds)
        for label, _ in harnesses:
            reps = results[label]
            print("  %-8s %8.1f rps, p50 %.2f ms, p99 %.2f ms, TIME-WAIT on the engine's port max %d"
                  % (label, median([x["rps"] for x in reps]), median([x["p50_ms"] for x in reps]),
                     median([x["p99_ms"] for x in reps]), max(x["time_wait_max"] for x in reps)))
        first = harnesses[0][0]
        base = median([x["rps"] for x in results[first]])
        for label, _ in harnesses[1:]:
            print("  rps %s / %s = %.2f" % (label, first, median([x["rps"] for x in results[label]]) / base))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
