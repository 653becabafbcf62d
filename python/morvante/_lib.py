"""The C interface of libmorvante as ctypes sees it: where the library is
found, its records and the prototypes of the calls this package makes.

Every record and prototype of the package lives here, so that a new part of
the C interface (the sample reader and writer, for instance) is declared in
this one file and used from a module of its own.

The library is loaded as a ctypes.CDLL: ctypes lets go of the interpreter
lock for the length of every call, so conversions on several Python threads
run side by side. The library keeps its last error number and reason per
calling thread, and a ctypes call runs on the Python thread that makes it,
so reading them right after a call is safe from any thread.
"""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int32,
    c_uint16,
    c_uint32,
    c_void_p,
)
from typing import Optional

# Error numbers the package looks at (the header lists them all).
ERR_NONE = 0
ERR_OPENFAILED = 1
ERR_BADSOURCE = 2
ERR_BADHEADER = 4
ERR_DESTCORRUPT = 5
ERR_NOTADPCM = 9
ERR_NOTPCM = 10
ERR_PLAYFAILED = 22
ERR_PLAYREAD = 23
ERR_NOFORMAT = 30
ERR_NOTWAVE = 31
ERR_BADPARAM = 40
ERR_NOITEM = 41
ERR_STOPPED = 43
ERR_DESTEXISTS = 44
ERR_DAMAGED = 45

INFO_NONE = -1
OPEN_KEEPUNKNOWNINFO = 0x0001
DEVICE_SOUND = 0
DEVICE_NULL = 1
QUIT = -1

QUALITIES = {"compat": 0, "good": 1, "best": 2, "max": 3}

LEFTOUT_REASONS = {
    1: "its id is not four printable characters",
    2: "it is too short for what it counts",
    3: "the file ends before it does",
}


class WaveInfo(Structure):
    _fields_ = [
        ("cbStruct", c_uint32),
        ("wFormatTag", c_uint16),
        ("nChannels", c_uint16),
        ("nSamplesPerSec", c_uint32),
        ("nAvgBytesPerSec", c_uint32),
        ("nBlockAlign", c_uint16),
        ("wBitsPerSample", c_uint16),
        ("wSamplesPerBlock", c_uint16),
        ("wReserved", c_uint16),
        ("dwDataBytes", c_uint32),
        ("dwFrames", c_uint32),
        ("dwDurationMs", c_uint32),
        ("dwDataFrames", c_uint32),
        ("dwDataDurationMs", c_uint32),
        ("nInfoItems", c_uint32),
        ("szFormatName", c_char * 32),
    ]


class InfoItem(Structure):
    _fields_ = [
        ("cbStruct", c_uint32),
        ("szId", c_char * 5),
        ("abReserved", c_char * 3),
        ("iField", c_int32),
        ("pszName", c_char_p),
        ("pText", c_void_p),
        ("cchText", c_uint32),
        ("cbCutFrom", c_uint32),
    ]


class ChunkInfo(Structure):
    _fields_ = [
        ("cbStruct", c_uint32),
        ("fccId", c_uint32),
        ("fccType", c_uint32),
        ("szId", c_char * 5),
        ("szType", c_char * 5),
        ("abReserved", c_char * 2),
        ("dwOffset", c_uint32),
        ("dwSize", c_uint32),
    ]


class InfoText(Structure):
    _fields_ = [("pszId", c_char_p), ("pszText", c_char_p)]


class InfoEdit(Structure):
    _fields_ = [
        ("cbStruct", c_uint32),
        ("pSet", POINTER(InfoText)),
        ("nSet", c_uint32),
        ("ppszRemove", POINTER(c_char_p)),
        ("nRemove", c_uint32),
        ("fRemoveAll", c_int32),
    ]


PROGRESSPROC = CFUNCTYPE(None, c_void_p, c_uint32, c_uint32)


