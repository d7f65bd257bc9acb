"""Finding and loading the client library, and the C calls as ctypes sees them.

Nothing here talks to the daemon: it only makes the four calls of
riz/dll/vorude.h (and cleanupClient) callable, with their exact C types.
"""

from __future__ import annotations

import ctypes
import os
import sysconfig
import threading
from typing import List, Optional

# The variable that names the library's path, ahead of every other place.
LIBRARY_VARIABLE = "ZUDUZUDOV_LIBRARY"

# Names the loader may know the library by: its SONAME, which ldconfig's
# cache holds, and the older name beside it (found through LD_LIBRARY_PATH
# or in the loader's default directories).
LOADER_NAMES = ("libzuduzudov.so.1", "zuduzudov.so")

# Where an installation puts it when the loader does not know it (the
# loader searches /usr/local/lib only through its cache, which has no
# entry for a file whose name does not begin with "lib").
def _search_directories() -> List[str]:
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    directories = ["/usr/local/lib", "/usr/local/lib64"]
    if multiarch:
        directories += [f"/usr/local/lib/{multiarch}", f"/usr/lib/{multiarch}"]
    return directories + ["/usr/lib64", "/usr/lib"]


SEARCH_DIRECTORIES = tuple(_search_directories())


class LibraryNotFoundError(OSError):
    """zuduzudov.so could not be loaded; the message lists every place tried."""


class WatchdogHandle(ctypes.Structure):
    """The C record WatchdogHandle: 264 bytes, owned by the caller."""

    _fields_ = [
        ("socket", ctypes.c_int32),
        ("name", ctypes.c_char * 256),
        ("isAttached", ctypes.c_int32),
    ]


assert ctypes.sizeof(WatchdogHandle) == 264, "the handle is 264 bytes, as in vorude.h"

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    handle = ctypes.POINTER(WatchdogHandle)
    c_int = ctypes.c_int
    lib.WatchdogRegister.argtypes = [
        handle,
        c_int,  # pid_t
        ctypes.c_ulong,  # pthread_t
        ctypes.c_char_p,
        c_int,
        c_int,
        c_int,
    ]
    for name in ("WatchdogPing", "WatchdogUnregister", "WatchdogAbortAll"):
        getattr(lib, name).argtypes = [handle, c_int]
    for name in ("WatchdogRegister", "WatchdogPing", "WatchdogUnregister", "WatchdogAbortAll"):
        getattr(lib, name).restype = c_int
    lib.cleanupClient.argtypes = [handle]
    lib.cleanupClient.restype = None
    return lib


def _candidates() -> List[str]:
    """Every name or path tried, in order (the variable's alone when set)."""
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return [named]
    found = list(LOADER_NAMES)
    for directory in SEARCH_DIRECTORIES:
        found += [os.path.join(directory, name) for name in LOADER_NAMES]
    return found


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Load the client library and return it, with the calls declared.

    `path` loads that file; otherwise the first of: the file named by
    ZUDUZUDOV_LIBRARY, the names the loader knows (libzuduzudov.so.1,
    zuduzudov.so), those names in the usual library directories.
    The library is loaded once per process; later calls return it.

    Raises LibraryNotFoundError, naming every place tried and why each
    failed, when none loads.
    """
    global _library
    with _lock:
        if _library is not None and path is None:
            return _library
        tried = []
        for candidate in [path] if path else _candidates():
            try:
                lib = _declare(ctypes.CDLL(candidate))
            except OSError as error:
                tried.append(f"  {candidate}: {error}")
                continue
            except AttributeError as error:
                tried.append(f"  {candidate}: not the watchdog client library ({error})")
                continue
            if path is None:
                _library = lib
            return lib
        hint = (
            f"install the library (cmake --install) or set {LIBRARY_VARIABLE}=PATH"
            if path is None and not os.environ.get(LIBRARY_VARIABLE)
            else f"check the path given ({LIBRARY_VARIABLE} or the argument)"
        )
        raise LibraryNotFoundError(
            "cannot load the watchdog client library zuduzudov.so; tried:\n"
            + "\n".join(tried)
            + f"\n{hint}"
        )


_libc = ctypes.CDLL(None)
_libc.pthread_self.argtypes = []
_libc.pthread_self.restype = ctypes.c_ulong


def thread_id() -> int:
    """pthread_self() of the calling thread, taken from the C library."""
    return int(_libc.pthread_self())
