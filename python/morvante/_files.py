"""The calls on whole files: info, encode, decode, test, tags and play."""

from __future__ import annotations

import ctypes
import os
import stat
import tempfile
import threading
from ctypes import byref, c_int32, c_uint32, c_uint64, c_void_p
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Tuple, Union, overload

from . import _lib
from ._errors import Error, error_name, last_reason, make_error, open_error, shown
from ._source import Memory, Opened, PathLike, Source, fs_path, prepare, whole_bytes

Progress = Callable[[int, int], Any]
"""progress(done, total): the source bytes converted so far and their total."""


# --------------------------------------------------------------------------
# Texts from a file
# --------------------------------------------------------------------------


def _utf8_length(b: bytes, i: int) -> int:
    """The length of the UTF-8 sequence at b[i], or 0 when none starts there."""
    c = b[i]
    n = 1 if c < 0x80 else 2 if c & 0xE0 == 0xC0 else 3 if c & 0xF0 == 0xE0 else 4 if c & 0xF8 == 0xF0 else 0
    if n == 0 or i + n > len(b):
        return 0
    try:
        b[i : i + n].decode("utf-8")  # refuses overlong forms, surrogates, > U+10FFFF
    except UnicodeDecodeError:
        return 0
    return n


def put_text(d: Dict[str, Any], key: str, raw: bytes) -> None:
    """Set d[key] to raw as text, as `morvante info --json` writes it: each
    byte that starts no UTF-8 sequence becomes U+FFFD, and then key_hex holds
    the exact bytes in hexadecimal."""
    out: List[str] = []
    exact = True
    i = 0
    while i < len(raw):
        n = _utf8_length(raw, i)
        if n:
            out.append(raw[i : i + n].decode("utf-8"))
            i += n
        else:
            out.append("\ufffd")
            exact = False
            i += 1
    d[key] = "".join(out)
    if not exact:
        d[key + "_hex"] = raw.hex()


def _id_text(fcc: int) -> bytes:
    return bytes((fcc >> (8 * i)) & 0xFF for i in range(4))


def _fourcc(s: bytes) -> int:
    return s[0] | s[1] << 8 | s[2] << 16 | s[3] << 24


# --------------------------------------------------------------------------
# Handles
# --------------------------------------------------------------------------


class _Wave:
    """An open MorvanteWaveFile, closed when the block ends: on a path, on
    bytes in memory or on a file object (the source is held as long as the
    handle)."""

    def __init__(self, source: Opened, keep_unknown_info: bool = True) -> None:
        lib = _lib.load()
        self.h = c_void_p()
        self.source = source
        # Unknown INFO items are kept without the library's question, as the
        # tool's info and test read a file.
        flags = _lib.OPEN_KEEPUNKNOWNINFO if keep_unknown_info else 0
        if source.memory is not None:
            m = source.memory
            r = lib.MorvanteWaveOpenMemory(m.address, m.size, flags, byref(self.h))
        elif source.file is not None:
            r = lib.MorvanteWaveOpenIO(byref(source.file.io), None, flags, byref(self.h))
            source.raise_kept()
        else:
            r = lib.MorvanteWaveOpenEx(source.path, flags, byref(self.h))
        if r != _lib.ERR_NONE:
            raise open_error(r, source.name)
        self.lib = lib

    def __enter__(self) -> "_Wave":
        return self

    def __exit__(self, *exc: object) -> None:
        self.lib.MorvanteWaveClose(self.h)
        self.h = c_void_p()
        self.source.finish()

    def info(self) -> _lib.WaveInfo:
        w = _lib.record(_lib.WaveInfo)
        self.lib.MorvanteWaveGetInfo(self.h, byref(w))
        return w

    def items(self) -> Iterable[_lib.InfoItem]:
        it = _lib.record(_lib.InfoItem)
        i = 0
        while self.lib.MorvanteWaveGetInfoItem(self.h, i, byref(it)) == _lib.ERR_NONE:
            yield it
            i += 1

    def repairs(self) -> Iterable[str]:
        text = ctypes.c_char_p()
        i = 0
        while self.lib.MorvanteWaveGetRepair(self.h, i, byref(text)) == _lib.ERR_NONE:
            yield (text.value or b"").decode("utf-8", "replace")
            i += 1

    def chunks(self) -> Iterable[_lib.ChunkInfo]:
        ck = _lib.record(_lib.ChunkInfo)
        i = 0
        while self.lib.MorvanteWaveGetChunk(self.h, i, byref(ck)) == _lib.ERR_NONE:
            yield ck
            i += 1


