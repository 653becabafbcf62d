"""The kinds of source a call takes: a path, the bytes of a whole file, or a
binary file object.

The calls of today's C interface open files by path only, so bytes and file
objects are spooled into a private temporary file here, and nowhere else.
The sample reader of the C interface opens memory and callbacks directly;
once it is there, this is the one place that changes.
"""

from __future__ import annotations

import contextlib
import os
import tempfile
from typing import IO, Iterator, Optional, Tuple, Union

PathLike = Union[str, "os.PathLike[str]"]
Source = Union[PathLike, bytes, bytearray, memoryview, IO[bytes]]


def fs_path(path: PathLike) -> Tuple[bytes, str]:
    """A path as the library takes it (bytes) and as Python shows it (str).

    Names that are not in the file system's encoding go through unchanged:
    os.fsencode gives back the bytes that os.fsdecode turned into a str.
    """
    if isinstance(path, (bytes, bytearray, memoryview)):
        raise TypeError("a path is a str or os.PathLike; bytes are taken as a file's contents")
    p = os.fspath(path)
    if isinstance(p, bytes):
        return p, os.fsdecode(p)
    return os.fsencode(p), p


@contextlib.contextmanager
def opened(source: Source) -> Iterator[Tuple[bytes, Optional[str]]]:
    """The source as a path the library can open, for the length of the block,
    and the name to show for it (None for bytes and file objects)."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
    elif hasattr(source, "read"):
        data = source.read()  # type: ignore[union-attr]
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("the file object must be opened in binary mode")
    else:
        yield fs_path(source)[0], fs_path(source)[1]
        return
    fd, name = tempfile.mkstemp(prefix=".morvante-py-", suffix=".wav")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        yield os.fsencode(name), None
    finally:
        os.unlink(name)
