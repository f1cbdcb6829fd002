"""The Python module on small inputs: round trips, errors and their levels,
files written whole or not at all, and the interpreter lock released."""
import array
import errno
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import tarvik


def with_unknown_segment(jpeg):
    """The JPEG with an unknown marker segment (FF F7) before its scan: a warning."""
    sos = jpeg.index(b"\xff\xda")
    return jpeg[:sos] + b"\xff\xf7\x00\x04ab" + jpeg[sos:]


def test_round_trip_from_any_buffer(sample_jpeg):
    tvk = tarvik.compress(sample_jpeg)
    assert isinstance(tvk, bytes) and tvk[:2] == b"JS" and len(tvk) < len(sample_jpeg)
    assert tarvik.decompress(tvk) == sample_jpeg
    for kind in (bytearray, memoryview):
        assert tarvik.compress(kind(sample_jpeg)) == tvk
        assert tarvik.decompress(kind(tvk)) == sample_jpeg
    assert tarvik.version_string == "Tarvik v2.5j"


def test_version_is_the_projects():
    cmake = (pathlib.Path(__file__).parents[2] / "CMakeLists.txt").read_text()
    match = re.search(r"project\(Tarvik VERSION ([0-9.]+)", cmake)
    assert match and tarvik.__version__ == match.group(1)


def test_contiguous_buffers_are_read_in_place_and_strided_ones_refused(sample_jpeg):
    tvk = tarvik.compress(sample_jpeg)
    # Contiguous of any item size: read as their bytes.
    words = array.array("I")
    words.frombytes(sample_jpeg + b"\0" * (-len(sample_jpeg) % 4))
    padded = bytes(words)
    assert tarvik.decompress(tarvik.compress(words, ignore_warnings=True), ignore_warnings=True) == padded
    assert tarvik.compress(memoryview(bytearray(sample_jpeg))[0:]) == tvk
    # A view of every other byte is not the JPEG's bytes: refused, never read as them.
    doubled = bytes(b for byte in sample_jpeg for b in (byte, 0))
    with pytest.raises(ValueError, match="C-contiguous"):
        tarvik.compress(memoryview(doubled)[::2])
    with pytest.raises(ValueError, match="C-contiguous"):
        tarvik.info(memoryview(doubled)[::2])


@pytest.mark.parametrize("threads", [0, 1, 3, 64])
def test_threads_and_check_by_keyword(sample_jpeg, threads):
    plain = tarvik.compress(sample_jpeg)
    tagged = tarvik.compress(sample_jpeg, threads=threads, check=True, verify=True)
    assert tagged != plain and tarvik.decompress(tagged) == sample_jpeg
    assert tarvik.decompress(tagged, verify=True) == tarvik.decompress(plain, verify=True) == sample_jpeg
    facts = tarvik.info(tagged)
    assert facts.has_check and facts.jpeg_size == len(sample_jpeg)
    assert tarvik.compress(sample_jpeg, threads=threads) == plain
    with pytest.raises(ValueError):
        tarvik.compress(sample_jpeg, threads=-1)
    # A damaged hash: restoring checks the tag.
    damaged = bytearray(tagged)
    damaged[12] ^= 1
    with pytest.raises(tarvik.Error):
        tarvik.decompress(bytes(damaged))


def test_info_from_the_first_bytes(sample_jpeg):
    assert tarvik.info(sample_jpeg) == tarvik.Info("JPEG", 48, 32, 3, False, False, 0)
    tvk = tarvik.compress(sample_jpeg)
    assert tarvik.info(tvk) == tarvik.Info("TVK", 48, 32, 3, False, False, 0)
    for data, code in [(b"GIF89a", tarvik.ERROR_FORMAT), (tvk[:6], tarvik.ERROR_CORRUPT),
                       (tvk[:2] + b"\x18" + tvk[3:], tarvik.ERROR_UNSUPPORTED)]:
        with pytest.raises(tarvik.Error) as caught:
            tarvik.info(data)
        assert caught.value.code == code and caught.value.message


class Trickle(io.RawIOBase):
    """A raw stream that gives at most 5 bytes a read and takes at most 3 a write."""

    def __init__(self, data=b""):
        self.data, self.pos, self.out = data, 0, bytearray()

    def readable(self):
        return True

    def writable(self):
        return True

    def read(self, n=-1):
        piece = self.data[self.pos:self.pos + min(n, 5)]
        self.pos += len(piece)
        return piece

    def write(self, b):
        self.out += bytes(b[:3])
        return min(len(b), 3)


