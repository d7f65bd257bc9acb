"""The Watchdog class: one registered thread, its pings and its end."""

from __future__ import annotations

import ctypes
import enum
import os
import threading
import time
from types import TracebackType
from typing import Optional, Type, Union

from . import _library


class WatchdogAPIStatus(enum.IntEnum):
    """The statuses of the C calls (WatchdogAPIStatus in vorude.h)."""

    SUCCESS = 0
    INVALID = 1
    BAD_MAGIC = 2
    WRONG_SIZE = 3
    BAD_MARGIN = 4
    BAD_LEVEL = 5
    BAD_CLIENT = 6
    BAD_OPTION = 7
    BAD_ACK = 8
    SOCK_ERROR = 9
    DAEMON_DOWN = 10
    INTERNAL_ERROR = 11
    NODE_DOWN = 12


_MESSAGES = {
    WatchdogAPIStatus.SUCCESS: "success",
    WatchdogAPIStatus.INVALID: "invalid argument, or the watchdog holds no registration",
    WatchdogAPIStatus.BAD_MAGIC: "the daemon refused the request: bad magic number",
    WatchdogAPIStatus.WRONG_SIZE: "the daemon refused the request: wrong size",
    WatchdogAPIStatus.BAD_MARGIN: "the daemon refused the margin",
    WatchdogAPIStatus.BAD_LEVEL: "the daemon refused the level",
    WatchdogAPIStatus.BAD_CLIENT: (
        "the daemon refused the client (process, thread or socket do not match)"
    ),
    WatchdogAPIStatus.BAD_OPTION: "the daemon refused the option",
    WatchdogAPIStatus.BAD_ACK: "the daemon's reply is not the expected acknowledgement",
    WatchdogAPIStatus.SOCK_ERROR: (
        "socket error: the client socket could not be set up or the daemon could not be "
        "reached (is wdd running?)"
    ),
    WatchdogAPIStatus.DAEMON_DOWN: "the daemon did not reply within 15 s",
    WatchdogAPIStatus.INTERNAL_ERROR: "the wait for the daemon's reply failed (a signal included)",
    WatchdogAPIStatus.NODE_DOWN: "the node is down (the node-down marker exists)",
}

# The margins and levels the C calls accept travel as C ints.
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1
# The daemon keeps at most this many bytes of a description.
_DESC_BYTES = 16


def status_message(status: int) -> str:
    """What a status means, in words; any other value is the daemon's own."""
    try:
        return _MESSAGES[WatchdogAPIStatus(status)]
    except ValueError:
        return f"status {status} from the daemon"


class WatchdogError(Exception):
    """A C call returned a status other than success.

    `status` is the WatchdogAPIStatus, or a plain int for a status of the
    daemon's own; `call` names the C call; str() gives both with the
    status's meaning.
    """

    def __init__(self, status: int, call: str) -> None:
        try:
            self.status: Union[WatchdogAPIStatus, int] = WatchdogAPIStatus(status)
        except ValueError:
            self.status = status
        self.call = call
        self.message = status_message(status)
        name = self.status.name if isinstance(self.status, WatchdogAPIStatus) else str(status)
        super().__init__(f"{call}: {name}: {self.message}")


