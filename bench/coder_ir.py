#!/usr/bin/env python3
"""Sums the instructions (Ir) of the model coder in a cachegrind output file:
every function of the body's coefficient coding, its models and the
arithmetic coder, wherever they were inlined.
    coder_ir.py CACHEGRIND_OUT  -> prints the total"""
import re, subprocess, sys

PATTERN = re.compile(r"(SymbolModel::|BitModel::|ArithmeticCoder::|code_(order|inner_counts|inner|edge_counts|edges|dc|component)\b"
                     r"|encode_component|decode_component|IntervalSink|code_task|code_intervals"
                     r"|(encode|decode)_(base|v3)\b|task_v3|code_v3|edge_line_sums|edge_quotients|neighbour_divisors|inner_last_positions)")
out = subprocess.run(["cg_annotate", "--threshold=0", "--auto=no", sys.argv[1]], capture_output=True, text=True).stdout
# The JPEG layer's entry points of the same names take the instance first.
JPEG_LAYER = re.compile(r"(encode|decode)_(base|v3)\(CodecInstance")
total = 0
for line in out.splitlines():
    m = re.match(r"\s*([\d,]+)\s+\(.*?\)\s+(\S.*)$", line)
    if m and ":" in m.group(2) and PATTERN.search(m.group(2).split(":", 1)[1]) \
            and not JPEG_LAYER.search(m.group(2)):
        total += int(m.group(1).replace(",", ""))
print(total)
