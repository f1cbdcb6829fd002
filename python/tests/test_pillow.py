"""The Pillow plugin over the corpus: after tarvik.register_pillow(), a TVK
file opens as the JPEG it holds, with the JPEG's pixels, size, mode, EXIF
and ICC profile, and draft() reduces it as it reduces the JPEG; one photo
of each sampling found, and a CMYK one."""
import io

import pytest

PIL = pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

import tarvik  # noqa: E402
from conftest import corpus_dir  # noqa: E402

MAX_SIZE = 1_500_000


def sampling_of(im):
    return tuple((h, v) for _, h, v, _ in im.layer)


def photos_by_sampling():
    """The first accepted corpus photo of each sampling and mode."""
    root = corpus_dir()
    chosen = {}
    if not root.is_dir():
        return []
    for path in sorted(root.rglob("*")):
        if not path.is_file() or "reject" in path.parts or path.stat().st_size > MAX_SIZE:
            continue
        try:
            with Image.open(path) as im:
                if im.format != "JPEG":
                    continue
                key = (im.mode, sampling_of(im))
        except Exception:
            continue
        chosen.setdefault(key, path)
    return sorted(chosen.items())


PHOTOS = photos_by_sampling()
pytestmark = pytest.mark.skipif(not PHOTOS, reason=f"no corpus at {corpus_dir()}")


def test_the_corpus_has_what_the_plugin_must_show():
    modes = {mode for (mode, _), _ in PHOTOS}
    samplings = {s for (_, s), _ in PHOTOS}
    assert "CMYK" in modes and "RGB" in modes
    assert len(samplings) >= 3


@pytest.mark.parametrize("key, path", PHOTOS, ids=[f"{m}-{s}" for (m, s), _ in PHOTOS])
def test_a_tvk_file_opens_as_its_jpeg(tmp_path, key, path):
    tarvik.register_pillow()
    jpeg = path.read_bytes()
    tvk_path = tmp_path / (path.name + ".tvk")
    try:
        tvk_path.write_bytes(tarvik.compress(jpeg, check=True))
    except tarvik.Error as e:
        pytest.skip(f"{path} does not convert: {e.message}")
    with Image.open(path) as want, Image.open(tvk_path) as got:
        assert got.format == "TVK" and got.get_format_mimetype() == "image/x-tvk"
        assert (got.size, got.mode) == (want.size, want.mode)
        assert sampling_of(got) == sampling_of(want)
        assert got.info.get("exif") == want.info.get("exif")
        assert got.info.get("icc_profile") == want.info.get("icc_profile")
        assert got.getexif() == want.getexif()
        assert got.tobytes() == want.tobytes(), path
    # draft(): the same reduced decoding as the JPEG's.
    with Image.open(path) as want, Image.open(tvk_path) as got:
        size = (max(1, want.size[0] // 4), max(1, want.size[1] // 4))
        want.draft(want.mode, size)
        got.draft(got.mode, size)
        assert got.size == want.size and got.tobytes() == want.tobytes()
    # From a file object, by its first bytes alone (no name, no suffix).
    with Image.open(io.BytesIO(tvk_path.read_bytes())) as got, Image.open(path) as want:
        assert got.format == "TVK" and got.tobytes() == want.tobytes()


def test_the_plugin_leaves_other_files_alone(tmp_path):
    tarvik.register_pillow()
    tarvik.register_pillow()  # twice is once
    assert Image.registered_extensions()[".tvk"] == "TVK"
    odd = tmp_path / "odd.tvk"
    odd.write_bytes(b"JS\x07not a tvk file")
    with pytest.raises(Exception):
        Image.open(odd)