class EncodeOptions(Structure):
    _fields_ = [
        ("cbStruct", c_uint32),
        ("dwFramesPerBlock", c_uint32),
        ("fFullLastBlock", c_int32),
        ("fCarryChunks", c_int32),
        ("fKeepUnknownInfo", c_int32),
        ("iQuality", c_int32),
        ("pfnProgress", PROGRESSPROC),
        ("pProgressUser", c_void_p),
        ("pStop", POINTER(c_int32)),
        ("fNoReplace", c_int32),
        ("dwChannels", c_uint32),
    ]


class DecodeOptions(Structure):
    _fields_ = [
        ("cbStruct", c_uint32),
        ("dwOutputBits", c_uint32),
        ("fCutAtFact", c_int32),
        ("fCarryChunks", c_int32),
        ("fKeepUnknownInfo", c_int32),
        ("pfnProgress", PROGRESSPROC),
        ("pProgressUser", c_void_p),
        ("pStop", POINTER(c_int32)),
        ("fNoReplace", c_int32),
        ("fStopAtDamage", c_int32),
        ("fPlainWave", c_int32),
    ]


class Damage(Structure):
    _fields_ = [
        (name, c_uint32)
        for name in (
            "cbStruct",
            "dwBlocks",
            "dwFirstBlock",
            "dwFirstFrame",
            "dwFirstFrames",
            "dwPairIndex",
            "dwPairs",
        )
    ]


class DataCheck(Structure):
    _fields_ = [
        (name, c_uint32)
        for name in (
            "cbStruct",
            "dwDataClaimed",
            "dwDataHeld",
            "dwFrames",
            "dwFactFrames",
            "cbPartial",
            "dwBlocks",
        )
    ]


class PlayPosition(Structure):
    _fields_ = [("cbStruct", c_uint32), ("dwFrames", c_uint32), ("dwMs", c_uint32)]


class WriteFormat(Structure):
    _fields_ = [
        ("cbStruct", c_uint32),
        ("nSamplesPerSec", c_uint32),
        ("nChannels", c_uint32),
        ("iEncoding", c_int32),
        ("iQuality", c_int32),
        ("dwFramesPerBlock", c_uint32),
        ("fFullLastBlock", c_int32),
        ("fNoReplace", c_int32),
    ]


READATPROC = CFUNCTYPE(ctypes.c_int64, c_void_p, ctypes.c_uint64, c_void_p, c_uint32)
SIZEPROC = CFUNCTYPE(ctypes.c_int64, c_void_p)
WRITEATPROC = CFUNCTYPE(ctypes.c_int64, c_void_p, ctypes.c_uint64, c_void_p, c_uint32)


class IO(Structure):
    _fields_ = [
        ("cbStruct", c_uint32),
        ("pfnReadAt", READATPROC),
        ("pfnSize", SIZEPROC),
        ("pfnWriteAt", WRITEATPROC),
    ]


ENCODINGS = {"pcm8": 1, "pcm16": 2, "adpcm": 3}


class ReaderInfo(Structure):
    _fields_ = [
        ("cbStruct", c_uint32),
        ("wFormatTag", c_uint16),
        ("wSubFormat", c_uint16),
        ("nChannels", c_uint16),
        ("wBitsPerSample", c_uint16),
        ("nSamplesPerSec", c_uint32),
        ("qwFrames", ctypes.c_uint64),
        ("wSamplesPerBlock", c_uint16),
        ("wReserved", c_uint16),
        ("fStream", c_int32),
        ("nInfoItems", c_uint32),
        ("nChunks", c_uint32),
        ("szFormatName", c_char * 32),
    ]

# Every record the package hands over, by its C name: the layout test
# compares each with what the C compiler makes of the header.
RECORDS = {
    "MorvanteWaveInfo": WaveInfo,
    "MorvanteInfoItem": InfoItem,
    "MorvanteChunkInfo": ChunkInfo,
    "MorvanteInfoText": InfoText,
    "MorvanteInfoEdit": InfoEdit,
    "MorvanteEncodeOptions": EncodeOptions,
    "MorvanteDecodeOptions": DecodeOptions,
    "MorvanteDamage": Damage,
    "MorvanteDataCheck": DataCheck,
    "MorvantePlayPosition": PlayPosition,
    "MorvanteWriteFormat": WriteFormat,
    "MorvanteIO": IO,
    "MorvanteReaderInfo": ReaderInfo,
}


