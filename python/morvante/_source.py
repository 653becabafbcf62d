"""The kinds of source a call takes: a path, the bytes of a whole file, or a
binary file object, made ready for the library's three ways of opening a
file (a path, memory, the host's own I/O).

Bytes are handed to the library where they lie (not copied) and held for as
long as the handle that reads them. A file object is read through the
library's I/O callbacks: at offsets when it is seekable, once front to back
(a stream) when it is not. A callback never lets an exception into the
library: it keeps it, answers -1, and the call that made the library read
raises it again (raise_kept).
"""

from __future__ import annotations

import ctypes
import io
import os
from typing import IO, Any, Optional, Tuple, Union

from . import _lib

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


class Memory:
    """Bytes the library may read where they lie: their address and size,
    and what keeps them there (bytes are immutable; a writable buffer is
    exported, so it cannot be resized while this lives; anything else is
    copied once)."""

    def __init__(self, data: Union[bytes, bytearray, memoryview]) -> None:
        if isinstance(data, bytes):
            # c_char_p points into the bytes object itself.
            self.keep: Any = ctypes.c_char_p(data)
            self.owner: Any = data
            self.address = ctypes.cast(self.keep, ctypes.c_void_p).value or 0
            self.size = len(data)
            return
        view = memoryview(data)
        if view.nbytes and not view.readonly and view.c_contiguous:
            flat = view.cast("B")
            self.keep = (ctypes.c_char * flat.nbytes).from_buffer(flat)
            self.owner = flat
            self.address = ctypes.addressof(self.keep)
            self.size = flat.nbytes
            return
        self.__init__(view.tobytes())


class FileReader:
    """A binary file object read through the library's I/O callbacks.

    Seekable: the file is the bytes from where the object stands to its end,
    read at the offsets the library asks for. Not seekable: a stream, read
    once (the offsets only grow; what lies between is read and passed over).
    The callbacks are referenced from here; keep this alive as long as the
    handle that was opened on it.
    """

    def __init__(self, f: Any) -> None:
        if isinstance(f, io.TextIOBase) or not isinstance(f.read(0), (bytes, bytearray)):
            raise TypeError("the file object must be opened in binary mode")
        self.f = f
        self.raised: Optional[BaseException] = None
        self.stream = not _seekable(f)
        self.io = _lib.record(_lib.IO)
        self.io.pfnReadAt = _lib.READATPROC(self._read_at)
        self.size: Optional[int] = None
        if self.stream:
            self.pos = 0
        else:
            self.base = f.tell()
            self.size = max(0, f.seek(0, io.SEEK_END) - self.base)
            f.seek(self.base)
            self.io.pfnSize = _lib.SIZEPROC(self._size)

    def _size(self, _user: Optional[int]) -> int:
        return self.size if self.size is not None else -1

    def _fill(self, buffer: int, cb: int) -> int:
        """Read up to cb bytes into the library's buffer: fewer only at the end."""
        view = memoryview((ctypes.c_char * cb).from_address(buffer)).cast("B")
        done = 0
        readinto = getattr(self.f, "readinto", None)
        while done < cb:
            if readinto is not None:
                n = readinto(view[done:])
            else:
                piece = self.f.read(cb - done)
                if piece is not None and not isinstance(piece, (bytes, bytearray)):
                    raise TypeError("the file object must be opened in binary mode")
                n = None if piece is None else len(piece)
                if n:
                    view[done : done + n] = piece
            if n is None:
                raise BlockingIOError("the file object has no bytes ready (non-blocking)")
            if n == 0:
                break
            done += n
        return done

    def _read_at(self, _user: Optional[int], offset: int, buffer: Optional[int], cb: int) -> int:
        if self.raised is not None:
            return -1
        try:
            if not cb:
                return 0
            assert buffer is not None
            if not self.stream:
                self.f.seek(self.base + offset)
                return self._fill(buffer, cb)
            if offset < self.pos:
                raise ValueError(f"a stream cannot go back from byte {self.pos} to byte {offset}")
            while self.pos < offset:
                skipped = self.f.read(min(1 << 16, offset - self.pos))
                if not skipped:
                    return 0
                self.pos += len(skipped)
            n = self._fill(buffer, cb)
            self.pos += n
            return n
        except BaseException as e:  # noqa: B036 - raised again once the library's call is over
            self.raised = e
            return -1

    def raise_kept(self) -> None:
        """Raise what a callback kept from the library, once."""
        e, self.raised = self.raised, None
        if e is not None:
            raise e

    def to_end(self) -> None:
        """Leave a seekable object at the end of its bytes, as having read them."""
        if not self.stream and self.size is not None:
            try:
                self.f.seek(self.base + self.size)
            except (OSError, ValueError):
                pass


def _seekable(f: Any) -> bool:
    try:
        return bool(f.seekable())
    except (AttributeError, OSError, ValueError):
        return False


class Opened:
    """A source made ready: exactly one of ``path`` (bytes, for the library),
    ``memory`` or ``file``; ``name`` is what an error shows (None but for
    paths)."""

    path: Optional[bytes] = None
    name: Optional[str] = None
    memory: Optional[Memory] = None
    file: Optional[FileReader] = None

    @property
    def size(self) -> Optional[int]:
        """The source's bytes, where known without reading them."""
        if self.memory is not None:
            return self.memory.size
        if self.file is not None:
            return self.file.size
        return None

    def raise_kept(self) -> None:
        if self.file is not None:
            self.file.raise_kept()

    def finish(self) -> None:
        if self.file is not None:
            self.file.to_end()


def prepare(source: Source, whole: bool = False) -> Opened:
    """The source made ready for an open. ``whole``: a file object that is
    not seekable is read here to its end and handed over as memory (for the
    calls that want all of a file, not only what a stream shows up to its
    sample data)."""
    o = Opened()
    if isinstance(source, (bytes, bytearray, memoryview)):
        o.memory = Memory(source)
    elif hasattr(source, "read"):
        if whole and not _seekable(source):
            data = source.read()  # type: ignore[union-attr]
            if not isinstance(data, (bytes, bytearray)):
                raise TypeError("the file object must be opened in binary mode")
            o.memory = Memory(bytes(data))
        else:
            o.file = FileReader(source)
    else:
        o.path, o.name = fs_path(source)  # type: ignore[arg-type]
    return o


def whole_bytes(source: Source) -> Tuple[Memory, Optional[str]]:
    """All of a source in memory (a path's file read in), and its name."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return Memory(source), None
    if hasattr(source, "read"):
        data = source.read()  # type: ignore[union-attr]
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("the file object must be opened in binary mode")
        return Memory(bytes(data)), None
    path, name = fs_path(source)  # type: ignore[arg-type]
    with open(path, "rb") as f:
        return Memory(f.read()), name
