#!/usr/bin/env python3
"""A slow, literal second implementation of the TVK encoder, for cross-checking.

It reads the decoded state of one JPEG file as written by `dump_state` (the
header segments, fill-bit value, surplus restart markers, trailing bytes and
the coefficient planes straight after Huffman decoding) and writes the TVK
file that the format defines for it: range check, DC prediction residuals,
block statistics, the compressed header and the six coefficient pieces per
component, all through one arithmetic coder. Written for clarity, not speed,
with plain Python integers, so that it shares no code and no shortcut with
the C++ codec. The test compares its output with the codec's byte for byte.

usage: tvk_reference.py DUMP OUT.tvk [--discard-metadata]
"""

import math
import struct
import sys

# --------------------------------------------------------------------------
# Arithmetic coder: 31-bit interval coder with pending (follow) bits.

TOP = 0x7FFFFFFF
HALF = 0x40000000
QUARTER = 0x20000000
THREE_QUARTERS = 0x60000000


class Encoder:
    def __init__(self):
        self.low = 0
        self.high = TOP
        self.pending = 0
        self.bits = []

    def _bit(self, b):
        self.bits.append(b)

    def _bit_plus_pending(self, b):
        self._bit(b)
        for _ in range(self.pending):
            self._bit(1 - b)
        self.pending = 0

    def encode(self, low_count, high_count, scale):
        assert 0 <= low_count < high_count <= scale, (low_count, high_count, scale)
        step = (self.high - self.low + 1) // scale
        self.high = self.low + step * high_count - 1
        self.low = self.low + step * low_count
        while True:
            if self.high < HALF:
                self._bit_plus_pending(0)
            elif self.low >= HALF:
                self._bit_plus_pending(1)
                self.low -= HALF
                self.high -= HALF
            else:
                break
            self.low = 2 * self.low
            self.high = 2 * self.high + 1
        while self.low >= QUARTER and self.high < THREE_QUARTERS:
            self.pending += 1
            self.low = 2 * (self.low - QUARTER)
            self.high = 2 * (self.high - QUARTER) + 1

    def finish(self):
        if self.low < QUARTER:
            self._bit(0)
            for _ in range(self.pending + 1):
                self._bit(1)
        else:
            self._bit(1)
        while len(self.bits) % 8:
            self._bit(0)
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            v = 0
            for b in self.bits[i:i + 8]:
                v = v * 2 + b
            out.append(v)
        return bytes(out)


# --------------------------------------------------------------------------
# Context-tree models.

class SymNode:
    __slots__ = ("counts", "children", "max_count", "span")

    def __init__(self, n_children):
        self.counts = None
        self.children = [None] * n_children if n_children else None
        self.max_count = 0
        self.span = 0


class ContextTree:
    """What both kinds of model share: the path of context nodes from the
    root and the walk over every node below the root."""

    node_class = None

    def shift_context(self, v):
        if self.O <= 0 or v < 0:
            return
        assert v < self.N, (v, self.N)
        for k in range(self.O, 0, -1):
            parent = self.path[k - 1]
            child = parent.children[v]
            if child is None:
                child = self.node_class(self.N if k < self.O else 0)
                parent.children[v] = child
            self.path[k] = child

    def nodes_with_counts(self):
        stack = [self.root]
        seen = set()
        while stack:
            node = stack.pop()
            if id(node) in seen:
                continue
            seen.add(id(node))
            if node.counts is not None:
                yield node
            if node.children:
                stack.extend(c for c in node.children if c is not None)