def _path_source(path: PathLike) -> Opened:
    o = Opened()
    o.path, o.name = fs_path(path)
    return o


def _item_text(it: _lib.InfoItem) -> bytes:
    return ctypes.string_at(it.pText, it.cchText) if it.cchText else b""


def _source_size(source: Opened) -> Optional[int]:
    """The bytes of a source, where it has a fixed size: a regular file's,
    the bytes', a seekable file object's from where it stood."""
    if source.path is None:
        return source.size
    try:
        st = os.stat(source.path)
    except OSError:
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else None


def _held(source: Opened, wave: _Wave, w: _lib.WaveInfo) -> Tuple[int, int]:
    """The data bytes the file holds (fewer than its header claims when it
    was cut off) and the frames they give."""
    held, frames = w.dwDataBytes, w.dwFrames
    data = _fourcc(b"data")
    chunk = next((c for c in wave.chunks() if c.fccId == data and c.dwSize == w.dwDataBytes), None)
    if chunk is None:
        return held, frames
    size = _source_size(source)
    if size is None:
        return held, frames
    held = max(0, min(size - chunk.dwOffset - 8, w.dwDataBytes))
    if held < w.dwDataBytes:
        align, ch, spb = w.nBlockAlign, w.nChannels, w.wSamplesPerBlock
        got = 0
        if spb and align and ch:
            # Whole blocks, and what a last partial block holds: the two
            # frames of its header and two codes a byte.
            rest = held % align
            got = held // align * spb
            if rest >= 7 * ch:
                got += min(spb, 2 + (rest - 7 * ch) * 2 // ch)
        elif align:
            got = held // align
        frames = min(got, w.dwFrames)
    return held, frames


def _describe(source: Opened) -> Dict[str, Any]:
    shown_path = source.path if source.name is not None else None
    with _Wave(source) as f:
        w = f.info()
        held, frames = _held(source, f, w)
        d: Dict[str, Any] = {}
        if shown_path is None:
            d["file"] = None
        else:
            put_text(d, "file", shown_path)
        d["format"] = {"tag": w.wFormatTag, "name": w.szFormatName.decode("latin-1")}
        d["sample_rate"] = w.nSamplesPerSec
        d["channels"] = w.nChannels
        d["bits"] = w.wBitsPerSample
        d["block_size"] = w.nBlockAlign
        d["frames_per_block"] = w.wSamplesPerBlock or None
        d["data_bytes"] = w.dwDataBytes
        d["data_bytes_held"] = held
        d["frames"] = frames
        d["duration"] = frames / w.nSamplesPerSec if w.nSamplesPerSec else 0.0
        items = []
        for it in f.items():
            item: Dict[str, Any] = {}
            put_text(item, "id", bytes(it.szId[:4]).ljust(4, b"\0"))
            known = it.iField != _lib.INFO_NONE
            item["field"] = it.iField if known else None
            item["name"] = it.pszName.decode("latin-1") if known else None
            put_text(item, "text", _item_text(it))
            if it.cbCutFrom:
                item["text_cut_from"] = it.cbCutFrom
            items.append(item)
        d["info"] = items
        d["repaired"] = list(f.repairs())
        chunks = []
        for ck in f.chunks():
            c: Dict[str, Any] = {}
            put_text(c, "id", _id_text(ck.fccId))
            if ck.fccType:
                put_text(c, "type", _id_text(ck.fccType))
            c["offset"] = ck.dwOffset
            c["size"] = ck.dwSize
            chunks.append(c)
        d["chunks"] = chunks
        return d


def info(source: Source) -> Dict[str, Any]:
    """What a WAVE file holds: the fields of ``morvante info --json``.

    ``source`` is a path (str or os.PathLike), the bytes of a whole file, or
    a binary file object: a seekable one is the bytes from where it stands
    to its end, read where they lie and left at its end; one that is not
    seekable is read to its end first. The dict holds ``file`` (the
    path; None for bytes and file objects), ``format`` ({"tag", "name"}),
    ``sample_rate``, ``channels``, ``bits``, ``block_size``,
    ``frames_per_block`` (None but for ADPCM), ``data_bytes`` (what the data
    chunk claims), ``data_bytes_held`` (what the file holds of it),
    ``frames`` and ``duration`` (seconds) of what it holds, ``info`` (the
    INFO items: ``id``, ``field``, ``name``, ``text``), ``repaired`` (what was
    read otherwise than the header says, one text each) and ``chunks`` (each
    chunk's ``id``, ``type`` for a LIST, ``offset`` and ``size``). A text
    that is not UTF-8 is shown with U+FFFD for each byte that is not, and its
    exact bytes as hexadecimal under the key with ``_hex`` added.

    Raises morvante.Error when the file cannot be opened or read as a WAVE
    file.
    """
    return _describe(prepare(source, whole=True))


# --------------------------------------------------------------------------
# Conversions
# --------------------------------------------------------------------------


def _damage_dict(d: _lib.Damage) -> Optional[Dict[str, int]]:
    if not d.dwBlocks:
        return None
    return {
        "blocks": d.dwBlocks,
        "first_block": d.dwFirstBlock,
        "first_frame": d.dwFirstFrame,
        "first_frames": d.dwFirstFrames,
        "pair_index": d.dwPairIndex,
        "pairs": d.dwPairs,
    }


def _outcome(lib: ctypes.CDLL) -> Dict[str, Any]:
    """What the calling thread's last conversion met besides its result."""
    damage = _lib.record(_lib.Damage)
    lib.MorvanteGetDamage(byref(damage))
    claimed, held = c_uint32(), c_uint32()
    short = lib.MorvanteGetShortSource(byref(claimed), byref(held))
    left_out = []
    ck, why = _lib.record(_lib.ChunkInfo), c_int32()
    i = 0
    while lib.MorvanteGetLeftOutChunk(i, byref(ck), byref(why)) == _lib.ERR_NONE:
        left_out.append(
            {
                "id": _id_text(ck.fccId).decode("latin-1"),
                "offset": ck.dwOffset,
                "size": ck.dwSize,
                "why": _lib.LEFTOUT_REASONS.get(why.value, "left out"),
            }
        )
        i += 1
    return {
        "damage": _damage_dict(damage),
        "short_source": {"claimed": claimed.value, "held": held.value} if short else None,
        "left_out": left_out,
        "left_out_count": lib.MorvanteGetLeftOutCount(),
    }


def _conversion_error(r: int, src: Optional[str], dst: Optional[str]) -> Error:
    reason = last_reason()
    # The destination's failures are about the destination.
    about = dst if r in (_lib.ERR_DESTCORRUPT, _lib.ERR_DESTEXISTS) else src
    if r == _lib.ERR_OPENFAILED:
        # Opened, but not as a WAVE file, when the system had nothing to say.
        message = "cannot open " + shown(src) + ": " + reason if reason else shown(src) + " " + error_name(_lib.ERR_NOTWAVE)
    elif reason:
        message = shown(about) + " " + error_name(r) + ": " + reason
    else:
        message = shown(about) + " " + error_name(r)
    return make_error(r, reason, about, message)


def _run(
    call: Callable[[Any], int],
    opt: Any,
    src: Optional[str],
    dst: Optional[str],
    progress: Optional[Progress],
    after: Callable[[], None] = lambda: None,
) -> Dict[str, Any]:
    """Run a conversion call with opt, its progress hook and its stop flag;
    ``after`` runs as soon as the call is over (it raises what a file
    object's callback kept from the library)."""
    lib = _lib.load()
    stop = c_int32(0)
    opt.pStop = ctypes.pointer(stop)
    raised: List[BaseException] = []
    if progress is not None:

        def hook(_user: Optional[int], done: int, total: int) -> None:
            # Nothing may be thrown back into the library: what the callback
            # raises stops the conversion and is raised again afterwards.
            if raised:
                return
            try:
                progress(done, total)
            except BaseException as e:  # noqa: B036 - KeyboardInterrupt stops it too
                raised.append(e)
                stop.value = 1

        opt.pfnProgress = _lib.PROGRESSPROC(hook)
    r = call(opt)
    after()
    if raised:
        raise raised[0]
    if r != _lib.ERR_NONE:
        err = _conversion_error(r, src, dst)
        if r == _lib.ERR_DAMAGED:
            damage = _lib.record(_lib.Damage)
            lib.MorvanteGetDamage(byref(damage))
            err.damage = _damage_dict(damage)  # type: ignore[attr-defined]
        raise err
    return _outcome(lib)


def _set_items(dst: bytes, dst_name: str, items: Optional[Mapping[str, Optional[str]]]) -> None:
    if items:
        _edit(dst, dst_name, items, (), False)


class Converted(bytes):
    """The bytes of the WAVE file a conversion made in memory (encode() or
    decode() with ``dst`` None). ``outcome`` holds what the conversion met
    besides, the dict those calls return for a destination path."""

    outcome: Dict[str, Any]


def _whole_source(src: Source) -> Tuple[Memory, Optional[str]]:
    try:
        return whole_bytes(src)
    except OSError as e:
        _, name = fs_path(src)  # type: ignore[arg-type]
        reason = e.strerror or str(e)
        raise make_error(_lib.ERR_OPENFAILED, reason, name, "cannot open " + shown(name) + ": " + reason) from None


def _items_in_bytes(data: bytes, items: Optional[Mapping[str, Optional[str]]]) -> bytes:
    """A file in memory with INFO items set: the library edits INFO items in
    files only, so through a private temporary file."""
    if not items:
        return data
    fd, name = tempfile.mkstemp(prefix=".morvante-py-", suffix=".wav")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        _edit(os.fsencode(name), name, items, (), False)
        with open(name, "rb") as f:
            return f.read()
    finally:
        os.unlink(name)


def _convert(
    kind: str,
    src: Source,
    dst: Optional[PathLike],
    opt: Any,
    keep_unknown_info: bool,
    info: Optional[Mapping[str, Optional[str]]],
    progress: Optional[Progress],
) -> Union[Dict[str, Any], Converted]:
    lib = _lib.load()
    to_file = lib.MorvanteEncodeFile if kind == "encode" else lib.MorvanteDecodeFile
    to_memory = lib.MorvanteEncodeMemory if kind == "encode" else lib.MorvanteDecodeMemory
    from_handle = lib.MorvanteEncodeWave if kind == "encode" else lib.MorvanteDecodeWave
    if dst is None:
        memory, s_name = _whole_source(src)
        out, size = c_void_p(), c_uint64()

        def call(o: Any) -> int:
            return to_memory(memory.address, memory.size, byref(o), byref(out), byref(size))

        try:
            result = _run(call, opt, s_name, None, progress)
            data = ctypes.string_at(out, size.value) if out.value else b""
        finally:
            lib.MorvanteFree(out)
        made = Converted(_items_in_bytes(data, info))
        made.outcome = result
        return made
    d, d_name = fs_path(dst)
    if isinstance(src, (str, os.PathLike)):
        s, s_name = fs_path(src)
        result = _run(lambda o: to_file(s, d, byref(o)), opt, s_name, d_name, progress)
    else:
        source = prepare(src)
        with _Wave(source, keep_unknown_info) as wave:
            result = _run(lambda o: from_handle(wave.h, d, byref(o)), opt, None, d_name, progress, source.raise_kept)
    _set_items(d, d_name, info)
    return result


@overload
def encode(src: Source, dst: PathLike, **options: Any) -> Dict[str, Any]: ...
@overload
def encode(src: Source, dst: None, **options: Any) -> Converted: ...


def encode(
    src: Source,
    dst: Optional[PathLike],
    *,
    quality: str = "good",
    frames_per_block: Optional[int] = None,
    full_last_block: bool = True,
    carry_chunks: bool = True,
    keep_unknown_info: bool = True,
    replace: bool = True,
    info: Optional[Mapping[str, Optional[str]]] = None,
    progress: Optional[Progress] = None,
    channels: Optional[int] = None,
) -> Union[Dict[str, Any], Converted]:
    """Convert a PCM WAVE file into a 4-bit ADPCM WAVE file.

    ``src`` is a path, the bytes of a whole file, or a binary file object
    (a seekable one is the bytes from where it stands to its end, and is
    left at its end; one that is not seekable is read once as a stream, so
    that chunks placed after the sample data are not seen). ``dst`` is a
    path, or None: the new file is then made in memory and returned as
    bytes (a Converted, whose ``outcome`` is what a path's call returns);
    the source is then read whole into memory first.

    The defaults are the tool's (``morvante encode``), so the bytes are the
    same as its. ``quality`` is "compat" (the bytes CONVERT2ADPCM writes),
    "good", "best" or "max"; ``frames_per_block`` None takes the format's block for
    the rate; ``full_last_block`` pads the last block with silence;
    ``carry_chunks`` carries the chunks the conversion does not rewrite (cue,
    smpl, bext, ...); ``keep_unknown_info`` keeps INFO items the field table
    lacks; ``replace`` False refuses an existing destination (Error 44);
    ``channels`` 1 or 2 mixes the source to that many (3 to 8 channels by
    the standard left/right weights), None keeps the source's.
    ``info`` sets INFO items in the new file ({"INAM": "Title"}; an empty text
    or None removes the items of that id; with ``dst`` None they are set
    through a private temporary file, as the library edits INFO items in
    files only). ``progress(done, total)`` is
    called as the conversion goes (source bytes); an exception it raises
    stops the conversion, leaves the destination as it was and is raised
    again here, as is one a file object raises while it is read.

    A destination path is written through a temporary file and appears only
    when complete. The interpreter lock is released meanwhile.

    Returns what the conversion met besides: ``damage`` (None),
    ``short_source`` ({"claimed", "held"} when the source was cut off) and
    ``left_out`` (chunks that could not be carried, each with ``why``).
    Raises morvante.Error on failure.
    """
    if quality not in _lib.QUALITIES:
        raise ValueError(f"quality must be one of {', '.join(_lib.QUALITIES)}, not {quality!r}")
    lib = _lib.load()
    opt = _lib.record(_lib.EncodeOptions)
    lib.MorvanteEncodeOptionsInit(byref(opt))
    opt.iQuality = _lib.QUALITIES[quality]
    opt.dwFramesPerBlock = frames_per_block or 0
    opt.fFullLastBlock = int(full_last_block)
    opt.fCarryChunks = int(carry_chunks)
    opt.fKeepUnknownInfo = int(keep_unknown_info)
    opt.fNoReplace = int(not replace)
    if channels not in (None, 1, 2):
        raise ValueError(f"channels must be 1, 2 or None, not {channels!r}")
    opt.dwChannels = channels or 0
    return _convert("encode", src, dst, opt, keep_unknown_info, info, progress)


@overload
def decode(src: Source, dst: PathLike, **options: Any) -> Dict[str, Any]: ...
@overload
def decode(src: Source, dst: None, **options: Any) -> Converted: ...


def decode(
    src: Source,
    dst: Optional[PathLike],
    *,
    bits: int = 16,
    cut_at_fact: bool = True,
    stop_at_damage: bool = True,
    carry_chunks: bool = True,
    keep_unknown_info: bool = True,
    replace: bool = True,
    info: Optional[Mapping[str, Optional[str]]] = None,
    progress: Optional[Progress] = None,
) -> Union[Dict[str, Any], Converted]:
    """Convert a 4-bit ADPCM WAVE file into a PCM WAVE file.

    The defaults are the tool's (``morvante decode``). ``bits`` is 16 or 8;
    ``cut_at_fact`` drops the padding frames of a full last block;
    ``stop_at_damage`` refuses a file with a block that cannot be decoded
    (Error 45, with ``.damage`` naming the block; nothing is written), where
    False writes such a block as silence and tells it in the result's
    ``damage``. The sources, the destinations (None: bytes returned), the
    other options and the result are as for encode().
    """
    if bits not in (8, 16):
        raise ValueError(f"bits must be 8 or 16, not {bits!r}")
    lib = _lib.load()
    opt = _lib.record(_lib.DecodeOptions)
    lib.MorvanteDecodeOptionsInit(byref(opt))
    opt.dwOutputBits = bits
    opt.fCutAtFact = int(cut_at_fact)
    opt.fStopAtDamage = int(stop_at_damage)
    opt.fCarryChunks = int(carry_chunks)
    opt.fKeepUnknownInfo = int(keep_unknown_info)
    opt.fNoReplace = int(not replace)
    return _convert("decode", src, dst, opt, keep_unknown_info, info, progress)


# --------------------------------------------------------------------------
# Reading a file through
# --------------------------------------------------------------------------


def _frame_time(frame: int, rate: int) -> str:
    ms = (frame * 1000 + rate // 2) // rate if rate else 0
    if ms >= 3600000:
        return "%d:%02d:%02d.%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)
    return "%d:%02d.%03d" % (ms // 60000, ms // 1000 % 60, ms % 1000)


def _problems(w: _lib.WaveInfo, c: _lib.DataCheck, d: _lib.Damage) -> List[str]:
    found = []
    rate = w.nSamplesPerSec
    if d.dwBlocks:
        first = "block %d at %s is damaged (pair index %d of %d)" % (
            d.dwFirstBlock,
            _frame_time(d.dwFirstFrame, rate),
            d.dwPairIndex,
            d.dwPairs,
        )
        found.append(first if d.dwBlocks == 1 else "%d blocks are damaged, the first %s" % (d.dwBlocks, first))
    if c.dwDataHeld < c.dwDataClaimed:
        found.append(
            "cut off: its data chunk claims %d bytes, the file holds %d (it ends at %s)"
            % (c.dwDataClaimed, c.dwDataHeld, _frame_time(c.dwFrames, rate))
        )
    if c.cbPartial:
        what = "block header" if w.wFormatTag == 2 else "frame"
        found.append(
            "its data ends inside a %s (%d byte%s past the last whole one)"
            % (what, c.cbPartial, "" if c.cbPartial == 1 else "s")
        )
    # A short last block holds fewer frames than the others: more frames
    # counted than the blocks hold is what is wrong.
    if w.wFormatTag == 2 and c.dwFactFrames > c.dwFrames and c.dwDataHeld == c.dwDataClaimed:
        found.append("its 'fact' chunk counts %d frames, the blocks hold %d" % (c.dwFactFrames, c.dwFrames))
    return found


def test(path: PathLike) -> Dict[str, Any]:
    """Read a WAVE file's sample data through, as ``morvante test`` does,
    writing nothing (every ADPCM block is decoded).

    Returns ``whole`` (True when nothing is wrong), ``problems`` (what is
    wrong, one text each: damaged blocks, data cut off, data that ends inside
    a frame, a "fact" count the blocks do not hold), ``frames`` (what the
    data held gives), ``blocks`` (ADPCM), ``data_bytes``, ``data_bytes_held``,
    ``fact_frames`` and ``damage`` (None, or the first damaged block). A file
    that is not whole is a result, not an error; Error is raised when the
    file cannot be opened or its data cannot be read.
    """
    with _Wave(_path_source(path)) as f:
        name = f.source.name
        w = f.info()
        c, d = _lib.record(_lib.DataCheck), _lib.record(_lib.Damage)
        r = f.lib.MorvanteWaveCheck(f.h, byref(c), byref(d))
    if r != _lib.ERR_NONE:
        raise make_error(r, last_reason(), name)
    problems = _problems(w, c, d)
    return {
        "whole": not problems,
        "problems": problems,
        "frames": c.dwFrames,
        "blocks": c.dwBlocks,
        "data_bytes": c.dwDataClaimed,
        "data_bytes_held": c.dwDataHeld,
        "fact_frames": c.dwFactFrames,
        "damage": _damage_dict(d),
    }


# --------------------------------------------------------------------------
# INFO items
# --------------------------------------------------------------------------


def _text_bytes(text: str, what: str) -> bytes:
    raw = text.encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        raise ValueError(f"{what}: a text may not hold a zero byte")
    return raw


def _edit(
    path: bytes,
    name: str,
    update: Mapping[str, Optional[str]],
    remove: Iterable[str],
    clear: bool,
) -> None:
    ids = [_text_bytes(i, "an id") for i in update]
    texts = [_text_bytes(t, i) if t else None for i, t in update.items()]
    gone = [_text_bytes(i, "an id") for i in remove]
    sets = (_lib.InfoText * max(1, len(ids)))()
    for k, (i, t) in enumerate(zip(ids, texts)):
        sets[k].pszId, sets[k].pszText = i, t
    rem = (ctypes.c_char_p * max(1, len(gone)))(*gone)
    edit = _lib.record(_lib.InfoEdit)
    edit.pSet, edit.nSet = sets, len(ids)
    edit.ppszRemove, edit.nRemove = rem, len(gone)
    edit.fRemoveAll = int(clear)
    r = _lib.load().MorvanteSetInfo(path, byref(edit))
    if r == _lib.ERR_BADPARAM:
        raise ValueError("an INFO id is four printable ASCII characters (such as INAM)")
    if r != _lib.ERR_NONE:
        reason = last_reason()
        message = shown(name) + " " + error_name(r) + (": " + reason if reason else "")
        raise make_error(r, reason, name, message)


def tags(
    path: PathLike,
    update: Optional[Mapping[str, Optional[str]]] = None,
    *,
    remove: Iterable[str] = (),
    clear: bool = False,
) -> Dict[str, str]:
    """The INFO items of a WAVE file as {id: text}, after changing them in
    place when asked to.

    ``clear`` removes every item first, then each id of ``remove`` goes, then
    each item of ``update`` replaces the items of its id (an empty text or
    None removes them). The file is written again through a temporary file,
    every other chunk keeping its bytes; nothing is written when nothing is
    asked. An id is any four printable ASCII characters. Texts are UTF-8;
    bytes of another encoding come back as lone surrogates
    ("surrogateescape") and are written back as the same bytes. The library
    holds at most 16384 bytes of a text, so longer ones come back cut.
    """
    p, name = fs_path(path)
    remove = list(remove)
    if update or remove or clear:
        _edit(p, name, update or {}, remove, clear)
    with _Wave(_path_source(path)) as f:
        return {
            bytes(it.szId[:4]).decode("latin-1"): _item_text(it).decode("utf-8", "surrogateescape")
            for it in f.items()
        }


# --------------------------------------------------------------------------
# Playback
# --------------------------------------------------------------------------

# The output device is the process's: chosen and taken by one playback at a
# time.
_device_lock = threading.Lock()


def play(path: PathLike, device: Optional[str] = None) -> None:
    """Play a WAVE file on the sound output, streamed from disk, and return
    when it has played.

    ``device`` None plays on ALSA's "default" output; "null" on a silent
    device that plays in real time; any other text is an ALSA PCM name
    ("hw:0,0", "pulse"). The messages of the output device are dispatched on
    the calling thread while it plays, in steps of 0.1 s, so KeyboardInterrupt
    stops it. Raises morvante.Error when the file cannot be opened or the
    device cannot play it.
    """
    lib = _lib.load()
    p, name = fs_path(path)
    h = c_void_p()
    try:
        with _device_lock:
            if device == "null":
                lib.MorvanteSetOutputDevice(_lib.DEVICE_NULL)
            elif lib.MorvanteSetOutputDeviceName(None if device is None else device.encode()) != 0:
                raise ValueError(f"no device name is that long: {device!r}")
            r = lib.MorvantePlaybackOpen(p, byref(h))
            if r != _lib.ERR_NONE:
                raise open_error(r, name)
            r = lib.MorvantePlaybackStart(h)
        if r != _lib.ERR_NONE:
            raise make_error(r, last_reason(), name)
        code = c_int32()
        while lib.MorvantePlaybackIsPlaying(h):
            if lib.MorvanteWaitMessages(100, byref(code)) == _lib.QUIT:
                break
    finally:
        lib.MorvantePlaybackClose(h)


def library_version() -> str:
    """The version of the loaded library, "MAJOR.MINOR.PATCH"."""
    return _lib.load().MorvanteGetVersion().decode()
