#!/usr/bin/env python3
"""What holds the memory of a process's glibc thread heaps: a walk of their chunks.

    kill -STOP PID; python3 bench/heap_walk.py PID; kill -CONT PID

Reads /proc/PID/maps and /proc/PID/mem (run as root or as the process's owner, with the
process stopped so the heaps hold still). Each heap of a thread arena (glibc maps them
64 MiB-aligned, anonymous, read-write) is walked chunk by chunk from its start: a
chunk is in use when the next chunk's PREV_INUSE bit says so, which also counts the
small freed chunks that glibc keeps in its fast bins and per-thread caches. For every
heap it prints its size and resident share (from /proc/PID/smaps), the chunks in use,
the pages that a chunk in use touches (what a malloc_trim could not give back), the
commonest sizes in use, and for each of the four commonest sizes the commonest second
word of the chunk's payload, named with gdb when it is the address of a function:
for an object that starts with a function pointer (as Asio's operations do, and so its
per-socket reactor state) that name says what the object is.

The layout is glibc 2.36's on x86-64 (Debian 12): heap_info, then the arena's
malloc_state of 2,200 bytes in the arena's first heap, then chunks 16-byte aligned.
The main arena (the [heap] mapping) is not walked.
"""

import collections
import re
import struct
import subprocess
import sys

HEAP_ALIGN = 64 << 20
MALLOC_STATE_SIZE = 2200
HEAP_INFO_SIZE = 0x20


def main():
    pid = int(sys.argv[1])
    maps = open("/proc/%d/maps" % pid).read().splitlines()
    rss = {}
    current = None
    for line in open("/proc/%d/smaps" % pid):
        m = re.match(r"([0-9a-f]+)-[0-9a-f]+ ", line)
        if m:
            current = int(m.group(1), 16)
        elif line.startswith("Rss:"):
            rss[current] = int(line.split()[1])
    mem = open("/proc/%d/mem" % pid, "rb")

    def word(addr):
        mem.seek(addr)
        return struct.unpack("<Q", mem.read(8))[0]

    named = {}
    code = []  # executable mappings: a payload word inside one may be a function's address
    for line in maps:
        fields = line.split()
        if "x" in fields[1]:
            code.append(tuple(int(x, 16) for x in fields[0].split("-")))
    for line in maps:
        fields = line.split()
        lo, hi = (int(x, 16) for x in fields[0].split("-"))
        if lo % HEAP_ALIGN or not fields[1].startswith("rw") or len(fields) > 5:
            continue
        arena, size = word(lo), word(lo + 16)
        # The arena's own malloc_state follows the heap_info of its first heap only.
        start = arena + MALLOC_STATE_SIZE if lo < arena < lo + 0x100 else lo + HEAP_INFO_SIZE
        p, end = (start + 15) & ~15, lo + size
        chunks = []
        while p + 16 <= end:
            sz = word(p + 8) & ~7
            if sz == 0 or p + sz > end:
                break
            chunks.append((p, sz))
            p += sz
        used = [(a, sz) for (a, sz), (nxt, _) in zip(chunks, chunks[1:]) if word(nxt + 8) & 1]
        pages = {pg for a, sz in used for pg in range(a >> 12, ((a + sz - 1) >> 12) + 1)}
        sizes = collections.Counter(sz for _, sz in used)
        print("heap %x: size %d KiB, %d KiB resident; %d chunks, %d in use (%d bytes), "
              "touching %d pages (%d KiB)" % (lo, size >> 10, rss.get(lo, -1), len(chunks), len(used),
                                              sum(sz for _, sz in used), len(pages), 4 * len(pages)))
        print("   commonest sizes in use:", ", ".join("%d B x %d" % kv for kv in sizes.most_common(6)))
        for size_in_use, count in sizes.most_common(4):
            value, times = collections.Counter(word(a + 24) for a, sz in used if sz == size_in_use).most_common(1)[0]
            if not any(lo <= value < hi for lo, hi in code):
                continue
            if value not in named:
                out = subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "info symbol 0x%x" % value],
                                     capture_output=True, text=True).stdout
                hits = [ln for ln in out.splitlines() if " in section " in ln]
                named[value] = hits[-1].split(" in section ")[0] if hits else "no symbol"
            print("   %d-byte chunks: in %d of the %d the second word is the code address 0x%x: %s"
                  % (size_in_use, times, count, value, named[value]))

if __name__ == "__main__":
    main()