class SymbolModel(ContextTree):
    node_class = SymNode
    def __init__(self, S, N, O, L):
        self.S, self.N, self.O, self.L = S, N, O, L
        self.root = SymNode(N)
        minus1 = SymNode(0)
        minus1.counts = [1] * S
        minus1.max_count = 1
        minus1.span = S
        minus1.children = [self.root] * N
        self.path = {-1: minus1, 0: self.root}
        for k in range(1, O + 1):
            node = SymNode(N if k < O else 0)
            self.path[k - 1].children[0] = node
            self.path[k] = node
        self.current_order = O
        self.excluded = [0] * S
        self.remaining = S
        self.totals = [0] * (S + 2)

    def exclude_above(self, v):
        for s in range(v + 1, self.S):
            if not self.excluded[s]:
                self.excluded[s] = 1
                self.remaining -= 1

    def _build_totals(self):
        node = self.path[self.current_order]
        t = self.totals
        if node.counts is None:
            node.counts = [0] * self.S
            t[0] = 1
            t[1] = 0
            return node, 1
        before = self.remaining
        n = node.span
        t[n + 1] = 0
        total = 0
        for i in range(n - 1, -1, -1):
            if not self.excluded[i] and node.counts[i] > 0:
                total += node.counts[i]
                self.excluded[i] = 1
                self.remaining -= 1
            t[i + 1] = total
        if self.remaining == before:
            e = 1
        elif self.remaining == 0:
            e = 0
        else:
            e = (self.remaining * (before - self.remaining)) // (node.max_count * before) + 1
        t[0] = t[1] + e
        return node, t[0]

    def encode_lookup(self, s):
        node, scale = self._build_totals()
        t = self.totals
        if s >= 0 and node.counts[s] > 0:
            return False, (t[s + 2], t[s + 1], scale)
        self.current_order -= 1
        assert self.current_order >= -1, "escape out of the order -1 context"
        return True, (t[1], t[0], scale)

    def update(self, s):
        if s >= 0:
            for k in range(max(self.current_order, 0), self.O + 1):
                node = self.path[k]
                node.counts[s] += 1
                if node.counts[s] > node.max_count:
                    node.max_count = node.counts[s]
                if s >= node.span:
                    node.span = s + 1
                if node.counts[s] >= self.L:
                    node.counts = [c // 2 for c in node.counts]
                    node.max_count //= 2
                    node.span = _span(node.counts)
        self.current_order = self.O
        self.excluded = [0] * self.S
        self.remaining = self.S

    def halve_all(self, shift):
        for node in self.nodes_with_counts():
            node.counts = [c >> shift for c in node.counts]
            node.max_count >>= shift
            node.span = _span(node.counts)

    def code(self, enc, s):
        while True:
            escaped, interval = self.encode_lookup(s)
            enc.encode(*interval)
            if not escaped:
                break
        self.update(s)


def _span(counts):
    for i in range(len(counts) - 1, -1, -1):
        if counts[i]:
            return i + 1
    return 0


class BitNode:
    __slots__ = ("counts", "children", "total")

    def __init__(self, n_children):
        self.counts = None
        self.children = [None] * n_children if n_children else None
        self.total = 0


class BitModel(ContextTree):
    node_class = BitNode

    def __init__(self, N, O, L):
        self.N, self.O, self.L = N, O, L
        self.root = BitNode(N)
        minus1 = BitNode(0)
        minus1.counts = [1, 1]
        minus1.total = 2
        minus1.children = [self.root] * N
        self.path = {-1: minus1, 0: self.root}
        for k in range(1, O + 1):
            node = BitNode(N if k < O else 0)
            self.path[k - 1].children[0] = node
            self.path[k] = node

    def code(self, enc, b):
        node = self.path[self.O]
        if node.counts is None:
            node.counts = [1, 1]
            node.total = 2
        if b == 0:
            enc.encode(0, node.counts[0], node.total)
        else:
            enc.encode(node.counts[0], node.total, node.total)
        if self.O < 0 or b < 0:
            return
        node.counts[1 if b else 0] += 1
        node.total += 1
        if node.counts[1 if b else 0] >= self.L:
            node.counts = [max(1, node.counts[0] // 2), max(1, node.counts[1] // 2)]
            node.total = node.counts[0] + node.counts[1]

    def halve_all(self, shift):
        for node in self.nodes_with_counts():
            node.counts = [max(1, node.counts[0] >> shift), max(1, node.counts[1] >> shift)]
            node.total = node.counts[0] + node.counts[1]


def code_flag(enc, bit):
    enc.encode(1, 2, 2) if bit else enc.encode(0, 1, 2)


def code_bytes(enc, data):
    m = SymbolModel(257, 256, 1, 255)
    for b in data:
        m.code(enc, b)
        m.shift_context(b)
    m.code(enc, 256)


# --------------------------------------------------------------------------
# Coefficient positions and predictors.

NATURAL_OF_ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]
ZIGZAG_OF_NATURAL = [0] * 64
for _z, _n in enumerate(NATURAL_OF_ZIGZAG):
    ZIGZAG_OF_NATURAL[_n] = _z

MAX_COEFFICIENT = [
    1024, 931, 932, 985, 858, 985, 968, 884,
    884, 967, 1020, 841, 871, 840, 1020, 968,
    932, 875, 876, 932, 969, 1020, 838, 985,
    844, 985, 838, 1020, 1020, 854, 878, 967,
    967, 878, 854, 1020, 854, 871, 886, 1020,
    886, 871, 854, 854, 870, 969, 969, 870,
    854, 838, 1010, 838, 1020, 837, 1020, 969,
    969, 1020, 838, 1020, 838, 1020, 1020, 838]

EDGE_BASIS = [8192, 11363, 10703, 9633, 8192, 6436, 4433, 2260]


def round_half_away(x):
    return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))


