#!/usr/bin/env python3
"""The engine (`ostrel-service serve`) under load, against named peers in one run.

With 5,001 loopback sockets held open by this script (a listener and 2,500 connected
pairs, as ostrel-bench-capture does), it measures:

  http   /snapshot and /api/health under wrk (64 connections), alternating with an nginx
         of our own serving the very bytes the engine answered, as static files;
  cpu    the engine's own CPU per tick at the default 500 ms interval, next to the
         floor (ostrel-bench-dump-floor: the kernel's four socket dumps per tick,
         nothing else) and to `ss -tan` plus `ss -uan` run every 500 ms, in windows
         of their own, round by round;
  memory the engine's VmRSS every 30 s while 10 /events streams are open and a few
         connections come and go, so that the sampler has changes to publish;
  storm  the engine's VmRSS before, during and for a minute after 2,000 keep-alive
         connections that each asked /api/health once come and go (`--storm=N`).

Ratios are what to read: the machine is shared, so absolute figures drift with load.
Each phase prints the load average at its start and end.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchkit import (Churn, HeldSockets, raise_descriptor_limit, cpu_seconds, fail, fetch, free_port, loadavg, median,
                      parse_wrk, start_engine, thread_cpu, vmrss_kib)


# --- http --------------------------------------------------------------------------

NGINX_CONF = """daemon off;
worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path {dir}/tmp; proxy_temp_path {dir}/tmp; fastcgi_temp_path {dir}/tmp;
    uwsgi_temp_path {dir}/tmp; scgi_temp_path {dir}/tmp;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
        location = /snapshot   {{ default_type application/json; try_files /snapshot.json =404; }}
        location = /api/health {{ default_type application/json; try_files /health.json =404; }}
    }}
}}
"""


def start_nginx(workdir, port):
    os.makedirs(workdir + "/www", exist_ok=True)
    os.makedirs(workdir + "/tmp", exist_ok=True)
    with open(workdir + "/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(dir=workdir, port=port))
    proc = subprocess.Popen(["nginx", "-c", workdir + "/nginx.conf", "-p", workdir],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(100):
        try:
            fetch(port, "/api/health")
            return proc
        except OSError:
            time.sleep(0.1)
    # SIGTERM, not SIGKILL: the master then stops its workers instead of orphaning them.
    proc.terminate()
    proc.wait()
    with open(workdir + "/error.log", errors="replace") as f:
        fail("nginx did not answer:\n" + f.read())


def run_wrk(port, path, seconds, threads):
    r = subprocess.run(["wrk", "-t%d" % threads, "-c64", "-d%ds" % seconds, "--timeout", "10s", "--latency",
                        "http://127.0.0.1:%d%s" % (port, path)],
                       capture_output=True, text=True, check=True)
    return parse_wrk(r.stdout)


def phase_http(args, engine_port, workdir):
    bodies = {}
    for path, name in (("/snapshot", "snapshot.json"), ("/api/health", "health.json")):
        body, ctype = fetch(engine_port, path)
        with open(workdir + "/www/" + name, "wb") as f:
            f.write(body)
        bodies[path] = len(body)
    nginx_port = free_port()
    nginx = start_nginx(workdir, nginx_port)
    try:
        for path in bodies:
            now = fetch(engine_port, path)[0]
            print("  %-11s %7d bytes; engine's answer now: %d bytes, identical to nginx's file: %s"
                  % (path, bodies[path], len(now), now == fetch(nginx_port, path)[0]))
        print("  load average at start: " + loadavg())
        results = {(p, who): [] for p in bodies for who in ("engine", "nginx")}
        for rnd in range(args.rounds):
            for path in bodies:
                order = [("engine", engine_port), ("nginx", nginx_port)]
                if rnd % 2:
                    order.reverse()
                for who, port in order:
                    r = run_wrk(port, path, args.seconds, args.wrk_threads)
                    results[(path, who)].append(r)
                    print("  round %d %-11s %-6s %9.0f rps  avg %7.2f ms  p50 %7.2f ms  p99 %7.2f ms %s"
                          % (rnd + 1, path, who, r["rps"], r["avg_ms"], r["p50_ms"], r["p99_ms"],
                             r.get("errors", "")), flush=True)
        print("  load average at end: " + loadavg())
        print("  medians over %d rounds of %d s (engine / nginx):" % (args.rounds, args.seconds))
        for path in bodies:
            e, n = results[(path, "engine")], results[(path, "nginx")]
            line = "  %-11s" % path
            for key in ("rps", "avg_ms", "p50_ms", "p99_ms"):
                me, mn = median([x[key] for x in e]), median([x[key] for x in n])
                line += "  %s %.4g/%.4g = %.2f" % (key, me, mn, me / mn)
            per_round = [a["rps"] / b["rps"] for a, b in zip(e, n)]
            line += "  rps ratio per round: " + " ".join("%.2f" % x for x in per_round)
            print(line)
    finally:
        nginx.terminate()
        nginx.wait()


# --- cpu ---------------------------------------------------------------------------

def run_for_cpu(argv):
    """Runs argv with its output to /dev/null; its user + system CPU seconds."""
    pid = os.posix_spawnp(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        fail("%s failed with status %d" % (" ".join(argv), status))
    return usage.ru_utime + usage.ru_stime


def phase_cpu(args, engine):
    """The engine's CPU per tick next to the floor and to `ss -tan` plus `ss -uan`.

    Round by round (--cpu-rounds), three windows of --cpu-seconds each, one contender
    running at a time so that none pays for another's use of the caches: the engine
    sampling at its 500 ms interval; then, with the engine stopped (SIGSTOP), the floor
    program (ostrel-bench-dump-floor: the four socket dumps per tick and nothing else) on
    the same interval; then `ss -tan` and `ss -uan` run on the same schedule, alternating
    which goes first. The engine's CPU is the sum over its threads of their schedstat
    (nanoseconds; every thread of the engine lives as long as it does), the others' comes
    from wait4. After SIGCONT the engine gets a second before its window starts.
    """
    print("  load average at start: " + loadavg())
    interval = 0.5
    engine_ms, floor_ms, ss_ms = [], [], []

    def engine_window():
        os.kill(engine.pid, signal.SIGCONT)
        time.sleep(1.0)
        start_cpu, start = sum(thread_cpu(engine.pid).values()), time.monotonic()
        time.sleep(args.cpu_seconds)
        cpu, wall = sum(thread_cpu(engine.pid).values()) - start_cpu, time.monotonic() - start
        os.kill(engine.pid, signal.SIGSTOP)
        return 1000 * cpu / (wall / interval)

    def floor_window():
        out = subprocess.run([args.floor, "--interval-ms=%d" % (1000 * interval), "--seconds=%d" % args.cpu_seconds],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        return float(out.rsplit("per tick", 1)[1].split()[0])

    def ss_window():
        cpu, runs, start = 0.0, 0, time.monotonic()
        next_tick, end = start, start + args.cpu_seconds
        while time.monotonic() < end:
            pair = (["ss", "-tan"], ["ss", "-uan"])
            for argv in (pair if runs % 2 == 0 else pair[::-1]):
                cpu += run_for_cpu(argv)
            runs += 1
            next_tick += interval
            time.sleep(max(0.0, min(next_tick, end) - time.monotonic()))
        return 1000 * cpu / runs

    try:
        for r in range(args.cpu_rounds):
            engine_ms.append(engine_window())
            floor_ms.append(floor_window())
            ss_ms.append(ss_window())
            print("  round %d: CPU per tick, engine %.2f ms, floor %.2f ms, ss -tan + ss -uan %.2f ms per run;"
                  " engine / floor %.2f, engine / ss %.2f"
                  % (r + 1, engine_ms[-1], floor_ms[-1], ss_ms[-1], engine_ms[-1] / floor_ms[-1],
                     engine_ms[-1] / ss_ms[-1]), flush=True)
    finally:
        os.kill(engine.pid, signal.SIGCONT)
    print("  load average at end: " + loadavg())
    e, f, s = median(engine_ms), median(floor_ms), median(ss_ms)
    print("  medians of %d rounds of %.0f s: engine %.2f ms per tick = %.2f %% of one core at 500 ms;"
          " floor %.2f ms (%.2f %%); ss -tan + ss -uan %.2f ms per run"
          % (args.cpu_rounds, args.cpu_seconds, e, e / 5, f, f / 5, s))
    print("  engine / floor: %.2f; engine / (ss -tan + ss -uan): %.2f" % (e / f, e / s))
    return e, f, s


# --- memory ------------------------------------------------------------------------

def open_stream(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: text/event-stream\r\n\r\n" % port)
    counter = {"bytes": 0}

    def drain():
        while True:
            try:
                data = s.recv(65536)
            except OSError:
                return
            if not data:
                return
            counter["bytes"] += len(data)

    threading.Thread(target=drain, daemon=True).start()
    return s, counter


def phase_memory(args, engine, engine_port, held):
    streams = [open_stream(engine_port) for _ in range(10)]
    churn = Churn(held.listener.getsockname())
    churn.start()
    print("  load average at start: " + loadavg())
    samples = []
    start = time.monotonic()
    cpu0 = cpu_seconds(engine.pid)
    while True:
        t = time.monotonic() - start
        rss = vmrss_kib(engine.pid)
        got = sum(c["bytes"] for _, c in streams)
        samples.append((t, rss))
        print("  t=%4.0f s  VmRSS %7d KiB  stream bytes received %d" % (t, rss, got), flush=True)
        if t + args.sample_every > args.memory_seconds + 1:
            break
        time.sleep(max(0.0, start + len(samples) * args.sample_every - time.monotonic()))
    churn.stop.set()
    churn.join()
    cpu = cpu_seconds(engine.pid) - cpu0
    print("  load average at end: " + loadavg())
    first, later = samples[0][1], samples[len(samples) // 2:]
    print("  VmRSS first %d KiB, last %d KiB, max %d KiB; engine CPU meanwhile %.2f %% of one core"
          % (first, samples[-1][1], max(r for _, r in samples), 100 * cpu / (time.monotonic() - start)))
    print("  second half of the run: min %d KiB, max %d KiB" % (min(r for _, r in later), max(r for _, r in later)))
    for s, _ in streams:
        s.close()


def storm_connection(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(65536)
        if not chunk:
            break
        head += chunk
    return s


def phase_storm(args, engine, engine_port):
    def rss():
        return vmrss_kib(engine.pid)

    print("  load average at start: " + loadavg())
    idle = rss()
    crowd = [storm_connection(engine_port) for _ in range(args.storm)]
    time.sleep(2)
    peak = rss()
    print("  idle VmRSS %d KiB; with %d connections open %d KiB" % (idle, len(crowd), peak), flush=True)
    for s in crowd:
        # A reset, so that no TIME_WAIT row is left to burden the captures that follow.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    start = time.monotonic()
    curve = []
    while True:
        t = time.monotonic() - start
        curve.append((t, rss()))
        print("  t=%3.0f s after the close  VmRSS %7d KiB  (%.2f x idle)" % (t, curve[-1][1], curve[-1][1] / idle),
              flush=True)
        if args.storm_heap_walk is not None and len(curve) == 1 + int(args.storm_heap_walk // 5):
            # The engine held still while its heaps are read; bench/heap_walk.py says what it prints.
            engine.send_signal(signal.SIGSTOP)
            try:
                subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "heap_walk.py"), str(engine.pid)])
            finally:
                engine.send_signal(signal.SIGCONT)
        if t >= args.storm_seconds:
            break
        time.sleep(max(0.0, start + len(curve) * 5 - time.monotonic()))
    print("  load average at end: " + loadavg())
    print("  peak %.2f x idle; after %.0f s %.2f x idle" % (peak / idle, curve[-1][0], curve[-1][1] / idle))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--service", default=os.path.join(here, "..", "build-bench", "bin", "ostrel-service"))
    ap.add_argument("--floor", help="ostrel-bench-dump-floor; by default the one beside --service")
    ap.add_argument("--pairs", type=int, default=2500)
    ap.add_argument("--phases", default="http,cpu,memory")
    ap.add_argument("--rounds", type=int, default=3, help="wrk rounds per path and server")
    ap.add_argument("--seconds", type=int, default=10, help="length of one wrk run")
    ap.add_argument("--wrk-threads", type=int, default=2)
    ap.add_argument("--cpu-seconds", type=float, default=20, help="length of one window of the cpu phase")
    ap.add_argument("--cpu-rounds", type=int, default=3)
    ap.add_argument("--memory-seconds", type=float, default=600)
    ap.add_argument("--sample-every", type=float, default=30)
    ap.add_argument("--storm", type=int, default=2000, help="connections of the storm phase")
    ap.add_argument("--storm-seconds", type=float, default=60)
    ap.add_argument("--storm-heap-walk", type=float, metavar="SECONDS",
                    help="walk the engine's thread heaps with bench/heap_walk.py that long after the close "
                         "(rounded down to the 5 s samples)")
    args = ap.parse_args()
    args.floor = args.floor or os.path.join(os.path.dirname(args.service), "ostrel-bench-dump-floor")
    needs = {"http": ("wrk", "nginx"), "cpu": ("ss",)}
    for phase in args.phases.split(","):
        for tool in needs.get(phase, ()):
            if shutil.which(tool) is None:
                fail("the %s phase needs %s on the PATH" % (phase, tool))
    if not os.access(args.service, os.X_OK):
        fail("no engine at " + args.service)
    if "cpu" in args.phases.split(",") and not os.access(args.floor, os.X_OK):
        fail("no floor program at %s (build the target ostrel-bench-dump-floor)" % args.floor)

    if "storm" in args.phases.split(","):
        # The storm's connections on both ends, beside the held sockets; the engine
        # inherits the limit.
        raise_descriptor_limit(2 * args.pairs + 2 * args.storm + 512)
    held = HeldSockets(args.pairs)
    port = free_port()
    engine = start_engine(args.service, port)
    workdir = tempfile.mkdtemp(prefix="ostrel-engine-bench-")
    os.chmod(workdir, 0o755)  # nginx's workers are not root and must read the files
    os.makedirs(workdir + "/www")
    try:
        print("engine %s pid %d on 127.0.0.1:%d, %d sockets held by this benchmark, %d cores"
              % (args.service, engine.pid, port, held.count(), os.cpu_count()))
        phases = args.phases.split(",")
        if "http" in phases:
            print("http: wrk -t%d -c64 -d%ds --timeout 10s --latency, engine vs nginx (worker_processes 2)"
                  % (args.wrk_threads, args.seconds))
            phase_http(args, port, workdir)
        if "cpu" in phases:
            print("cpu: engine at the default 500 ms interval vs the floor and ss -tan + ss -uan every 500 ms")
            phase_cpu(args, engine)
        if "memory" in phases:
            print("memory: VmRSS every %.0f s for %.0f s with 10 /events streams open"
                  % (args.sample_every, args.memory_seconds))
            phase_memory(args, engine, port, held)
        if "storm" in phases:
            print("storm: VmRSS around %d keep-alive connections that come and go" % args.storm)
            phase_storm(args, engine, port)
    finally:
        engine.terminate()
        try:
            engine.wait(timeout=10)
        except subprocess.TimeoutExpired:
            engine.kill()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