def record(cls):
    """A zero-filled record with its cbStruct set, as every call wants it."""
    r = cls()
    r.cbStruct = ctypes.sizeof(cls)
    return r


_P = c_void_p  # handles are opaque: MorvanteWaveFile *, MorvantePlayback *

PROTOTYPES = {
    "MorvanteGetVersion": (c_char_p, []),
    "MorvanteGetLastError": (c_int32, []),
    "MorvanteGetErrorText": (c_char_p, []),
    "MorvanteGetErrorReason": (c_char_p, []),
    "MorvanteGetErrorName": (c_char_p, [c_int32]),
    "MorvanteGetShortSource": (c_int32, [POINTER(c_uint32), POINTER(c_uint32)]),
    "MorvanteGetLeftOutCount": (c_uint32, []),
    "MorvanteGetLeftOutChunk": (c_int32, [c_uint32, POINTER(ChunkInfo), POINTER(c_int32)]),
    "MorvanteGetDamage": (c_int32, [POINTER(Damage)]),
    "MorvanteGetInfoFieldId": (c_char_p, [c_int32]),
    "MorvanteGetInfoFieldName": (c_char_p, [c_int32]),
    "MorvanteWaveOpenEx": (c_int32, [c_char_p, c_uint32, POINTER(_P)]),
    "MorvanteWaveGetInfo": (c_int32, [_P, POINTER(WaveInfo)]),
    "MorvanteWaveGetInfoItem": (c_int32, [_P, c_uint32, POINTER(InfoItem)]),
    "MorvanteWaveGetChunk": (c_int32, [_P, c_uint32, POINTER(ChunkInfo)]),
    "MorvanteWaveGetRepair": (c_int32, [_P, c_uint32, POINTER(c_char_p)]),
    "MorvanteWaveCheck": (c_int32, [_P, POINTER(DataCheck), POINTER(Damage)]),
    "MorvanteWaveClose": (None, [_P]),
    "MorvanteSetInfo": (c_int32, [c_char_p, POINTER(InfoEdit)]),
    "MorvanteEncodeOptionsInit": (c_int32, [POINTER(EncodeOptions)]),
    "MorvanteDecodeOptionsInit": (c_int32, [POINTER(DecodeOptions)]),
    "MorvanteEncodeFile": (c_int32, [c_char_p, c_char_p, POINTER(EncodeOptions)]),
    "MorvanteDecodeFile": (c_int32, [c_char_p, c_char_p, POINTER(DecodeOptions)]),
    "MorvanteSetOutputDevice": (c_int32, [c_int32]),
    "MorvanteSetOutputDeviceName": (c_int32, [c_char_p]),
    "MorvantePlaybackOpen": (c_int32, [c_char_p, POINTER(_P)]),
    "MorvantePlaybackGetInfo": (c_int32, [_P, POINTER(WaveInfo)]),
    "MorvantePlaybackStart": (c_int32, [_P]),
    "MorvantePlaybackIsPlaying": (c_int32, [_P]),
    "MorvantePlaybackGetPosition": (c_int32, [_P, POINTER(PlayPosition)]),
    "MorvantePlaybackStop": (c_int32, [_P]),
    "MorvantePlaybackClose": (None, [_P]),
    "MorvanteWaitMessages": (c_int32, [c_uint32, POINTER(c_int32)]),
    "MorvanteFree": (None, [c_void_p]),
    "MorvanteWriteFormatInit": (c_int32, [POINTER(WriteFormat)]),
    "MorvanteWriterOpen": (c_int32, [c_char_p, POINTER(WriteFormat), POINTER(_P)]),
    "MorvanteWriterOpenMemory": (c_int32, [POINTER(WriteFormat), POINTER(_P)]),
    "MorvanteWriterOpenIO": (c_int32, [POINTER(IO), c_void_p, POINTER(WriteFormat), POINTER(_P)]),
    "MorvanteWriterSetInfo": (c_int32, [_P, c_char_p, c_char_p]),
    "MorvanteWriterWrite": (ctypes.c_int64, [_P, c_void_p, c_uint32]),
    "MorvanteWriterWriteFloat": (ctypes.c_int64, [_P, c_void_p, c_uint32]),
    "MorvanteWriterClose": (c_int32, [_P, POINTER(c_void_p), POINTER(ctypes.c_uint64)]),
    "MorvanteWriterAbort": (None, [_P]),
    "MorvanteWaveOpenMemory": (c_int32, [c_void_p, ctypes.c_uint64, c_uint32, POINTER(_P)]),
    "MorvanteWaveOpenIO": (c_int32, [POINTER(IO), c_void_p, c_uint32, POINTER(_P)]),
    "MorvanteEncodeWave": (c_int32, [_P, c_char_p, POINTER(EncodeOptions)]),
    "MorvanteDecodeWave": (c_int32, [_P, c_char_p, POINTER(DecodeOptions)]),
    "MorvanteEncodeMemory": (
        c_int32,
        [c_void_p, ctypes.c_uint64, POINTER(EncodeOptions), POINTER(c_void_p), POINTER(ctypes.c_uint64)],
    ),
    "MorvanteDecodeMemory": (
        c_int32,
        [c_void_p, ctypes.c_uint64, POINTER(DecodeOptions), POINTER(c_void_p), POINTER(ctypes.c_uint64)],
    ),
    "MorvanteReaderOpen": (c_int32, [c_char_p, POINTER(_P)]),
    "MorvanteReaderOpenMemory": (c_int32, [c_void_p, ctypes.c_uint64, POINTER(_P)]),
    "MorvanteReaderOpenIO": (c_int32, [POINTER(IO), c_void_p, POINTER(_P)]),
    "MorvanteReaderGetInfo": (c_int32, [_P, POINTER(ReaderInfo)]),
    "MorvanteReaderGetInfoItem": (c_int32, [_P, c_uint32, POINTER(InfoItem)]),
    "MorvanteReaderGetChunk": (c_int32, [_P, c_uint32, POINTER(ChunkInfo)]),
    "MorvanteReaderRead": (ctypes.c_int64, [_P, c_void_p, c_uint32]),
    "MorvanteReaderReadFloat": (ctypes.c_int64, [_P, c_void_p, c_uint32]),
    "MorvanteReaderSeek": (c_int32, [_P, ctypes.c_uint64]),
    "MorvanteReaderTell": (c_int32, [_P, POINTER(ctypes.c_uint64)]),
    "MorvanteReaderGetDamage": (c_int32, [_P, POINTER(Damage)]),
    "MorvanteReaderClose": (None, [_P]),
}

