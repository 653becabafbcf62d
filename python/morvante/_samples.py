"""Samples the program holds: a WAVE file written from them (write).

Samples are numpy arrays where numpy is installed (int16 or float32/64,
shaped [frames, channels] or one-dimensional), and otherwise array.array
("h" or "f"/"d"), bytes-like objects of 16-bit little-endian samples, or
lists of numbers; channels are interleaved in the flat forms. numpy is never
imported here unless the caller handed over one of its arrays.

Reading samples (read, blocks) is _reader.py; what it gives without numpy
(Samples) carries its channels, so write() takes it back as it is.
"""

from __future__ import annotations

import array
import ctypes
import os
import sys
from ctypes import byref, c_uint64, c_void_p
from typing import Any, Mapping, Optional, Union

from . import _lib
from ._errors import error_name, last_reason, make_error, shown
from ._source import fs_path

# Frames handed to the library in one call: each call lets go of the
# interpreter lock, and a piece's count fits the call's 32 bits.
PIECE = 1 << 16


class _Frames:
    """Interleaved frames in memory the library can read: their address, how
    many, of how many channels, and whether they are floats."""

    def __init__(self, address: int, frames: int, channels: int, floats: bool, keep: Any) -> None:
        self.address, self.frames, self.channels, self.floats = address, frames, channels, floats
        self.keep = keep  # what holds the memory while it is read

    @property
    def frame_bytes(self) -> int:
        return 4 * self.channels if self.floats else 2 * self.channels


def _counted(total: int, channels: int) -> int:
    if channels < 1:
        raise ValueError("channels must be 1 or more")
    if total % channels:
        raise ValueError(f"{total} samples do not make whole frames of {channels} channels")
    return total // channels


def _from_numpy(a: Any, channels: Optional[int]) -> _Frames:
    np = sys.modules["numpy"]
    if a.ndim == 2:
        if channels is not None and channels != a.shape[1]:
            raise ValueError(f"the array holds {a.shape[1]} channels, not {channels}")
        channels = a.shape[1]
    elif a.ndim != 1:
        raise ValueError("samples are shaped [frames, channels], or flat")
    channels = channels or 1
    if a.dtype == np.int16:
        a = np.ascontiguousarray(a, dtype="<i2")
        floats = False
    elif a.dtype in (np.float32, np.float64):
        a = np.ascontiguousarray(a, dtype="<f4")
        floats = True
    else:
        raise TypeError(f"samples are int16 or float, not {a.dtype}")
    return _Frames(a.ctypes.data, _counted(a.size, channels), channels, floats, a)


