"""Morvante for Python: WAVE files and 4-bit block ADPCM through libmorvante.

A pure-Python package over the library's C interface (ctypes); nothing to
compile. The library is the one installed beside the package by
``cmake --install``, or the file named by the MORVANTE_LIBRARY environment
variable (for a build tree: ``MORVANTE_LIBRARY=build/libmorvante.so``).

    import morvante
    morvante.info("a.wav")["sample_rate"]
    morvante.encode("a.wav", "a-adpcm.wav", quality="best", info={"INAM": "Take 1"})
    morvante.decode("a-adpcm.wav", "b.wav", bits=16)
    morvante.test("a-adpcm.wav")["whole"]
    morvante.tags("b.wav", {"IART": "Someone"})
    morvante.play("b.wav", device="null")
    morvante.write("tone.wav", samples, 22050, format="adpcm", info={"INAM": "Tone"})
    samples, rate = morvante.read("b.wav", dtype="float32", start=100, frames=2205)
    for piece in morvante.blocks("long.wav", 65536):
        ...
    adpcm = morvante.encode(open("a.wav", "rb"), None)    # bytes in, bytes out

Every call releases the interpreter lock while the library works, so calls
on several threads run side by side; failures raise morvante.Error.
Batches of files, on this machine's cores or on a Dask cluster, are
morvante.batch (``python3 -m morvante.batch --help``).

Samples are numpy arrays shaped [frames, channels] where numpy is
installed; otherwise read() gives morvante.Samples (an array.array of the
samples interleaved, with .channels) and write() takes array.array, bytes
or lists. Sources are paths, bytes or binary file objects (io.BytesIO, a
pipe read as a stream).
"""

from ._errors import Error
from ._files import Converted, Progress, decode, encode, info, library_version, play, tags, test
from ._lib import library_path
from ._reader import Blocks, Samples, blocks, read
from ._samples import write

__version__ = "0.1.0"

__all__ = [
    "Blocks",
    "Converted",
    "Error",
    "Progress",
    "Samples",
    "blocks",
    "decode",
    "encode",
    "info",
    "library_path",
    "library_version",
    "play",
    "read",
    "tags",
    "test",
    "write",
]