def test_file_objects(sample_jpeg):
    tvk = tarvik.compress(sample_jpeg)
    out = io.BytesIO()
    tarvik.convert_stream(io.BytesIO(sample_jpeg), out)
    assert out.getvalue() == tvk
    trickle = Trickle(tvk)
    tarvik.convert_stream(trickle, trickle)
    assert bytes(trickle.out) == sample_jpeg
    # A failed conversion writes nothing; the stream's own exception comes out as it was.
    out = io.BytesIO()
    with pytest.raises(tarvik.Error):
        tarvik.convert_stream(io.BytesIO(b"not an image"), out)
    assert out.getvalue() == b""

    class Broken(io.RawIOBase):
        def read(self, n=-1):
            raise OSError(errno.EPIPE, "the pipe broke")

    with pytest.raises(OSError) as caught:
        tarvik.convert_stream(Broken(), io.BytesIO())
    assert caught.value.errno == errno.EPIPE


def test_package_is_typed():
    folder = pathlib.Path(tarvik.__file__).parent
    assert (folder / "py.typed").is_file() and (folder / "_tarvik.pyi").is_file()
    for name in tarvik.__all__:
        item = getattr(tarvik, name)
        if callable(item) and not isinstance(item, type):
            assert item.__doc__ and item.__annotations__, name


def test_discarded_metadata_does_not_come_back(sample_jpeg):
    slim = tarvik.compress(sample_jpeg, discard_metadata=True)
    restored = tarvik.decompress(slim)
    assert restored[:2] == b"\xff\xd8"
    assert b"JFIF" in sample_jpeg and b"JFIF" not in restored


