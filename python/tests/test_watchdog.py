"""zuduzudov.Watchdog against the real wdd: registration as the daemon sees
it, the statuses as exceptions, kick(), abort-all, threads, and finding the
library."""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
import threading
import time

import pytest

import zuduzudov
from zuduzudov import WatchdogAPIStatus, WatchdogError


def signed32(value: int) -> int:
    """The low 32 bits as a signed number, as the daemon shows a thread id."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >= 1 << 31 else value


def test_registers_the_calling_thread_and_unregisters_at_the_end_of_the_block(wdd):
    with zuduzudov.Watchdog("pytest", 2500, level=2) as wd:
        assert wd.registered
        (client,) = wdd.clients()
        assert client["pid"] == os.getpid()
        assert client["tid"] == signed32(zuduzudov.thread_id())
        assert client["description"] == "pytest"
        assert client["margin_ms"] == 2500
        assert client["level"] == 2
        wd.ping()
    assert not wd.registered
    assert wdd.clients() == []
    counters = wdd.status()["counters"]["accepted"]
    assert (counters["register"], counters["ping"], counters["unregister"]) == (1, 1, 1)


def test_the_thread_id_is_the_c_librarys_pthread_self():
    libc = ctypes.CDLL(None)
    libc.pthread_self.restype = ctypes.c_ulong
    both_alive = threading.Barrier(2)
    seen = {}

    def record(name):
        seen[name] = (zuduzudov.thread_id(), libc.pthread_self())
        both_alive.wait(timeout=10)  # so that no thread's id is reused by the other

    thread = threading.Thread(target=record, args=("other",))
    thread.start()
    record("main")
    thread.join()
    assert seen["main"][0] == seen["main"][1] and seen["other"][0] == seen["other"][1]
    assert seen["main"][0] != seen["other"][0]


def test_a_description_is_cut_to_16_bytes_at_a_character_boundary(wdd):
    # 15 ASCII bytes and a two-byte character: the character does not fit.
    with zuduzudov.Watchdog("x" * 15 + "é", 0):
        assert wdd.clients()[0]["description"] == "x" * 15
    with zuduzudov.Watchdog("Grüße, Welt", 0):
        assert wdd.clients()[0]["description"] == "Grüße, Welt"
    with zuduzudov.Watchdog(b"bytes \xff\xfe", 0):
        assert wdd.clients()[0]["description"] == "bytes \u00ff\u00fe"


@pytest.mark.parametrize(
    "arrange, margin_ms, level, status",
    [
        (None, 99, 0, WatchdogAPIStatus.INVALID),
        (None, 180001, 0, WatchdogAPIStatus.INVALID),
        (None, 2**40, 0, WatchdogAPIStatus.INVALID),
        (None, 500, 3, WatchdogAPIStatus.INVALID),
        ("nodedown", 500, 0, WatchdogAPIStatus.NODE_DOWN),
        ("stop", 500, 0, WatchdogAPIStatus.SOCK_ERROR),
    ],
    ids=["margin 99", "margin 180001", "margin beyond int", "level 3", "node down", "no daemon"],
)
def test_a_failed_registration_raises_its_status_and_holds_nothing(
    wdd, arrange, margin_ms, level, status
):
    if arrange == "nodedown":
        assert wdd.ctl("nodedown", "on").returncode == 0
    elif arrange == "stop":
        wdd.stop()
    before = set(os.listdir("/proc/self/fd"))
    with pytest.raises(WatchdogError) as caught:
        zuduzudov.Watchdog("fails", margin_ms, level)
    error = caught.value
    assert error.status is status
    assert isinstance(error.status, WatchdogAPIStatus)
    assert error.call == "WatchdogRegister"
    assert error.message == zuduzudov.status_message(status)
    assert status.name in str(error) and error.message in str(error)
    assert set(os.listdir("/proc/self/fd")) <= before, "no descriptor left behind"
    assert not [n for n in os.listdir("/tmp/.watchdog") if n.startswith("cl_sock")]


@pytest.mark.parametrize(
    "desc, margin_ms, level, error",
    [("nul\0inside", 0, 0, ValueError), (42, 0, 0, TypeError), ("x", 1.5, 0, TypeError),
     ("x", 0, True, TypeError)],
    ids=["NUL in desc", "desc not text", "margin not int", "level a bool"],
)
def test_arguments_of_the_wrong_kind_are_refused_before_any_call(desc, margin_ms, level, error):
    with pytest.raises(error):
        zuduzudov.Watchdog(desc, margin_ms, level)


def test_statuses_have_names_and_messages():
    assert [s.value for s in WatchdogAPIStatus] == list(range(13))
    messages = {zuduzudov.status_message(s) for s in WatchdogAPIStatus}
    assert len(messages) == 13
    assert zuduzudov.status_message(77) == "status 77 from the daemon"
    error = WatchdogError(77, "WatchdogRegister")
    assert error.status == 77 and not isinstance(error.status, WatchdogAPIStatus)


def test_kick_pings_once_a_quarter_of_the_margin_has_passed_and_the_daemon_sees_no_miss(wdd):
    with zuduzudov.Watchdog("kicked", 400) as wd:
        assert wd.kick() is False, "nothing is due right after the registration"
        pinged = 0
        kicks = 0
        end = time.monotonic() + 1.2
        while time.monotonic() < end:
            pinged += wd.kick()
            kicks += 1
            time.sleep(0.002)
        status = wdd.status()
        assert status["counters"]["accepted"]["ping"] == pinged
        assert 3 <= pinged <= 1200 // 100 + 1 < kicks
        assert status["counters"]["misses"] == 0
    with zuduzudov.Watchdog("untimed", 0) as wd:
        time.sleep(0.05)
        assert wd.kick() is False, "margin 0 is never timed, so never kicked"


def test_a_failed_kick_raises_and_is_retried_at_the_next_quarter(wdd):
    wd = zuduzudov.Watchdog("retry", 400)
    wdd.stop()
    time.sleep(0.11)
    with pytest.raises(WatchdogError) as caught:
        wd.kick()
    assert caught.value.status is WatchdogAPIStatus.SOCK_ERROR
    assert wd.kick() is False, "not due again yet"
    assert wd.registered, "a failed ping ends nothing"
    with pytest.raises(WatchdogError):
        wd.unregister()
    assert not wd.registered, "the socket is released whatever the reply"


def test_a_thread_that_stops_pinging_is_reported_and_a_ping_recovers_it(wdd):
    with zuduzudov.Watchdog("stalls", 150, level=1) as wd:
        assert wdd.wait_for_log(f"miss: pid={os.getpid()}"), wdd.log()
        wd.ping()
        assert wdd.wait_for_log(f"recovered: pid={os.getpid()}"), wdd.log()


def test_abort_all_ends_the_registration(wdd):
    with zuduzudov.Watchdog("aborts", 0) as wd:
        wd.abort_all()
        assert not wd.registered
        with pytest.raises(WatchdogError) as caught:
            wd.ping()
        assert caught.value.status is WatchdogAPIStatus.INVALID
    assert wdd.wait_for_log(f"abort-all: requested by pid={os.getpid()}"), wdd.log()
    assert wdd.clients() == []


def test_each_thread_registers_itself(wdd):
    ready = threading.Barrier(4)
    errors = []

    def watched(name):
        try:
            with zuduzudov.Watchdog(name, 1000):
                ready.wait(timeout=10)
                ready.wait(timeout=10)
        except Exception as error:  # reported below
            errors.append(error)
            ready.abort()

    threads = [threading.Thread(target=watched, args=(f"thread-{i}",)) for i in range(3)]
    for t in threads:
        t.start()
    ready.wait(timeout=10)
    clients = wdd.clients()
    ready.wait(timeout=10)
    for t in threads:
        t.join()
    assert not errors
    assert sorted(c["description"] for c in clients) == ["thread-0", "thread-1", "thread-2"]
    assert len({c["tid"] for c in clients}) == 3
    assert wdd.clients() == []


def test_an_error_in_the_block_goes_on_and_the_registration_still_ends(wdd):
    with pytest.raises(KeyError):
        with zuduzudov.Watchdog("raises", 0):
            raise KeyError("from the block")
    assert wdd.clients() == []


def run_python(code, **env):
    environment = dict(os.environ, **env)
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=environment, timeout=60
    )


def test_a_library_that_cannot_be_loaded_is_named_in_a_clear_error(tmp_path):
    missing = str(tmp_path / "nowhere" / "zuduzudov.so")
    not_ours = tmp_path / "zuduzudov.so"
    not_ours.write_bytes(b"not a shared object")
    for path in (missing, str(not_ours)):
        done = run_python("import zuduzudov; zuduzudov.Watchdog('x', 0)", ZUDUZUDOV_LIBRARY=path)
        assert done.returncode != 0
        assert "LibraryNotFoundError" in done.stderr
        assert "cannot load the watchdog client library zuduzudov.so" in done.stderr
        assert path in done.stderr
    # A loadable library that is not the watchdog's: libc has none of its calls.
    with pytest.raises(zuduzudov.LibraryNotFoundError, match="not the watchdog client library"):
        zuduzudov.load_library("libc.so.6")


def test_the_library_is_found_where_the_variable_points():
    path = os.environ.get(zuduzudov.LIBRARY_VARIABLE)
    if not path:
        pytest.skip("ZUDUZUDOV_LIBRARY unset")
    lib = zuduzudov.load_library()
    assert os.path.samefile(lib._name, path)
