"""Python client of the host watchdog.

Threads register with the watchdog daemon wdd through the installed client
library zuduzudov.so (loaded with ctypes: no compiler needed), ping it at
least once per margin, and unregister at the end::

    import zuduzudov

    with zuduzudov.Watchdog("worker", margin_ms=2000) as wd:
        while working():
            step()
            wd.kick()

Every status other than success raises WatchdogError, whose ``status`` is a
WatchdogAPIStatus. See Watchdog for the blocking and thread rules, and
load_library for where the library is looked for.
"""

from ._library import LIBRARY_VARIABLE, LibraryNotFoundError, load_library, thread_id
from ._watchdog import Watchdog, WatchdogAPIStatus, WatchdogError, status_message

__all__ = [
    "LIBRARY_VARIABLE",
    "LibraryNotFoundError",
    "Watchdog",
    "WatchdogAPIStatus",
    "WatchdogError",
    "load_library",
    "status_message",
    "thread_id",
]
__version__ = "1.0.0"