# The soname the library is installed under; the package asks for it by this
# name when nothing says where it is.
SONAME = "libmorvante.so.0.1"

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_path: Optional[str] = None


def _candidates() -> list:
    """Where the library may be, in the order it is looked for."""
    named = os.environ.get("MORVANTE_LIBRARY")
    if named:
        # Asked for by name: that file and no other, so that a wrong setting
        # is an error rather than a silent fall back to another copy.
        return [named]
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    try:
        from . import _installed  # written by cmake --install

        found.append(os.path.normpath(os.path.join(here, _installed.LIBRARY)))
    except ImportError:
        pass
    found.append(os.path.join(here, SONAME))
    found.append(SONAME)  # the dynamic loader's own search
    return found


def load() -> ctypes.CDLL:
    """The loaded library, loaded on first use."""
    global _lib, _path
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is not None:
            return _lib
        tried = []
        for candidate in _candidates():
            if os.sep in candidate and not os.path.exists(candidate):
                tried.append(f"{candidate}: no such file")
                continue
            try:
                lib = ctypes.CDLL(candidate)
            except OSError as e:
                tried.append(str(e))
                continue
            for name, (restype, argtypes) in PROTOTYPES.items():
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
            _path = candidate
            _lib = lib
            return lib
        raise ImportError(
            "libmorvante could not be loaded (set MORVANTE_LIBRARY to its path): " + "; ".join(tried)
        )


def library_path() -> str:
    """The file the library was loaded from (as it was asked for)."""
    load()
    assert _path is not None
    return _path
