"""A file's samples in the program: read (all of them, or a stretch) and
blocks (a long file a piece at a time), through the library's sample reader.

Samples come back as numpy arrays shaped [frames, channels] where numpy can
be imported (unless numpy=False is asked for), and otherwise as Samples: an
array.array of the samples interleaved frame by frame ("h" for int16, "f"
for float32), which knows its channels (.channels, .frames, .shape) and
which write() takes back as it is.
"""

from __future__ import annotations

import array
from ctypes import byref, c_uint64, c_void_p
from typing import Any, Dict, Iterator, List, Optional, Tuple

from . import _lib
from ._errors import error_name, last_reason, make_error, open_error, shown
from ._samples import PIECE
from ._source import Source, prepare

# The kinds of sample a read gives: the array's type code, a sample's bytes,
# and which of the reader's calls gives them.
_DTYPES = {"int16": ("h", 2, "MorvanteReaderRead"), "float32": ("f", 4, "MorvanteReaderReadFloat")}


class Samples(array.array):
    """Interleaved samples read without numpy: an array.array ("h" int16 or
    "f" float32) of frames * channels items, frame by frame (sample c of
    frame i at index i * channels + c). ``channels`` says how many a frame
    holds; ``frames`` and ``shape`` ((frames, channels), numpy's shape of
    the same samples) follow from it."""

    channels: int

    @property
    def frames(self) -> int:
        return len(self) // self.channels if self.channels else 0

    @property
    def shape(self) -> Tuple[int, int]:
        return (self.frames, self.channels)


def _dtype_name(dtype: Any) -> str:
    name = dtype if isinstance(dtype, str) else getattr(dtype, "name", None) or getattr(dtype, "__name__", None)
    if name not in _DTYPES:
        raise ValueError(f"dtype is 'int16' or 'float32', not {dtype!r}")
    return name


def _numpy(wanted: Optional[bool]) -> Any:
    """numpy, when the samples are to be its arrays: where it can be
    imported (wanted None), always (True: ImportError without it) or never."""
    if wanted is False:
        return None
    try:
        import numpy
    except ImportError:
        if wanted:
            raise
        return None
    return numpy


class _Reader:
    """An open MorvanteReader on a source, the source held while it lives."""

    def __init__(self, source: Source) -> None:
        self.lib = lib = _lib.load()
        self.source = src = prepare(source)
        self.name = src.name
        h = c_void_p()
        if src.memory is not None:
            r = lib.MorvanteReaderOpenMemory(src.memory.address, src.memory.size, byref(h))
        elif src.file is not None:
            r = lib.MorvanteReaderOpenIO(byref(src.file.io), None, byref(h))
        else:
            r = lib.MorvanteReaderOpen(src.path, byref(h))
        try:
            src.raise_kept()
        except BaseException:
            lib.MorvanteReaderClose(h)
            raise
        if r != _lib.ERR_NONE:
            raise open_error(r, self.name)
        self.h = h
        info = _lib.record(_lib.ReaderInfo)
        lib.MorvanteReaderGetInfo(h, byref(info))
        self.channels = info.nChannels
        self.rate = info.nSamplesPerSec
        self.frames = info.qwFrames
        self.stream = bool(info.fStream)

    def close(self) -> None:
        h, self.h = getattr(self, "h", None), None
        if h:
            self.lib.MorvanteReaderClose(h)
            self.source.finish()

    def __del__(self) -> None:
        self.close()

    def _failed(self, r: int) -> BaseException:
        reason = last_reason()
        if r == _lib.ERR_BADPARAM:
            return ValueError(reason or error_name(r))
        message = shown(self.name) + " " + error_name(r) + (": " + reason if reason else "")
        return make_error(r, reason, self.name, message)

    def seek(self, frame: int) -> None:
        if frame < 0:
            raise ValueError(f"start is a frame, 0 or more, not {frame}")
        if frame > self.frames:
            raise ValueError(f"start {frame} is past the end: {shown(self.name)} holds {self.frames} frames")
        r = self.lib.MorvanteReaderSeek(self.h, frame)
        self.source.raise_kept()
        if r != _lib.ERR_NONE:
            raise self._failed(r)

    def tell(self) -> int:
        pos = c_uint64()
        self.lib.MorvanteReaderTell(self.h, byref(pos))
        return pos.value

    def damage(self) -> Optional[Dict[str, int]]:
        from ._files import _damage_dict

        d = _lib.record(_lib.Damage)
        self.lib.MorvanteReaderGetDamage(self.h, byref(d))
        return _damage_dict(d)

    def _into(self, call: Any, address: int, frames: int, frame_bytes: int) -> int:
        """Read up to frames frames into memory at address, a piece a call
        (each lets go of the interpreter lock); the frames read."""
        done = 0
        while done < frames:
            n = min(PIECE, frames - done)
            got = call(self.h, address + done * frame_bytes, n)
            self.source.raise_kept()
            if got < 0:
                raise self._failed(-got)
            done += got
            if got < n:
                break
        return done

    def read(self, count: Optional[int], dtype: str, np: Any) -> Any:
        """Up to count frames from the position (None: to the end)."""
        if self.h is None:
            raise ValueError("the reader is closed")
        code, size, fn = _DTYPES[dtype]
        call = getattr(self.lib, fn)
        ch = self.channels
        kind = None if np is None else np.int16 if dtype == "int16" else np.float32
        left = max(0, self.frames - self.tell())
        want = left if count is None else count
        if not self.stream:
            want = min(want, left)
        if np is not None and not self.stream:
            out = np.empty((want, ch), dtype=kind)
            got = self._into(call, out.ctypes.data, want, size * ch)
            return out if got == want else out[:got].copy()
        # Piece by piece: a stream's length is a promise until its end, and
        # an array grows without a second copy of the whole.
        piece = array.array(code, [0]) * (min(want, PIECE) * ch)
        address = piece.buffer_info()[0]
        pieces: List[Any] = []
        result = Samples(code)
        result.channels = ch
        done = 0
        while done < want:
            n = min(PIECE, want - done)
            got = self._into(call, address, n, size * ch)
            if np is not None:
                pieces.append(np.frombuffer(piece, dtype=kind, count=got * ch).copy())
            else:
                result.extend(piece if got * ch == len(piece) else piece[: got * ch])
            done += got
            if got < n:
                break
        if np is not None:
            flat = np.concatenate(pieces) if pieces else np.empty(0, dtype=kind)
            return flat.reshape(-1, ch)
        return result