def _c_int(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return value


def _description(desc: Union[str, bytes, None]) -> bytes:
    """The description as the C call takes it: at most 16 bytes, cut at a
    character boundary so that valid UTF-8 stays valid."""
    if desc is None:
        return b""
    if isinstance(desc, str):
        raw = desc.encode("utf-8")
        if len(raw) > _DESC_BYTES:
            raw = raw[:_DESC_BYTES].decode("utf-8", errors="ignore").encode("utf-8")
    elif isinstance(desc, bytes):
        raw = desc[:_DESC_BYTES]
    else:
        raise TypeError(f"desc must be str or bytes, not {type(desc).__name__}")
    if b"\0" in raw:
        raise ValueError("desc must not contain a NUL character")
    return raw


class Watchdog:
    """One registration of the calling thread with the watchdog daemon.

    Watchdog(desc, margin_ms, level=0) registers the calling thread
    (os.getpid() and pthread_self() from the C library) with a
    description (str or bytes; the first 16 bytes travel, cut at a
    character boundary), a margin of 0 (registered, never timed) or
    100..180000 ms, and a level 0..2. It blocks up to 15 s for the
    daemon's acknowledgement and raises WatchdogError on any status but
    success (a failed registration holds nothing). As a context manager
    it unregisters at the end of the block.

    A thread has one registration at a time: its client socket is named
    after process and thread. The object may be used from any thread (a
    lock keeps one call at a time), but it speaks for the thread that made
    it.
    """

    def __init__(self, desc: Union[str, bytes, None], margin_ms: int, level: int = 0) -> None:
        self._lib = _library.load_library()
        self._handle = _library.WatchdogHandle()
        self._lock = threading.Lock()
        self._registered = False
        self.desc = _description(desc)
        self.margin_ms = _c_int(margin_ms, "margin_ms")
        self.level = _c_int(level, "level")
        self._kick_every_ns = 0
        self._last_ping_ns = 0
        if not (_INT_MIN <= margin_ms <= _INT_MAX and _INT_MIN <= level <= _INT_MAX):
            raise WatchdogError(WatchdogAPIStatus.INVALID, "WatchdogRegister")
        self._register()

    def _register(self) -> None:
        # The daemon times the margin from the registration on; reading the
        # clock first leaves kick() on the early side.
        self._last_ping_ns = time.monotonic_ns()
        status = self._lib.WatchdogRegister(
            ctypes.byref(self._handle),
            os.getpid(),
            _library.thread_id(),
            self.desc,
            self.margin_ms,
            self.level,
            0,
        )
        if status != WatchdogAPIStatus.SUCCESS:
            # The handle may hold its bound socket: release it, so that a
            # failed Watchdog holds nothing.
            self._lib.cleanupClient(ctypes.byref(self._handle))
            raise WatchdogError(status, "WatchdogRegister")
        self._registered = True
        self._kick_every_ns = 0 if self.margin_ms == 0 else self.margin_ms * 1_000_000 // 4

    @property
    def registered(self) -> bool:
        """True from the registration until unregister() or abort_all()."""
        return self._registered

    def ping(self) -> None:
        """Send one ping (WatchdogPing); waits for no reply, at most 5 s for
        room in the daemon's queue. Raises WatchdogError when it could not
        be sent (SOCK_ERROR, NODE_DOWN) or without a registration (INVALID).
        Starts a new quarter margin for kick() whatever the outcome."""
        with self._lock:
            self._ping_locked()

    def kick(self) -> bool:
        """Ping when a quarter of the margin has passed since the last ping
        (or the registration); otherwise only read the clock. Returns True
        when it pinged. A failed ping raises and is retried at the next
        quarter, not at the next kick(). With margin 0 it never pings.
        Raises WatchdogError(INVALID) without a registration."""
        with self._lock:
            if not self._registered:
                raise WatchdogError(WatchdogAPIStatus.INVALID, "WatchdogPing")
            if self._kick_every_ns == 0:
                return False
            if time.monotonic_ns() - self._last_ping_ns < self._kick_every_ns:
                return False
            self._ping_locked()
            return True

    def unregister(self) -> None:
        """End the registration (WatchdogUnregister): waits up to 15 s for
        the acknowledgement, then releases the client socket whatever the
        reply, so the Watchdog is unregistered even when this raises.
        Raises WatchdogError for any status but success, INVALID when
        there is no registration."""
        self._end("WatchdogUnregister")

    def abort_all(self) -> None:
        """Ask the daemon to abort all (WatchdogAbortAll), then release the
        client socket: the Watchdog is no longer registered afterwards.
        Waits for no reply. Raises WatchdogError when the request could not
        be sent, INVALID when there is no registration."""
        self._end("WatchdogAbortAll")

    def _end(self, call: str) -> None:
        """Make `call` (which releases the socket whatever it returns) on
        the registration, which ends here."""
        with self._lock:
            if not self._registered:
                raise WatchdogError(WatchdogAPIStatus.INVALID, call)
            self._registered = False
            status = getattr(self._lib, call)(ctypes.byref(self._handle), 0)
        if status != WatchdogAPIStatus.SUCCESS:
            raise WatchdogError(status, call)

    def _ping_locked(self) -> None:
        self._last_ping_ns = time.monotonic_ns()
        if not self._registered:
            raise WatchdogError(WatchdogAPIStatus.INVALID, "WatchdogPing")
        status = self._lib.WatchdogPing(ctypes.byref(self._handle), 0)
        if status != WatchdogAPIStatus.SUCCESS:
            raise WatchdogError(status, "WatchdogPing")

    def __enter__(self) -> "Watchdog":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        """Unregister if still registered. A failure raises, unless the
        block is already raising (its exception goes on unchanged)."""
        if not self._registered:
            return
        try:
            self.unregister()
        except WatchdogError:
            if exc_type is None:
                raise

    def __del__(self) -> None:
        # A Watchdog dropped while registered still ends its registration,
        # as leaving a with block does.
        if getattr(self, "_registered", False):
            try:
                self.unregister()
            except Exception:
                pass

    def __repr__(self) -> str:
        state = "registered" if self._registered else "not registered"
        return f"Watchdog(desc={self.desc!r}, margin_ms={self.margin_ms}, level={self.level}, {state})"
