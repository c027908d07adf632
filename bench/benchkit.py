"""Helpers shared by the engine benchmarks (engine_bench.py, soak.py).

The sockets they hold open, how they start the engine and wait for its first capture,
what they read of a process under /proc, and how they read wrk's report.
"""

import os
import resource
import socket
import subprocess
import sys
import threading
import time
import urllib.request

CLK_TCK = os.sysconf("SC_CLK_TCK")


def fail(message):
    # Named after the script that runs, so a message says which benchmark gave up.
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0] or "bench"
    print("%s: %s" % (name, message), file=sys.stderr)
    sys.exit(1)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_descriptor_limit(need):
    """Raises the soft limit, and the hard one when it is lower, which root may do."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        hard = need
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    except (ValueError, OSError) as e:
        fail("cannot raise the descriptor limit to %d (%s); run as root or hold fewer sockets" % (need, e))


class HeldSockets:
    """A listener on 127.0.0.1 and `pairs` connections to it, both ends held here."""

    def __init__(self, pairs, spare=400):
        raise_descriptor_limit(pairs * 2 + spare)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.socks = []
        for _ in range(pairs):
            c = socket.create_connection(self.listener.getsockname())
            a, _ = self.listener.accept()
            self.socks += [c, a]

    def count(self):
        return len(self.socks) + 1


PAIRS_PER_HOLDER = 8000

HOLDER = r"""
import resource, socket, struct, sys
pairs = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4096)
held = [listener]
for _ in range(pairs):
    c = socket.create_connection(listener.getsockname())
    a, _ = listener.accept()
    held += [c, a]
print("ready", flush=True)
sys.stdin.read()
for s in held:
    # A reset, so that no TIME_WAIT row burdens the next size.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
"""


class Holders:
    """`pairs` loopback connections, both ends held, spread over child processes."""

    def __init__(self, pairs):
        self.children = []
        left = pairs
        while left > 0:
            n = min(left, PAIRS_PER_HOLDER)
            child = subprocess.Popen([sys.executable, "-c", HOLDER, str(n)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            if child.stdout.readline().strip() != "ready":
                fail("a holder of %d connections did not get ready" % n)
            self.children.append(child)
            left -= n
        self.count = 2 * pairs + len(self.children)

    def close(self):
        for child in self.children:
            child.stdin.close()
        for child in self.children:
            child.wait(timeout=120)


class Churn(threading.Thread):
    """Opens one connection a second and closes it two seconds later."""

    def __init__(self, address):
        super().__init__(daemon=True)
        self.address = address
        self.stop = threading.Event()

    def run(self):
        live = []
        while not self.stop.wait(1.0):
            c = socket.create_connection(self.address)
            live.append(c)
            if len(live) > 2:
                live.pop(0).close()
        for c in live:
            c.close()


def fetch(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        return r.read(), r.headers.get("Content-Type")


def start_engine(binary, port, cwd=None, log_path=None, extra_args=(), prefix=()):
    """Starts `serve` on 127.0.0.1:port and returns once /snapshot answers; prefix is
    a command the engine runs under (setpriv, to run it as another account).

    With log_path the engine's log goes to that file; a long run must not leave it in
    a pipe nobody reads, where a full pipe would hold the engine up.
    """
    log = open(log_path, "wb") if log_path else subprocess.PIPE
    # A session of its own: the benchmarks stop the engine with SIGSTOP, and a stopped
    # process in a group that is orphaned (a benchmark run in the background of a shell
    # that has exited) gets SIGHUP from the kernel, which ends it.
    proc = subprocess.Popen([*prefix, binary, "serve", "-addr", "127.0.0.1:%d" % port, *extra_args],
                            stdout=subprocess.DEVNULL, stderr=log, cwd=cwd, start_new_session=True)
    if log_path:
        log.close()

    def log_text():
        if log_path:
            with open(log_path, errors="replace") as f:
                return f.read()
        return proc.stderr.read().decode(errors="replace")

    deadline = time.time() + 60
    while time.time() < deadline:
        if proc.poll() is not None:
            fail("the engine ended early: " + log_text())
        try:
            fetch(port, "/snapshot")
            return proc
        except OSError:
            time.sleep(0.2)
    proc.kill()
    fail("the engine did not answer /snapshot within 60 s")


def cpu_seconds_path(path):
    # utime and stime are fields 14 and 15 of stat; after the ")" field 3 comes first.
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def cpu_seconds(pid):
    return cpu_seconds_path("/proc/%d/stat" % pid)


def thread_cpu(pid):
    """CPU seconds of each of the process's threads, by thread id: the time on a CPU in
    nanoseconds from schedstat, far finer than stat's clock ticks."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[int(tid)] = int(f.read().split()[0]) / 1e9
        except OSError:
            pass
    return out


def vmrss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def parse_wrk(text):
    """wrk's report as numbers: rps, latencies in ms, request and error counts."""
    def to_ms(v):
        for unit, f in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
            if v.endswith(unit):
                return float(v[:-len(unit)]) * f
        return float(v)

    out = {"non2xx": 0, "socket_errors": 0, "socket_error_kinds": {}}
    for line in text.splitlines():
        parts = line.split()
        if line.startswith("Requests/sec:"):
            out["rps"] = float(parts[1])
        elif parts[:1] == ["Latency"] and len(parts) >= 3:
            out["avg_ms"] = to_ms(parts[1])
            out["max_ms"] = to_ms(parts[3]) if len(parts) >= 4 else out["avg_ms"]
        elif parts[:1] == ["50%"]:
            out["p50_ms"] = to_ms(parts[1])
        elif parts[:1] == ["99%"]:
            out["p99_ms"] = to_ms(parts[1])
        elif len(parts) >= 3 and parts[1:3] == ["requests", "in"]:
            out["requests"] = int(parts[0])
        elif "Non-2xx" in line:
            out["non2xx"] = int(parts[-1])
            out["errors"] = (out.get("errors", "") + " " + line.strip()).strip()
        elif "Socket errors" in line:
            # "Socket errors: connect 0, read 3, write 0, timeout 1"
            kinds = dict(zip(parts[2::2], (int(p.rstrip(",")) for p in parts[3::2])))
            out["socket_error_kinds"] = kinds
            out["socket_errors"] = sum(kinds.values())
            out["errors"] = (out.get("errors", "") + " " + line.strip()).strip()
    if "rps" not in out:
        fail("cannot read wrk's output:\n" + text)
    return out


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2
