"""The Python module over the corpus: every accepted file restores byte for
byte and every file under reject/ raises tarvik.Error, with eight threads
converting at once. (That a conversion releases the interpreter lock is
test_module.py's.)"""
import concurrent.futures

import pytest

import tarvik
from conftest import corpus_dir

# Larger files are covered by the codec's own corpus tests.
MAX_SIZE = 1_500_000


def corpus_files():
    root = corpus_dir()
    if not root.is_dir():
        return []
    files = [p for p in sorted(root.rglob("*")) if p.is_file() and p.name not in ("MANIFEST.tsv", "README.md")]
    return [p for p in files if p.stat().st_size <= MAX_SIZE]


FILES = corpus_files()
pytestmark = pytest.mark.skipif(not FILES, reason=f"no corpus at {corpus_dir()}")


def manifest_reasons():
    """The reason MANIFEST.tsv gives for each file that must be refused."""
    manifest = corpus_dir() / "MANIFEST.tsv"
    if not manifest.is_file():
        return {}
    lines = manifest.read_text().splitlines()
    column = lines[0].split("\t").index("expected")
    rows = (line.split("\t") for line in lines[1:])
    return {r[0]: r[column].partition(":")[2] for r in rows if len(r) > column and r[column].startswith("reject")}


REASONS = manifest_reasons()
# What each kind of refusal is, as a result code.
CODE_OF_REASON = {
    "12-bit": tarvik.ERROR_UNSUPPORTED,
    "arithmetic": tarvik.ERROR_UNSUPPORTED,
    "lossless": tarvik.ERROR_UNSUPPORTED,
    "not-jpeg": tarvik.ERROR_FORMAT,
    "truncated": tarvik.ERROR_CORRUPT,
}


def round_trip(path):
    data = path.read_bytes()
    name = path.relative_to(corpus_dir()).as_posix()
    rejected = name.startswith("reject/")
    try:
        tvk = tarvik.compress(data)
    except tarvik.Error as e:
        expected_code = CODE_OF_REASON.get(REASONS.get(name), e.code)
        ok = rejected and e.level == tarvik.ERROR and bool(e.message) and e.code == expected_code
        return ok, f"{path}: {e.message} (level {e.level}, code {e.code}, {REASONS.get(name)})"
    if rejected:
        return False, f"{path}: accepted, but it lies under reject/"
    back = tarvik.decompress(tvk)
    return back == data, f"{path}: restored {len(back)} bytes of {len(data)}"


def test_corpus_round_trips_in_a_thread_pool():
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(round_trip, FILES))
    bad = [text for ok, text in results if not ok]
    assert not bad, "\n".join(bad)