DCT_BASIS_1D = [[round_half_away(1024 * math.sqrt(2) * (1 / math.sqrt(2) if u == 0 else 1)
                                 * math.cos((2 * x + 1) * u * math.pi / 16))
                 for u in range(8)] for x in range(8)]
assert DCT_BASIS_1D[0] == [1024, 1420, 1338, 1204, 1024, 805, 554, 283]


def bit_length(v):
    return abs(v).bit_length()


def coefficient_limit(q, z):
    return (q[z] + MAX_COEFFICIENT[z] - 1) // q[z] if q[z] else 0


def tdiv(a, b):
    """Integer division truncating towards zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def wrap16(v):
    v &= 0xFFFF
    return v - (1 << 16) if v >= 1 << 15 else v


SEGMENT_BREAKPOINTS = {
    1: [], 2: [1], 3: [1, 7], 4: [1, 4, 13], 5: [1, 3, 7, 19], 6: [1, 2, 5, 10, 22],
    7: [1, 2, 4, 7, 13, 26], 8: list(range(1, 4)) + [5, 9, 16, 28],
    9: list(range(1, 5)) + [7, 11, 19, 30], 10: list(range(1, 5)) + [6, 9, 13, 21, 32],
    11: list(range(1, 6)) + [7, 10, 15, 22, 33], 12: list(range(1, 7)) + [8, 12, 17, 24, 34],
    13: list(range(1, 8)) + [10, 13, 19, 26, 35], 14: list(range(1, 9)) + [11, 15, 20, 27, 36],
    15: list(range(1, 10)) + [12, 16, 21, 28, 37], 16: list(range(1, 11)) + [13, 17, 22, 29, 38],
    17: list(range(1, 12)) + [15, 19, 24, 30, 38], 18: list(range(1, 13)) + [16, 20, 25, 31, 39],
    19: list(range(1, 14)) + [17, 21, 26, 32, 39], 20: list(range(1, 15)) + [18, 22, 27, 33, 40],
    21: list(range(1, 16)) + [19, 22, 27, 33, 40], 22: list(range(1, 17)) + [19, 23, 28, 34, 41],
    23: list(range(1, 18)) + [20, 24, 29, 34, 41], 24: list(range(1, 19)) + [21, 25, 29, 35, 41],
    25: list(range(1, 20)) + [22, 26, 30, 35, 42], 26: list(range(1, 21)) + [22, 26, 31, 36, 42],
    27: list(range(1, 22)) + [23, 27, 31, 36, 42], 28: list(range(1, 23)) + [24, 28, 32, 37, 42],
    29: list(range(1, 25)) + [28, 32, 37, 43], 30: list(range(1, 26)) + [29, 33, 37, 43],
    31: list(range(1, 27)) + [29, 33, 38, 43], 32: list(range(1, 28)) + [30, 34, 38, 43],
    33: list(range(1, 29)) + [30, 34, 38, 43], 34: list(range(1, 30)) + [31, 34, 39, 44],
    35: list(range(1, 32)) + [35, 39, 44], 36: list(range(1, 33)) + [35, 39, 44],
    37: list(range(1, 34)) + [35, 39, 44], 38: list(range(1, 35)) + [36, 40, 44],
    39: list(range(1, 37)) + [40, 44], 40: list(range(1, 38)) + [40, 44],
    41: list(range(1, 39)) + [40, 44], 42: list(range(1, 40)) + [41, 45],
    43: list(range(1, 42)) + [45], 44: list(range(1, 43)) + [45], 45: list(range(1, 44)) + [45],
    46: list(range(1, 46)), 47: list(range(1, 47)), 48: list(range(1, 48)), 49: list(range(1, 49)),
}
for _s, _bp in SEGMENT_BREAKPOINTS.items():
    assert len(_bp) == _s - 1, _s


def segment(s, n):
    return sum(1 for b in SEGMENT_BREAKPOINTS[s] if b <= n)


assert [segment(10, n) for n in (0, 1, 2, 3, 4, 5, 6, 9, 13, 21, 32, 49)] == \
    [0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 9]


class Component:
    def __init__(self, block_cols, block_rows, block_count, param_class, q, planes):
        self.w = block_cols
        self.block_rows = block_rows
        self.block_count = block_count
        self.param_class = param_class
        self.q = q                  # zigzag order
        self.planes = planes        # [z][b]
        self.q_natural = [0] * 64
        for n in range(64):
            v = q[ZIGZAG_OF_NATURAL[n]]
            self.q_natural[n] = 0 if v >= 2048 else v
        self.first_row_basis = [[self.q_natural[u] * DCT_BASIS_1D[x][u] for u in range(8)]
                                for x in range(8)]
        self.first_column_basis = [[self.q_natural[8 * v] * DCT_BASIS_1D[y][v] for v in range(8)]
                                   for y in range(8)]

    def coef_nat(self, b, n):
        return self.planes[ZIGZAG_OF_NATURAL[n]][b]

    def column_line(self, b, a, dc_zero):
        total = 0
        for u in range(8):
            c = 0 if (u == 0 and dc_zero) else self.coef_nat(b, u)
            total += c * self.first_row_basis[a][u]
        return total

    def row_line(self, b, a, dc_zero):
        total = 0
        for v in range(8):
            c = 0 if (v == 0 and dc_zero) else self.coef_nat(b, 8 * v)
            total += c * self.first_column_basis[a][v]
        return total

    def predict_dc(self, b):
        w = self.w
        col, row = b % w, b // w
        if col > 0 and row > 0:
            value = 4 * ((self.column_line(b - 1, 7, False) - self.column_line(b, 0, True)) +
                         (self.row_line(b - w, 7, False) - self.row_line(b, 0, True)))
        elif col > 0:
            value = 8 * (self.column_line(b - 1, 7, False) - self.column_line(b, 0, True))
        elif row > 0:
            value = 8 * (self.row_line(b - w, 7, False) - self.row_line(b, 0, True))
        else:
            value = 0
        value = max(-0x800000, min(0x7F0000, value))
        t = tdiv(value, self.q[0])
        if t > 0:
            return (t + 4096) >> 13
        return tdiv(t - 4096, 8192)

    def predict_edge(self, b, line, nb):
        weights = [self.q[line[m]] * EDGE_BASIS[m] for m in range(8)]
        cur = [self.planes[line[m]][b] for m in range(8)]
        nbv = [self.planes[line[m]][nb] for m in range(8)]
        s = 0
        for m in range(1, 8):
            if m % 2 == 0:
                term = wrap32((nbv[m] - cur[m]) * weights[m])
            else:
                term = wrap32(-(cur[m] + nbv[m]) * weights[m])
            s = wrap32(s + term)
        h = weights[0] // 2
        if s > 0:
            p = tdiv(wrap32(s + h), weights[0])
        else:
            p = tdiv(wrap32(s - h), weights[0])
        return p + nbv[0]


def neighbour_average(values, b, w):
    col, row = b % w, b // w
    right = w - col - 1
    parts = []
    if row == 0:
        if col == 0:
            return 0
        if col == 1:
            parts = [(b - 1, 13)]
        else:
            parts = [(b - 2, 9), (b - 1, 13)]
    else:
        if row >= 2:
            parts.append((b - 2 * w, 7))
        parts.append((b - w, 11))
        if col == 1:
            parts += [(b - w - 1, 6), (b - 1, 13)]
        elif col >= 2:
            parts += [(b - w - 1, 6), (b - 2, 9), (b - 1, 13)]
        if right > 0:
            parts.append((b - w + 1, 8))
    wsum = sum(wt for _, wt in parts)
    if wsum == 0:
        return 0
    total = sum(values[i] * wt for i, wt in parts)
    return (total + wsum // 2) // wsum


def zero_count_neighbours(b, w):
    if b == 0:
        return None, None
    if b % w == 0:
        return b - w, (b - 2 * w if b >= 2 * w else b - w)
    if b >= w:
        return b - 1, b - w
    return b - 1, (b - 2 if b > 1 else b - 1)


# --------------------------------------------------------------------------
# Compression stages before the container.

def prepare(comps):
    for ci, c in enumerate(comps):
        for z in range(64):
            mx = coefficient_limit(c.q, z)
            for b in range(c.block_count):
                v = c.planes[z][b]
                if not -mx <= v <= mx:
                    raise SystemExit("value out of range error: cmp%i, frq%i, val %i, max %i"
                                     % (ci, z, v, mx))
    for c in comps:
        mx = coefficient_limit(c.q, 0)
        step = 2 * mx + 1 if mx else 1
        for b in range(c.block_count - 1, 0, -1):
            r = wrap16(c.planes[0][b] - c.predict_dc(b))
            if r > mx:
                r -= step
            elif r < -mx:
                r += step
            c.planes[0][b] = r
    for c in comps:
        c.inner = [0] * c.block_count
        c.top = [0] * c.block_count
        c.left = [0] * c.block_count
        c.last_cols = [0] * c.block_count
        c.last_rows = [0] * c.block_count
        for z in range(1, 64):
            n = NATURAL_OF_ZIGZAG[z]
            row, col = n // 8, n % 8
            for b in range(c.block_count):
                if c.planes[z][b]:
                    if row and col:
                        c.inner[b] += 1
                    elif row == 0:
                        c.top[b] += 1
                    else:
                        c.left[b] += 1


def code_magnitude_bits(enc, model, contexts_for_bit, v, bl):
    for k in range(bl - 2, -1, -1):
        for ctx in contexts_for_bit(k):
            model.shift_context(ctx)
        model.code(enc, (abs(v) >> k) & 1)


def encode_component(enc, c, s, t):
    w, count = c.w, c.block_count
    # Piece 1: coefficient order.
    zeros = [sum(1 for b in range(count) if c.planes[z][b] == 0) for z in range(64)]
    order = [0] + sorted(range(1, 64), key=lambda z: (zeros[z], z))
    m = SymbolModel(64, 64, 1, 255)
    remaining_list = list(range(1, 64))
    for i in range(1, 64):
        m.exclude_above(64 - i)
        if remaining_list == order[i:]:
            m.code(enc, 0)
            break
        r = remaining_list.index(order[i]) + 1
        m.code(enc, r)
        m.shift_context(r)
        remaining_list.pop(r - 1)
    # Piece 2: inner nonzero counts.
    m = SymbolModel(50, 26, 1, 255)
    for b in range(count):
        na, nb = zero_count_neighbours(b, w)
        ca = c.inner[na] if na is not None else 0
        cb = c.inner[nb] if nb is not None else 0
        m.shift_context((ca + cb + 2) // 4)
        m.code(enc, c.inner[b])
    # Piece 3: inner coefficients.
    bitlen = SymbolModel(11, max(11, s), 2, 255)
    resid = BitModel(s if s > 15 else 16, 2, 255)
    sign = BitModel(9, 1, 255)
    remaining = list(c.inner)
    for i in range(1, 64):
        z = order[i]
        n = NATURAL_OF_ZIGZAG[z]
        col, row = n % 8, n // 8
        if col == 0 or row == 0:
            continue
        mags = [0] * count
        signs = [0] * count
        mx = coefficient_limit(c.q, z)
        pos = bit_length(mx)
        for b in range(count):
            if remaining[b] <= 0:
                continue
            bcol, brow = b % w, b // w
            seg = segment(s, remaining[b])
            a = neighbour_average(mags, b, w)
            bitlen.shift_context(bit_length(a))
            bitlen.shift_context(seg)
            bitlen.exclude_above(pos)
            v = c.planes[z][b]
            if v == 0:
                bitlen.code(enc, 0)
                continue
            bl = bit_length(v)
            bitlen.code(enc, bl)
            code_magnitude_bits(enc, resid, lambda k: (seg, k), v, bl)
            sc = (signs[b - 1] if bcol > 0 else 0) + (3 * signs[b - w] if brow > 0 else 0)
            sign.shift_context(sc)
            sign.code(enc, 1 if v < 0 else 0)
            mags[b] = abs(v)
            signs[b] = 1 if v > 0 else 2
            remaining[b] -= 1
            c.last_cols[b] = max(c.last_cols[b], col)
            c.last_rows[b] = max(c.last_rows[b], row)
        bitlen.halve_all(1)
        resid.halve_all(1)
        sign.halve_all(1)
    # Piece 4: edge nonzero counts.
    m = SymbolModel(8, 8, 2, 255)
    for b in range(count):
        m.shift_context((c.inner[b] + 3) // 7)
        m.shift_context(c.last_cols[b])
        m.code(enc, c.top[b])
    for b in range(count):
        m.shift_context((c.inner[b] + 3) // 7)
        m.shift_context(c.last_rows[b])
        m.code(enc, c.left[b])
    # Piece 5: edge coefficients.
    bitlen = SymbolModel(11, max(11, s), 2, 255)
    low = BitModel(16, 2, 255)
    high = BitModel(16 if t <= 4 else 1 << t, 3, 255)
    sign = BitModel(11, 1, 255)
    for j in range(2, 16):
        k = j // 2
        if j % 2:
            z = ZIGZAG_OF_NATURAL[8 * k]
            line = [ZIGZAG_OF_NATURAL[8 * k + m_] for m_ in range(8)]
            counts = c.left
        else:
            z = ZIGZAG_OF_NATURAL[k]
            line = [ZIGZAG_OF_NATURAL[8 * m_ + k] for m_ in range(8)]
            counts = c.top
        mx = coefficient_limit(c.q, z)
        pos = bit_length(mx)
        X = pos - t if pos > t else 0
        for b in range(count):
            if counts[b] <= 0:
                continue
            bcol, brow = b % w, b // w
            if j % 2 and bcol > 0:
                p = c.predict_edge(b, line, b - 1)
            elif j % 2 == 0 and brow > 0:
                p = c.predict_edge(b, line, b - w)
            else:
                p = 0
            p = max(-mx, min(mx, p))
            pl = bit_length(p)
            bitlen.shift_context(pl)
            bitlen.shift_context(counts[b])
            bitlen.exclude_above(pos)
            v = c.planes[z][b]
            if v == 0:
                bitlen.code(enc, 0)
                continue
            bl = bit_length(v)
            bitlen.code(enc, bl)
            kk = bl - 2
            if kk >= X:
                prefix = 1
                while kk >= X:
                    high.shift_context(abs(p) >> X)
                    high.shift_context(prefix)
                    high.shift_context(bl - X)
                    bit = (abs(v) >> kk) & 1
                    high.code(enc, bit)
                    prefix = 2 * prefix + bit
                    kk -= 1
            while kk >= 0:
                low.shift_context(counts[b])
                low.shift_context(kk)
                low.code(enc, (abs(v) >> kk) & 1)
                kk -= 1
            sign.shift_context(pl)
            sign.shift_context(0 if p == 0 else (1 if p > 0 else 2))
            sign.code(enc, 1 if v < 0 else 0)
            counts[b] -= 1
        bitlen.halve_all(1)
        low.halve_all(1)
        high.halve_all(1)
        sign.halve_all(1)
    # Piece 6: DC residuals.
    L = bit_length(coefficient_limit(c.q, 0))
    bitlen = SymbolModel(L + 1, s if L < s else L + 1, 2, 255)
    resid = BitModel(s if s > 15 else 16, 2, 255)
    sign = BitModel(1, 0, 255)
    mags = [0] * count
    for b in range(count):
        seg = segment(s, c.inner[b])
        a = neighbour_average(mags, b, w)
        bitlen.shift_context(bit_length(a))
        bitlen.shift_context(seg)
        v = c.planes[0][b]
        if v == 0:
            bitlen.code(enc, 0)
            continue
        bl = bit_length(v)
        bitlen.code(enc, bl)
        code_magnitude_bits(enc, resid, lambda k: (seg, k), v, bl)
        sign.code(enc, 1 if v < 0 else 0)
        mags[b] = abs(v)


# --------------------------------------------------------------------------
# Compressed header.

TYPICAL_TABLES = [
    bytes([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0] + list(range(12))),
    bytes([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0] + list(range(12))),
    bytes([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125] + [
        1, 2, 3, 0, 4, 17, 5, 18, 33, 49, 65, 6, 19, 81, 97, 7, 34, 113, 20, 50, 129, 145, 161,
        8, 35, 66, 177, 193, 21, 82, 209, 240, 36, 51, 98, 114, 130, 9, 10, 22, 23, 24, 25, 26,
        37, 38, 39, 40, 41, 42, 52, 53, 54, 55, 56, 57, 58, 67, 68, 69, 70, 71, 72, 73, 74, 83,
        84, 85, 86, 87, 88, 89, 90, 99, 100, 101, 102, 103, 104, 105, 106, 115, 116, 117, 118,
        119, 120, 121, 122, 131, 132, 133, 134, 135, 136, 137, 138, 146, 147, 148, 149, 150, 151,
        152, 153, 154, 162, 163, 164, 165, 166, 167, 168, 169, 170, 178, 179, 180, 181, 182, 183,
        184, 185, 186, 194, 195, 196, 197, 198, 199, 200, 201, 202, 210, 211, 212, 213, 214, 215,
        216, 217, 218, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 241, 242, 243, 244, 245,
        246, 247, 248, 249, 250]),
    bytes([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119] + [
        0, 1, 2, 3, 17, 4, 5, 33, 49, 6, 18, 65, 81, 7, 97, 113, 19, 34, 50, 129, 8, 20, 66, 145,
        161, 177, 193, 9, 35, 51, 82, 240, 21, 98, 114, 209, 10, 22, 36, 52, 225, 37, 241, 23, 24,
        25, 26, 38, 39, 40, 41, 42, 53, 54, 55, 56, 57, 58, 67, 68, 69, 70, 71, 72, 73, 74, 83, 84,
        85, 86, 87, 88, 89, 90, 99, 100, 101, 102, 103, 104, 105, 106, 115, 116, 117, 118, 119,
        120, 121, 122, 130, 131, 132, 133, 134, 135, 136, 137, 138, 146, 147, 148, 149, 150, 151,
        152, 153, 154, 162, 163, 164, 165, 166, 167, 168, 169, 170, 178, 179, 180, 181, 182, 183,
        184, 185, 186, 194, 195, 196, 197, 198, 199, 200, 201, 202, 210, 211, 212, 213, 214, 215,
        216, 217, 218, 226, 227, 228, 229, 230, 231, 232, 233, 234, 242, 243, 244, 245, 246, 247,
        248, 249, 250]),
]
assert [len(t) for t in TYPICAL_TABLES] == [28, 28, 178, 178]

KEPT_SEGMENTS = {0xC0, 0xC1, 0xC2, 0xC4, 0xDA, 0xDB, 0xDD}


def walk(header):
    pos = 0
    while pos < len(header):
        if pos + 3 >= len(header):
            break
        code = header[pos + 1]
        L = 256 * header[pos + 2] + header[pos + 3]
        yield pos, code, L
        pos += L + 2


def strip_metadata(header):
    out = bytearray()
    for pos, code, L in walk(header):
        if code in KEPT_SEGMENTS:
            out += header[pos:pos + L + 2]
    return out


def encode_header_tables(h):
    for pos, code, L in list(walk(h)):
        e = pos + L + 2
        t = pos + 4
        if code == 0xC4:
            while t < e:
                for k, table in enumerate(TYPICAL_TABLES):
                    if bytes(h[t + 1:t + 1 + len(table)]) == table:
                        h[t + 1] = len(table) - 16 - k
                        h[t + 2] = k
                        for p in range(t + 3, t + len(table) + 1):
                            h[p] = 0
                        break
                t = t + 17 + sum(h[t + 1:t + 17])
        elif code == 0xDB:
            while t < e:
                if h[t] >> 4 == 1:
                    t += 129
                    continue
                for p in range(t + 64, t + 1, -1):
                    h[p] = (h[p] - h[p - 1]) & 0xFF
                t += 65


# --------------------------------------------------------------------------

PARAM_ROWS = [((76800, 19200, 19200), 10, 7), ((19200, 4800, 4800), 10, 6),
              ((10800, 2700, 2700), 10, 5), ((4800, 1200, 1200), 10, 5),
              ((1200, 300, 300), 10, 4), ((0, 0, 0), 10, 4)]


def auto_params(c):
    for thresholds, seg, noise in PARAM_ROWS:
        if thresholds[c.param_class] <= c.block_count:
            return seg, noise
    raise AssertionError


def read_dump(path):
    data = open(path, "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        vals = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize("<" + fmt)
        return vals

    def take_bytes(n):
        nonlocal pos
        b = data[pos:pos + n]
        pos += n
        return b

    assert take_bytes(8) == b"TVKDUMP1"
    (hsize,) = take("i")
    header = bytearray(take_bytes(hsize))
    (pad_bit,) = take("B")
    (scan_count,) = take("i")
    (has_extras,) = take("B")
    extras = take_bytes(scan_count) if has_extras else None
    (tsize,) = take("i")
    trailing = take_bytes(tsize)
    (ncomp,) = take("i")
    comps = []
    for _ in range(ncomp):
        block_cols, block_rows, block_count, param_class = take("iiii")
        q = list(take("64H"))
        planes = []
        for _z in range(64):
            planes.append(list(take("%dh" % block_count)))
        comps.append(Component(block_cols, block_rows, block_count, param_class, q, planes))
    return header, pad_bit, extras, trailing, comps


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    header, pad_bit, extras, trailing, comps = read_dump(sys.argv[1])
    discard = "--discard-metadata" in sys.argv[3:]
    prepare(comps)
    out = bytearray(b"JS")
    out.append(25)
    enc = Encoder()
    if discard:
        header = strip_metadata(header)
    encode_header_tables(header)
    if pad_bit == 0xFF:
        pad_bit = 1
    code_bytes(enc, header)
    code_flag(enc, pad_bit)
    code_flag(enc, 1 if extras is not None else 0)
    if extras is not None:
        code_bytes(enc, extras)
    for c in comps:
        s, t = auto_params(c)
        encode_component(enc, c, s, t)
    code_flag(enc, 1 if len(trailing) > 0 else 0)
    if len(trailing) > 0:
        code_bytes(enc, trailing)
    out += enc.finish()
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
