# The compiled part of tarvik (python/_tarvik.cpp); use the package's functions.
from typing import IO, Any, Tuple, Union

Buffer = Union[bytes, bytearray, memoryview]

__version__: str
version_string: str
WARNING: int
ERROR: int
CODE_WARNING: int
ERROR_ARGUMENT: int
ERROR_MEMORY: int
ERROR_IO: int
ERROR_FORMAT: int
ERROR_WRONG_KIND: int
ERROR_UNSUPPORTED: int
ERROR_CORRUPT: int
ERROR_VERIFY: int

class Error(Exception):
    message: str
    level: int
    code: int
    code_text: str
    errno: int

class OutOfMemoryError(Error, MemoryError): ...

def compress(data: Buffer, *, threads: int = ..., check: bool = ..., ignore_warnings: bool = ...,
             discard_metadata: bool = ..., verify: bool = ...) -> bytes: ...
def decompress(data: Buffer, *, ignore_warnings: bool = ..., verify: bool = ...) -> bytes: ...
def convert_file(src: Any, dst: Any, *, threads: int = ..., check: bool = ..., ignore_warnings: bool = ...,
                 discard_metadata: bool = ..., verify: bool = ...) -> None: ...
def convert_stream(src: IO[bytes], dst: IO[bytes], *, threads: int = ..., check: bool = ..., ignore_warnings: bool = ...,
                   discard_metadata: bool = ..., verify: bool = ...) -> None: ...
def info(data: Buffer) -> Tuple[str, int, int, int, bool, bool, int]: ...
