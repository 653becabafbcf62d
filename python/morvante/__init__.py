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

Every call releases the interpreter lock while the library works, so calls
on several threads run side by side; failures raise morvante.Error.
Batches of files, on this machine's cores or on a Dask cluster, are
morvante.batch (``python3 -m morvante.batch --help``).

Samples are numpy arrays where numpy is installed, array.array, bytes or
lists otherwise. Reading a file's samples (read, blocks) waits for the
library's sample reader.
"""

from ._errors import Error
from ._files import Converted, Progress, decode, encode, info, library_version, play, tags, test
from ._lib import library_path
from ._samples import write

__version__ = "0.1.0"

__all__ = [
    "Converted",
    "Error",
    "Progress",
    "decode",
    "encode",
    "info",
    "library_path",
    "library_version",
    "play",
    "tags",
    "test",
    "write",
]
