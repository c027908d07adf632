#!/usr/bin/env python3
"""How the sampler's cost per tick and one snapshot's time grow with the sockets held.

For each size (--sizes: sockets held, both ends of loopback connections plus their
listeners), it holds the sockets in child processes of its own (one process may hold
only as many descriptors as its hard limit allows, 20,000 on the development machine,
and raising it needs a capability a container may lack), then:

  - starts the engine and runs the cpu phase of engine_bench.py: the engine's CPU per
    tick at its 500 ms interval, the floor (ostrel-bench-dump-floor, the four socket
    dumps alone) and `ss -tan` + `ss -uan` per run, each in windows of its own;
  - stops the engine and times one `ostrel-service snapshot` against one `ss -tanup`,
    wall time from start to exit, output to /dev/null, alternating which goes first,
    for --rounds rounds.

It prints the medians per size and a table with the cost per 1,000 sockets, so that
linear growth shows as a flat column.
"""

import argparse
import os
import subprocess
import time
import types

from benchkit import Holders, free_port, loadavg, median, start_engine
from engine_bench import phase_cpu

def wall(argv):
    start = time.monotonic()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return 1000 * (time.monotonic() - start)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"), help="folder of the built programs")
    ap.add_argument("--sizes", default="1000,5000,20000,50000")
    ap.add_argument("--cpu-seconds", type=float, default=10)
    ap.add_argument("--cpu-rounds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=7, help="snapshot / ss -tanup pairs per size")
    args = ap.parse_args()
    service = os.path.join(args.bin, "ostrel-service")
    cpu_args = types.SimpleNamespace(floor=os.path.join(args.bin, "ostrel-bench-dump-floor"),
                                     cpu_seconds=args.cpu_seconds, cpu_rounds=args.cpu_rounds)
    rows = []
    for size in (int(s) for s in args.sizes.split(",")):
        held = Holders(max(1, (size - 1) // 2))
        try:
            machine = int(subprocess.run(["ss", "-tanH"], stdout=subprocess.PIPE, text=True).stdout.count("\n"))
            print("%d sockets held, %d TCP rows on the machine, load average %s" % (held.count, machine, loadavg()),
                  flush=True)
            engine = start_engine(service, free_port())
            try:
                engine_ms, floor_ms, ss_pair_ms = phase_cpu(cpu_args, engine)
            finally:
                engine.terminate()
                engine.wait(timeout=30)
            snapshot, ss = [], []
            for r in range(args.rounds):
                order = [("snapshot", [service, "snapshot"]), ("ss", ["ss", "-tanup"])]
                for name, argv in (order if r % 2 == 0 else order[::-1]):
                    (snapshot if name == "snapshot" else ss).append(wall(argv))
            rows.append((held.count, engine_ms, floor_ms, ss_pair_ms, median(snapshot), median(ss)))
            print("  snapshot %.1f ms, ss -tanup %.1f ms (medians of %d)" % (rows[-1][4], rows[-1][5], args.rounds),
                  flush=True)
        finally:
            held.close()
    print()
    print("| sockets held | engine CPU per tick | floor | ss -tan + ss -uan | engine / floor | snapshot | ss -tanup |"
          " snapshot / ss | engine per tick per 1,000 sockets | snapshot per 1,000 sockets |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n, e, f, p, snap, ss in rows:
        k = n / 1000
        print("| %d | %.2f ms | %.2f ms | %.2f ms | %.2f | %.1f ms | %.1f ms | %.2f | %.2f ms | %.1f ms |"
              % (n, e, f, p, e / f, snap, ss, snap / ss, e / k, snap / k))


if __name__ == "__main__":
    main()
