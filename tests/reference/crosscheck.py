#!/usr/bin/env python3
"""Compresses small corpus files with the codec and with the reference encoder
and compares the two TVK files byte for byte.

usage: crosscheck.py DUMP_STATE_TOOL [MAX_BYTES]
The corpus folder comes from TARVIK_CORPUS (default ../shared/corpus next to
the project). Files under reject/ are left out; so are files larger than
MAX_BYTES (default 120000), because the reference encoder is slow.
"""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.environ.get("TARVIK_CORPUS") or os.path.join(here, "..", "..", "..", "shared", "corpus")
tool = sys.argv[1]
limit = int(sys.argv[2]) if len(sys.argv) > 2 else 120000
reference = os.path.join(here, "tvk_reference.py")

files = []
for root, dirs, names in os.walk(corpus):
    dirs.sort()
    rel = os.path.relpath(root, corpus)
    if rel.split(os.sep)[0] == "reject":
        continue
    for n in sorted(names):
        if rel == "." and n in ("MANIFEST.tsv", "README.md"):
            continue
        p = os.path.join(root, n)
        if os.path.getsize(p) <= limit:
            files.append(p)

failed = 0
checked = 0
passed = 0
with tempfile.TemporaryDirectory() as tmp:
    for i, p in enumerate(files):
        for discard in (False, True):
            if discard and i % 4:
                continue  # metadata stripping on a quarter of the files keeps the run short
            dump = os.path.join(tmp, "state.dump")
            ours = os.path.join(tmp, "codec.tvk")
            ref = os.path.join(tmp, "reference.tvk")
            extra = ["--discard-metadata"] if discard else []
            r = subprocess.run([tool, p, dump, ours] + extra, capture_output=True, text=True)
            if r.returncode == 3:
                # the JPEG layer warned (a file it cannot rebuild exactly): nothing to compare
                print("skip %s: %s" % (os.path.relpath(p, corpus), r.stderr.strip()))
                continue
            if r.returncode != 0:
                print("FAIL %s: codec: %s" % (os.path.relpath(p, corpus), r.stderr.strip()))
                failed += 1
                continue
            r = subprocess.run([sys.executable, reference, dump, ref] + extra, capture_output=True, text=True)
            if r.returncode != 0:
                print("FAIL %s: reference: %s" % (os.path.relpath(p, corpus), (r.stderr or r.stdout).strip()[-400:]))
                failed += 1
                continue
            a = open(ours, "rb").read()
            b = open(ref, "rb").read()
            checked += 1
            name = os.path.relpath(p, corpus) + (" (discard metadata)" if discard else "")
            if a != b:
                first = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
                print("FAIL %s: codec %d bytes, reference %d bytes, first difference at byte %d"
                      % (name, len(a), len(b), first))
                failed += 1
            else:
                passed += 1
                print("ok   %s (%d bytes)" % (name, len(a)))
print("%d passed, %d failed" % (passed, failed))
if checked == 0:
    print("no file of the collection is small enough for the reference encoder")
sys.exit(1 if failed else 0)
