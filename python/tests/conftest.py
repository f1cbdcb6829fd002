import os
import pathlib

import pytest


@pytest.fixture(scope="session")
def sample_jpeg():
    """A small baseline JPEG (48x32, 4:2:0, with a JFIF segment)."""
    path = os.environ.get("TARVIK_SAMPLE") or pathlib.Path(__file__).parents[2] / "tests/api/data/sample.jpg"
    return pathlib.Path(path).read_bytes()


def corpus_dir():
    env = os.environ.get("TARVIK_CORPUS") or os.environ.get("TARVIK_DEFAULT_CORPUS")
    return pathlib.Path(env) if env else pathlib.Path(__file__).parents[3] / "shared/corpus"
