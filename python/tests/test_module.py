"""The Python module on small inputs: round trips, errors and their levels,
files written whole or not at all, and the interpreter lock released."""
import os
import pathlib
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
