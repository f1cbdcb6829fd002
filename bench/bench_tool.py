#!/usr/bin/env python3
"""Scale of the tarvik tool on a tree of many tiny JPEG files (hard links of
one 1x1 JPEG), with zstd -r -T0 on the same tree for the walk.

    bench/bench_tool.py [--tarvik build/cli/tarvik] [--sizes 10000,50000,200000]
                        [--scratch DIR] [--repeat 200]

Reports, per tree size: the time to the first converted file, the total
time, and the cost per file of a run that only walks and queues (every
output exists already, --skip-existing) and of a full run; both must stay
flat as the tree grows. Then one 1x1 JPEG converted through -o against the
same through standard input (median of --repeat calls): the two should be
within 5 ms. A benchmark, not a test: nothing is asserted.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_jpeg(path):
    subprocess.run(["convert", "-size", "1x1", "xc:gray", "-quality", "90", path], check=True)


def make_tree(root, source, count, per_folder=1000, per_copy=50000):
    """count hard links; a fresh copy of the source every per_copy links,
    as file systems limit the links of one file (ext4: 65000)."""
    os.makedirs(root)
    original = source
    for i in range(count):
        if i % per_copy == 0:
            source = os.path.join(root, "source%d.jpg" % (i // per_copy))
            shutil.copyfile(original, source)
        folder = os.path.join(root, "d%04d" % (i // per_folder))
        if i % per_folder == 0:
            os.mkdir(folder)
        os.link(source, os.path.join(folder, "p%06d.jpg" % i))
    for i in range((count + per_copy - 1) // per_copy):
        os.remove(os.path.join(root, "source%d.jpg" % i))


def first_and_total(cmd):
    """Seconds to the first line on standard error (-v prints one per file)
    and to the end of the run."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    first = None
    for _ in proc.stderr:
        if first is None:
            first = time.monotonic() - start
    proc.wait()
    return first, time.monotonic() - start, proc.returncode


def timed(cmd, **kw):
    start = time.monotonic()
    rc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw).returncode
    return time.monotonic() - start, rc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarvik", default=os.path.join(os.path.dirname(__file__), "..", "build", "cli", "tarvik"))
    ap.add_argument("--sizes", default="10000,50000,200000")
    ap.add_argument("--scratch", default=None)
    ap.add_argument("--repeat", type=int, default=200)
    args = ap.parse_args()
    tarvik = os.path.abspath(args.tarvik)
    scratch = tempfile.mkdtemp(prefix="bench-tool-", dir=args.scratch)
    try:
        one = os.path.join(scratch, "one.jpg")
        make_jpeg(one)
        print("tree of hard links to one %d-byte 1x1 JPEG; %d processors usable" %
              (os.path.getsize(one), len(os.sched_getaffinity(0))))
        print("%8s %12s %10s %14s %14s %12s" %
              ("files", "first file", "total", "per file", "queue/file", "zstd -r -T0"))
        for n in [int(s) for s in args.sizes.split(",")]:
            tree = os.path.join(scratch, "t%d" % n)
            make_tree(tree, one, n)
            out = tree + "_compressed"
            first, total, rc = first_and_total([tarvik, "-v", "-q", tree])
            if rc != 0:
                print("tarvik failed with status %d" % rc, file=sys.stderr)
            # Walk and queue only: every output is there already.
            queue, rc = timed([tarvik, "-q", "--skip-existing", tree])
            shutil.rmtree(out)
            ztime, _ = timed(["zstd", "-r", "-T0", "-q", "-f", tree])
            subprocess.run(["find", tree, "-name", "*.zst", "-delete"], check=True)
            print("%8d %10.3f s %8.2f s %11.1f us %11.1f us %10.2f s" %
                  (n, first or -1, total, total / n * 1e6, queue / n * 1e6, ztime))
            shutil.rmtree(tree)

        # One tiny file: a named output against standard input and output.
        named, piped = [], []
        out = os.path.join(scratch, "one.tvk")
        with open(one, "rb") as f:
            data = f.read()
        for _ in range(args.repeat):
            t, _ = timed([tarvik, "-q", "-f", one, "-o", out])
            named.append(t)
            start = time.monotonic()
            subprocess.run([tarvik, "-"], input=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            piped.append(time.monotonic() - start)
        mn, mp = statistics.median(named), statistics.median(piped)
        print("1x1 JPEG, median of %d: -o %.1f ms, standard input %.1f ms, difference %.1f ms" %
              (args.repeat, mn * 1e3, mp * 1e3, (mn - mp) * 1e3))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