@pytest.mark.parametrize(
    "name, call, level, message",
    [
        ("not a JPEG", lambda j: tarvik.compress(b"GIF89a...."), 2, "filetype of input stream is unknown"),
        ("empty", lambda j: tarvik.decompress(b""), 2, "filetype of input stream is unknown"),
        ("TVK to compress", lambda j: tarvik.compress(tarvik.compress(j)), 2, "not a JPEG stream"),
        ("JPEG to decompress", lambda j: tarvik.decompress(j), 2, "not a TVK stream"),
        ("truncated JPEG", lambda j: tarvik.compress(j[: len(j) // 2]), 2, "unexpected end of data"),
        ("truncated TVK", lambda j: tarvik.decompress(tarvik.compress(j)[:40]), 2, None),
        ("unknown marker", lambda j: tarvik.compress(with_unknown_segment(j)), 1, "unknown marker found: FF F7"),
    ],
)
def test_failures_carry_message_and_level(sample_jpeg, name, call, level, message):
    with pytest.raises(tarvik.Error) as caught:
        call(sample_jpeg)
    e = caught.value
    assert isinstance(e, Exception)
    assert e.level == level, name
    assert (e.code > 0) == (level == tarvik.WARNING), name
    assert e.message and str(e) == e.message
    if message:
        assert message in e.message, name


def test_warnings_pass_when_ignored(sample_jpeg):
    odd = with_unknown_segment(sample_jpeg)
    tvk = tarvik.compress(odd, ignore_warnings=True)
    with pytest.raises(tarvik.Error) as caught:
        tarvik.decompress(tvk)
    assert caught.value.level == tarvik.WARNING
    assert tarvik.decompress(tvk, ignore_warnings=True) == odd


def test_arguments_are_checked(sample_jpeg):
    with pytest.raises(TypeError):
        tarvik.compress("a string is not bytes")
    with pytest.raises(TypeError):
        tarvik.compress(sample_jpeg, True)  # options are keyword-only


def test_convert_file_writes_whole_output_or_nothing(tmp_path, sample_jpeg):
    src = tmp_path / "in.jpg"
    src.write_bytes(sample_jpeg)
    tvk = tmp_path / "in.tvk"
    back = tmp_path / "back.jpg"
    tarvik.convert_file(src, tvk, verify=True)
    tarvik.convert_file(str(tvk), os.fsencode(back))
    assert back.read_bytes() == sample_jpeg
    assert tvk.read_bytes() == tarvik.compress(sample_jpeg)

    keep = tmp_path / "keep.tvk"
    keep.write_bytes(b"old contents")
    bad = tmp_path / "bad.jpg"
    bad.write_bytes(sample_jpeg[: len(sample_jpeg) // 2])
    failures = [
        (bad, keep, {}, "unexpected end of data"),
        (keep, keep, {}, "filetype of input stream is unknown"),
        (src, keep, {"discard_metadata": True, "verify": True}, "Verify failed"),
        (tmp_path / "missing.jpg", keep, {}, "error opening input stream"),
    ]
    for from_, to, options, message in failures:
        with pytest.raises(tarvik.Error) as caught:
            tarvik.convert_file(from_, to, **options)
        assert message in caught.value.message
        assert keep.read_bytes() == b"old contents"
    with pytest.raises(tarvik.Error):
        tarvik.convert_file(src, tmp_path / "no" / "folder" / "out.tvk")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["back.jpg", "bad.jpg", "in.jpg", "in.tvk", "keep.tvk"]


@pytest.mark.skipif(sys.platform != "linux", reason="needs sparse files and address-space limits")
def test_huge_file_with_a_broken_header_is_refused_at_its_first_bad_marker(tmp_path):
    # 1 GiB (sparse): an APP0 marker and then zeros. Reading it whole would
    # take a gigabyte; under a limit of 256 MB the refusal must still be the
    # reader's, with and without the verified (read whole first) road.
    huge = tmp_path / "huge.jpg"
    with open(huge, "wb") as f:
        f.write(b"\xff\xd8\xff\xe0")
        f.truncate(1 << 30)
    script = textwrap.dedent(
        f"""
        import resource, tarvik
        resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
        for verify in (False, True):
            try:
                tarvik.convert_file({str(huge)!r}, {str(tmp_path / "out.tvk")!r}, verify=verify)
                print("converted")
            except tarvik.Error as e:
                print(e.message)
        """
    )
    run = subprocess.run([sys.executable, "-c", script], env=dict(os.environ), capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["unexpected end of data encountered"] * 2
    assert not (tmp_path / "out.tvk").exists()


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_conversion_releases_the_interpreter_lock(tmp_path, sample_jpeg):
    # convert_file reads a named pipe that this interpreter's main thread
    # feeds while the conversion runs in another thread: with the lock held
    # during the conversion the main thread could never write, and the
    # child would hang until the timeout below.
    fifo = tmp_path / "pipe.jpg"
    os.mkfifo(fifo)
    (tmp_path / "sample.jpg").write_bytes(sample_jpeg)
    script = textwrap.dedent(
        f"""
        import pathlib, threading, tarvik
        folder = pathlib.Path({str(tmp_path)!r})
        errors = []
        def convert():
            try:
                tarvik.convert_file(folder / "pipe.jpg", folder / "out.tvk")
            except Exception as e:
                errors.append(e)
        t = threading.Thread(target=convert)
        t.start()
        with open(folder / "pipe.jpg", "wb") as pipe:
            pipe.write((folder / "sample.jpg").read_bytes())
        t.join()
        assert not errors, errors
        print("converted")
        """
    )
    env = dict(os.environ)
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "out.tvk").read_bytes() == tarvik.compress(sample_jpeg)


@pytest.mark.skipif(shutil.which("cjpeg") is None, reason="needs cjpeg for a large photo")
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs address-space limits")
def test_memory_that_runs_out_raises_a_memory_error(tmp_path):
    # A 17 MB progressive photo converted with verify=True under address-space
    # limits from too little to enough: each run succeeds or raises
    # tarvik.OutOfMemoryError (a MemoryError and a tarvik.Error with code
    # ERROR_MEMORY), never an I/O error or damage.
    w, h = 4800, 3200
    ppm = tmp_path / "noise.ppm"
    ppm.write_bytes(b"P6 %d %d 255\n" % (w, h) + os.urandom(w * h * 3))
    photo = tmp_path / "noise.jpg"
    with open(photo, "wb") as out:
        subprocess.run(["cjpeg", "-quality", "97", "-progressive", str(ppm)], stdout=out, check=True)
    ppm.unlink()
    script = textwrap.dedent(
        """
        import resource, sys, tarvik
        limit = int(sys.argv[1]) << 20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            tarvik.convert_file(sys.argv[2], sys.argv[3], verify=True)
            print("ok")
        except MemoryError as e:
            assert isinstance(e, tarvik.Error) and e.code == tarvik.ERROR_MEMORY, e
            assert e.message == "out of memory error", e.message
            print("memory")
        except tarvik.Error as e:
            print("wrong", e.code, e.message)
        """
    )
    seen = []
    for megabytes in (60, 100, 130, 160, 300):
        run = subprocess.run([sys.executable, "-c", script, str(megabytes), str(photo), str(tmp_path / "out.tvk")],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, (megabytes, run.stdout, run.stderr)
        outcome = run.stdout.strip()
        assert outcome in ("ok", "memory"), (megabytes, outcome)
        seen.append(outcome)
    assert "memory" in seen and "ok" in seen, seen
