"""The Pillow plugin for TVK files (see tarvik.register_pillow)."""
from __future__ import annotations

import io

from PIL import Image, JpegImagePlugin

from . import _tarvik

FORMAT = "TVK"


def _accept(prefix: bytes) -> bool:
    # "JS", then the version byte (25) or a settings block (0x00).
    return prefix[:2] == b"JS" and len(prefix) > 2 and prefix[2] in (0x19, 0x00)


class TvkImageFile(JpegImagePlugin.JpegImageFile):
    """A TVK file, restored in memory and read as the JPEG it holds."""

    format = FORMAT
    format_description = "Tarvik TVK (losslessly recompressed JPEG)"

    def _open(self):
        original = self.fp
        jpeg = _tarvik.decompress(original.read())
        if self._exclusive_fp:  # opened by Pillow from a name: done with it
            original.close()
        self.fp = io.BytesIO(jpeg)
        self._exclusive_fp = True
        super()._open()


def register() -> None:
    if FORMAT in Image.OPEN:
        return
    Image.register_open(FORMAT, TvkImageFile, _accept)
    Image.register_extension(FORMAT, ".tvk")
    Image.register_mime(FORMAT, "image/x-tvk")
