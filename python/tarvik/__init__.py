"""Lossless JPEG recompression into TVK streams (first bytes "JS") and back.

A JPEG file becomes a TVK file about a fifth smaller, and restoring gives
the identical JPEG file, byte for byte::

    import tarvik
    tvk = tarvik.compress(jpeg_bytes)
    assert tarvik.decompress(tvk) == jpeg_bytes

The conversions take any C-contiguous bytes-like object (bytes, bytearray,
mmap, a contiguous memoryview or array) and read it in place, without a copy;
a strided or Fortran-ordered buffer is refused with ValueError (copy it with
bytes(view) first). They release the interpreter lock, so threads convert in
parallel. Failures raise tarvik.Error; memory that runs out raises
tarvik.OutOfMemoryError, which is a tarvik.Error and a MemoryError.

Options, as keywords: threads (for one compression; the output does not
depend on it), check (write the integrity tag, a hash of the JPEG that
restoring checks), ignore_warnings (convert unusual input that would
otherwise stop with a warning), discard_metadata (drop EXIF, comments and
the other segments not needed for the image; restoring then gives another
file) and verify (restore the result in memory and compare before returning
it).

tarvik.info(data) tells a file's kind, size and coding from its first
bytes; tarvik.register_pillow() lets Pillow open TVK files.
"""
from __future__ import annotations

import os
from typing import IO, NamedTuple, Union

from ._tarvik import (  # noqa: F401  (the result codes, for Error.code)
    CODE_WARNING,
    ERROR,
    ERROR_ARGUMENT,
    ERROR_CORRUPT,
    ERROR_FORMAT,
    ERROR_IO,
    ERROR_MEMORY,
    ERROR_UNSUPPORTED,
    ERROR_VERIFY,
    ERROR_WRONG_KIND,
    WARNING,
    Error,
    OutOfMemoryError,
    __version__,
    version_string,
)
from . import _tarvik

__all__ = [
    "Error", "OutOfMemoryError", "Info", "compress", "decompress", "convert_file", "convert_stream", "info",
    "register_pillow", "__version__", "version_string", "WARNING", "ERROR",
]

Buffer = Union[bytes, bytearray, memoryview]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Info(NamedTuple):
    """What tarvik.info() reads from a file's first bytes."""

    kind: str          #: "JPEG" or "TVK"
    width: int         #: in pixels
    height: int
    components: int    #: 1 grey, 3 colour, 4 CMYK or YCCK
    progressive: bool  #: progressive (else sequential) coding
    has_check: bool    #: a TVK file that carries the integrity tag
    jpeg_size: int     #: the restored JPEG's size where the tag records it, else 0


def compress(data: Buffer, *, threads: int = 1, check: bool = False, ignore_warnings: bool = False,
             discard_metadata: bool = False, verify: bool = False) -> bytes:
    """Compresses a JPEG stream into a TVK stream and returns it.

    threads: 1 the calling thread alone, 2 to 64 that many, 0 one per
    processor. check: write the integrity tag (a file that converted with a
    warning, or without its metadata, is written without it). Raises
    tarvik.Error when the data is not a JPEG stream, is damaged or
    unsupported, or (without ignore_warnings) raises a warning.
    """
    return _tarvik.compress(data, threads=threads, check=check, ignore_warnings=ignore_warnings,
                            discard_metadata=discard_metadata, verify=verify)


def decompress(data: Buffer, *, ignore_warnings: bool = False, verify: bool = False) -> bytes:
    """Restores the JPEG stream, byte for byte, from a TVK stream.

    A file with the integrity tag is checked against it. Raises tarvik.Error
    on failure.
    """
    return _tarvik.decompress(data, ignore_warnings=ignore_warnings, verify=verify)


def convert_file(src: PathLike, dst: PathLike, *, threads: int = 1, check: bool = False,
                 ignore_warnings: bool = False, discard_metadata: bool = False, verify: bool = False) -> None:
    """Converts the file src into dst, the direction chosen by src's first bytes.

    dst receives the whole output (written beside it, then renamed) or is
    left as it was. Raises tarvik.Error on failure (with errno set for a
    file that could not be opened, read or written).
    """
    _tarvik.convert_file(src, dst, threads=threads, check=check, ignore_warnings=ignore_warnings,
                         discard_metadata=discard_metadata, verify=verify)


def convert_stream(src: IO[bytes], dst: IO[bytes], *, threads: int = 1, check: bool = False, ignore_warnings: bool = False,
                   discard_metadata: bool = False, verify: bool = False) -> None:
    """Converts what the binary file object src gives into dst, either way.

    src needs read(n), dst write(b) (sockets' makefile("rb"/"wb"), pipes,
    io.BytesIO, open files...). The direction comes from the first bytes. The
    codec needs the whole image first: src is read to its end, converted,
    and only then written to dst, so a failed conversion writes nothing.
    An exception raised by read or write comes out as it was.
    """
    _tarvik.convert_stream(src, dst, threads=threads, check=check, ignore_warnings=ignore_warnings,
                           discard_metadata=discard_metadata, verify=verify)


def info(data: Buffer) -> Info:
    """The kind, size in pixels, components and coding of a JPEG or TVK file.

    data is the file's first bytes or all of it: a JPEG's segments before
    its image, a TVK file's compressed header (64 KiB hold both for all but
    files with much metadata). A TVK file is not restored for it. Raises
    tarvik.Error when the data is of neither kind, damaged, or ends too early.
    """
    return Info(*_tarvik.info(data))


def register_pillow() -> None:
    """Registers the TVK plugin with Pillow: Image.open() then opens TVK files.

    The file is restored in memory and decoded by Pillow's JPEG plugin, so it
    gives the JPEG's pixels, mode, size, EXIF and ICC profile, and draft()
    works as for the JPEG. Recognised by its first bytes and the suffix
    ".tvk". Calling it again does nothing more.
    """
    from . import _pillow

    _pillow.register()
