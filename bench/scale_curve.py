#!/usr/bin/env python3
"""How the sampler's cost per tick and one snapshot's time grow with the sockets held.

For each size (--sizes, sockets held by the benchmarks, both ends of loopback pairs plus
a listener), it runs the two benchmarks as they are documented in bench/README.md and
gathers their medians into one table:

  - engine_bench.py --phases=cpu: the engine's CPU per tick at its 500 ms interval, the
    floor (the four socket dumps alone) and `ss -tan` + `ss -uan` per run, each in
    windows of its own;
  - ostrel-bench-capture: one `ostrel-service snapshot` next to `ss -tanup`, wall time,
    alternating, and the warm in-process capture.

Per size it prints both and the cost per 1,000 sockets, so that linear growth shows as
a flat column. Run as root: the larger sizes need descriptor limits above the default
hard limit, which the benchmarks raise themselves.
"""

import argparse
import os
import re
import subprocess
import sys

from benchkit import loadavg


def run(argv):
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if out.returncode != 0:
        sys.exit("scale_curve: %s failed:\n%s" % (" ".join(argv), out.stdout))
    return out.stdout


def number(pattern, text):
    m = re.search(pattern, text)
    if not m:
        sys.exit("scale_curve: no %r in:\n%s" % (pattern, text))
    return float(m.group(1))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"), help="folder of the built programs")
    ap.add_argument("--sizes", default="1000,5000,20000,50000")
    ap.add_argument("--cpu-seconds", type=int, default=10)
    ap.add_argument("--cpu-rounds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=7, help="rounds of ostrel-bench-capture")
    args = ap.parse_args()
    rows = []
    for size in (int(s) for s in args.sizes.split(",")):
        pairs = max(1, (size - 1) // 2)
        print("%d sockets (%d pairs), load average %s" % (2 * pairs + 1, pairs, loadavg()), flush=True)
        cpu = run([sys.executable, os.path.join(here, "engine_bench.py"), "--service", os.path.join(args.bin, "ostrel-service"),
                   "--pairs=%d" % pairs, "--phases=cpu", "--cpu-seconds=%d" % args.cpu_seconds,
                   "--cpu-rounds=%d" % args.cpu_rounds])
        capture = run([os.path.join(args.bin, "ostrel-bench-capture"), "--pairs=%d" % pairs, "--rounds=%d" % args.rounds])
        cpu = cpu[cpu.index("medians of"):]
        row = {
            "sockets": 2 * pairs + 1,
            "engine": number(r"engine ([\d.]+) ms per tick =", cpu),
            "floor": number(r"floor ([\d.]+) ms \(", cpu),
            "ss_pair": number(r"ss -tan \+ ss -uan ([\d.]+) ms per run", cpu),
            "snapshot": number(r"ostrel-service snapshot\s+median\s+([\d.]+) ms", capture),
            "ss_tanup": number(r"ss -tanup\s+median\s+([\d.]+) ms", capture),
            "warm": number(r"warm \(2nd\)\s+median\s+([\d.]+) ms", capture),
        }
        rows.append(row)
        print("  " + ", ".join("%s %s" % (k, v) for k, v in row.items()), flush=True)
    print()
    print("| sockets | engine CPU per tick | floor | ss -tan + ss -uan | engine / floor | snapshot | ss -tanup | "
          "snapshot / ss | warm capture | engine per tick per 1,000 sockets | snapshot per 1,000 sockets |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        k = r["sockets"] / 1000
        print("| %d | %.2f ms | %.2f ms | %.2f ms | %.2f | %.1f ms | %.1f ms | %.2f | %.2f ms | %.2f ms | %.1f ms |"
              % (r["sockets"], r["engine"], r["floor"], r["ss_pair"], r["engine"] / r["floor"], r["snapshot"],
                 r["ss_tanup"], r["snapshot"] / r["ss_tanup"], r["warm"], r["engine"] / k, r["snapshot"] / k))


if __name__ == "__main__":
    main()
