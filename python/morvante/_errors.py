"""morvante.Error: what a failed call of the library raises."""

from __future__ import annotations

import errno as _errno
import os
from typing import Dict, Optional, Type

from . import _lib


class Error(Exception):
    """A call of the library failed.

    Attributes:
        number: the library's error number (MORVANTE_ERR_* of morvante.h).
        name:   what the number means, as a phrase that follows a file's
                name ("could not be written", "is not a PCM file").
        reason: why, when the system or the file said why ("Permission
                denied", "not a regular file"); "" when nothing is known.
        path:   the file the failure is about (the source, or the
                destination when writing it failed); None when there is none.

    Where the reason is the system's (an errno), the error is also an
    instance of the matching OSError subclass (FileNotFoundError,
    PermissionError, ...), with .errno, .strerror and .filename set, so
    ``except OSError`` and ``except FileNotFoundError`` catch it.
    """

    number: int
    name: str
    reason: str
    path: Optional[str]

    def __init__(
        self, number: int, reason: str = "", path: Optional[str] = None, message: str = ""
    ) -> None:
        os_errno = _SYSTEM_REASONS.get(reason) if isinstance(self, OSError) else None
        if os_errno is not None:
            super().__init__(os_errno, reason, path)
        else:
            super().__init__(message or reason or str(number))
        self.number = number
        self.name = error_name(number)
        self.reason = reason
        self.path = path
        self.message = message or _default_message(number, reason, path)

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):
        # Errors cross process boundaries (a batch's workers): rebuilt from
        # the fields, as raise_error makes them.
        return (_rebuild, (self.number, self.reason, self.path, self.message))


Error.__module__ = "morvante"  # it is morvante.Error to its users


def _rebuild(number: int, reason: str, path: Optional[str], message: str) -> Error:
    return make_error(number, reason, path, message)


# The system's words for each errno, as strerror gives them (and so as the
# library reports them), mapped back to the number.
_SYSTEM_REASONS: Dict[str, int] = {}
for _n in sorted(_errno.errorcode, reverse=True):
    _SYSTEM_REASONS[os.strerror(_n)] = _n

_classes: Dict[Type[OSError], Type[Error]] = {}


def _os_class(os_errno: int) -> Type[Error]:
    base = type(OSError(os_errno, ""))  # the subclass Python picks for the number
    cls = _classes.get(base)
    if cls is None:
        cls = type("Error", (Error, base), {"__module__": "morvante", "__doc__": Error.__doc__})
        _classes[base] = cls
    return cls


def error_name(number: int) -> str:
    raw = _lib.load().MorvanteGetErrorName(number)
    return raw.decode("utf-8", "replace") if raw else "failed"


def shown(path: Optional[str]) -> str:
    return "'" + (path if path is not None else "<bytes>") + "'"


def _default_message(number: int, reason: str, path: Optional[str]) -> str:
    text = shown(path) + " " + error_name(number)
    return text + ": " + reason if reason else text


def make_error(
    number: int, reason: str = "", path: Optional[str] = None, message: str = ""
) -> Error:
    """The Error for a number and a reason: an OSError as well where the
    reason is one of the system's."""
    os_errno = _SYSTEM_REASONS.get(reason)
    cls = _os_class(os_errno) if os_errno is not None else Error
    return cls(number, reason, path, message)


def last_reason() -> str:
    """The calling thread's reason for its last failed call."""
    raw = _lib.load().MorvanteGetErrorReason()
    return raw.decode("utf-8", "replace") if raw else ""


def open_error(number: int, path: Optional[str]) -> Error:
    """The error of a file that could not be opened, said as the tool says it."""
    reason = last_reason()
    if path is not None and os.path.isdir(path):
        reason = os.strerror(_errno.EISDIR)
        message = "cannot open " + shown(path) + ": it is a directory"
    elif reason and path is not None and os.path.isfile(path) and number in (_lib.ERR_NOTWAVE, _lib.ERR_NOFORMAT):
        # A file read and not taken as WAVE: the cause, as the tool says it.
        message = shown(path) + " " + error_name(number) + ": " + reason
    elif reason:
        message = "cannot open " + shown(path) + ": " + reason
    else:
        message = shown(path) + " " + error_name(number)
    return make_error(number, reason, path, message)
