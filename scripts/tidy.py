#!/usr/bin/env python3
"""Runs clang-tidy (the checks of .clang-tidy) over the project's own sources.

Every file of the native build is checked from build/compile_commands.json; the files
that only the Windows build compiles are checked from build-windows/ with clang
targeting MinGW-w64 and MinGW's own libstdc++ headers. Either database is skipped
with a note when its build has not been configured.

  scripts/tidy.py [--jobs N]    report; exits 1 when any check fails
  scripts/tidy.py --fix         also applies the naming fixes clang-tidy proposes

Two things this machine's clang needs (clang-tidy 16 over GCC 12's libstdc++):
-std=c++2b for the build's -std=c++23, and __cpp_concepts raised to C++20's value,
without which libstdc++ hides std::expected from clang.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OURS = re.compile(re.escape(ROOT) + r"/(src|tests|bench|fuzz)/")
MINGW_CXX = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++"

COMMON_ARGS = [
    "-std=c++2b",
    "-Wno-unknown-warning-option",
    "-U__cpp_concepts",
    "-D__cpp_concepts=202002L",
]
MINGW_ARGS = [
    "--target=x86_64-w64-mingw32",
    "-isystem" + MINGW_CXX,
    "-isystem" + MINGW_CXX + "/x86_64-w64-mingw32",
    "-isystem" + MINGW_CXX + "/backward",
]


def find_tidy():
    for name in ("clang-tidy-16", "clang-tidy"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("tidy: clang-tidy-16 not found (scripts/setup.sh installs it)")


def sources(database, *settings):
    """The project's own files in a configured build's compile database, which the
    build is asked to write (a setting it keeps); None for a build not configured."""
    if not os.path.exists(os.path.join(database, "CMakeCache.txt")):
        return None
    subprocess.run(["cmake", "-S", ROOT, "-B", database, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *settings],
                   check=True, stdout=subprocess.DEVNULL)
    path = os.path.join(database, "compile_commands.json")
    with open(path) as f:
        return sorted({entry["file"] for entry in json.load(f) if OURS.match(entry["file"])})


def check(tidy, database, extra, source, fixes_dir):
    args = [tidy, "--quiet", "-p", database] + ["--extra-arg=" + a for a in extra]
    if fixes_dir:
        name = re.sub(r"[^A-Za-z0-9]", "_", os.path.relpath(source, ROOT))
        args.append("--export-fixes=" + os.path.join(fixes_dir, name + ".yaml"))
    args.append(source)
    run = subprocess.run(args, capture_output=True, text=True)
    # clang-tidy's own counts ("N warnings generated") are noise beside the findings.
    lines = [l for l in (run.stdout + run.stderr).splitlines() if not re.match(r"^\d+ warnings? (and \d+ errors? )?generated", l)]
    return source, run.returncode, "\n".join(lines)


def apply_fixes(fixes_dir):
    """Applies the exported fixes once each. A header seen by many files gets the same
    fix from each of them, and clang-tidy 16 now and then proposes a rename at an
    offset that holds another name; only fixes that change the case of the very text
    at their offset are kept."""
    import yaml  # only needed here

    def squash(name):
        return name.replace("_", "").lower()

    texts, seen, kept = {}, set(), []
    for name in sorted(os.listdir(fixes_dir)):
        with open(os.path.join(fixes_dir, name)) as f:
            data = yaml.safe_load(f) or {}
        for diag in data.get("Diagnostics", []):
            for rep in diag.get("DiagnosticMessage", {}).get("Replacements", []):
                path = rep["FilePath"]
                if not OURS.match(path):
                    continue
                if path not in texts:
                    with open(path, "rb") as f:
                        texts[path] = f.read()
                old = texts[path][rep["Offset"] : rep["Offset"] + rep["Length"]].decode()
                new = rep["ReplacementText"]
                if squash(old).lstrip("k") != squash(new).lstrip("k"):
                    print(f"tidy: skipped {path}:{rep['Offset']} {old!r} -> {new!r}", file=sys.stderr)
                    continue
                key = (path, rep["Offset"], rep["Length"])
                if key not in seen:
                    seen.add(key)
                    kept.append((path, rep["Offset"], rep["Length"], new))
    by_file = {}
    for path, offset, length, new in kept:
        by_file.setdefault(path, []).append((offset, length, new))
    for path, reps in by_file.items():
        text = texts[path]
        for offset, length, new in sorted(reps, reverse=True):
            text = text[:offset] + new.encode() + text[offset + length :]
        with open(path, "wb") as f:
            f.write(text)
    print(f"tidy: {len(kept)} replacements in {len(by_file)} files")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--fix", action="store_true")
    opts = parser.parse_args()
    tidy = find_tidy()

    native_db = os.path.join(ROOT, "build")
    windows_db = os.path.join(ROOT, "build-windows")
    native = sources(native_db)
    # clang-tidy reads include folders from the command line, not from CMake's response files.
    windows = sources(windows_db, "-DCMAKE_CXX_USE_RESPONSE_FILE_FOR_INCLUDES=OFF")
    if native is None:
        sys.exit("tidy: build/ is not configured: run scripts/build.sh first")
    jobs = [(native_db, COMMON_ARGS, s) for s in native]
    if windows is None:
        print("tidy: build-windows not configured; the Windows-only files are not checked", file=sys.stderr)
    else:
        jobs += [(windows_db, COMMON_ARGS + MINGW_ARGS, s) for s in windows if s not in set(native)]

    fixes_dir = tempfile.mkdtemp(prefix="ostrel-tidy-") if opts.fix else None
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        for source, rc, output in pool.map(lambda j: check(tidy, *j, fixes_dir), jobs):
            if rc != 0 or "warning:" in output or "error:" in output:
                failed += 1
                print(output)
    if fixes_dir:
        apply_fixes(fixes_dir)
        shutil.rmtree(fixes_dir)
    print(f"tidy: {len(jobs)} files checked, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