def read(
    source: Source,
    dtype: Any = "int16",
    start: int = 0,
    frames: Optional[int] = None,
    *,
    numpy: Optional[bool] = None,
) -> Tuple[Any, int]:
    """A WAVE file's samples and its rate: ``(samples, rate)``.

    ``source`` is a path, the bytes of a whole file (read where they lie:
    they must not change meanwhile), or a binary file object: a seekable one
    is the bytes from where it stands to its end and is left at its end; one
    that is not seekable (a pipe, a socket's file) is read once, front to
    back, as a stream, and then what follows the sample data (an INFO list,
    a "fact" chunk placed after it) is not seen.

    ``samples`` is a numpy array shaped [frames, channels] where numpy can
    be imported (``numpy`` True insists on it, False never uses it), and
    otherwise a Samples: an array.array of the samples interleaved frame by
    frame, with ``.channels`` and ``.shape``. ``dtype`` "int16" gives 16-bit
    samples (8-bit ones scaled up, 24-bit, 32-bit and float ones reduced as
    encode() reduces them: its input exactly); "float32" gives floats, 1.0
    full scale (integer samples divided by their full scale, float ones as
    stored). ADPCM is decoded as read, the samples decode() writes, up to
    the frame count of its "fact" chunk; a block that cannot be decoded
    reads as silence. Mu-law and A-law are expanded to 16 bits, IMA ADPCM
    decoded up to its "fact" count, as sox and libsndfile decode them.

    ``start`` is the first frame (exact for ADPCM too; for a stream, the
    frames before it are read and passed over) and ``frames`` the most to
    read (None: to the end); fewer come back at the end. A file cut off
    reads what it holds. Raises morvante.Error when the source cannot be
    opened or read, ValueError for a start past the end, and what a file
    object raised while it was read. The interpreter lock is released while
    the library reads, so threads read side by side.
    """
    name = _dtype_name(dtype)
    if frames is not None and frames < 0:
        raise ValueError(f"frames is 0 or more, or None, not {frames}")
    np = _numpy(numpy)
    r = _Reader(source)
    try:
        if start:
            r.seek(start)
        return r.read(frames, name, np), r.rate
    finally:
        r.close()


class Blocks(Iterator[Any]):
    """The samples of a file a piece at a time: what blocks() returns.

    Iterating gives arrays of ``frames`` frames each (the last may be
    shorter), of the kind read() gives. The source is opened at once (so
    that an error is raised by blocks() itself) and closed at the end, by
    close() or by leaving a ``with`` block. ``rate``, ``channels`` and
    ``frames`` (all the file's frames; for a stream what its header
    promises) are known from the start; ``damage`` tells the ADPCM blocks
    that could not be decoded among those read so far (None when none).
    One Blocks is used by one thread at a time.
    """

    def __init__(self, source: Source, frames: int, dtype: Any, start: int, numpy: Optional[bool]) -> None:
        self._reader: Optional[_Reader] = None
        self._damage: Optional[Dict[str, int]] = None
        self._step = frames
        self._dtype = _dtype_name(dtype)
        if not isinstance(frames, int) or frames < 1:
            raise ValueError(f"frames is 1 or more, not {frames!r}")
        self._np = _numpy(numpy)
        reader = _Reader(source)
        try:
            if start:
                reader.seek(start)
        except BaseException:
            reader.close()
            raise
        self._reader = reader
        self.rate: int = reader.rate
        self.channels: int = reader.channels
        self.frames: int = reader.frames

    def __iter__(self) -> "Blocks":
        return self

    def __next__(self) -> Any:
        r = self._reader
        if r is None:
            raise StopIteration
        try:
            piece = r.read(self._step, self._dtype, self._np)
        except BaseException:
            self.close()
            raise
        if len(piece) == 0:
            self.close()
            raise StopIteration
        return piece

    @property
    def damage(self) -> Optional[Dict[str, int]]:
        if self._reader is not None:
            self._damage = self._reader.damage()
        return self._damage

    def close(self) -> None:
        r, self._reader = self._reader, None
        if r is not None:
            self._damage = r.damage()
            r.close()

    def __enter__(self) -> "Blocks":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def blocks(
    source: Source,
    frames: int,
    dtype: Any = "int16",
    start: int = 0,
    *,
    numpy: Optional[bool] = None,
) -> Blocks:
    """A long file's samples a piece of ``frames`` frames at a time, from
    frame ``start``: an iterator of arrays as read() gives them (the last
    may be shorter), which also knows ``rate`` and ``channels``.

        with morvante.blocks("long.wav", 65536) as pieces:
            for piece in pieces:
                ...

    The sources, ``dtype`` and ``numpy`` are read()'s; joined, the pieces
    are what read() gives from ``start``. The file stays open until the
    last piece has been taken, or close() (or the end of the ``with``
    block); a file object must not be used meanwhile.
    """
    return Blocks(source, frames, dtype, start, numpy)
