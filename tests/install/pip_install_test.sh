#!/usr/bin/env bash
# pip_install_test.sh SOURCE_DIR PYTHON SAMPLE_JPEG
# The Python package as pip users get it: a copy of the source tree,
# `pip install --no-build-isolation .` into a fresh virtual environment (which
# sees the system's setuptools, pybind11 and Pillow), then, from outside the
# source, the package round-trips a photo, refuses a strided view, reads a
# file's facts and lets Pillow open a TVK file with the JPEG's pixels.
set -euo pipefail
src=$1 python=$2 sample=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$scratch/src"
(cd "$src" && tar -c --exclude='./build*' --exclude=./.git --exclude=./fuzz-out . ) | tar -x -C "$scratch/src"
"$python" -m venv --system-site-packages "$scratch/venv"
venv_python=$scratch/venv/bin/python
(cd "$scratch/src" && "$venv_python" -m pip install --no-build-isolation --no-index --no-deps -q .) \
  >"$scratch/pip.log" 2>&1 || { tail -40 "$scratch/pip.log"; fail "pip install"; }
version=$(sed -n 's/^project(Tarvik VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")

cd "$scratch"
PYTHONDONTWRITEBYTECODE=1 "$venv_python" - "$sample" "$version" "$scratch/venv" <<'PY' || fail "the installed package"
import pathlib, sys
sample, version, venv = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
import tarvik
folder = pathlib.Path(tarvik.__file__).resolve().parent
assert venv.resolve() in folder.parents, f"imported from {folder}, not the environment"
assert (folder / "py.typed").is_file() and (folder / "_tarvik.pyi").is_file()
assert tarvik.__version__ == version, tarvik.__version__
import importlib.metadata
assert importlib.metadata.version("tarvik") == version
jpeg = pathlib.Path(sample).read_bytes()
tvk = tarvik.compress(jpeg, threads=2, check=True)
assert tarvik.decompress(tvk) == jpeg
facts = tarvik.info(tvk)
assert facts.kind == "TVK" and facts.has_check and facts.jpeg_size == len(jpeg)
doubled = bytes(b for byte in jpeg for b in (byte, 0))
try:
    tarvik.compress(memoryview(doubled)[::2])
    raise SystemExit("a strided view was read")
except ValueError:
    pass
from PIL import Image
tarvik.register_pillow()
path = pathlib.Path("photo.tvk")
path.write_bytes(tvk)
with Image.open(path) as got, Image.open(sample) as want:
    assert got.size == want.size and got.mode == want.mode and got.tobytes() == want.tobytes()
print("pip package:", folder, tarvik.__version__)
PY
# The system's interpreter does not see the environment's package.
if "$python" -s -c 'import tarvik' 2>/dev/null; then
  "$python" -s -c 'import tarvik, sys; sys.exit(sys.argv[1] in tarvik.__file__)' "$scratch" ||
    fail "the environment's package leaks into $python"
fi
echo "pip install into a fresh virtual environment: ok"