def frames_of(samples: Any, channels: Optional[int] = None) -> _Frames:
    """The caller's samples as interleaved frames for the library."""
    if type(samples).__module__ == "numpy" and hasattr(samples, "dtype"):
        return _from_numpy(samples, channels)
    # What read() gives without numpy knows its channels.
    channels = channels or getattr(samples, "channels", None) or 1
    if isinstance(samples, array.array):
        if samples.typecode == "d":
            samples = array.array("f", samples)
        if samples.typecode not in ("h", "f"):
            raise TypeError(f"an array of samples has type 'h' or 'f', not {samples.typecode!r}")
        if samples.itemsize != (2 if samples.typecode == "h" else 4):
            raise TypeError("this platform's array items are not 16-bit and 32-bit")
        address, count = samples.buffer_info()
        return _Frames(address, _counted(count, channels), channels, samples.typecode == "f", samples)
    if isinstance(samples, (bytes, bytearray, memoryview)):
        view = memoryview(samples)
        floats = view.format == "f"
        if view.format not in ("B", "b", "c", "h", "f"):
            raise TypeError(f"a buffer of samples holds bytes, 'h' or 'f' items, not {view.format!r}")
        raw = bytes(view.cast("B"))
        size = 4 if floats else 2
        if len(raw) % size:
            raise ValueError(f"{len(raw)} bytes are not whole {8 * size}-bit samples")
        holder = ctypes.create_string_buffer(raw, len(raw)) if raw else ctypes.create_string_buffer(1)
        return _Frames(ctypes.addressof(holder), _counted(len(raw) // size, channels), channels, floats, holder)
    if isinstance(samples, (list, tuple)):
        floats = any(isinstance(x, float) for x in samples)
        try:
            arr = array.array("f" if floats else "h", samples)
        except OverflowError as e:
            raise ValueError(f"a 16-bit sample is -32768 to 32767: {e}") from e
        return frames_of(arr, channels)
    raise TypeError(f"samples cannot be {type(samples).__name__}")


class _FileSink:
    """A binary file object written through the writer's callbacks, at the
    offsets the writer asks for, from where it stood."""

    def __init__(self, f: Any) -> None:
        self.f, self.base, self.raised = f, f.tell(), None
        self.io = _lib.record(_lib.IO)
        self.io.pfnWriteAt = _lib.WRITEATPROC(self._write_at)

    def _write_at(self, _user: Optional[int], offset: int, buffer: Optional[int], cb: int) -> int:
        if self.raised is not None:
            return -1
        try:
            self.f.seek(self.base + offset)
            self.f.write(ctypes.string_at(buffer, cb))
            return cb
        except BaseException as e:  # noqa: B036 - raised again once the writer is done
            self.raised = e
            return -1


Destination = Union[str, "os.PathLike[str]", Any]


def _refused(r: int, name: Optional[str]) -> BaseException:
    reason = last_reason()
    if r == _lib.ERR_BADPARAM:
        return ValueError(reason or error_name(r))
    message = shown(name) + " " + error_name(r) + (": " + reason if reason else "")
    return make_error(r, reason, name, message)


def write(
    dest: Destination,
    samples: Any,
    rate: int,
    format: str = "adpcm",
    quality: str = "good",
    info: Optional[Mapping[str, str]] = None,
    *,
    channels: Optional[int] = None,
    frames_per_block: Optional[int] = None,
    full_last_block: bool = True,
    replace: bool = True,
) -> None:
    """Write a WAVE file of ``samples`` at ``rate`` frames per second.

    ``dest`` is a path or a binary file object (io.BytesIO, an open file;
    written from where it stands, through seeks when it is seekable, else in
    one piece at the end). ``samples``: a numpy array shaped [frames,
    channels] or flat, of int16 or float (1.0 is full scale: clipped and
    rounded as the conversions reduce float samples); without numpy an
    array.array ("h", "f"), bytes of 16-bit little-endian samples or a list;
    ``channels`` (1 or 2) says how the flat forms interleave (a Samples
    that read() gave says it itself). ``format`` is
    "adpcm", "pcm16" or "pcm8"; ``quality`` and ``frames_per_block`` and
    ``full_last_block`` are encode()'s, and the ADPCM bytes are those
    encode() writes for a 16-bit PCM file of the same samples. ``info`` holds
    INFO items of the table ({"INAM": "Title"}). A path is written through a
    temporary file that takes its place only when complete; ``replace``
    False refuses an existing one (Error 44). The interpreter lock is
    released while the samples are encoded.
    """
    if format not in _lib.ENCODINGS:
        raise ValueError(f"format must be one of {', '.join(_lib.ENCODINGS)}, not {format!r}")
    if quality not in _lib.QUALITIES:
        raise ValueError(f"quality must be one of {', '.join(_lib.QUALITIES)}, not {quality!r}")
    lib = _lib.load()
    frames = frames_of(samples, channels)
    fmt = _lib.record(_lib.WriteFormat)
    lib.MorvanteWriteFormatInit(byref(fmt))
    fmt.nSamplesPerSec = rate
    fmt.nChannels = frames.channels
    fmt.iEncoding = _lib.ENCODINGS[format]
    fmt.iQuality = _lib.QUALITIES[quality]
    fmt.dwFramesPerBlock = frames_per_block or 0
    fmt.fFullLastBlock = int(full_last_block)
    fmt.fNoReplace = int(not replace)

    h = c_void_p()
    sink: Optional[_FileSink] = None
    in_memory = False
    name: Optional[str] = None
    if isinstance(dest, (str, os.PathLike)):
        path, name = fs_path(dest)
        r = lib.MorvanteWriterOpen(path, byref(fmt), byref(h))
    elif hasattr(dest, "write"):
        if getattr(dest, "seekable", lambda: False)():
            sink = _FileSink(dest)
            r = lib.MorvanteWriterOpenIO(byref(sink.io), None, byref(fmt), byref(h))
        else:
            in_memory = True
            r = lib.MorvanteWriterOpenMemory(byref(fmt), byref(h))
    else:
        raise TypeError("dest is a path or a binary file object")
    if r != _lib.ERR_NONE:
        raise _refused(r, name)
    try:
        for item_id, text in (info or {}).items():
            raw = text.encode("utf-8", "surrogateescape") if text else b""
            if b"\0" in raw:
                raise ValueError(f"{item_id}: a text may not hold a zero byte")
            r = lib.MorvanteWriterSetInfo(h, item_id.encode("ascii", "replace"), raw)
            if r == _lib.ERR_BADPARAM:
                raise ValueError(f"{item_id!r} is not an id of the INFO table (such as INAM)")
            if r != _lib.ERR_NONE:
                raise _refused(r, name)
        call = lib.MorvanteWriterWriteFloat if frames.floats else lib.MorvanteWriterWrite
        done = 0
        while done < frames.frames:
            n = min(PIECE, frames.frames - done)
            got = call(h, frames.address + done * frames.frame_bytes, n)
            if sink is not None and sink.raised is not None:
                raise sink.raised
            if got < 0:
                raise _refused(-got, name)
            done += n
    except BaseException:
        lib.MorvanteWriterAbort(h)
        raise
    out, size = c_void_p(), c_uint64()
    r = lib.MorvanteWriterClose(h, byref(out) if in_memory else None, byref(size) if in_memory else None)
    if sink is not None and sink.raised is not None:
        raise sink.raised
    if r != _lib.ERR_NONE:
        raise _refused(r, name)
    if in_memory:
        try:
            data = ctypes.string_at(out, size.value)
        finally:
            lib.MorvanteFree(out)
        dest.write(data)

